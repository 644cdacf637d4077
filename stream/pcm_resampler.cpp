/*
 * Resamples interleaved float PCM. For each output frame it evaluates a 64-tap Kaiser-windowed
 * sinc centred on that frame's position in the input, then divides by the sum of the weights.
 * resample_interleaved first checks its arguments and the output size, copies the input when the
 * two rates match, and otherwise fills a presized vector. The window values come from bessel_i0
 * and are recomputed for every tap of every output frame. All channels of one output frame share
 * the same 64 weights.
 */
#include "stream/pcm_resampler.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace kyr::multichannel {

namespace {

constexpr int kTaps = 64;
constexpr double kPi = 3.141592653589793;
// This is the Kaiser shape parameter. The window at tap offset u is I0(beta × sqrt(1 − (u/32)²)) /
// I0(beta).
constexpr double kBeta = 8.6;

Status invalid(const char* message) {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "foundation", message);
}

}  // namespace

double bessel_i0(double y) {
    const double half = y / 2.0;
    double sum = 1.0;
    double term = 1.0;
    // Each term is the previous term times (y/2k)². The loop stops once a term falls below 1e-12
    // of the running sum. Example: y = 2 gives 1 + 1 + 0.25 + 0.0278 + …, about 2.2796.
    for (int k = 1; k <= 31; ++k) {
        const double r = half / k;
        term = term * (r * r);
        sum = sum + term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

Status resample_interleaved(const float* samples, size_t frames, int channels, uint32_t in_rate, uint32_t out_rate,
                            std::vector<float>* out) {
    if (samples == nullptr || channels <= 0 || frames == 0 || out == nullptr) {
        return invalid("resampler needs samples, channels and an output vector");
    }
    if (in_rate == 0 || out_rate == 0) return invalid("resampler sample rates must be positive");
    const size_t ch = static_cast<size_t>(channels);
    if (in_rate == out_rate) {
        // The product is formed in double, so frames × channels cannot wrap before it is compared
        // with the limit.
        if (static_cast<double>(frames) * static_cast<double>(ch) > static_cast<double>(kMaxResampledValues)) {
            return invalid("resampler output would be too large");
        }
        out->assign(samples, samples + frames * ch);
        return Status{};
    }

    const double step = static_cast<double>(in_rate) / static_cast<double>(out_rate);
    // When downsampling, the sinc is narrowed to the lower rate's band. Example: 48 kHz to 24 kHz
    // gives a cutoff of 0.5 and a step of 2.0, so output frame i is centred on input frame 2i.
    const double cutoff = out_rate < in_rate ? static_cast<double>(out_rate) / static_cast<double>(in_rate) : 1.0;
    const double exact = static_cast<double>(frames) * out_rate / in_rate;
    // Checked before rounding: llround of a value beyond 64 bits is undefined.
    if ((exact + 1.0) * static_cast<double>(ch) > static_cast<double>(kMaxResampledValues)) {
        return invalid("resampler output would be too large");
    }
    // Example: 1000 frames from 44100 to 48000 Hz give exact = 1088.435, which rounds to 1088
    // output frames.
    const size_t n = static_cast<size_t>(std::llround(exact));
    try {
        out->assign(n * ch, 0.0f);
    } catch (const std::bad_alloc&) {
        return Status::fail(KYR_ERR_OUT_OF_MEMORY, "foundation", "resampler output does not fit in memory");
    }

    const double i0_beta = bessel_i0(kBeta);
    double w[kTaps];
    for (size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * step;
        const double base = std::trunc(pos);
        const double frac = pos - base;
        double total = 0.0;
        for (int t = 0; t < kTaps; ++t) {
            // Tap t stands for input frame base + t − 31, so the taps reach 31 frames back and 32
            // frames ahead. u is that frame's signed distance from pos.
            const double u = static_cast<double>(t - 31) - frac;
            const double x = cutoff * u;
            const double s = std::fabs(x) < 1e-12 ? cutoff : cutoff * std::sin(kPi * x) / (kPi * x);
            // q = u/32 puts the window's edge 32 frames away from the centre. r is clamped at 0 so
            // sqrt never receives a negative value.
            const double q = u * 0.03125;
            const double r = std::fmax(0.0, 1.0 - q * q);
            w[t] = bessel_i0(kBeta * std::sqrt(r)) / i0_beta * s;
            total += w[t];
        }
        // If the weights of an output frame sum to almost zero, that frame keeps the 0.0f the
        // vector was filled with.
        if (std::fabs(total) < 1e-12) continue;
        // Only the taps that land inside the input are summed.
        const int64_t b = static_cast<int64_t>(base);
        // first and last clip the taps to input frames 0 … frames − 1. Example: with b = 10, first
        // = 21, so taps 0–20 are skipped, but their weights stay in total.
        const int first = static_cast<int>(std::max<int64_t>(0, 31 - b));
        const int last = static_cast<int>(std::min<int64_t>(kTaps - 1, static_cast<int64_t>(frames) - 1 - b + 31));
        for (size_t c = 0; c < ch; ++c) {
            double acc = 0.0;
            for (int t = first; t <= last; ++t) {
                const size_t m = static_cast<size_t>(b + t - 31);
                acc = std::fma(static_cast<double>(samples[m * ch + c]), w[t], acc);
            }
            (*out)[i * ch + c] = static_cast<float>(acc / total);
        }
    }
    return Status{};
}

}  // namespace kyr::multichannel
