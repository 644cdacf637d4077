// The renderer's heavy loops with eight lanes, for processors with
// AVX-512; this unit alone is compiled for it.
#include "core/renderer_kernel_set.h"
#include "core/renderer_kernels.h"
#include "dsp/dispatch.h"

namespace ekyr {

namespace {

void analysis8(const FftTables& t, double* history, const double* input, QmfView out, bool stream) noexcept {
    qmf_analysis_lanes<Lanes8>(t, history, input, out, stream);
}

void synthesis8(const FftTables& t, double* state, const QmfFrame& in, float output_scale, float* out) noexcept {
    qmf_synthesis_lanes<Lanes8>(t, state, in, output_scale, out);
}

void upmix_object8(const CoreQmf& core, unsigned core_channels, const UpmixObject& object, const double* previous,
                   double* next, QmfFrame& out) noexcept {
    upmix_object_lanes<Lanes8>(core, core_channels, object, previous, next, out);
}

void upmix_held8(const CoreQmf& core, unsigned core_channels, const double* held, QmfFrame& out) noexcept {
    upmix_held_lanes<Lanes8>(core, core_channels, held, out);
}

}  // namespace

const KernelSet* avx512_kernels() noexcept {
    // The streamed copy stays four by four: a band's slots start on a
    // 32-byte boundary, not always on a 64-byte one.
    static const KernelSet set{&analysis8, &synthesis8, &upmix_object8, &upmix_held8, &stream_qmf, "avx512"};
    static const bool runs = kyr::simd::isa_supported(kyr::simd::Isa::avx512);
    return runs ? &set : nullptr;
}

}  // namespace ekyr
