/*
 * Opens the binaural renderer that a stream configuration calls for and hides it behind
 * BinauralRuntime. open_binaural_runtime gathers the file paths and rosella options, and
 * binaural_file_refusals judges and loads the files. A personalized model opens a RosellaOutput;
 * otherwise a KyrhrtfOutput opens over the loaded field and kernels. Each wrapper passes its
 * virtual calls to its runtime member, adapting only the position argument and, for the compiled
 * runtime, the output exchange. *out is cleared first and is set only when opening succeeds.
 */
#include "stream/binaural_output.h"

#include <new>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "stream/setting_checks.h"
#include "stream/stream_config.h"

namespace kyr::stream {

namespace {

class KyrhrtfOutput final : public BinauralRuntime {
public:
    Kind kind() const override { return Kind::kyrhrtf; }
    void set_fixed_position(int object, const double position[3]) override {
        // The three coordinates are handed to the timeline as a braced initializer.
        runtime.timeline.set_fixed_position(object, {position[0], position[1], position[2]});
    }
    Status submit_frame(const float* objects16, const oamd::OamdUpdate* update, int64_t frame_index,
                        int64_t outer_offset, int64_t object_delay) override {
        return runtime.submit_frame(objects16, update, frame_index, outer_offset, object_delay);
    }
    void take_output(std::vector<double>* out) override {
        // After the swap, the caller holds the rendered samples and the runtime holds the caller's
        // old vector. clear empties that vector but keeps its storage, as take_output promises.
        out->swap(runtime.output);
        runtime.output.clear();
    }
    uint32_t finish_capacity(double tail_seconds) const override { return runtime.finish_capacity(tail_seconds); }
    Status finish(uint32_t max_frames, std::vector<double>* tail) override { return runtime.finish(max_frames, tail); }
    Status reset() override { return runtime.reset(); }

    binaural::KyrhrtfRuntime runtime;
};

class RosellaOutput final : public BinauralRuntime {
public:
    Kind kind() const override { return Kind::rosella; }
    void set_fixed_position(int object, const double position[3]) override {
        runtime.set_fixed_position(object, position);
    }
    Status submit_frame(const float* objects16, const oamd::OamdUpdate* update, int64_t frame_index,
                        int64_t outer_offset, int64_t object_delay) override {
        return runtime.submit_frame(objects16, update, frame_index, outer_offset, object_delay);
    }
    // Here the rosella runtime performs the exchange itself.
    void take_output(std::vector<double>* out) override { runtime.take_output(out); }
    uint32_t finish_capacity(double tail_seconds) const override { return runtime.finish_capacity(tail_seconds); }
    Status finish(uint32_t max_frames, std::vector<double>* tail) override { return runtime.finish(max_frames, tail); }
    Status reset() override { return runtime.reset(); }

    hrtf::RosellaRuntime runtime;
};

Status out_of_memory() {
    return Status::fail(KYR_ERR_OUT_OF_MEMORY, "render", "out of memory while opening the binaural runtime");
}

// The personalized-headphone runtime with the options the model was judged
// with; its failures are the caller's to wrap.
Status open_rosella(const hrtf::RosellaModel& model, const hrtf::RosellaRenderOptions& options, const Config& config,
                    std::unique_ptr<BinauralRuntime>* out) {
    // nothrow new yields null rather than throwing, which is reported as out of memory. If open
    // then fails, the unique_ptr deletes the wrapper and *out stays empty.
    auto output = std::unique_ptr<RosellaOutput>(new (std::nothrow) RosellaOutput);
    if (output == nullptr) return out_of_memory();
    // The thread count is set from the stream configuration before the runtime is opened.
    output->runtime.set_threads(stream_threads(config));
    Status s = output->runtime.open(model, options);
    if (!s.ok()) return s;
    *out = std::move(output);
    return Status{};
}

Status open_kyrhrtf(const hrtf::Field& field, const hrtf::Kernels& kernels, const Config& config,
                    std::unique_ptr<BinauralRuntime>* out) {
    auto output = std::unique_ptr<KyrhrtfOutput>(new (std::nothrow) KyrhrtfOutput);
    if (output == nullptr) return out_of_memory();
    output->runtime.set_threads(stream_threads(config));
    // The profile comes from the configuration's binaural mode and the room constants from
    // kyrhrtf_room.
    Status s = output->runtime.open(field, kernels, binaural::profile_for_mode(config.binaural_mode),
                                    binaural::room_constants(config.kyrhrtf_room));
    if (!s.ok()) return s;
    *out = std::move(output);
    return Status{};
}

}  // namespace

Status open_binaural_runtime(const Config& config, std::unique_ptr<BinauralRuntime>* out) {
    // Cleared first, so every failure path leaves *out empty.
    out->reset();
    // The files are judged as task validation judges them, and what was
    // read to judge them is what the runtime opens with.
    BinauralFiles files;
    files.personalized_headphone_path = config.personalized_headphone_path;
    files.hrtf_path = config.hrtf_path;
    files.kernels_path = config.kernels_path;
    files.rosella = rosella_options(config.binaural_mode, config.rosella_filterbank, config.object_delay_samples,
                                    config.binaural_tail_seconds);
    LoadedHrtf loaded;
    // Only the first refusal is reported, under its own code.
    const std::vector<Refusal> refused = binaural_file_refusals(files, &loaded);
    if (!refused.empty()) return Status::fail(refused.front().code, "render", refused.front().message);
    if (loaded.personalized) {
        const Status s = open_rosella(loaded.model, files.rosella, config, out);
        // Rosella failures keep their code but gain a setup prefix; compiled-HRTF failures below
        // are returned unchanged.
        if (!s.ok()) return Status::fail(s.code, "render", "binaural setup failed: " + s.message);
        return Status{};
    }
    return open_kyrhrtf(loaded.field, loaded.kernels, config, out);
}

}  // namespace kyr::stream
