// A stream with E-AC-3 input and objects16 output fed arbitrary bytes in
// pieces, interleaved with core PCM pushes of varying counts, pulls, a
// flush and a reset, on one stream reset before every input.  The first
// four bytes steer: byte 0 the size of the byte pieces, byte 1 the PCM
// frames pushed after each piece, byte 2 the core channel count, byte 3
// when to pull, whether to reset half way and whether the first piece
// comes without its bytes.  At most 6 audio frames of PCM are pushed, so
// each input stays cheap.
//
// Every call is held to what kyr_stream.h promises:
// - a push reports no more than it was given, and a refused one 0 through
//   the other count; the bytes counted are the bytes the pushes took, the
//   input frames processed no more than the core PCM taken, the output no
//   more than the input, and all of it either pulled or waiting;
// - a refused push or flush leaves a detail "stage: message" on one line;
//   a push refused for its own input (no bytes behind its count, a core
//   channel count other than 6 or 8) takes nothing and is not kept;
// - a failure is kept exactly when the next push of any kind fails the
//   same way: then every later push and flush fails with its code and
//   detail, taking nothing, until the reset, and a break in the bytes
//   (stage "eac3_transport") or a frame that could not be rendered is
//   always kept; a call that succeeds keeps no failure;
// - a flush that succeeds marks the stream flushed, refuses the pushes
//   after it and a second flush does nothing; a failed one does not;
// - a pull gives at most what waits and its room, the same count both
//   ways, nothing only when nothing waits, and finite samples only;
// - a reset leaves every counter at 0.
// Whether a failure is kept is asked with an empty objects16 push, which
// does nothing but fail as every push fails after a kept failure or the
// flush.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/shown_text.h"
#include "kyr_stream.h"

