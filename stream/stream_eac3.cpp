#include "stream/stream_impl.h"

namespace kyr::stream {

Status Stream::Impl::push_eac3(const uint8_t*, size_t, size_t*) {
    if (joc_renderer == nullptr) return Status::fail(KYR_ERR_STATE, "emdf", "stream is not an E-AC-3 input");
    return Status::fail(KYR_ERR_NOT_SUPPORTED, "emdf", "E-AC-3 stream input is not available yet");
}
Status Stream::Impl::read_syncframes() {
    return Status{};
}
Status Stream::Impl::take_syncframe(const eac3::Frame&) {
    return Status{};
}
Status Stream::Impl::flush_pending_frame() {
    return Status{};
}

}  // namespace kyr::stream
