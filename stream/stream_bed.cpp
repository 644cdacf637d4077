#include "stream/stream_impl.h"

namespace kyr::stream {

Status Stream::Impl::push_bed(const float*, size_t, uint32_t, size_t*) {
    if (joc_renderer == nullptr) return Status::fail(KYR_ERR_STATE, "dsp", "stream is not an E-AC-3 input");
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "dsp", "core PCM stream input is not available yet");
}
bool Stream::Impl::resolve_bed_plan() {
    return false;
}
Status Stream::Impl::process_ready_frames(bool) {
    return Status{};
}
Status Stream::Impl::rebuild_frame(FrameMetadata&) {
    return Status{};
}

}  // namespace kyr::stream
