#include "task/core_pcm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for ffmpeg's output asks the interrupt check.
constexpr int kWaitMilliseconds = 20;
// What a read takes of the pipe at most (the size the pipe asks for).
constexpr size_t kBufferBytes = size_t{1} << 20;

}  // namespace

Status judge_bed_length(const std::string& path, uint64_t pcm_bytes, uint64_t frames, int channels) {
    const uint64_t frame_bytes = kFrameSamples * static_cast<uint64_t>(channels) * sizeof(float);
    const uint64_t need = frames * frame_bytes;
    if (pcm_bytes >= need) return Status{};
    return Status::fail(KYR_ERR_INPUT_FORMAT, "bed_path",
                        fmt("core PCM %s holds %llu bytes, but %llu audio frames of %d-channel float32 PCM need %llu "
                            "bytes",
                            fs_utf8::shown_path(path).c_str(), static_cast<unsigned long long>(pcm_bytes),
                            static_cast<unsigned long long>(frames), channels, static_cast<unsigned long long>(need)));
}

CorePcmSource::Read CorePcmFile::read_frame(uint64_t frame, void* out, size_t bytes) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(frame * bytes), std::ios::beg);
    if (!in_) return Read::ended;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
    return static_cast<uint64_t>(in_.gcount()) == bytes ? Read::complete : Read::ended;
}

Status CoreDecode::start(const std::vector<std::string>& argv) {
    started_at_ = Clock::now();
    ended_at_ = started_at_;
    const Status started = process_.start(argv);
    if (!started.ok()) {
        ended_ = true;
        return started;
    }
    // Reads wait in poll(), where the interrupt check is asked.
    const int fd = process_.output();
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return Status{};
}

int64_t CoreDecode::read_some(void* out, size_t size) {
    const int fd = process_.output();
    for (;;) {
        if (fd < 0) return 0;
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;  // a broken pipe ends the output
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMilliseconds) != 0) continue;
        if (interrupt_ && interrupt_()) return -1;
        // Once ffmpeg has ended, what it started may still hold its output
        // open (a wrapper's helper): what is left of its group is ended, and
        // once that is gone and the pipe is empty, the output is over even
        // if a helper that left the group holds it open still.
        if (process_.output_over()) return 0;
    }
}

int64_t CoreDecode::fill() {
    if (held_begin_ < held_end_) return static_cast<int64_t>(held_end_ - held_begin_);
    if (ended_) return 0;
    // As much as the pipe holds at once: ffmpeg, which waits whenever the
    // pipe is full, is woken once for many frames instead of once for each.
    buffer_.resize(kBufferBytes);
    const int64_t n = read_some(buffer_.data(), buffer_.size());
    if (n < 0) return n;
    if (n == 0) ended_ = true;
    held_begin_ = 0;
    held_end_ = static_cast<size_t>(n);
    return n;
}

CorePcmSource::Read CoreDecode::read_frame(uint64_t frame, void* out, size_t bytes) {
    const uint64_t at = frame * bytes;
    if (at < position_) return Read::ended;  // the output cannot go back
    // Bytes before the frame (never asked for in order) are passed over;
    // then the frame's bytes are copied out.
    auto* dst = static_cast<char*>(out);
    size_t got = 0;
    while (position_ < at || got < bytes) {
        const int64_t held = fill();
        if (held < 0) return Read::interrupted;
        if (held == 0) return Read::ended;
        const bool skipping = position_ < at;
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(held), skipping ? at - position_ : bytes - got));
        if (!skipping) {
            std::memcpy(dst + got, buffer_.data() + held_begin_, take);
            got += take;
        }
        held_begin_ += take;
        position_ += take;
    }
    return Read::complete;
}

CoreDecode::Outcome CoreDecode::finish() {
    if (finished_) return outcome_;
    if (!process_.started()) {
        outcome_.status = Status::fail(KYR_ERR_STATE, "decode", "the core decode was not started");
        finished_ = true;
        return outcome_;
    }
    for (;;) {
        const int64_t held = fill();
        if (held < 0) {
            stop();
            outcome_.interrupted = true;
            return outcome_;
        }
        if (held == 0) break;
        position_ += static_cast<uint64_t>(held);
        held_begin_ = held_end_;
    }
    outcome_.status = process_.wait(&outcome_.run);
    outcome_.bytes = position_;
    ended_at_ = Clock::now();
    finished_ = true;
    return outcome_;
}

void CoreDecode::stop() {
    if (finished_) return;
    process_.stop();
    (void)process_.wait(&outcome_.run);
    ended_ = true;
    ended_at_ = Clock::now();
    outcome_.interrupted = true;
    finished_ = true;
}

double CoreDecode::seconds() const {
    const Clock::time_point end = finished_ ? ended_at_ : Clock::now();
    return std::chrono::duration<double>(end - started_at_).count();
}

}  // namespace kyr::task
