#include "task/packet_timing.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/constants.h"
#include "base/fs_utf8.h"

namespace kyr::task {

namespace {

// A packet's line is short ("0, dts, pts, duration, size, hash" and a few
// side-data fields); a longer line is not one.
constexpr size_t kLineBytes = 1024;
constexpr int64_t kMillisecondsPerFrame = kFrameSamples * 1000 / kSampleRate;
// Differences of timestamps, scaled: wide enough for any two 64-bit
// timestamps times a 31-bit numerator times 1000.
__extension__ typedef __int128 Wide;
// How ffmpeg writes a missing timestamp.
constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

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

void PacketTimingReader::feed(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view piece = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!skipping_) {
            if (pending_.size() + piece.size() > kLineBytes) {
                skipping_ = true;
                pending_.clear();
            } else {
                pending_.append(piece);
            }
        }
        if (end == std::string_view::npos) return;
        if (!skipping_) line(pending_);
        pending_.clear();
        skipping_ = false;
    }
}

PacketTiming PacketTimingReader::finish() {
    if (!skipping_ && !pending_.empty()) line(pending_);
    pending_.clear();
    skipping_ = false;
    return timing_;
}

void PacketTimingReader::line(std::string_view text) {
    if (!text.empty() && text.front() == '#') {
        // "#tb 0: 1/1000": the time base of track 0's timestamps.
        constexpr std::string_view kTimeBase = "#tb 0: ";
        if (text.substr(0, kTimeBase.size()) != kTimeBase) return;
        const std::string_view fraction = text.substr(kTimeBase.size());
        const size_t slash = fraction.find('/');
        int64_t num = 0;
        int64_t den = 0;
        if (slash == std::string_view::npos || !read_integer(fraction.substr(0, slash), &num) ||
            !read_integer(fraction.substr(slash + 1), &den) || num <= 0 || den <= 0 || num > INT32_MAX ||
            den > INT32_MAX || timing_.listed) {
            return;
        }
        tb_num_ = num;
        tb_den_ = den;
        timing_.listed = true;
        return;
    }
    if (!timing_.listed) return;
    int64_t stream = -1;
    int64_t dts = 0;
    int64_t pts = 0;
    int64_t duration = 0;
    int64_t size = 0;
    if (!read_integer(next_field(&text), &stream) || stream != 0 || !read_integer(next_field(&text), &dts) ||
        !read_integer(next_field(&text), &pts) || !read_integer(next_field(&text), &duration) ||
        !read_integer(next_field(&text), &size) || trimmed(next_field(&text)).empty()) {
        return;
    }
    packet(pts != kNoTimestamp ? pts : dts);
}

void PacketTimingReader::packet(int64_t timestamp) {
    ++timing_.packets;
    if (timestamp == kNoTimestamp) {
        // No time: a frame of its own, where the frame before it ends.
        ++timing_.frames;
        if (have_previous_) previous_ = kNoTimestamp;
        return;
    }
    if (have_previous_ && previous_ != kNoTimestamp && timestamp == previous_) return;
    const uint64_t frame = timing_.frames++;
    if (have_previous_ && previous_ != kNoTimestamp) {
        // Where this frame stands against the end of the one before, in
        // thousandths of a time base tick's denominator (exact: a frame
        // lasts 32 ms): the ticks apart, less one frame.
        const Wide apart = (static_cast<Wide>(timestamp) - static_cast<Wide>(previous_)) * tb_num_ * 1000;
        const Wide off = apart - static_cast<Wide>(kMillisecondsPerFrame) * tb_den_;
        const Wide half = static_cast<Wide>(kMillisecondsPerFrame / 2) * tb_den_;
        const bool counted = frame_limit_ == 0 || frame < frame_limit_;
        if (counted && (off >= half || off <= -half)) {
            const double seconds = static_cast<double>(off) / (1000.0 * static_cast<double>(tb_den_));
            ++timing_.jump_count;
            if (seconds > 0.0) {
                timing_.forward_seconds += seconds;
            } else {
                timing_.back_seconds -= seconds;
            }
            if (timing_.jumps.size() < kJumpsKept) timing_.jumps.push_back({frame, seconds});
        }
    }
    have_previous_ = true;
    previous_ = timestamp;
}

PacketTiming parse_packet_timing(std::string_view text, uint64_t frame_limit) {
    PacketTimingReader reader(frame_limit);
    reader.feed(text);
    return reader.finish();
}

PacketTiming read_packet_timing(const std::string& path, uint64_t frame_limit) {
    std::ifstream in = fs_utf8::open_input(path);
    if (!in) return PacketTiming{};
    PacketTimingReader reader(frame_limit);
    std::string chunk(size_t{1} << 16, '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        reader.feed(std::string_view(chunk.data(), got));
    }
    return reader.finish();
}

std::string jump_text(const TimestampJump& jump) {
    const auto ms = static_cast<unsigned long long>(jump.frame * kMillisecondsPerFrame);
    char text[160];
    std::snprintf(text, sizeof text, "%.3f s %s at frame %llu (%llu.%03llu s in)", std::fabs(jump.seconds),
                  jump.seconds > 0.0 ? "forward" : "back", static_cast<unsigned long long>(jump.frame), ms / 1000,
                  ms % 1000);
    return text;
}

}  // namespace kyr::task
