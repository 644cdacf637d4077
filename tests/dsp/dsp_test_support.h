// Shared pieces of the DSP tests: random signals, error measures, a direct
// DFT in long double and the kernel families present on this processor.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/dispatch.h"

namespace kyr::test {

using Complex = std::complex<double>;

inline std::vector<double> random_doubles(std::size_t count, std::uint64_t seed, double scale = 1.0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(count);
    for (double& x : v) x = dist(gen);
    return v;
}

inline std::vector<Complex> random_complex(std::size_t count, std::uint64_t seed) {
    const std::vector<double> v = random_doubles(2 * count, seed);
    std::vector<Complex> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = Complex(v[2 * i], v[2 * i + 1]);
    return out;
}

// ||a - b|| / ||b|| over complex values, in long double.
template <class A, class B>
double relative_l2(const A& a, const B& b) {
    long double num = 0.0L;
    long double den = 0.0L;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const long double dr = static_cast<long double>(a[i].real()) - static_cast<long double>(b[i].real());
        const long double di = static_cast<long double>(a[i].imag()) - static_cast<long double>(b[i].imag());
        num += dr * dr + di * di;
        const long double br = static_cast<long double>(b[i].real());
        const long double bi = static_cast<long double>(b[i].imag());
        den += br * br + bi * bi;
    }
    return static_cast<double>(std::sqrt(num / den));
}

// The transform straight from its definition, every sum in long double
// and every twiddle from its own sine and cosine.
inline std::vector<std::complex<long double>> direct_dft(const std::vector<Complex>& x, bool inverse) {
    const std::size_t n = x.size();
    std::vector<long double> c(n);
    std::vector<long double> s(n);
    const long double pi = std::numbers::pi_v<long double>;
    for (std::size_t m = 0; m < n; ++m) {
        const long double angle =
            (inverse ? 2.0L : -2.0L) * pi * static_cast<long double>(m) / static_cast<long double>(n);
        c[m] = std::cos(angle);
        s[m] = std::sin(angle);
    }
    std::vector<std::complex<long double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        long double re = 0.0L;
        long double im = 0.0L;
        std::size_t index = 0;  // j*k mod n
        for (std::size_t j = 0; j < n; ++j) {
            const long double xr = x[j].real();
            const long double xi = x[j].imag();
            re += xr * c[index] - xi * s[index];
            im += xr * s[index] + xi * c[index];
            index += k;
            if (index >= n) index -= n;
        }
        if (inverse) {
            re /= static_cast<long double>(n);
            im /= static_cast<long double>(n);
        }
        out[k] = {re, im};
    }
    return out;
}

// Relative L2 error allowed for a transform of n points against an exact
// reference.  The plan twiddles come from a recurrence, one rounding per
// step, so the error grows about linearly with n: measured 1.2e-16 at 8
// points, 8e-16 at 128, 2.5e-14 at 8192 and 1.35e-13 at 16384 in every
// family; this allows twice that.
inline double fft_tolerance(std::uint64_t n) {
    return 1e-15 + 1.6e-17 * static_cast<double>(n);
}

struct Family {
    const char* name;
    simd::Isa isa;
    const simd::KernelTable* table;
};

// Every family of the library (the portable one first).
inline std::vector<Family> all_families() {
    return {{"portable", simd::Isa::scalar, &simd::kernels_scalar()},
            {"avx2", simd::Isa::avx2, &simd::kernels_intrin_avx2()},
            {"avx512", simd::Isa::avx512, &simd::kernels_intrin_avx512()}};
}

inline const Family& family_named(const std::string& name) {
    static const std::vector<Family> families = all_families();
    for (const Family& f : families) {
        if (name == f.name) return f;
    }
    throw std::invalid_argument(name);
}

}  // namespace kyr::test
