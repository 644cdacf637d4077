// The compiled HRTF cache loader on arbitrary archive bytes: the ZIP
// listing, member extraction, the NPY members and every metadata and value
// check.  Its message shows what it names of the file plainly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/zip_reader.h"
#include "fuzz/shown_text.h"
#include "hrtf/kyrhrtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kyr::io::ZipArchive archive;
    if (!archive.open_image(std::vector<uint8_t>(data, data + size), nullptr)) return 0;
    kyr::hrtf::Field field;
    const kyr::Status status = kyr::hrtf::load_kyrhrtf_archive(archive, &field);
    if (!kyr::fuzz::shown_plainly(status.message)) std::abort();
    return 0;
}
