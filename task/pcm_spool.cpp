// PCM spool, int24 clip policy with its terminal prompt, and the copy of a
// spool into the finished WAV file.
#include "task/pcm_spool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "dsp/pcm_check.h"
#include "task/event_bus.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

// Frames per read in copy_to and per progress step in replay_copy_progress; both use this value,
// so a replayed progress sequence matches a real copy (10000 frames report 4096, 8192, 10000).
constexpr uint64_t kCopyChunk = 4096;

const char* const kContinueLine = "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。";
const char* const kFloatLine = "[clip] 已切换为 float32 WAV，不执行截断。";
const char* const kAbortText = "用户因 int24 削波取消输出";
const char* const kNoTerminalText =
    "检测到 int24 削波，但当前不是交互终端；请使用 --clip-action continue、--clip-action float32 或 --clip-action "
    "abort";
const char* const kPrompt = "继续写 int24 并截断 [i] / 改为 float32 [f，默认] / 取消 [a]：";
const char* const kRetryLine = "请输入 i、f 或 a。";

// Each line is flushed at once, so notices on standard output and the prompt on standard error
// come out in the order they were written.
void print_line(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Writes *format only for continue (int24) and float32, and prints that action's notice to
// standard output first. Abort and any other value fail and leave *format as it was.
Status choose(uint32_t action, uint32_t* format) {
    switch (action) {
        case KYR_CLIP_CONTINUE:
            print_line(stdout, kContinueLine);
            *format = static_cast<uint32_t>(io::SampleFormat::int24);
            return Status{};
        case KYR_CLIP_FLOAT32:
            print_line(stdout, kFloatLine);
            *format = static_cast<uint32_t>(io::SampleFormat::float32);
            return Status{};
        case KYR_CLIP_ABORT: return Status::fail(KYR_ERR_OUTPUT_CLIP_ABORT, "output", kAbortText);
        default: return Status::fail(KYR_ERR_INVALID_CONFIG, "output", "unknown clip action");
    }
}

// How often a waiting prompt looks at the cancel token.
constexpr int kPromptPollMilliseconds = 50;

// line: bytes were read, possibly a partial line at end of input. end: end of input or a read
// error before any byte. cancelled: the token was set while waiting.
enum class LineRead { line, end, cancelled };

// One line of standard input, as fgets with a 64-byte buffer reads it (at
// most 63 bytes, the line feed included; a longer line comes in pieces),
// read byte by byte from the descriptor so that nothing is held back in a
// buffer while the wait looks at the cancel token between bytes.
LineRead read_answer(const kyr_cancel_token* cancel, std::string* line) {
    line->clear();
    while (line->size() < 63) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // The 50 ms timeout makes the cancel token be checked at least that often with no input.
        // The check follows every poll, even when a byte is ready, so a cancellation wins over
        // pending input.
        const int ready = ::poll(&p, 1, kPromptPollMilliseconds);
        if (cancel_requested(cancel)) return LineRead::cancelled;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error: a partial line is still returned as a line so it is
        // matched. With nothing read the result is end, which ask treats as abort.
        if (n <= 0) return line->empty() ? LineRead::end : LineRead::line;
        line->push_back(c);
        // Reading stops after the line feed, so the bytes of the next line stay in the descriptor
        // for the next prompt.
        if (c == '\n') break;
    }
    return LineRead::line;
}

