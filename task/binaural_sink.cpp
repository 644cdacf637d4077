// The binaural WAV product.  Not built yet: this is where its sink goes
// (the binaural runtime's frame in render(), the stereo PCM appended to the
// PCM spool in write(), and in finish() the tail flush and trimming, the
// clip decision and the copy of the spool into the WAV file).  Until then
// the product is refused.
#include "task/output_sink.h"

namespace kyr::task {

bool binaural_sink_available() {
    return false;
}

std::string binaural_sink_unavailable_message() {
    return "binaural output is not available in this build (no binaural renderer); use the ADM BWF operation";
}

Status open_binaural_sink(const SinkSetup& /*setup*/, std::unique_ptr<OutputSink>* /*sink*/) {
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "render", binaural_sink_unavailable_message());
}

}  // namespace kyr::task
