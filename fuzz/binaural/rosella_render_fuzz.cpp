// Rendering through the personalized-headphone runtime opened on an edited
// model (see rosella_fuzz_case.h): one frame with two pinned objects at
// positions from the input (NaN and huge values included) and a tail of
// silence, or the tail alone, as the input's programme says.  A model open
// accepts must render without crashing or reading outside its arrays.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/binaural/rosella_fuzz_case.h"

namespace {

using kyr::fuzz::rosella::Programme;

// Three planes carry signal; the runtime renders all sixteen.
const std::vector<float>& frame() {
    static const std::vector<float> pcm = [] {
        std::vector<float> v(16 * 1536, 0.0f);
        for (size_t i = 0; i < 1536; ++i) {
            v[i] = static_cast<float>(i % 7) * 0.05f;
            v[1536 + i] = static_cast<float>(i % 11) * -0.03f;
            v[2 * 1536 + i] = static_cast<float>(i % 5) * 0.02f;
        }
        return v;
    }();
    return pcm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kyr::fuzz::rosella::Case c;
    kyr::fuzz::rosella::read_case(data, size, c);
    kyr::hrtf::RosellaRuntime rt;
    if (!rt.open(c.model, c.options).ok()) return 0;
    if (c.programme != Programme::tail) {
        rt.set_fixed_position(1, c.pins[0]);
        rt.set_fixed_position(2, c.pins[1]);
        const kyr::oamd::OamdUpdate first;
        if (!rt.submit_frame(frame().data(), &first, 0, 0, 1473).ok()) __builtin_trap();
    }
    std::vector<double> out;
    if (!rt.finish(kyr::fuzz::rosella::tail_frames(c.programme), &out).ok()) __builtin_trap();
    return 0;
}