// The interactive question; answers are matched whole after trailing line
// feeds, carriage returns and blanks are removed and bytes are lower-cased.
// A cancellation while it waits ends the task as cancelled.
Status ask(const kyr_cancel_token* cancel, uint32_t* format) {
    // Without a terminal on standard input no question is asked. The call fails with the
    // clip-abort code and a message naming the --clip-action choices.
    if (::isatty(STDIN_FILENO) == 0) return Status::fail(KYR_ERR_OUTPUT_CLIP_ABORT, "output", kNoTerminalText);
    for (;;) {
        std::fputs(kPrompt, stderr);
        std::fflush(stderr);
        std::string answer;
        const LineRead got = read_answer(cancel, &answer);
        if (got == LineRead::cancelled) return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
        // End of input counts as abort, never as the float32 default.
        if (got == LineRead::end) return Status::fail(KYR_ERR_OUTPUT_CLIP_ABORT, "output", kAbortText);
        size_t n = answer.size();
        while (n > 0 && (answer[n - 1] == '\n' || answer[n - 1] == '\r' || answer[n - 1] == ' ')) --n;
        answer.resize(n);
        // Leading blanks are kept, so " f" matches nothing and the question is asked again.
        for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An empty answer (only Enter) picks float32, the default the prompt shows.
        if (answer.empty() || answer == "f" || answer == "float" || answer == "float32") {
            return choose(KYR_CLIP_FLOAT32, format);
        }
        if (answer == "i" || answer == "c" || answer == "int" || answer == "int24" || answer == "continue") {
            return choose(KYR_CLIP_CONTINUE, format);
        }
        if (answer == "a" || answer == "q" || answer == "n" || answer == "no" || answer == "quit" ||
            answer == "abort") {
            return choose(KYR_CLIP_ABORT, format);
        }
        // Any other answer prompts again. A line longer than 63 bytes arrives in pieces, and each
        // piece is matched on its own.
        print_line(stderr, kRetryLine);
    }
}

}  // namespace

// The spool file is closed and deleted with its object.
PcmSpool::~PcmSpool() {
    close_and_remove();
}

Status PcmSpool::open(const std::string& stem, fs_utf8::MadeFolders* folders) {
    // Each open first closes and deletes any earlier spool, so reopening leaves no older file
    // behind.
    close_and_remove();
    return opened(made_.create_beside(stem, ".spool.f32", folders), stem);
}

Status PcmSpool::open(const fs_utf8::HeldName& beside, fs_utf8::MadeFolders* folders) {
    close_and_remove();
    return opened(made_.create_beside(beside, ".spool.f32", folders), beside.target_shown());
}

Status PcmSpool::open_in(const fs_utf8::HeldFolder& folder, const std::string& name, fs_utf8::MadeFolders* folders) {
    close_and_remove();
    // Created exclusively with mode 0600; the name shown in messages is folder/name.
    const int made = made_.create_unique(folder, name + ".", ".spool.f32", 0600, folders);
    return opened(made, fs_utf8::from_path(fs_utf8::to_path(folder.shown()) / fs_utf8::to_path(name)));
}

Status PcmSpool::opened(int error, const std::string& stem) {
    // Cleared first so a failed open leaves no stale name.
    path.clear();
    if (error == 0) {
        file = made_.stream();
        // A creation that reports success but gives no stream takes errno, or EIO when errno is 0,
        // so the message always carries a reason. When creation failed, file is still null from
        // close_and_remove.
        if (file == nullptr) error = errno != 0 ? errno : EIO;
    }
    if (file == nullptr) {
        made_.remove();
        return Status::fail(
            KYR_ERR_OUTPUT_OPEN, "output",
            "cannot open " + fs_utf8::shown_path(stem + ".<n>.spool.f32") + ": " + fs_utf8::system_reason(error));
    }
    // Recorded only on success; later read and write messages use it.
    path = made_.path();
    return Status{};
}

// Per frame, e is the largest magnitude over its channels. A frame counts once when e > 1.0:
// channels 0.5 and -1.2 give e = 1.2 and one over-unity frame. An infinity raises e, the peak and
// the count; only a NaN does not.
void PcmLevels::observe(const float* data, uint64_t frames) {
    constexpr double kLargestFloat = std::numeric_limits<float>::max();
    const uint64_t ch = channels;
    for (uint64_t i = 0; i < frames; ++i) {
        double e = 0.0;
        bool finite = true;
        for (uint64_t c = 0; c < ch; ++c) {
            const double v = std::fabs(static_cast<double>(data[i * ch + c]));
            finite &= v <= kLargestFloat;  // false for NaN and infinities
            if (v > e) e = v;              // a NaN never raises e
        }
        // Only the first non-finite frame is kept; its frame number is absolute (frames_written +
        // i), and first_nonfinite finds the channel within it.
        if (!finite && !nonfinite.found) {
            const float* frame = data + i * ch;
            const auto c = static_cast<uint32_t>(dsp::first_nonfinite(frame, static_cast<size_t>(ch)));
            nonfinite = Nonfinite{true, frames_written + i, c, frame[c]};
        }
        if (e > peak) peak = e;
        if (e > 1.0) ++over_unity_frames;
        // last_above is an absolute frame index; any_above tells "never above" apart from frame 0.
        if (track_tail && e > tail_threshold) {
            last_above = frames_written + i;
            any_above = true;
        }
    }
}

