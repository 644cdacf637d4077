// The renderer's heavy loops one value at a time, in plain C++: the code
// every processor runs, chosen by KYR_SIMD=scalar (or a choice below AVX2).
// The same results to the bit as the vector sets (renderer_kernels.h).
#include "core/renderer_kernel_set.h"
#include "core/renderer_kernels.h"

namespace ekyr {

namespace {

// A plain copy: the values the streamed copy writes, through the cache.
void copy_qmf1(const QmfFrame& in, QmfView out) noexcept {
    for (int b = 0; b < kQmfBands; ++b) {
        for (int s = 0; s < kQmfSlots; ++s) {
            out.re[b * out.band_stride + s] = in.re[b * kQmfSlots + s];
            out.im[b * out.band_stride + s] = in.im[b * kQmfSlots + s];
        }
    }
}

}  // namespace

const KernelSet& portable_kernels() noexcept {
    static const KernelSet set{&qmf_analysis_lanes<Lanes1>,
                               &qmf_synthesis_lanes<Lanes1>,
                               &upmix_object_lanes<Lanes1>,
                               &upmix_held_lanes<Lanes1>,
                               &copy_qmf1,
                               "portable"};
    return set;
}

}  // namespace ekyr
