// The renderer's heavy loops with eight lanes, for processors with
// AVX-512; this unit alone is compiled for it.
#include "core/renderer_kernel_set.h"
#include "core/renderer_kernels.h"
#include "dsp/dispatch.h"

namespace ekyr {

const KernelSet* avx512_kernels() noexcept {
    // The streamed copy stays four by four: a band's slots start on a
    // 32-byte boundary, not always on a 64-byte one.
    static const KernelSet set{&qmf_analysis_lanes<Lanes8>,
                               &qmf_synthesis_lanes<Lanes8>,
                               &upmix_object_lanes<Lanes8>,
                               &upmix_held_lanes<Lanes8>,
                               &stream_qmf,
                               "avx512"};
    static const bool runs = kyr::simd::isa_supported(kyr::simd::Isa::avx512);
    return runs ? &set : nullptr;
}

}  // namespace ekyr
