// NPY parsing on arbitrary bytes, then every converter on what parsed: the
// converters trust the parse, so they must stay inside the image.  Every
// message shows the header's texts plainly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/npy.h"
#include "fuzz/shown_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that reads past the image are seen.
    const std::vector<uint8_t> image(data, data + size);
    kyr::io::NpyArray a;
    std::string error;
    if (!kyr::io::parse_npy(image.data(), image.size(), &a, &error)) {
        if (error.empty() && size > 0) std::abort();  // an empty vector has no data pointer
        if (!kyr::fuzz::shown_plainly(error)) std::abort();
        return 0;
    }
    if (a.nbytes != a.element_count() * a.element_size()) std::abort();
    if (a.nbytes > 0 && (a.data < image.data() || a.data + a.nbytes > image.data() + image.size())) std::abort();
    std::vector<double> d;
    std::vector<int16_t> s16;
    std::vector<int32_t> s32;
    std::vector<uint8_t> u8;
    std::vector<uint8_t> c;
    std::string text;
    kyr::io::npy_to_double(a, &d, &error);
    kyr::io::npy_to_int16(a, &s16, &error);
    kyr::io::npy_to_int32(a, &s32, &error);
    kyr::io::npy_to_uint8(a, &u8, &error);
    kyr::io::npy_unicode_to_utf8(a, &text, &error);
    if (kyr::io::npy_to_c_order(a, &c, &error) && c.size() != a.nbytes) std::abort();
    if (!kyr::fuzz::shown_plainly(error)) std::abort();
    (void)kyr::io::npy_shape_is(a, {2, 3});
    return 0;
}
