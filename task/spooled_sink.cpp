#include "task/spooled_sink.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/constants.h"
#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "task/event_bus.h"
#include "task/held_files.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

std::vector<float> to_float(const std::vector<double>& pcm) {
    std::vector<float> out(pcm.size());
    std::transform(pcm.begin(), pcm.end(), out.begin(), [](double v) { return static_cast<float>(v); });
    return out;
}

}  // namespace

SpooledSink::~SpooledSink() {
    abort();
}

bool SpooledSink::format_decided() const {
    const Settings& s = *setup_.settings;
    if (s.output_format == KYR_OUTPUT_FORMAT_FLOAT32) return true;
    return s.output_format == KYR_OUTPUT_FORMAT_PCM24 &&
           (s.clip_action == KYR_CLIP_CONTINUE || s.clip_action == KYR_CLIP_ABORT);
}

Status SpooledSink::open_output(uint32_t channels, bool track_tail, const Length& length) {
    const Settings& s = *setup_.settings;
    bool direct = false;
    if (format_decided()) {
        const Status opened = open_direct(channels, length, &direct);
        if (!opened.ok()) return opened;
    }
    if (!direct) {
        // A device is taken now, so that one which cannot take the product
        // fails before the programme is rendered; a file is made only once
        // the product is decided.
        if (setup_.held->output.found() == fs_utf8::HeldName::Found::char_device) {
            const Status opened = product_.open(setup_.held->output, &held_);
            if (!opened.ok()) return opened;
        }
        const Status opened = open_spool(channels);
        if (!opened.ok()) return opened;
    }
    PcmLevels& watched = levels();
    watched.channels = channels;
    watched.track_tail = track_tail;
    watched.tail_threshold = s.binaural_tail_threshold;
    if (setup_.bus != nullptr) {
        setup_.bus->emit(KYR_EVENT_OUTPUT_OPENED, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                         "output: " + fs_utf8::shown_path(s.output_path));
        setup_.bus->emit(KYR_EVENT_OUTPUT_FORMAT, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                         s.output_format == KYR_OUTPUT_FORMAT_PCM24 ? "int24 (clip policy applies)" : "float32");
    }
    return Status{};
}

Status SpooledSink::open_direct(uint32_t channels, const Length& length, bool* opened) {
    const Settings& s = *setup_.settings;
    const io::SampleFormat format =
        s.output_format == KYR_OUTPUT_FORMAT_PCM24 ? io::SampleFormat::int24 : io::SampleFormat::float32;
    const bool sized = length.exact != 0;
    // The header's layout (RIFF or RF64) must be right before the length is
    // known; a programme whose bounds straddle the limit goes to the spool.
    const bool rf64 = io::WavWriter::needs_rf64(channels, format, length.at_most);
    if (!sized && rf64 != io::WavWriter::needs_rf64(channels, format, length.at_least)) return Status{};

    std::FILE* created = nullptr;
    const Status product = product_.open(setup_.held->output, &created);
    if (!product.ok()) return product;
    wav_ = std::make_unique<io::WavWriter>();
    // Only a header that never changes lets the digest follow the bytes; a
    // device has no digest.
    hashing_ = sized && (s.flags & KYR_TASK_FLAG_SKIP_SHA256) == 0 && !product_.device();
    if (hashing_) wav_->set_digest(&sha_);
    // The writer's messages name the output, wherever its bytes are.
    Status st = sized ? wav_->open(s.output_path, channels, kSampleRate, format, length.exact, created)
                      : wav_->open_unsized(s.output_path, channels, kSampleRate, format, rf64, created);
    if (!st.ok()) {
        wav_.reset();
        product_.discard();
        return Status::fail(st.code, "output", st.message);
    }
    direct_ = true;
    *opened = true;
    return Status{};
}

Status SpooledSink::open_spool(uint32_t channels) {
    const Settings& s = *setup_.settings;
    spool_.channels = channels;
    // Nothing is made beside a device: there the spool goes to the work or
    // temporary folder, under the device's name.
    if (product_.device()) {
        const std::string name = fs_utf8::from_path(fs_utf8::to_path(s.output_path).filename());
        return spool_.open_in(scratch_folder(setup_), name, setup_.made_folders);
    }
    // Beside the product's file, in the folder validation found it in: for
    // an output that is a symbolic link, beside the file it leads to, on
    // that file's disk, as the unfinished product is.  Like the file
    // writers (and the ADM master), the missing folder chain is made, and
    // noted as the product's: a product that fails removes it again.  One
    // that cannot be made gives its own reason (a read-only disk), not the
    // missing folder's.
    return spool_.open(setup_.held->output, &product_.folders());
}

Status SpooledSink::write(OutputJob& job) {
    const uint32_t channels = levels().channels;
    if (job.pcm.empty() || channels == 0) return Status{};
    buffer_.resize(job.pcm.size());
    std::transform(job.pcm.begin(), job.pcm.end(), buffer_.begin(), [](double v) { return static_cast<float>(v); });
    const uint64_t frames = job.pcm.size() / channels;
    // A sample that is not finite fails the run at the frame that carried
    // it, before it reaches the product's file (the spool goes with the
    // run).
    const auto refused = [&job](const PcmLevels& seen) {
        return nonfinite_output_failure(seen, fmt("frame %llu", static_cast<unsigned long long>(job.frame)));
    };
    if (!direct_) {
        const Status spooled = spool_.write(buffer_.data(), frames);
        if (!spooled.ok()) return spooled;
        return spool_.nonfinite.found ? refused(spool_) : Status{};
    }
    if (!wav_) return Status::fail(KYR_ERR_STATE, "output", "the WAV file is closed");
    direct_levels_.observe(buffer_.data(), frames);
    if (direct_levels_.nonfinite.found) return refused(direct_levels_);
    const Status written = wav_->write_float32(buffer_.data(), frames);
    if (!written.ok()) return direct_write_failure(written);
    direct_levels_.frames_written += frames;
    return Status{};
}

