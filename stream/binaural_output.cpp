#include "stream/binaural_output.h"

#include "stream/stream_config.h"

namespace kyr::stream {

// Neither binaural runtime is part of this build yet: binaural output is
// refused when the stream is created, before anything is loaded.
Status open_binaural_runtime(const Config& config, std::unique_ptr<BinauralRuntime>* out) {
    (void)config;
    out->reset();
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "render", "binaural stream output is not available in this build");
}

}  // namespace kyr::stream