Status nonfinite_output_failure(const PcmLevels& levels, const std::string& where) {
    const PcmLevels::Nonfinite& at = levels.nonfinite;
    if (!at.found) return Status{};
    return Status::fail(KYR_ERR_RENDER_FAILED, "render",
                        where + ": the rendered output is not finite: " + dsp::nonfinite_kind(at.value) +
                            " in channel " + std::to_string(at.channel) + " at sample " + std::to_string(at.frame) +
                            " of the output");
}

// Zero frames or a closed spool succeed without observing anything. Levels are observed before the
// write, while frames_written advances only after a full write.
Status PcmSpool::write(const float* data, uint64_t frames) {
    if (frames == 0 || file == nullptr) return Status{};
    observe(data, frames);
    // Floats are written raw in native byte order, frames × channels values.
    const size_t values = static_cast<size_t>(frames * channels);
    // errno is cleared so the reason reported by write_failure does not come from an earlier call.
    errno = 0;
    if (std::fwrite(data, sizeof(float), values, file) != values) return write_failure();
    frames_written += frames;
    return Status{};
}

Status PcmSpool::copy_to(io::WavWriter* writer, uint64_t frames,
                         const std::function<void(uint64_t, uint64_t)>& progress,
                         const std::function<bool()>& cancelled) {
    if (file == nullptr) return Status::fail(KYR_ERR_STATE, "output", "the PCM spool is closed");
    errno = 0;
    // Pending writes are flushed before rewinding so the reads see every frame written. The copy
    // always starts at frame 0.
    if (std::fflush(file) != 0) return write_failure();
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        const int error = errno;
        return Status::fail(
            KYR_ERR_IO, "output",
            "cannot rewind the PCM spool " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
    }
    // With zero frames the spool is still flushed and rewound, but no progress call is made.
    if (frames == 0) return Status{};
    const size_t ch = channels;
    std::vector<float> in(kCopyChunk * ch, 0.0f);
    uint64_t remaining = frames;
    while (remaining > 0) {
        // Checked before each chunk, so a cancelled copy has handed the writer whole chunks only.
        if (cancelled && cancelled()) return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
        const uint64_t chunk = std::min(remaining, kCopyChunk);
        const size_t values = static_cast<size_t>(chunk) * ch;
        errno = 0;
        // A short read is an I/O error when ferror is set, otherwise the spool ended early.
        if (std::fread(in.data(), sizeof(float), values, file) != values) {
            const int error = errno;
            const std::string why = std::ferror(file) != 0
                                        ? fs_utf8::system_reason(error)
                                        : "it holds fewer than " + std::to_string(frames) + " frames";
            return Status::fail(KYR_ERR_IO, "output",
                                "cannot read the PCM spool " + fs_utf8::shown_path(path) + ": " + why);
        }
        // The writer's float32 samples are the spool's own.
        const Status written = writer->write_float32(in.data(), chunk);
        if (!written.ok()) return written;
        // Cumulative count after each chunk: 5000 frames give (4096, 5000) then (5000, 5000).
        if (progress) progress(frames - remaining + chunk, frames);
        remaining -= chunk;
    }
    return Status{};
}

// errno is read here, so this must be called right after the failing call.
Status PcmSpool::write_failure() const {
    // A full disk or the file-size limit (EFBIG, with SIGXFSZ blocked or
    // ignored) ends here: the reason names it.
    const int reason = errno;
    return Status::fail(
        KYR_ERR_OUTPUT_WRITE, "output",
        "cannot write the PCM spool " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(reason));
}

void PcmSpool::close_and_remove() {
    // Nulling file makes a second call a no-op for the stream.
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    made_.remove();
}

