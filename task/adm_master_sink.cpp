#include "task/adm_master_sink.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "task/event_bus.h"
#include "task/held_files.h"
#include "task/pcm_spool.h"
#include "task/task_records.h"
#include "writers/adm_metadata.h"
#include "writers/wav_writer.h"

namespace kyr::task {

BuiltTracks::BuiltTracks(const adm::TrajectoryBuilder& builder, int64_t total, adm::TrajectoryMode mode)
    : builder_(builder), total_(total), mode_(mode) {}

std::string BuiltTracks::name(size_t track) const {
    return adm::TrajectoryBuilder::track_name(static_cast<int>(track) + 1);
}

Status BuiltTracks::blocks(size_t track, const adm::KeyframeSink& put) const {
    return builder_.blocks(static_cast<int>(track) + 1, total_, mode_, [&](const adm::Keyframe& k) {
        ++blocks_;
        return put(k);
    });
}

adm::TrajectoryMode trajectory_mode(const Settings& settings) {
    return settings.trajectory_mode == 1 ? adm::TrajectoryMode::dense64 : adm::TrajectoryMode::compact;
}

AdmMasterSink::AdmMasterSink(const SinkSetup& setup)
    : setup_(setup),
      trajectories_(kSampleRate, kTrajectoryGrid, static_cast<int64_t>(setup.settings->object_delay_samples)) {
    writer_.leave_folders_to(setup.made_folders);
}

Status AdmMasterSink::open() {
    const std::string& path = setup_.settings->output_path;
    const Status opened = writer_.open_product(setup_.held->output, kBlockFrames);
    if (!opened.ok()) return Status::fail(opened.code, "output", opened.message);
    // The events of a long programme wait in an unnamed temporary file
    // beside the master (in the work or temporary folder when the master
    // goes into a device), not in memory, until the axml document is
    // written: in the folder held since validation.
    Status spilled;
    if (writer_.device()) {
        const fs_utf8::HeldFolder& scratch = scratch_folder(setup_);
        const int folder = scratch.open(setup_.made_folders);
        spilled = folder >= 0
                      ? trajectories_.spill_to(folder, scratch.shown())
                      : Status::fail(KYR_ERR_OUTPUT_OPEN, "output",
                                     "cannot make a temporary file for the trajectories in " +
                                         fs_utf8::shown_path(scratch.shown()) + ": " + fs_utf8::system_reason(errno));
    } else {
        spilled = trajectories_.spill_to(writer_.folder_descriptor(), writer_.folder_shown());
    }
    if (!spilled.ok()) {
        writer_.abort();
        return spilled;
    }
    // A device cannot be read back: no digest.
    if ((setup_.settings->flags & KYR_TASK_FLAG_SKIP_SHA256) == 0 && !setup_.stream_path.empty() && !writer_.device()) {
        MasterDigest::Programme programme;
        programme.settings = setup_.settings;
        programme.stream_path = setup_.stream_path;
        programme.stream_config = setup_.stream_config;
        programme.joc_core_channels = setup_.joc_core_channels;
        programme.frames = setup_.frames;
        programme.trim_found = setup_.trim_found;
        programme.trim = setup_.trim;
        digest_ = std::make_unique<MasterDigest>();
        digest_->start(programme, writer_.file_path(), writer_.descriptor());
    }
    if (setup_.bus != nullptr) {
        setup_.bus->emit(KYR_EVENT_OUTPUT_OPENED, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                         "output: " + fs_utf8::shown_path(path) + " (25-channel RF64 ADM BWF)");
    }
    return Status{};
}

Status AdmMasterSink::render(JocJob& job, OutputJob& out) {
    // Nothing is rendered for the master: the planes and the metadata move on.
    using std::swap;
    swap(static_cast<JocJob&>(out), job);
    out.pcm.clear();
    out.pcm_frames = kFrameSamples;
    return Status{};
}

void feed_trajectories(adm::TrajectoryBuilder& trajectories, const JocJob& job) {
    if (job.fixed_beds.present) {
        for (int n = 1; n <= 15; ++n) {
            if (!job.fixed_beds.has_position[n - 1]) continue;
            const double* p = job.fixed_beds.position[n - 1];
            trajectories.set_fixed_position(n, p[0], p[1], p[2]);
        }
    }
    trajectories.submit_frame(static_cast<int64_t>(job.frame), job.has_update ? &job.update : nullptr,
                              static_cast<int64_t>(job.sample_offset));
}

Status AdmMasterSink::write(OutputJob& job) {
    if (job.objects16.empty()) return Status{};
    feed_trajectories(trajectories_, job);
    const Status written = writer_.write_objects16(job.objects16.data());
    if (!written.ok()) return written;
    // The writer stores a sample that is not finite as 0 or full scale; the
    // master must not pass for good with it.
    const dsp::NonfiniteSample& at = writer_.first_nonfinite();
    if (!at.found) return Status{};
    return Status::fail(
        KYR_ERR_RENDER_FAILED, "render",
        fmt("frame %llu: the rendered output is not finite: %s in object plane %u at sample %u of the "
            "frame",
            static_cast<unsigned long long>(job.frame), dsp::nonfinite_kind(at.value), at.channel, at.sample));
}

Status AdmMasterSink::finish(uint64_t frames, FinishedOutput* out) {
    const Settings& s = *setup_.settings;
    const int64_t total_samples = static_cast<int64_t>(frames * kFrameSamples);
    const BuiltTracks tracks(trajectories_, total_samples, trajectory_mode(s));
    const oamd::OamdTrim* trim = setup_.trim_found ? &setup_.trim : nullptr;
    // The master is 24-bit: samples beyond full scale are clipped, which the
    // clip notice tells and the clip action abort refuses.
    const Status clip = decide_master_clip(s, setup_.bus, writer_.peak(), writer_.over_unity_frames());
    if (!clip.ok()) {
        // Refused: the report keeps the levels that refused the master and
        // its format.
        out->format = static_cast<uint32_t>(io::SampleFormat::int24);
        out->peak = writer_.peak();
        out->over_unity = writer_.over_unity_frames();
        abort();
        return clip;
    }
    // The axml goes to the file piece by piece as it is made, the tracks
    // expanded block by block as it goes.
    Status st = writer_.begin_chunk("axml");
    if (st.ok()) {
        const Status made = adm::write_axml_from(
            tracks, static_cast<double>(total_samples) / kSampleRate, kSampleRate, trim, [&](std::string_view piece) {
                // A long programme's document takes a while.
                if (cancel_requested(s.cancel_token)) {
                    st = Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
                    return false;
                }
                st = writer_.append_chunk(piece);
                return st.ok();
            });
        if (st.ok() && !made.ok()) st = made;
    }
    if (st.ok()) st = writer_.end_chunk();
    if (st.ok()) st = writer_.write_chunk("chna", adm::build_chna());
    std::string dbmd;
    if (st.ok()) st = adm::build_dbmd(25, static_cast<adm::BinauralMode>(s.adm_binaural_mode), &dbmd, trim);
    if (st.ok()) st = writer_.write_chunk("dbmd", dbmd);
    if (st.ok()) st = writer_.complete();
    if (!st.ok()) {
        if (digest_) digest_->stop();
        writer_.abort();
        return Status::fail(st.code == KYR_ERR_CANCELLED ? KYR_ERR_CANCELLED : KYR_ERR_OUTPUT_WRITE, "output",
                            st.message);
    }
    if (digest_) out->digest = digest_->finish();
    out->device = writer_.device();
    out->file_bytes = writer_.file_bytes();
    out->samples = static_cast<uint64_t>(total_samples);
    out->format = static_cast<uint32_t>(io::SampleFormat::int24);
    out->peak = writer_.peak();
    out->over_unity = writer_.over_unity_frames();
    out->oamd_payloads = 0;
    out->oamd_transitions = 0;
    out->oamd_transitions = tracks.blocks_written();
    return Status{};
}

void AdmMasterSink::abort() noexcept {
    if (digest_) digest_->stop();
    writer_.abort();
}

}  // namespace kyr::task
