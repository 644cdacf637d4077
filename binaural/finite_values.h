// Whether values handed to a renderer are all finite, or all finite and
// within a magnitude: a NaN or an infinity that reached a renderer's state
// would stay there and silence everything after it, and a value too large
// would overflow the output on its way through the filterbanks.
#pragma once

#include <cmath>
#include <cstddef>

namespace ekyr {

inline bool all_finite(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// Every value within -limit..limit (which a NaN is not).
inline bool all_within_magnitude(const double* v, size_t n, double limit) {
    for (size_t i = 0; i < n; ++i) {
        if (!(std::fabs(v[i]) <= limit)) return false;
    }
    return true;
}

}  // namespace ekyr
