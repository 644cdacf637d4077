// Rendering math of object audio metadata: the ISF basis and compensation,
// the polynomial approximations of 2^x and a^b, the L2 normalisation, the
// edge weight, and the size kernel that spreads an object with a size over
// the speakers of one region of a layout.
//
// Arithmetic is single precision unless stated otherwise, and fused
// multiply-adds appear only where std::fma/fmaf is called: results are
// reproducible to the bit.  Everything here may be called from any thread;
// the only shared state is the cache of region size tables
// (oamd_math_detail.h), which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_params.h"

namespace kyr::oamd {

// ---- ISF basis -------------------------------------------------------------

// Object-by-speaker weights of one ISF configuration on one layout: the
// weight of object j for speaker s is values[j * cols + s].
struct IsfBasis {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<float> values;
};

// Empty basis for a configuration index outside the table, an unknown layout
// tag ("20", "51", "916", ...) or a layout without speakers.
IsfBasis assemble_isf(const MetadataParams& params, const char* layout_tag, int config_index);

// Linear level correction of ISF object `object_index`: the layout's
// compensation, tapered to nothing towards both ends of the object list.
// 1.0 when bypassed or for an unknown configuration or layout.
float isf_compensation(const MetadataParams& params, const char* layout_tag, int config_index, int object_index,
                       bool bypass);

// ---- Approximations and normalisation ---------------------------------------

// About 2^x: a cubic on the fraction, scaled exactly by 2^floor(x); exact at
// integers.  Arguments beyond +-256 saturate (to 0 or infinity); NaN stays NaN.
float exp2_approx(float x);

// About a^b through a quadratic log2 and exp2_approx; 0 when |a| is below the
// smallest normal float.
float pow_approx(float a, float b);

// v divided by its Euclidean norm (divisor at least 1e-5); results below the
// smallest normal float become 0.
std::vector<float> norm(const std::vector<float>& v);

// Weight of an edge row: axis 0 x, 1 y, 2 z; side 0 or 1.
float boundary(int32_t axis, int32_t side, float position, float size);

// ---- Size kernel -------------------------------------------------------------

// The size curve: raw OAMD size (0..1) to the kernel size (0..0.7); 1.0 from 1
// on, 0 at and below 0, 1.0 for not-a-number.
float size_curve_value(double raw_size);

// Weights of the first n speakers of `region` (its floor speakers, plus its
// top speakers when with_height is set) for an object at `position` (x, y, z
// in 0..1) with kernel size `size`.  Positions are clamped into 0..1 (NaN
// becomes 0) and the size into 0..0.7 (NaN becomes 0).
std::vector<float> size_kernel(const ekyr::speaker_tables::RegionGeometry& region, const float* position, float size,
                               bool with_height);

// Per-layout-speaker weights of an object of raw size `size` at `position`
// (three doubles) spread over region `region` (0..6) of `layout`; all zeros
// for another region index, an empty region or a null position.
std::vector<float> size_targets(const MetadataParams& params, const ekyr::speaker_tables::LayoutGeometry& layout,
                                int32_t region, const double* position, double size, bool with_height);

}  // namespace kyr::oamd
