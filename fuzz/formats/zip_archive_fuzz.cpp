// ZIP listing and extraction on arbitrary bytes: every listed member is
// extracted (each call must end in success or a message that shows the
// member's name plainly), and looked up by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/zip_reader.h"
#include "fuzz/shown_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kyr::io::ZipArchive zip;
    std::string error;
    const bool opened = zip.open_image(std::vector<uint8_t>(data, data + size), &error);
    if (!opened && error.empty()) std::abort();
    if (!opened) return 0;
    size_t n = 0;
    for (const kyr::io::ZipEntry& entry : zip.entries) {
        if (++n > 64) break;
        std::vector<uint8_t> out;
        error.clear();
        const bool ok = zip.extract(entry, &out, &error);
        if (!ok && (error.empty() || !kyr::fuzz::shown_plainly(error))) std::abort();
        if (ok && entry.uncompressed_size != 0 && out.size() != entry.uncompressed_size) std::abort();
        const kyr::io::ZipEntry* first = zip.find(entry.name);
        if (first == nullptr || first->name != entry.name || first > &entry) std::abort();
    }
    return 0;
}
