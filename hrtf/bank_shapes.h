// Size arithmetic shared by the filterbanks: the element count of an
// [S][C][K] array, and the check that an input holds at least that many.
#pragma once

#include <complex>
#include <cstddef>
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

}  // namespace kyr::hrtf::detail
