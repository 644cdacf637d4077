// A stream with E-AC-3 input and objects16 output fed arbitrary bytes in
// pieces, interleaved with core PCM pushes of varying counts, pulls, a
// flush and a reset, on one stream reset before every input.  The first four bytes steer: byte 0 the size of the
// byte pieces, byte 1 the PCM frames pushed after each piece, byte 2 the
// core channel count, byte 3 when to pull and whether to reset half way.
// At most 6 audio frames of PCM are pushed, so each input stays cheap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kyr_stream.h"

namespace {

constexpr size_t kFrame = 1536;
constexpr size_t kMaxPcmFrames = 6 * kFrame;

void pull_some(kyr_stream* s, std::vector<float>& buffer) {
    kyr_stream_output out{};
    out.struct_size = sizeof(out);
    out.samples = buffer.data();
    out.capacity_frames = static_cast<uint32_t>(buffer.size() / 16);
    (void)kyr_stream_pull(s, &out, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t piece = 1 + static_cast<size_t>(data[0]) * 8;
    const size_t pcm_step = static_cast<size_t>(data[1]) * 24;
    const uint32_t channels = data[2] % 3 == 0 ? 6 : (data[2] % 3 == 1 ? 8 : data[2]);
    const bool pull_each = (data[3] & 1) != 0;
    const bool reset_half_way = (data[3] & 2) != 0;
    const bool null_pieces = (data[3] & 4) != 0;
    const uint8_t* bytes = data + 4;
    const size_t count = size - 4;

    // One stream for the whole run, reset before every input: creating the
    // object renderer's buffers costs more than a small input itself.
    static kyr_stream* s = [] {
        kyr_stream_config config{};
        config.struct_size = sizeof(config);
        config.input_kind = KYR_STREAM_INPUT_EAC3;
        config.output_kind = KYR_STREAM_OUTPUT_OBJECTS16;
        kyr_stream* made = nullptr;
        return kyr_stream_create(&config, &made) == KYR_OK ? made : nullptr;
    }();
    if (s == nullptr || kyr_stream_reset(s) != KYR_OK) return 0;

    static const std::vector<float> pcm(kMaxPcmFrames * 8, 0.125f);
    static std::vector<float> buffer(16 * 4096);
    size_t pcm_pushed = 0;
    bool reset_done = false;
    for (size_t at = 0; at < count; at += piece) {
        kyr_stream_input in{};
        in.struct_size = sizeof(in);
        in.kind = KYR_STREAM_PUSH_EAC3;
        in.bytes = bytes + at;
        in.byte_count = static_cast<uint32_t>(std::min(piece, count - at));
        if (null_pieces && at == 0) in.bytes = nullptr;
        uint32_t taken = 0;
        (void)kyr_stream_push(s, &in, nullptr, &taken);

        const size_t frames = std::min(pcm_step, kMaxPcmFrames - pcm_pushed);
        kyr_stream_input core{};
        core.struct_size = sizeof(core);
        core.kind = KYR_STREAM_PUSH_CORE_PCM;
        core.samples = pcm.data();
        core.frames = static_cast<uint32_t>(frames);
        core.channels = channels;
        if (kyr_stream_push(s, &core, &taken, nullptr) == KYR_OK) pcm_pushed += frames;
        if (pull_each) pull_some(s, buffer);
        if (reset_half_way && !reset_done && at >= count / 2) {
            (void)kyr_stream_reset(s);
            reset_done = true;
        }
    }
    (void)kyr_stream_flush(s);
    for (int i = 0; i < 64; ++i) pull_some(s, buffer);
    kyr_stream_stats stats{};
    stats.struct_size = sizeof(stats);
    (void)kyr_stream_status(s, &stats);
    return 0;
}
