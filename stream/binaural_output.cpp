#include "stream/binaural_output.h"

#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "stream/stream_config.h"

namespace kyr::stream {

namespace {

// The runtimes themselves are not part of this build yet: the data is
// loaded and checked (so a wrong path is reported as such), then binaural
// output is refused.
Status open_rosella(const hrtf::RosellaModel& model, const Config& config, std::unique_ptr<BinauralRuntime>* out) {
    (void)model;
    (void)config;
    out->reset();
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "render",
                        "the personalized-headphone runtime is not part of this build");
}

Status open_kyrhrtf(const hrtf::Field& field, const hrtf::Kernels& kernels, const Config& config,
                    std::unique_ptr<BinauralRuntime>* out) {
    (void)field;
    (void)kernels;
    (void)config;
    out->reset();
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "render", "the compiled-HRTF runtime is not part of this build");
}

}  // namespace

Status open_binaural_runtime(const Config& config, std::unique_ptr<BinauralRuntime>* out) {
    out->reset();
    if (!config.personalized_headphone_path.empty()) {
        hrtf::RosellaModel model;
        Status s = hrtf::load_personalized_headphone(config.personalized_headphone_path, &model);
        if (s.ok()) s = open_rosella(model, config, out);
        if (!s.ok()) return Status::fail(s.code, "render", "binaural setup failed: " + s.message);
        return Status{};
    }
    hrtf::Field field;
    Status s = hrtf::load_kyrhrtf(config.hrtf_path, &field);
    if (!s.ok()) return s;
    hrtf::Kernels kernels;
    if (config.kernels_path.empty()) {
        kernels = hrtf::builtin_kernels();
    } else {
        s = hrtf::load_kernels(config.kernels_path, &kernels);
        if (!s.ok()) return s;
    }
    return open_kyrhrtf(field, kernels, config, out);
}

}  // namespace kyr::stream
