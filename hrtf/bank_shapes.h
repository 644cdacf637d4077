// Size arithmetic shared by the filterbanks: the element count of an
// [S][C][K] array, and the check that an input holds at least that many.
#pragma once

#include <complex>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace kyr::hrtf::detail {

// S * C * K; std::invalid_argument when the product does not fit, which no
// real input of that size could hold anyway.
inline std::size_t array_size(std::size_t slots, std::size_t channels, std::size_t per) {
    std::size_t rows = 0;
    std::size_t total = 0;
    if (__builtin_mul_overflow(slots, channels, &rows) || __builtin_mul_overflow(rows, per, &total)) {
        throw std::invalid_argument("filterbank slot count too large");
    }
    return total;
}

// Throws before any state changes when the input is shorter than the
// slots it is said to hold: reading past it would take memory that is not
// the caller's signal.
inline std::size_t require_input(std::size_t have, std::size_t slots, std::size_t channels, std::size_t per) {
    const std::size_t need = array_size(slots, channels, per);
    if (have < need) throw std::invalid_argument("filterbank input shorter than its slot count");
    return need;
}

// Complex product written out (re = a.re b.re - a.im b.im, im = a.im b.re +
// a.re b.im), each product rounded before the sum: std::complex's operator*
// may take a library call for infinite operands.  The empty statements keep
// the products apart from the sums: GCC's vectorizer otherwise turns a
// multiply feeding an alternating subtract/add into one fused
// multiply-add/subtract even with contraction switched off.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    double rr = a.real() * b.real();
    double ii = a.imag() * b.imag();
    double ir = a.imag() * b.real();
    double ri = a.real() * b.imag();
    asm("" : "+x"(rr), "+x"(ii), "+x"(ir), "+x"(ri));
    return {rr - ii, ir + ri};
}

// out[k] = a[k] * b[k] for an even count n of complex values given as
// (real, imaginary) doubles (out may be a or b), with the same rounding as
// mul(): two values per vector, the products formed and then added, the
// subtraction as the addition of a negated product (exact).  Written on
// vector types because the vectorizer would otherwise fuse them.
inline void multiply(double* out, const double* a, const double* b, std::size_t n) {
    using v4 = double __attribute__((vector_size(32)));
    const v4 signs = {-1.0, 1.0, -1.0, 1.0};
    for (std::size_t k = 0; k + 1 < n; k += 2) {
        v4 x;
        v4 y;
        std::memcpy(&x, a + 2 * k, sizeof x);
        std::memcpy(&y, b + 2 * k, sizeof y);
        const v4 x_re = __builtin_shufflevector(x, x, 0, 0, 2, 2);
        const v4 x_im = __builtin_shufflevector(x, x, 1, 1, 3, 3);
        const v4 y_swapped = __builtin_shufflevector(y, y, 1, 0, 3, 2);
        const v4 r = x_re * y + (x_im * y_swapped) * signs;
        std::memcpy(out + 2 * k, &r, sizeof r);
    }
}

inline const double* doubles(const std::complex<double>* values) {
    return reinterpret_cast<const double*>(values);
}
inline double* doubles(std::complex<double>* values) {
    return reinterpret_cast<double*>(values);
}

}  // namespace kyr::hrtf::detail
