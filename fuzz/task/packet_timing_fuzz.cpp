// The timing of a track's packets as ffmpeg lists them beside a copy, as
// arbitrary bytes.  The first byte sets the size of the pieces the listing
// is fed in and a frame limit; the rest is the listing.  Seeds in
// fuzz/corpus/packet_timing/ are Debian's ffmpeg 5.1 listings (Matroska and
// MPEG-TS with a jump of 18.75 s, an MP4 track that starts late).
//
// Checked: the pieces change nothing; a frame is at least a packet; the
// jumps kept are the first ones, in order of their frames, below the frame
// count and the limit, each at least half a frame off; their seconds add up
// to the totals when all are kept; a jump's text is one plain line.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/shown_text.h"
#include "task/packet_timing.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool same(const kyr::task::PacketTiming& a, const kyr::task::PacketTiming& b) {
    if (a.listed != b.listed || a.packets != b.packets || a.frames != b.frames || a.jump_count != b.jump_count ||
        a.jumps.size() != b.jumps.size()) {
        return false;
    }
    for (size_t i = 0; i < a.jumps.size(); ++i) {
        if (a.jumps[i].frame != b.jumps[i].frame || a.jumps[i].seconds != b.jumps[i].seconds) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x1Fu);
    const uint64_t limit = data[0] >> 5;  // 0: none
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const kyr::task::PacketTiming whole = kyr::task::parse_packet_timing(text, limit);
    kyr::task::PacketTimingReader reader(limit);
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    check(same(reader.finish(), whole));

    check(whole.frames <= whole.packets);
    check(whole.listed || whole.packets == 0);
    check(whole.jumps.size() <= kyr::task::kJumpsKept);
    check(whole.jumps.size() == std::min<uint64_t>(whole.jump_count, kyr::task::kJumpsKept));
    check(whole.forward_seconds >= 0.0 && whole.back_seconds >= 0.0);
    double forward = 0.0;
    double back = 0.0;
    for (size_t i = 0; i < whole.jumps.size(); ++i) {
        const kyr::task::TimestampJump& jump = whole.jumps[i];
        check(jump.frame >= 1 && jump.frame < whole.frames);
        check(limit == 0 || jump.frame < limit);
        check(i == 0 || whole.jumps[i - 1].frame < jump.frame);
        check(std::isfinite(jump.seconds) && std::fabs(jump.seconds) >= 0.016 - 1e-12);
        (jump.seconds > 0.0 ? forward : back) += std::fabs(jump.seconds);
        check(kyr::fuzz::shown_plainly(kyr::task::jump_text(jump)));
    }
    if (whole.jump_count == whole.jumps.size()) {
        check(std::fabs(forward - whole.forward_seconds) <= 1e-9 * (1.0 + forward));
        check(std::fabs(back - whole.back_seconds) <= 1e-9 * (1.0 + back));
    }
    return 0;
}
