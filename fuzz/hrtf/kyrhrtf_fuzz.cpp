// The compiled HRTF cache loader on arbitrary archive bytes: the ZIP
// listing, member extraction, the NPY members and every metadata and value
// check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/zip_reader.h"
#include "hrtf/kyrhrtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kyr::io::ZipArchive archive;
    if (!archive.open_image(std::vector<uint8_t>(data, data + size), nullptr)) return 0;
    kyr::hrtf::Field field;
    (void)kyr::hrtf::load_kyrhrtf_archive(archive, &field);
    return 0;
}
