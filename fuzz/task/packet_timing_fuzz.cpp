// The timing of a track's packets as ffmpeg lists them beside a copy, as
// arbitrary bytes, tied to the copy's audio frames.  The first byte sets
// the size of the pieces the listing is fed in and a frame limit; the rest
// is the listing, whose clock is read modulo an MPEG clock's wrap when the
// input's size is odd.  The copy's frames start at the packets' starts, but
// where a packet's size is a multiple of 3 (a part of the frame before) and
// halfway into every packet whose size is a multiple of 5 (two frames in
// one).  Seeds in fuzz/corpus/packet_timing/ are Debian's ffmpeg 5.1
// listings (Matroska and MPEG-TS with a jump of 18.75 s, an MP4 track that
// starts late).
//
// Checked: the pieces change nothing, neither the packets read nor the
// timing of the frames; the reader keeps no more than a packet's line of
// the text between pieces; the packets' bytes add up; a frame has at most
// one packet's timestamp; the jumps kept are the first ones, in order of
// their frames, below the frames told and the limit, each at least half a
// frame off and no more than any container's timestamps can be; their
// seconds add up to the totals when all are kept; only a jump back may be
// a bound, and no longer than its frames before the limit; a clock that is
// no clock of the frames names and counts none; an impossible figure is
// none of them; a jump's text, and the jumps' with their totals, is one
// plain line.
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
    return a.listed == b.listed && a.tb_num == b.tb_num && a.tb_den == b.tb_den && a.bytes == b.bytes &&
           a.packets == b.packets;
}

bool same(const kyr::task::PacketTiming& a, const kyr::task::PacketTiming& b) {
    if (a.frames != b.frames || a.timed_frames != b.timed_frames || a.jump_count != b.jump_count ||
        a.forward_seconds != b.forward_seconds || a.back_seconds != b.back_seconds || a.impossible != b.impossible ||
        a.impossible_jump.frame != b.impossible_jump.frame || a.jumps.size() != b.jumps.size() ||
        a.back_jumps != b.back_jumps || a.back_at_least != b.back_at_least || a.frame_clock != b.frame_clock) {
        return false;
    }
    for (size_t i = 0; i < a.jumps.size(); ++i) {
        if (a.jumps[i].frame != b.jumps[i].frame || a.jumps[i].seconds != b.jumps[i].seconds ||
            a.jumps[i].at_least != b.jumps[i].at_least) {
            return false;
        }
    }
    return true;
}