namespace {

constexpr size_t kFrame = 1536;
constexpr size_t kMaxPcmFrames = 6 * kFrame;
constexpr uint32_t kChannels = 16;
// A count no call may leave behind.
constexpr uint32_t kUnwritten = 0xFFFFFFFFu;

void check(bool holds) {
    if (!holds) __builtin_trap();
}

kyr_stream_stats status_of(const kyr_stream* s) {
    kyr_stream_stats stats{};
    stats.struct_size = sizeof(stats);
    check(kyr_stream_status(s, &stats) == KYR_OK);
    return stats;
}

std::string last_detail() {
    const char* detail = kyr_last_error_detail();
    return detail == nullptr ? std::string() : std::string(detail);
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// What the run has seen of the stream since its last reset.
struct Seen {
    uint64_t bytes_taken = 0;
    uint64_t pcm_taken = 0;
    uint64_t pulled = 0;
    bool flushed = false;
    bool kept = false;
    kyr_error kept_code = KYR_OK;
    std::string kept_detail;
};

class Run {
public:
    explicit Run(kyr_stream* s) : s_(s), buffer_(kChannels * 4096) {}

    void reset() {
        check(kyr_stream_reset(s_) == KYR_OK);
        seen_ = Seen{};
        const kyr_stream_stats st = status_of(s_);
        check(st.frames_processed == 0 && st.frames_rendered == 0 && st.samples_processed == 0 &&
              st.samples_output == 0 && st.bytes_pushed == 0 && st.frames_ready == 0 && st.silent_frames == 0 &&
              st.capped_frames == 0 && st.truncated_joc_frames == 0 && st.flushed == 0);
        after(KYR_OK, std::string());
    }

    // One push of E-AC-3 bytes (`bytes` may be null for a push without
    // its bytes) or of core PCM; returns what it took.
    uint32_t push(const kyr_stream_input& in) {
        const bool of_bytes = in.kind == KYR_STREAM_PUSH_EAC3;
        const uint32_t given = of_bytes ? in.byte_count : in.frames;
        const bool own_refusal = of_bytes ? in.bytes == nullptr && in.byte_count != 0
                                          : in.channels != 0 && in.channels != 6 && in.channels != 8;
        const kyr_stream_stats before = status_of(s_);
        const bool kept_before = seen_.kept;
        uint32_t frames = kUnwritten;
        uint32_t bytes = kUnwritten;
        const kyr_error rc = kyr_stream_push(s_, &in, &frames, &bytes);
        const uint32_t own = of_bytes ? bytes : frames;
        const uint32_t other = of_bytes ? frames : bytes;
        check(own != kUnwritten && own <= given);
        const std::string detail = rc == KYR_OK ? std::string() : last_detail();
        if (rc != KYR_OK) check(other == 0 && described(detail, of_bytes ? 0 : 1));
        const kyr_stream_stats st = status_of(s_);
        check(st.bytes_pushed == before.bytes_pushed + (of_bytes ? own : 0));
        if (seen_.kept || seen_.flushed) {
            check(own == 0 && st.frames_processed == before.frames_processed &&
                  st.samples_output == before.samples_output && st.frames_ready == before.frames_ready);
        }
        if (seen_.kept) {
            check(rc == seen_.kept_code && detail == seen_.kept_detail);
        } else if (seen_.flushed) {
            check(rc == KYR_ERR_STATE);
        } else if (own_refusal) {
            check(rc == KYR_ERR_INVALID_ARGUMENT && own == 0);
        }
        if (of_bytes) {
            seen_.bytes_taken += own;
        } else {
            seen_.pcm_taken += own;
        }
        after(rc, detail);
        if (own_refusal && !kept_before) check(!seen_.kept);
        return own;
    }

    void flush() {
        const kyr_stream_stats before = status_of(s_);
        const kyr_error rc = kyr_stream_flush(s_);
        const std::string detail = rc == KYR_OK ? std::string() : last_detail();
        const kyr_stream_stats st = status_of(s_);
        if (rc != KYR_OK) check(described(detail, 2));
        if (seen_.flushed) {
            check(rc == KYR_OK && st.samples_output == before.samples_output && st.frames_ready == before.frames_ready);
        }
        if (seen_.kept) check(rc == seen_.kept_code && detail == seen_.kept_detail);
        // A break in the bytes says where.
        if (starts_with(detail, "eac3_transport: ")) check(detail.find(" at byte ") != std::string::npos);
        check(st.flushed == (rc == KYR_OK ? 1u : 0u));
        if (rc == KYR_OK) seen_.flushed = true;
        after(rc, detail);
    }

    // Returns the frames pulled.
    uint32_t pull(uint32_t capacity) {
        const kyr_stream_stats before = status_of(s_);
        kyr_stream_output out{};
        out.struct_size = sizeof(out);
        out.samples = buffer_.data();
        out.capacity_frames = std::min<uint32_t>(capacity, static_cast<uint32_t>(buffer_.size() / kChannels));
        const uint32_t room = out.capacity_frames;
        uint32_t pulled = kUnwritten;
        check(kyr_stream_pull(s_, &out, &pulled) == KYR_OK);
        check(pulled == out.capacity_frames && pulled <= room && pulled <= before.frames_ready);
        check(pulled != 0 || room == 0 || before.frames_ready == 0);
        for (size_t i = 0; i < static_cast<size_t>(pulled) * kChannels; ++i) check(std::isfinite(buffer_[i]));
        seen_.pulled += pulled;
        check(status_of(s_).frames_ready == before.frames_ready - pulled);
        counts_hold();
        return pulled;
    }

private:
    // A "stage: message" detail on one line.  Looked at once for a run of
    // refusals alike (every push of a kind after a kept failure, the flush
    // or with the wrong channel count): `kind` 0 for bytes, 1 for core
    // PCM, 2 for the flush.
    bool described(const std::string& detail, int kind) {
        std::string& last = last_described_[kind];
        if (detail == last) return true;
        const size_t colon = detail.find(": ");
        if (colon == std::string::npos || colon == 0 || colon + 2 >= detail.size() ||
            !kyr::fuzz::shown_plainly(detail)) {
            return false;
        }
        last = detail;
        return true;
    }

    // After every call: whether a failure is kept now, asked with an empty
    // objects16 push, and the counts.
    void after(kyr_error rc, const std::string& detail) {
        kyr_stream_input probe{};
        probe.struct_size = sizeof(probe);
        probe.kind = KYR_STREAM_PUSH_OBJECTS16;
        uint32_t frames = kUnwritten;
        uint32_t bytes = kUnwritten;
        const kyr_error answer = kyr_stream_push(s_, &probe, &frames, &bytes);
        check(frames == 0);
        const std::string said = answer == KYR_OK ? std::string() : last_detail();
        if (seen_.kept) {
            check(answer == seen_.kept_code && said == seen_.kept_detail);
        } else if (seen_.flushed) {
            check(answer == KYR_ERR_STATE);
        } else if (answer == KYR_OK) {
            // Not kept: neither a break in the bytes nor a frame that
            // could not be rendered.
            check(!starts_with(detail, "eac3_transport: ") && rc != KYR_ERR_RENDER_FAILED);
        } else {
            // Kept now: by the call that failed, with its own words.
            check(rc != KYR_OK && answer == rc && said == detail);
            seen_.kept = true;
            seen_.kept_code = rc;
            seen_.kept_detail = detail;
        }
        counts_hold();
    }

    void counts_hold() const {
        const kyr_stream_stats st = status_of(s_);
        check(st.output_channels == kChannels);
        check(st.bytes_pushed == seen_.bytes_taken);
        check(st.samples_processed <= seen_.pcm_taken);
        check(st.samples_output <= st.samples_processed);
        check(seen_.pulled + st.frames_ready == st.samples_output);
        check(st.flushed == (seen_.flushed ? 1u : 0u));
        check(st.reserved_0 == 0 && st.reserved_1 == 0);
    }

    kyr_stream* s_;
    std::vector<float> buffer_;
    Seen seen_;
    std::string last_described_[3];
};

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
    check(s != nullptr);
    static Run run(s);
    run.reset();

    static const std::vector<float> pcm(kMaxPcmFrames * 8, 0.125f);
    size_t pcm_pushed = 0;
    bool reset_done = false;
    for (size_t at = 0; at < count; at += piece) {
        kyr_stream_input in{};
        in.struct_size = sizeof(in);
        in.kind = KYR_STREAM_PUSH_EAC3;
        in.bytes = bytes + at;
        in.byte_count = static_cast<uint32_t>(std::min(piece, count - at));
        if (null_pieces && at == 0) in.bytes = nullptr;
        (void)run.push(in);

        const size_t frames = std::min(pcm_step, kMaxPcmFrames - pcm_pushed);
        kyr_stream_input core{};
        core.struct_size = sizeof(core);
        core.kind = KYR_STREAM_PUSH_CORE_PCM;
        core.samples = pcm.data();
        core.frames = static_cast<uint32_t>(frames);
        core.channels = channels;
        pcm_pushed += run.push(core);
        if (pull_each) (void)run.pull(4096);
        if (reset_half_way && !reset_done && at >= count / 2) {
            run.reset();
            reset_done = true;
        }
    }
    // Each pull that gives nothing finds nothing waiting, so the output
    // is drained; a second flush does nothing after one that succeeded.
    for (int flushes = 0; flushes < 2; ++flushes) {
        run.flush();
        while (run.pull(4096) != 0) {}
    }
    return 0;
}
