// Fixtures of the compiled-HRTF renderer tests: kernel tables, synthetic
// HRTF fields and rooms, and a small driver around the exported handle.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "ekyr_binaural.h"

namespace kyrhrtf_test {

struct Tables {
    std::vector<double> analysis = std::vector<double>(640, 0.0);
    std::vector<double> low_kernel = std::vector<double>(2496, 0.0);
    std::vector<int16_t> indices;
    std::vector<double> values;
    std::vector<double> basis = std::vector<double>(32768, 0.0);
    std::vector<double> taps = std::vector<double>(2560, 0.0);
};

// QMF band of hybrid band h in the system's hybrid layout.
inline int16_t qmf_band_of(int h) {
    static const int16_t low[16] = {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 2, 1, 2, 2, 2};
    return h < 16 ? low[h] : static_cast<int16_t>(h - 13);
}

// The hybrid synthesis map: each part of every hybrid band to the same part
// of its QMF band, weight 1 (hybrid bands 1 and 3: imaginary weight -1).
inline void standard_synthesis_map(Tables& t) {
    t.indices.clear();
    t.values.clear();
    for (int h = 0; h < 77; ++h) {
        for (int16_t part = 0; part < 2; ++part) {
            t.indices.insert(t.indices.end(), {static_cast<int16_t>(h), part, qmf_band_of(h), part});
            t.values.push_back(part == 1 && (h == 1 || h == 3) ? -1.0 : 1.0);
        }
    }
}

// A memoryless probe chain: each slot's output is, on all 64 samples, the
// real part of hybrid band 0 of that slot's binaural spectrum, and hybrid
// band 0 is QMF band 0 of the current input block alone.  A constant input
// thus gives one complex value per slot, so path gains, crossfade weights
// and slot delays show directly in the output.
inline Tables probe_tables() {
    Tables t;
    for (int p = 0; p < 64; ++p) t.analysis[p * 10 + 0] = 1.0 / 64.0;
    // Row (b * 2 + part) * 13 + tap, column hybrid band * 2 + part.
    t.low_kernel[(0 * 2 + 0) * 13 * 32 + 0] = 1.0;
    t.low_kernel[(0 * 2 + 1) * 13 * 32 + 1] = 1.0;
    t.indices = {0, 0, 0, 0, 0, 1, 0, 1};
    t.values = {1.0, 1.0};
    for (int p = 0; p < 64; ++p) {
        t.basis[(p * 4 + 0) * 128 + 0] = 1.0;  // [sample][phase][input]: real part of QMF band 0
        t.taps[(p * 10 + 0) * 4 + 0] = 1.0;    // [sample][lag][phase]
    }
    return t;
}

// Dense random tables: every history of the chain takes part.
inline Tables random_tables(uint32_t seed) {
    Tables t;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    for (double& v : t.analysis) v = u(rng);
    for (double& v : t.low_kernel) v = u(rng);
    for (double& v : t.basis) v = u(rng) * 0.1;
    for (double& v : t.taps) v = u(rng);
    standard_synthesis_map(t);
    return t;
}

struct Field {
    std::vector<double> coefficients = std::vector<double>(36 * 2 * 77 * 2, 0.0);
    std::vector<double> delays = std::vector<double>(72, 0.0);
    std::vector<double> bounds = {0.0, 256.0, 0.0, 256.0};
    std::vector<double> band_hz = std::vector<double>(77, 0.0);
    double radius = 1.0;

    double& re(int term, int ear, int band) { return coefficients[((term * 2 + ear) * 77 + band) * 2]; }
    double& im(int term, int ear, int band) { return coefficients[((term * 2 + ear) * 77 + band) * 2 + 1]; }
};

inline const double kSqrt4Pi = std::sqrt(4.0 * std::numbers::pi);

// Band centres: QMF band q spans 375 q .. 375 (q + 1) Hz; the 16 low hybrid
// bands split QMF bands 0..2 evenly in their table order.
inline std::vector<double> band_centres() {
    std::vector<double> hz(77);
    int seen[3] = {0, 0, 0};
    const int parts[3] = {8, 4, 4};
    for (int h = 0; h < 77; ++h) {
        const int q = qmf_band_of(h);
        if (h < 16) {
            hz[h] = 375.0 * q + 375.0 * (seen[q] + 0.5) / parts[q];
            ++seen[q];
        } else {
            hz[h] = 375.0 * (q + 0.5);
        }
    }
    return hz;
}

// Every direction, both ears: coefficient 1 + 0i in every band, no delay.
inline Field flat_field() {
    Field f;
    for (int e = 0; e < 2; ++e) {
        for (int b = 0; b < 77; ++b) f.re(0, e, b) = kSqrt4Pi;
    }
    f.band_hz = band_centres();
    return f;
}

// ACN index of degree l, order m.
inline int acn(int l, int m) {
    return l * l + l + m;
}

// A random field whose right ear is the left ear mirrored in x (x -> -x
// flips the sign of the terms of negative order).
inline Field mirror_field(uint32_t seed) {
    Field f;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int l = 0; l <= 5; ++l) {
        for (int m = -l; m <= l; ++m) {
            const int i = acn(l, m);
            const double sign = m < 0 ? -1.0 : 1.0;
            for (int b = 0; b < 77; ++b) {
                f.re(i, 0, b) = u(rng) / (1 + l);
                f.im(i, 0, b) = u(rng) / (1 + l);
                f.re(i, 1, b) = sign * f.re(i, 0, b);
                f.im(i, 1, b) = sign * f.im(i, 0, b);
            }
            f.delays[i * 2 + 0] = 20.0 * u(rng) / (1 + l);
            f.delays[i * 2 + 1] = sign * f.delays[i * 2 + 0];
        }
    }
    f.delays[0] = f.delays[1] = 40.0 * kSqrt4Pi;  // 40 samples straight ahead
    f.bounds = {0.0, 100.0, 0.0, 100.0};
    f.band_hz = band_centres();
    return f;
}

