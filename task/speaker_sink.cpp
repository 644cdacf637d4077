// The speaker-layout WAV product.  Not built yet: this is where its sink
// goes (the speaker step of each job in render(), the rendered PCM appended
// to the PCM spool in write(), and in finish() the clip decision and the
// copy of the spool into the WAV file).  Until then the product is refused.
#include "task/output_sink.h"

namespace kyr::task {

bool speaker_sink_available() {
    return false;
}

std::string speaker_sink_unavailable_message() {
    return "speaker-layout output is not available in this build (no speaker renderer); use the ADM BWF operation";
}

Status open_speaker_sink(const SinkSetup& /*setup*/, std::unique_ptr<OutputSink>* /*sink*/) {
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "render", speaker_sink_unavailable_message());
}

}  // namespace kyr::task
