// Portable kernels: the reference order of every sum and the rounding rules
// the vector families follow or depart from (kernels_intrin_*.cpp).
#include "dsp/kernels_scalar.h"

#include <cmath>

namespace kyr::simd {

namespace {

// Each QMF row holds 64 complex values, so the synthesis loops below step over 128 doubles per
// input row and the analysis taps over 64 doubles per row.
constexpr std::size_t kQmfBands = 64;
constexpr std::size_t kQmfRow = 128;  // 64 complex QMF values
// Sixty-four bands times the four outputs l = 0..3 that each band writes at 4j + l.
constexpr std::size_t kSynthesisRow = 256;
constexpr std::size_t kJoinInputs = 78;   // 3 QMF bands x 2 parts x 13 taps
constexpr std::size_t kJoinOutputs = 32;  // 16 hybrid bands x 2 parts
// Bands per ear in the render path; each ear's block of coefficients and accumulators is 2 x 77
// doubles wide.
constexpr std::size_t kHybridBands = 77;

// Turns a NaN into a zero that keeps the NaN's sign bit and passes every other value through, so a
// recomputed product below reads no NaN operand.
double recover(double v) {
    return std::isnan(v) ? std::copysign(0.0, v) : v;
}

// Maps an infinity to 1 and anything else, NaN included, to 0, both with the sign of v: -inf gives
// -1.0 and 3.0 gives +0.0.
double unit_or_zero(double v) {
    return std::copysign(std::isinf(v) ? 1.0 : 0.0, v);
}

// (ar + i ai)(br + i bi) with each part one fused multiply-add.  When both
// parts come out NaN, the product is recomputed by the rules of complex
// multiplication for infinite operands (C Annex G), so an infinite factor
// gives an infinite result instead of NaN.
inline void product(double ar, double ai, double br, double bi, double& re, double& im) {
    // The product ai*bi is rounded first; the fused step then rounds ar*br - ai*bi only once.
    re = std::fma(ar, br, -(ai * bi));
    im = std::fma(ar, bi, ai * br);
    // Recovery runs only when both parts are NaN; a result with one NaN part is returned as
    // computed.
    if (!std::isnan(re) || !std::isnan(im)) return;
    bool again = false;
    if (std::isinf(ar) || std::isinf(ai)) {
        ar = unit_or_zero(ar);
        ai = unit_or_zero(ai);
        br = recover(br);
        bi = recover(bi);
        again = true;
    }
    if (std::isinf(br) || std::isinf(bi)) {
        br = unit_or_zero(br);
        bi = unit_or_zero(bi);
        ar = recover(ar);
        ai = recover(ai);
        again = true;
    }
    // Neither factor is infinite, but a partial product overflowed, so the NaN came from inf -
    // inf: NaN operands become signed zeros and the product is recomputed.
    if (!again && (std::isinf(ar * br) || std::isinf(ai * bi) || std::isinf(ar * bi) || std::isinf(ai * br))) {
        ar = recover(ar);
        ai = recover(ai);
        br = recover(br);
        bi = recover(bi);
        again = true;
    }
    if (again) {
        // Example: (inf + i inf)(1 + i0) first gives NaN in both parts; the first factor is boxed
        // to 1 + i1, so re = INF*(1 - 0) and im = INF*(0 + 1), giving inf + i inf.
        re = INFINITY * (ar * br - ai * bi);
        im = INFINITY * (ar * bi + ai * br);
    }
}

}  // namespace

void fft_butterflies_scalar(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets) {
    std::size_t stage = 0;
    // stage counts the doublings of span, so stage t covers spans of 2^(t+1) complex values and
    // indexes stage_offsets.
    for (std::size_t span = 2; span <= n; span <<= 1, ++stage) {
        const std::size_t half = span / 2;
        // stage_offsets holds complex indices, hence the factor 2 to reach doubles.
        const double* w = twiddles + 2 * stage_offsets[stage];
        for (std::size_t block = 0; block < n; block += span) {
            double* top = data + 2 * block;
            double* bottom = top + 2 * half;
            for (std::size_t k = 0; k < half; ++k) {
                double vr = 0.0;
                double vi = 0.0;
                // v = bottom * w is formed before either half is written; top and bottom are then
                // updated in place from the saved u and v.
                product(bottom[2 * k], bottom[2 * k + 1], w[2 * k], w[2 * k + 1], vr, vi);
                const double ur = top[2 * k];
                const double ui = top[2 * k + 1];
                bottom[2 * k] = ur - vr;
                bottom[2 * k + 1] = ui - vi;
                top[2 * k] = ur + vr;
                top[2 * k + 1] = ui + vi;
            }
        }
    }
}

void qmf_synthesis_basis_scalar(const double* in, const double* basis, double* out, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* x = in + r * kQmfRow;
        double* y = out + r * kSynthesisRow;
        for (std::size_t j = 0; j < kQmfBands; ++j) {
            for (std::size_t l = 0; l < 4; ++l) {
                // Each product rounded, then added in ascending k.
                double sum = 0.0;
                // No fused multiply-add here, so each product rounds on its own before the
                // addition.
                for (std::size_t k = 0; k < kQmfRow; ++k) sum += x[k] * basis[(j * kQmfRow + k) * 4 + l];
                y[4 * j + l] = sum;
            }
        }
    }
}