Status SpooledSink::finish_output(uint64_t frames, uint64_t programme_samples, const std::vector<double>& tail,
                                  FinishedOutput* out) {
    const Settings& s = *setup_.settings;
    telemetry::EventBus* bus = setup_.bus;
    PcmLevels& watched = levels();

    const std::vector<float> tail_samples = to_float(tail);
    const uint64_t tail_frames = watched.channels == 0 ? 0 : tail.size() / watched.channels;
    const PcmLevels programme = watched;  // before the tail
    if (direct_) {
        // The tail is watched now and written once its length is known.
        direct_levels_.observe(tail_samples.data(), tail_frames);
        direct_levels_.frames_written += tail_frames;
    } else {
        const Status appended = spool_.write(tail_samples.data(), tail_frames);
        if (!appended.ok()) return Status::fail(appended.code, "output", appended.message);
    }
    // Also where the trimming would drop it: the rendering went wrong.
    const Status finite = nonfinite_output_failure(watched, "tail");
    if (!finite.ok()) return finite;

    // The programme is never cut; the tail ends right after its last frame
    // above the threshold; nothing beyond what was rendered.
    uint64_t final_samples = watched.frames_written;
    if (watched.track_tail) {
        final_samples = programme_samples;
        if (watched.any_above && watched.last_above + 1 > final_samples) final_samples = watched.last_above + 1;
        final_samples = std::min(final_samples, watched.frames_written);
    }
    // The product's own levels: a trimmed tail's frames are not in it (with
    // a threshold at or above full scale they may go over it).
    PcmLevels product = watched;
    if (final_samples < watched.frames_written && final_samples >= programme.frames_written) {
        product = programme;
        product.track_tail = false;
        product.observe(tail_samples.data(), final_samples - programme.frames_written);
    }

    uint32_t format = 0;
    const Status decided = decide_output_format(s, bus, product.peak, product.over_unity_frames, &format);
    if (!decided.ok()) {
        // Refused: the report keeps the levels that refused the product and
        // the format it would have had.
        out->format = s.output_format;
        out->peak = product.peak;
        out->over_unity = product.over_unity_frames;
        return decided;
    }
    if (final_samples != watched.frames_written && bus != nullptr) {
        bus->emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                  fmt("tail trimmed: %llu -> %llu samples (threshold %.3g)",
                      static_cast<unsigned long long>(watched.frames_written),
                      static_cast<unsigned long long>(final_samples), s.binaural_tail_threshold));
    }

    // Progress at the cadence of rendering: every progress_every audio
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
    const bool hash = (s.flags & KYR_TASK_FLAG_SKIP_SHA256) == 0;
    if (direct_) {
        if (!wav_) return Status::fail(KYR_ERR_STATE, "output", "the WAV file is closed");
        const uint64_t in_file = wav_->written_frames();
        const io::SampleFormat written_format =
            s.output_format == KYR_OUTPUT_FORMAT_PCM24 ? io::SampleFormat::int24 : io::SampleFormat::float32;
        if (sample_format != written_format || final_samples < in_file) {
            return Status::fail(KYR_ERR_INTERNAL, "output", "the WAV file written while rendering cannot be kept");
        }
        Status st = wav_->write_float32(tail_samples.data(), final_samples - in_file);
        if (st.ok()) st = wav_->finalize();
        if (!st.ok()) st = direct_write_failure(st);
        out->file_bytes = wav_->file_bytes();
        wav_.reset();
        if (!st.ok()) return st;
        // The same progress a copy of that length reports.
        replay_copy_progress(final_samples, progress);
        if (hashing_) out->digest = sha_.finish_hex();
    } else {
        sha_.reset();
        std::FILE* stream = held_;
        held_ = nullptr;
        if (stream == nullptr) {
            const Status opened = product_.open(setup_.held->output, &stream);
            if (!opened.ok()) return opened;
        }
        const Status written = write_spooled_product(spool_, s.output_path, sample_format, final_samples, progress,
                                                     &product_, stream, hash ? &sha_ : nullptr, &out->file_bytes,
                                                     [&s] { return cancel_requested(s.cancel_token); });
        if (!written.ok()) return written;
        if (hash && !product_.device()) out->digest = sha_.finish_hex();
    }

    out->device = product_.device();
    out->samples = final_samples;
    out->format = static_cast<uint32_t>(sample_format);
    out->peak = product.peak;
    out->over_unity = product.over_unity_frames;
    spool_.close_and_remove();
    return Status{};
}

Status SpooledSink::direct_write_failure(const Status& failed) const {
    // The writer's message names the output and the system's reason (a
    // full disk, the file-size limit).
    return Status::fail(failed.code, "output", failed.message);
}

Status SpooledSink::commit() {
    return product_.commit();
}

void SpooledSink::abort() noexcept {
    wav_.reset();
    if (held_ != nullptr) {
        std::fclose(held_);
        held_ = nullptr;
    }
    spool_.close_and_remove();
    product_.discard();
}

}  // namespace kyr::task
