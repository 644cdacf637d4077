// Four-lane double vectors for the renderer's slot-parallel loops.  Every
// lane does exactly the arithmetic a scalar loop would do (no contraction,
// no reassociation), so the results do not depend on the lane width.
#pragma once

namespace ekyr::simd4 {

typedef double v4d __attribute__((vector_size(32)));

inline v4d load(const double* p) noexcept {
    v4d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, v4d v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

inline v4d splat(double s) noexcept {
    return v4d{s, s, s, s};
}

}  // namespace ekyr::simd4