// A reader of the text in pieces of `piece` bytes (all of it at once for
// 0) that checks, at each piece it asks for, what it keeps of a line that
// goes on.
class PieceReader {
public:
    PieceReader(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;
    kyr::task::PacketListingReader* get() { return &reader_; }

private:
    bool give(std::string_view* out) {
        check(reader_.pending_bytes() <= kyr::task::kPacketLineBytes);
        if (at_ >= text_.size()) return false;
        *out = text_.substr(at_, piece_ == 0 ? text_.size() : piece_);
        at_ += out->size();
        return true;
    }

    std::string_view text_;
    size_t piece_;
    size_t at_ = 0;
    kyr::task::PacketListingReader reader_{[this](std::string_view* out) { return give(out); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x1Fu);
    const uint64_t limit = data[0] >> 5;  // 0: none
    const kyr::task::ClockWrap wrap = size % 2 == 1 ? kyr::task::kMpegClockWrap : kyr::task::ClockWrap{};
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The packets as a reader of the text in one piece gives them, and as
    // one in pieces does.
    const kyr::task::PacketListing whole = kyr::task::parse_packet_listing(text);
    PieceReader at_once(text, 0);
    PieceReader pieces(text, piece);
    std::vector<kyr::task::ListedPacket> packets;
    kyr::task::ListedPacket packet;
    while (at_once.get()->next(&packet)) {
        packets.push_back(packet);
        check(at_once.get()->listing().listed && at_once.get()->listing().packets == packets.size());
    }
    for (const kyr::task::ListedPacket& listed : packets) {
        check(pieces.get()->next(&packet) && packet.size == listed.size && packet.timestamp == listed.timestamp);
    }
    check(!pieces.get()->next(&packet) && !pieces.get()->next(&packet));
    check(same(pieces.get()->listing(), whole) && same(at_once.get()->listing(), whole));
    check(whole.listed || whole.packets == 0);

    uint64_t bytes = 0;
    std::vector<uint64_t> starts;
    for (const kyr::task::ListedPacket& listed : packets) {
        if (listed.size % 3 != 0 || starts.empty()) starts.push_back(bytes);
        if (listed.size % 5 == 0 && listed.size >= 2) starts.push_back(bytes + listed.size / 2);
        bytes = std::min<uint64_t>(bytes + listed.size, UINT64_MAX / 2);
    }
    check(whole.bytes == bytes || bytes == UINT64_MAX / 2);
    // The clock reads the packets as the frames reach them, in pieces;
    // read at once, they time the frames the same.
    PieceReader clocked(text, piece);
    kyr::task::FrameClock clock(clocked.get(), limit, wrap);
    for (const uint64_t start : starts) clock.frame_starts(start);
    const kyr::task::PacketTiming timing = clock.finish();
    PieceReader again(text, 0);
    kyr::task::FrameClock clock_again(again.get(), limit, wrap);
    for (const uint64_t start : starts) clock_again.frame_starts(start);
    check(same(clock_again.finish(), timing));

    check(timing.frames == starts.size());
    check(timing.timed_frames <= timing.frames && timing.timed_frames <= whole.packets);
    check(timing.jumps.size() <= kyr::task::kJumpsKept);
    check(timing.jumps.size() == std::min<uint64_t>(timing.jump_count, kyr::task::kJumpsKept));
    check(timing.forward_seconds >= 0.0 && timing.back_seconds >= 0.0);
    check(!timing.impossible || std::fabs(timing.impossible_jump.seconds) > kyr::task::kNeverJumpSeconds);
    check(timing.back_jumps <= timing.jump_count);
    check(timing.frame_clock || (timing.jump_count == 0 && timing.jumps.empty() && timing.forward_seconds == 0.0 &&
                                 timing.back_seconds == 0.0 && !timing.back_at_least));
    double forward = 0.0;
    double back = 0.0;
    // A bound is the length of a run among the frames converted.
    const uint64_t converted = limit != 0 ? std::min<uint64_t>(limit, timing.frames) : timing.frames;
    for (size_t i = 0; i < timing.jumps.size(); ++i) {
        const kyr::task::TimestampJump& jump = timing.jumps[i];
        check(jump.frame >= 1 && jump.frame < timing.frames);
        check(limit == 0 || jump.frame < limit);
        check(i == 0 || timing.jumps[i - 1].frame < jump.frame);
        check(std::isfinite(jump.seconds) && std::fabs(jump.seconds) >= 0.016 - 1e-12 &&
              std::fabs(jump.seconds) <= kyr::task::kNeverJumpSeconds);
        (jump.seconds > 0.0 ? forward : back) += std::fabs(jump.seconds);
        check(!jump.at_least || (jump.seconds < 0.0 && timing.back_at_least));
        check(!jump.at_least || -jump.seconds <= 0.032 * static_cast<double>(converted - jump.frame) + 1e-9);
        check(kyr::fuzz::shown_plainly(kyr::task::jump_text(jump)));
    }
    check(kyr::fuzz::shown_plainly(kyr::task::jumps_text(timing)));
    if (timing.jump_count == timing.jumps.size()) {
        check(std::fabs(forward - timing.forward_seconds) <= 1e-9 * (1.0 + forward));
        check(std::fabs(back - timing.back_seconds) <= 1e-9 * (1.0 + back));
    }
    return 0;
}