namespace {

// The clip notice, on standard error and as a warning event.
void clip_notice(telemetry::EventBus* bus, double peak, uint64_t over_unity_frames) {
    // The count is cast to unsigned long long to match %llu.
    const std::string notice = fmt("[clip] int24 将发生削波：peak=%.9g，超出 [-1,1] 的样本值=%llu", peak,
                                   static_cast<unsigned long long>(over_unity_frames));
    // Standard output is flushed first so lines already printed there come before the notice on
    // standard error.
    std::fflush(stdout);
    print_line(stderr, notice.c_str());
    if (bus != nullptr) bus->emit(KYR_EVENT_WARNING, bus->current_stage(), KYR_LEVEL_WARNING, notice);
}

}  // namespace

// *format gets the configured format first, so every success leaves a value. Only PCM24 output
// with at least one over-unity frame reaches the notice and the clip action.
Status decide_output_format(const Settings& settings, telemetry::EventBus* bus, double peak, uint64_t over_unity_frames,
                            uint32_t* format) {
    *format = settings.output_format;
    if (settings.output_format != KYR_OUTPUT_FORMAT_PCM24 || over_unity_frames == 0) return Status{};
    clip_notice(bus, peak, over_unity_frames);
    if (settings.clip_action == KYR_CLIP_ASK) return ask(settings.cancel_token, format);
    return choose(settings.clip_action, format);
}

// The format chosen here is discarded. Ask, continue and float32 all act as continue: the continue
// notice, no question, success. Abort fails, and an unknown action fails as invalid config.
Status decide_master_clip(const Settings& settings, telemetry::EventBus* bus, double peak, uint64_t over_unity_frames) {
    if (over_unity_frames == 0) return Status{};
    clip_notice(bus, peak, over_unity_frames);
    uint32_t format = 0;
    switch (settings.clip_action) {
        case KYR_CLIP_ASK:
        case KYR_CLIP_CONTINUE:
        case KYR_CLIP_FLOAT32: return choose(KYR_CLIP_CONTINUE, &format);
        default: return choose(settings.clip_action, &format);
    }
}

void replay_copy_progress(uint64_t frames, const std::function<void(uint64_t, uint64_t)>& progress) {
    // The steps match copy_to: zero frames give no calls, and the last call always reports
    // (frames, frames).
    if (!progress) return;
    for (uint64_t done = 0; done < frames;) {
        done += std::min(frames - done, kCopyChunk);
        progress(done, frames);
    }
}

Status write_spooled_product(PcmSpool& spool, const std::string& output_path, io::SampleFormat format, uint64_t frames,
                             const std::function<void(uint64_t, uint64_t)>& progress, io::OutputFile* product,
                             std::FILE* stream, crypto::Sha256* digest, uint64_t* file_bytes,
                             const std::function<bool()>& cancelled) {
    Status status;
    {
        // The writer lives in this inner scope so its destructor closes the stream before a failed
        // product is discarded.
        io::WavWriter writer;
        // A device is never read back, so its bytes are not hashed either.
        writer.set_digest(product->device() ? nullptr : digest);
        // Messages name the output, wherever its bytes are.
        status = writer.open(output_path, spool.channels, kSampleRate, format, frames, stream);
        if (status.ok()) status = spool.copy_to(&writer, frames, progress, cancelled);
        if (status.ok()) status = writer.finalize();
        // Set even on failure, with the bytes the writer had written by then.
        if (file_bytes != nullptr) *file_bytes = writer.file_bytes();
    }  // the writer closes its file here on every road
    if (!status.ok()) {
        product->discard();
        // On failure the stage is always "output", whichever stage the status named before.
        status.stage = "output";
    }
    return status;
}

Status write_spooled_wav(PcmSpool& spool, const std::string& output_path, io::SampleFormat format, uint64_t frames,
                         const std::function<void(uint64_t, uint64_t)>& progress) {
    io::OutputFile product;
    std::FILE* stream = nullptr;
    Status status = product.open(output_path, &stream);
    if (status.ok()) status = write_spooled_product(spool, output_path, format, frames, progress, &product, stream);
    // Commit runs only after a full, finalized write, so the product reaches the output path only
    // when complete. This path passes no digest and no cancel check.
    if (status.ok()) status = product.commit();
    return status;
}

}  // namespace kyr::task
