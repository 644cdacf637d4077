#include "task/packet_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/constants.h"

namespace kyr::task {

namespace {

constexpr int64_t kMillisecondsPerFrame = kFrameSamples * 1000 / kSampleRate;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A whole decimal integer, optionally negative, that fits 64 bits.
bool read_integer(std::string_view text, int64_t* out) {
    text = trimmed(text);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (value > limit) return false;
    *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

// The next field of a packet's line, up to its comma.
std::string_view next_field(std::string_view* line) {
    const size_t comma = line->find(',');
    const std::string_view field = line->substr(0, comma);
    line->remove_prefix(comma == std::string_view::npos ? line->size() : comma + 1);
    return field;
}

}  // namespace

bool PacketListingReader::next(ListedPacket* packet) {
    for (;;) {
        if (rest_.empty()) {
            if (ended_) return false;
            std::string_view piece;
            if (!text_(&piece)) {
                ended_ = true;
                return last_line(packet);
            }
            rest_ = piece;
            continue;
        }
        const size_t end = rest_.find('\n');
        if (end == std::string_view::npos) {
            // The line goes on in the next piece.
            keep(rest_);
            rest_ = {};
            continue;
        }
        const std::string_view text = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        bool taken = false;
        if (pending_.empty() && !skipping_) {
            // A whole line in the piece is read where it is.
            taken = text.size() <= kPacketLineBytes && line(text, packet);
        } else {
            keep(text);
            taken = !skipping_ && line(pending_, packet);
            pending_.clear();
            skipping_ = false;
        }
        if (taken) return true;
    }
}

const PacketListing& PacketListingReader::read_all() {
    ListedPacket packet;
    while (next(&packet)) {}
    return listing_;
}

void PacketListingReader::keep(std::string_view text) {
    if (skipping_) return;
    if (pending_.size() + text.size() > kPacketLineBytes) {
        skipping_ = true;
        pending_.clear();
    } else {
        pending_.append(text);
    }
}

bool PacketListingReader::last_line(ListedPacket* packet) {
    const bool taken = !skipping_ && !pending_.empty() && line(pending_, packet);
    pending_.clear();
    skipping_ = false;
    return taken;
}

bool PacketListingReader::line(std::string_view text, ListedPacket* packet) {
    if (!text.empty() && text.front() == '#') {
        // "#tb 0: 1/1000": the time base of track 0's timestamps.
        constexpr std::string_view kTimeBase = "#tb 0: ";
        if (text.substr(0, kTimeBase.size()) != kTimeBase) return false;
        const std::string_view fraction = text.substr(kTimeBase.size());
        const size_t slash = fraction.find('/');
        int64_t num = 0;
        int64_t den = 0;
        if (slash == std::string_view::npos || !read_integer(fraction.substr(0, slash), &num) ||
            !read_integer(fraction.substr(slash + 1), &den) || num <= 0 || den <= 0 || num > INT32_MAX ||
            den > INT32_MAX || listing_.listed) {
            return false;
        }
        listing_.tb_num = num;
        listing_.tb_den = den;
        listing_.listed = true;
        return false;
    }
    if (!listing_.listed) return false;
    int64_t stream = -1;
    int64_t dts = 0;
    int64_t pts = 0;
    int64_t duration = 0;
    int64_t size = 0;
    if (!read_integer(next_field(&text), &stream) || stream != 0 || !read_integer(next_field(&text), &dts) ||
        !read_integer(next_field(&text), &pts) || !read_integer(next_field(&text), &duration) ||
        !read_integer(next_field(&text), &size) || size < 0 || trimmed(next_field(&text)).empty()) {
        return false;
    }
    const auto bytes = static_cast<uint64_t>(size);
    // A sum past 64 bits is no copy's: it cannot match the copy's size.
    listing_.bytes = listing_.bytes > UINT64_MAX - bytes ? UINT64_MAX : listing_.bytes + bytes;
    ++listing_.packets;
    *packet = {bytes, pts != kNoTimestamp ? pts : dts};
    return true;
}

PacketListing parse_packet_listing(std::string_view text) {
    bool given = false;
    PacketListingReader reader([&](std::string_view* piece) {
        if (given) return false;
        given = true;
        *piece = text;
        return true;
    });
    return reader.read_all();
}

void FrameClock::frame_starts(uint64_t offset) {
    const uint64_t frame = timing_.frames++;
    if (!started_) {
        started_ = true;
        listed_ = packets_->next(&next_);
    }
    // An empty packet starts nothing.
    while (listed_ && (next_start_ < offset || next_.size == 0)) {
        next_start_ += next_.size;
        listed_ = packets_->next(&next_);
    }
    // A frame that starts inside a packet (one of two in it) has no time
    // of its own; nor has one whose packet has none.
    if (!listed_ || next_start_ != offset || next_.timestamp == kNoTimestamp) return;
    ++timing_.timed_frames;
    stamp(frame, next_.timestamp);
}

void FrameClock::stamp(uint64_t frame, int64_t timestamp) {
    if (!anchored_) {
        // The clock reads from the first timestamp on.
        anchored_ = true;
        anchor_frame_ = frame;
        anchor_ = 0;
        last_raw_ = timestamp;
        last_ = 0;
        last_frame_ = frame;
        return;
    }
    // The time base was read before the first packet, and stays.
    const Wide num = packets_->listing().tb_num;
    const Wide den = packets_->listing().tb_den;
    // Times in thousandths of a tick's denominator: exact, since a frame
    // lasts 32 ms.
    const Wide frame_length = static_cast<Wide>(kMillisecondsPerFrame) * den;
    const Wide half = static_cast<Wide>(kMillisecondsPerFrame / 2) * den;
    const Wide step = step_to(timestamp);
    const Wide since_last = step * num * 1000;
    // Whether the frames advance by their own length on this clock: a
    // step of a tick or none is a hold, any other counts.
    if (step < 0 || step > 1) {
        const Wide off_step = since_last - static_cast<Wide>(frame - last_frame_) * frame_length;
        if (off_step < half && off_step > -half) {
            ++on_clock_;
        } else {
            ++off_clock_;
        }
    }
    last_frame_ = frame;
    last_ += step;
    if (since_last < half) {
        // Held by the muxer at the timestamp before (or a tick after it):
        // a back jump whose size shows where the run ends.
        if (!held_) run_start_ = frame;
        held_ = true;
        run_end_ = frame;
        return;
    }
    // Where this frame stands against the end of the last frame that had a
    // timestamp of its own, frames between counted.
    const Wide off = (last_ - anchor_) * num * 1000 - static_cast<Wide>(frame - anchor_frame_) * frame_length;
    const uint64_t at = held_ ? run_start_ : frame;
    held_ = false;
    anchor_frame_ = frame;
    anchor_ = last_;
    jump(at, off);
}

FrameClock::Wide FrameClock::step_to(int64_t timestamp) {
    Wide step = static_cast<Wide>(timestamp) - last_raw_;
    last_raw_ = timestamp;
    if (wrap_ticks_ < 0) {
        // `ticks` of 1/rate s in ticks of num/den s, when whole.
        wrap_ticks_ = 0;
        const Wide scaled = static_cast<Wide>(wrap_.ticks) * packets_->listing().tb_den;
        const Wide unit = static_cast<Wide>(wrap_.rate) * packets_->listing().tb_num;
        if (wrap_.ticks != 0 && unit != 0 && scaled % unit == 0) wrap_ticks_ = scaled / unit;
    }
    if (wrap_ticks_ > 0) {
        // The nearest step modulo the wrap, either way.
        step %= wrap_ticks_;
        if (step >= wrap_ticks_ / 2) {
            step -= wrap_ticks_;
        } else if (step < -(wrap_ticks_ / 2)) {
            step += wrap_ticks_;
        }
    }
    return step;
}

void FrameClock::jump(uint64_t frame, Wide off, bool at_least) {
    const Wide den = packets_->listing().tb_den;
    const Wide half = static_cast<Wide>(kMillisecondsPerFrame / 2) * den;
    if ((off < half && off > -half) || (frame_limit_ != 0 && frame >= frame_limit_)) return;
    const double seconds = static_cast<double>(off) / (1000.0 * static_cast<double>(den));
    if (std::fabs(seconds) > kNeverJumpSeconds) {
        if (!timing_.impossible) timing_.impossible_jump = {frame, seconds};
        timing_.impossible = true;
        return;
    }
    ++timing_.jump_count;
    if (seconds > 0.0) {
        timing_.forward_seconds += seconds;
    } else {
        timing_.back_seconds -= seconds;
        ++timing_.back_jumps;
        if (at_least) timing_.back_at_least = true;
    }
    if (timing_.jumps.size() < kJumpsKept) timing_.jumps.push_back({frame, seconds, at_least});
}

PacketTiming FrameClock::finish() {
    if (held_) {
        // The track ends inside the run: its frames lie at or before where
        // it started, at least the run's length back, as far as the frames
        // the task converts go.
        held_ = false;
        const uint64_t end = frame_limit_ != 0 ? std::min(run_end_ + 1, frame_limit_) : run_end_ + 1;
        if (run_start_ < end) {
            const Wide frames = static_cast<Wide>(end - run_start_);
            jump(run_start_, -frames * kMillisecondsPerFrame * static_cast<Wide>(packets_->listing().tb_den), true);
        }
    }
    if (on_clock_ < off_clock_) {
        // Not a clock of the frames (a byte clock): its jumps are none.
        // (A figure no container's timestamps reach stays ffmpeg's fault.)
        timing_.jumps.clear();
        timing_.jump_count = 0;
        timing_.forward_seconds = 0.0;
        timing_.back_seconds = 0.0;
        timing_.back_jumps = 0;
        timing_.back_at_least = false;
        timing_.frame_clock = false;
    }
    return timing_;
}

std::string jump_text(const TimestampJump& jump) {
    const auto ms = static_cast<unsigned long long>(jump.frame * kMillisecondsPerFrame);
    char text[160];
    std::snprintf(text, sizeof text, "%s%.3f s %s at frame %llu (%llu.%03llu s in)", jump.at_least ? "at least " : "",
                  std::fabs(jump.seconds), jump.seconds > 0.0 ? "forward" : "back",
                  static_cast<unsigned long long>(jump.frame), ms / 1000, ms % 1000);
    return text;
}

std::string jumps_text(const PacketTiming& timing) {
    if (timing.jumps.empty()) return std::string();
    std::string text = jump_text(timing.jumps.front());
    if (timing.jump_count > 1) {
        char totals[160];
        std::snprintf(totals, sizeof totals, ", the first of %llu jumps (%.3f s forward, %s%.3f s back in all)",
                      static_cast<unsigned long long>(timing.jump_count), timing.forward_seconds,
                      timing.back_at_least ? "at least " : "", timing.back_seconds);
        text += totals;
    }
    return text;
}

}  // namespace kyr::task
