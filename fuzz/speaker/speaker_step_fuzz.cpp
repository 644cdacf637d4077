// The per-frame speaker step over OAMD payloads from arbitrary bytes: the
// first byte picks the layout, the second the metadata offset, warp mode and
// whether a second frame (without an update) follows; the rest is parsed
// leniently as an OAMD payload (up to 159 objects and 8 blocks), and every
// frame whose parse succeeds goes through the step.  A frame must succeed
// or fail with a message, and the output must stay finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oamd/oamd_parser.h"
#include "speaker/speaker_step.h"
#include "speaker/speaker_trim.h"

namespace {

const char* const kNames[12] = {"2.0",   "3.1",   "4.0",   "5.1",   "7.1",   "5.1.2",
                                "5.1.4", "7.1.2", "7.1.4", "9.1.4", "9.1.6", "6.0"};

const std::vector<float>& frame() {
    static const std::vector<float> f = [] {
        std::vector<float> v(16 * 1536);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
        return v;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    kyr::speaker::SpeakerStep step;
    if (!kyr::speaker::layout_by_name(kNames[data[0] % 12], &step.layout)) __builtin_trap();
    step.panner = ekyr_speaker_renderer_create(step.layout.group_bitfield);
    if (step.panner == nullptr) __builtin_trap();
    const uint8_t flags = data[1];
    const uint32_t offsets[4] = {1473, 0, 1536, 1600};
    step.metadata_offset = offsets[flags & 3];
    if ((flags & 4) != 0) {
        step.controls = kyr::speaker::default_controls();
        step.controls.warp_mode = (flags >> 3) & 3;
        step.controls.trim_mode = (flags >> 5) % 3;
        step.controls_ready = true;
    }
    kyr::oamd::OamdUpdate update;
    const bool parsed = kyr::oamd::parse_id11_state(data + 2, size - 2, &update).ok();
    const int frames = (flags & 0x80) != 0 ? 2 : 1;
    for (int f = 0; f < frames; ++f) {
        std::string error;
        const kyr::Status s = kyr::speaker::step(&step, frame(), f == 0 && parsed ? &update : nullptr, &error);
        if (!s.ok()) {
            if (s.message.empty() || error != s.message || s.stage != "render") __builtin_trap();
            continue;
        }
        if (step.output.size() != static_cast<size_t>(step.layout.channel_count) * 1536) __builtin_trap();
        for (double v : step.output) {
            if (!std::isfinite(v)) __builtin_trap();
        }
    }
    ekyr_speaker_renderer_destroy(step.panner);
    return 0;
}
