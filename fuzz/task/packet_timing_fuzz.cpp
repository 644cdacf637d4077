// The timing of a track's packets as ffmpeg lists them beside a copy, as
// arbitrary bytes, tied to the copy's audio frames.  The first byte sets
// the size of the pieces the listing is fed in and a frame limit; the rest
// is the listing.  The copy's frames start at the packets' starts, but
// where a packet's size is a multiple of 3 (a part of the frame before) and
// halfway into every packet whose size is a multiple of 5 (two frames in
// one).  Seeds in fuzz/corpus/packet_timing/ are Debian's ffmpeg 5.1
// listings (Matroska and MPEG-TS with a jump of 18.75 s, an MP4 track that
// starts late).
//
// Checked: the pieces change nothing; the packets' bytes add up; a frame
// has at most one packet's timestamp; the jumps kept are the first ones,
// in order of their frames, below the frames told and the limit, each at
// least half a frame off and no more than any container's timestamps can
// be; their seconds add up to the totals when all are kept; an impossible
// figure is none of them; a jump's text is one plain line.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/shown_text.h"
#include "task/packet_timing.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool same(const kyr::task::PacketListing& a, const kyr::task::PacketListing& b) {
    if (a.listed != b.listed || a.tb_num != b.tb_num || a.tb_den != b.tb_den || a.bytes != b.bytes ||
        a.packets.size() != b.packets.size()) {
        return false;
    }
    for (size_t i = 0; i < a.packets.size(); ++i) {
        if (a.packets[i].size != b.packets[i].size || a.packets[i].timestamp != b.packets[i].timestamp) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x1Fu);
    const uint64_t limit = data[0] >> 5;  // 0: none
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const kyr::task::PacketListing whole = kyr::task::parse_packet_listing(text);
    kyr::task::PacketListingReader reader;
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    check(same(reader.finish(), whole));
    check(whole.listed || whole.packets.empty());

    uint64_t bytes = 0;
    std::vector<uint64_t> starts;
    for (const kyr::task::ListedPacket& packet : whole.packets) {
        if (packet.size % 3 != 0 || starts.empty()) starts.push_back(bytes);
        if (packet.size % 5 == 0 && packet.size >= 2) starts.push_back(bytes + packet.size / 2);
        bytes = std::min<uint64_t>(bytes + packet.size, UINT64_MAX / 2);
    }
    check(whole.bytes == bytes || bytes == UINT64_MAX / 2);
    kyr::task::FrameClock clock(whole, limit);
    for (const uint64_t start : starts) clock.frame_starts(start);
    const kyr::task::PacketTiming timing = clock.finish();

    check(timing.frames == starts.size());
    check(timing.timed_frames <= timing.frames && timing.timed_frames <= whole.packets.size());
    check(timing.jumps.size() <= kyr::task::kJumpsKept);
    check(timing.jumps.size() == std::min<uint64_t>(timing.jump_count, kyr::task::kJumpsKept));
    check(timing.forward_seconds >= 0.0 && timing.back_seconds >= 0.0);
    check(!timing.impossible || std::fabs(timing.impossible_jump.seconds) > kyr::task::kNeverJumpSeconds);
    double forward = 0.0;
    double back = 0.0;
    for (size_t i = 0; i < timing.jumps.size(); ++i) {
        const kyr::task::TimestampJump& jump = timing.jumps[i];
        check(jump.frame >= 1 && jump.frame < timing.frames);
        check(limit == 0 || jump.frame < limit);
        check(i == 0 || timing.jumps[i - 1].frame < jump.frame);
        check(std::isfinite(jump.seconds) && std::fabs(jump.seconds) >= 0.016 - 1e-12 &&
              std::fabs(jump.seconds) <= kyr::task::kNeverJumpSeconds);
        (jump.seconds > 0.0 ? forward : back) += std::fabs(jump.seconds);
        check(kyr::fuzz::shown_plainly(kyr::task::jump_text(jump)));
    }
    if (timing.jump_count == timing.jumps.size()) {
        check(std::fabs(forward - timing.forward_seconds) <= 1e-9 * (1.0 + forward));
        check(std::fabs(back - timing.back_seconds) <= 1e-9 * (1.0 + back));
    }
    return 0;
}
