#include "task/spooled_sink.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "task/event_bus.h"

namespace kyr::task {

SpooledSink::~SpooledSink() {
    abort();
}

Status SpooledSink::open_spool(uint32_t channels, bool track_tail) {
    const Settings& s = *setup_.settings;
    spool_.channels = channels;
    spool_.track_tail = track_tail;
    spool_.tail_threshold = s.binaural_tail_threshold;
    Status opened = spool_.open(s.output_path);
    if (!opened.ok()) {
        // Like the file writers (and the ADM master), a missing folder chain
        // of the output is made once the first attempt has failed.
        const std::filesystem::path parent = fs_utf8::to_path(s.output_path).parent_path();
        if (parent.empty()) return opened;
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        opened = spool_.open(s.output_path);
        if (!opened.ok()) return opened;
    }
    if (setup_.bus != nullptr) {
        setup_.bus->emit(KYR_EVENT_OUTPUT_OPENED, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, "output: " + s.output_path);
        setup_.bus->emit(KYR_EVENT_OUTPUT_FORMAT, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                         s.output_format == KYR_OUTPUT_FORMAT_PCM24 ? "int24 (clip policy applies)" : "float32");
    }
    return Status{};
}

Status SpooledSink::write(OutputJob& job) {
    if (job.pcm.empty() || spool_.channels == 0) return Status{};
    buffer_.resize(job.pcm.size());
    std::transform(job.pcm.begin(), job.pcm.end(), buffer_.begin(), [](double v) { return static_cast<float>(v); });
    return spool_.write(buffer_.data(), job.pcm.size() / spool_.channels);
}

Status SpooledSink::append(const std::vector<double>& pcm) {
    buffer_.resize(pcm.size());
    std::transform(pcm.begin(), pcm.end(), buffer_.begin(), [](double v) { return static_cast<float>(v); });
    return spool_.write(buffer_.data(), pcm.size() / spool_.channels);
}

Status SpooledSink::finish_spool(uint64_t frames, uint64_t programme_samples, FinishedOutput* out) {
    const Settings& s = *setup_.settings;
    telemetry::EventBus* bus = setup_.bus;

    // The programme is never cut; the tail ends right after its last frame
    // above the threshold; nothing beyond what was spooled.
    uint64_t final_samples = spool_.frames_written;
    if (spool_.track_tail) {
        final_samples = programme_samples;
        if (spool_.any_above && spool_.last_above + 1 > final_samples) final_samples = spool_.last_above + 1;
        final_samples = std::min(final_samples, spool_.frames_written);
    }

    uint32_t format = 0;
    const Status decided = decide_output_format(s, bus, spool_.peak, spool_.over_unity_frames, &format);
    if (!decided.ok()) return decided;
    if (final_samples != spool_.frames_written && bus != nullptr) {
        bus->emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                  fmt("tail trimmed: %llu -> %llu samples (threshold %.3g)",
                      static_cast<unsigned long long>(spool_.frames_written),
                      static_cast<unsigned long long>(final_samples), s.binaural_tail_threshold));
    }

    // Copy progress at the cadence of rendering: every progress_every audio
    // frames' worth of sample frames, and at the end.
    const uint64_t step = static_cast<uint64_t>(s.progress_every == 0 ? 1 : s.progress_every) * kFrameSamples;
    uint64_t reported = 0;
    auto progress = [&](uint64_t done, uint64_t total) {
        if (bus == nullptr || (done != total && done < reported + step)) return;
        reported = done;
        bus->progress(std::min<uint64_t>(done / kFrameSamples, frames), done, done, 0,
                      static_cast<double>(done) / kSampleRate);
    };
    const auto sample_format = format == 1 ? io::SampleFormat::int24 : io::SampleFormat::float32;
    const Status written =
        write_spooled_partial(spool_, s.output_path, sample_format, final_samples, progress, &partial_);
    if (!written.ok()) return written;

    out->samples = final_samples;
    out->format = static_cast<uint32_t>(sample_format);
    out->peak = spool_.peak;
    out->over_unity = spool_.over_unity_frames;
    spool_.close_and_remove();
    return Status{};
}

Status SpooledSink::commit() {
    const Status committed = commit_spooled_wav(partial_, setup_.settings->output_path);
    committed_ = committed.ok();
    if (!committed_) partial_.clear();
    return committed;
}

void SpooledSink::abort() noexcept {
    spool_.close_and_remove();
    if (!committed_ && !partial_.empty()) {
        fs_utf8::remove(partial_);
        partial_.clear();
    }
}

}  // namespace kyr::task