struct Room {
    double size[3] = {18, 18, 14};
    double listener[3] = {9, 9, 7};
    double walls[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
    uint32_t late_delays[4] = {1427, 1783, 1973, 2099};
    double feedback[4] = {0.7853685923259284, 0.7394299865898056, 0.7160221718631921, 0.7009092068085467};
    double speed = 343.3;
    double damping = 0.32;
    double level = 0.22;
    uint32_t allpass[2] = {113, 331};
    double allpass_gain[2] = {0.63, 0.51};
    uint32_t early = 1;
    uint32_t late = 1;
};

inline int configure_kernels(ekyr_kyrhrtf* h, const Tables& t) {
    return ekyr_kyrhrtf_configure_kernels(h, t.analysis.data(), t.low_kernel.data(), t.indices.data(), t.values.data(),
                                          static_cast<uint32_t>(t.values.size()), t.basis.data(), t.taps.data());
}

inline int configure_field(ekyr_kyrhrtf* h, const Field& f) {
    return ekyr_kyrhrtf_configure_field(h, f.coefficients.data(), f.delays.data(), f.bounds.data(), f.band_hz.data(),
                                        f.radius);
}

inline int configure_room(ekyr_kyrhrtf* h, const Room& r) {
    return ekyr_kyrhrtf_configure_room(h, r.size, r.listener, r.walls, r.late_delays, r.feedback, r.speed, r.damping,
                                       r.level, r.allpass, r.allpass_gain, r.early, r.late);
}

// The tables as the renderer's own view of them (sofa_binaural::
// KernelTablesView, named by the caller as room_arguments' type is).
template <class View>
View kernel_tables_view(const Tables& t) {
    View k;
    k.qmf_analysis = t.analysis.data();
    k.hybrid_low_kernel = t.low_kernel.data();
    k.synthesis_indices = t.indices.data();
    k.synthesis_values = t.values.data();
    k.count = static_cast<uint32_t>(t.values.size());
    k.synthesis_basis = t.basis.data();
    k.synthesis_taps = t.taps.data();
    return k;
}

// The room as the renderer's own arguments (sofa_binaural::RoomArguments,
// named by the caller so that this header stays on the exported interface).
template <class Arguments>
Arguments room_arguments(const Room& r) {
    Arguments a;
    a.room_size_m = r.size;
    a.listener_m = r.listener;
    a.wall_reflection = r.walls;
    a.late_delay_samples = r.late_delays;
    a.late_feedback = r.feedback;
    a.speed_of_sound = r.speed;
    a.late_damping = r.damping;
    a.late_level = r.level;
    a.allpass_delay_samples = r.allpass;
    a.allpass_gain = r.allpass_gain;
    a.early_enabled = r.early;
    a.late_enabled = r.late;
    return a;
}

// An owned, fully configured handle.
class Handle {
public:
    Handle(const Tables& t, const Field& f, const Room& r) : h_(ekyr_kyrhrtf_create()) {
        EXPECT_NE(h_, nullptr);
        EXPECT_EQ(configure_kernels(h_, t), 0) << ekyr_kyrhrtf_last_error(h_);
        EXPECT_EQ(configure_field(h_, f), 0) << ekyr_kyrhrtf_last_error(h_);
        EXPECT_EQ(configure_room(h_, r), 0) << ekyr_kyrhrtf_last_error(h_);
    }
    Handle() : h_(ekyr_kyrhrtf_create()) {}
    ~Handle() { ekyr_kyrhrtf_destroy(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ekyr_kyrhrtf* get() const { return h_; }

    void set(uint32_t slot, double x, double y, double z, uint32_t profile = 1, double gain = 1.0, uint32_t ramp = 1,
             uint32_t lfe = 0, uint32_t active = 1) {
        const double pos[3] = {x, y, z};
        ASSERT_EQ(ekyr_kyrhrtf_set_source(h_, slot, pos, profile, gain, active, lfe, ramp), 0)
            << ekyr_kyrhrtf_last_error(h_);
    }

    // Renders input (frames x 16, or empty for silence) in calls of `block`
    // frames and returns every stereo frame written, interleaved.
    std::vector<double> run(const std::vector<double>& input, size_t frames, uint32_t block, double gain = 1.0) {
        std::vector<double> out;
        std::vector<double> buf(2 * block);
        for (size_t f = 0; f < frames; f += block) {
            const double* in = input.empty() ? nullptr : input.data() + f * 16;
            const int n = ekyr_kyrhrtf_process(h_, in, block, buf.data(), gain);
            EXPECT_GE(n, 0) << ekyr_kyrhrtf_last_error(h_);
            out.insert(out.end(), buf.begin(), buf.begin() + 2 * std::max(n, 0));
        }
        return out;
    }

private:
    ekyr_kyrhrtf* h_;
};

}  // namespace kyrhrtf_test