void hybrid_low_join_scalar(const double* in, const double* kernel, double* out, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* x = in + r * kJoinInputs;
        // A fresh zeroed accumulator for each row, summed in ascending i with one rounding per
        // step.
        double acc[kJoinOutputs] = {};
        for (std::size_t i = 0; i < kJoinInputs; ++i) {
            // A zero input adds nothing, even against an infinite or NaN
            // kernel value.
            if (x[i] == 0.0) continue;
            const double* k = kernel + i * kJoinOutputs;
            for (std::size_t c = 0; c < kJoinOutputs; ++c) acc[c] = std::fma(x[i], k[c], acc[c]);
        }
        double* y = out + r * kJoinOutputs;
        // The row is written to out only after all 78 inputs have been summed.
        for (std::size_t c = 0; c < kJoinOutputs; ++c) y[c] = acc[c];
    }
}

void render_hybrid_path_scalar(double* acc, const double* coefficients, const double* in0, const double* in1,
                               double gain) {
    for (std::size_t ear = 0; ear < 2; ++ear) {
        const double* in = ear == 0 ? in0 : in1;
        // The second ear's coefficients and accumulators start 2 * 77 doubles further on.
        const double* c = coefficients + 2 * kHybridBands * ear;
        double* a = acc + 2 * kHybridBands * ear;
        for (std::size_t b = 0; b < kHybridBands; ++b) {
            const double pr = in[2 * b];
            const double pi = in[2 * b + 1];
            const double cr = c[2 * b];
            const double ci = c[2 * b + 1];
            // pr*cr and (pi*ci)*gain are each rounded, then gain*(pr*cr) minus the latter is
            // rounded once; the imaginary part mirrors this with a sum.
            const double re = std::fma(gain, pr * cr, -((pi * ci) * gain));
            const double im = std::fma(gain, pr * ci, (pi * cr) * gain);
            // The band's product is added to what acc already holds, so repeated calls accumulate.
            a[2 * b] += re;
            a[2 * b + 1] += im;
        }
    }
}

void complex_axpy_scalar(double* y, const double* x, double a, std::size_t n) {
    // Real and imaginary parts are treated alike, each with a single rounding.
    for (std::size_t i = 0; i < 2 * n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void qmf_analysis_taps_scalar(double* acc, const double* x, const double* w, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        double* a = acc + r * kQmfBands;
        const double* v = x + r * kQmfBands;
        // Every row uses the same 64 weights w.
        for (std::size_t i = 0; i < kQmfBands; ++i) a[i] = std::fma(v[i], w[i], a[i]);
    }
}

void complex_multiply_scalar(double* out, const double* a, const double* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        double re = 0.0;
        double im = 0.0;
        // The product goes to locals and is written only after a[k] and b[k] have been read, which
        // lets out alias a or b.
        product(a[2 * k], a[2 * k + 1], b[2 * k], b[2 * k + 1], re, im);
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
}

namespace {

// Positional aggregate initialisation: the order of these entries must follow the member order of
// KernelTable.
constexpr KernelTable kScalar = {
    fft_butterflies_scalar, qmf_synthesis_basis_scalar, hybrid_low_join_scalar,  render_hybrid_path_scalar,
    complex_axpy_scalar,    qmf_analysis_taps_scalar,   complex_multiply_scalar,
};

}  // namespace

const KernelTable& kernels_scalar() {
    return kScalar;
}

}  // namespace kyr::simd
