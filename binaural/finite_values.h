// Whether values handed to a renderer are all finite: a NaN or an infinity
// that reached a renderer's state would stay there and silence everything
// after it.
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

}  // namespace ekyr
