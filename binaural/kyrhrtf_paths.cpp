/*
 * Turns a source update and the compiled HRTF field into rendering paths. real_spherical_harmonics
 * evaluates the 36 basis terms in a direction. make_paths sums them against the field's spectra
 * through the dispatched loop table, and against the delay coefficients. It then splits each ear's
 * delay into whole slots plus a per-band phase. build_paths picks one low-passed LFE path, or the
 * direct path with the six first-order image sources when early reflections are on.
 * late_send_target scales the reverb send with distance.
 */
#include "binaural/kyrhrtf_paths.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "binaural/kyrhrtf_loops.h"
#include "binaural/unit_phasors.h"

namespace ekyr::sofa_binaural {

namespace {

// Degrees 0..5, so the ACN layout holds (5 + 1)^2 = 36 terms.
constexpr int kDegree = 5;

// The nearest a source, or an image source, is taken to be, in metres.
constexpr double kMinDistanceM = 0.1;

// N_l^m = sqrt((2l + 1) / (4 pi) * (l - m)! / (l + m)!), built once.
struct Normalisation {
    // Only entries with m <= l are filled; the rest stay zero.
    double n[kDegree + 1][kDegree + 1] = {};
    Normalisation() {
        double fact[2 * kDegree + 1];
        fact[0] = 1.0;
        // Holds 0! through 10!, since the largest factorial needed is (5 + 5)!.
        for (int i = 1; i <= 2 * kDegree; ++i) fact[i] = fact[i - 1] * i;
        for (int l = 0; l <= kDegree; ++l) {
            for (int m = 0; m <= l; ++m) {
                // Example: l = 1, m = 1 gives sqrt(3 / (4 pi) * 0! / 2!) = sqrt(3 / (8 pi)), about
                // 0.345.
                n[l][m] = std::sqrt((2.0 * l + 1.0) / (4.0 * std::numbers::pi) * fact[l - m] / fact[l + m]);
            }
        }
    }
};

const Normalisation& normalisation() {
    // A function-local static is built on the first call, and its initialisation is thread-safe.
    static const Normalisation table;
    return table;
}

// Unit vector or straight ahead for a (near) zero vector; `length` receives
// the vector's length.
void unit_direction(const double v[3], double out[3], double& length) {
    length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Below 1e-15 the division is not taken; the fallback +y gives azimuth 0 and elevation 0 in
    // real_spherical_harmonics.
    if (length > 1e-15) {
        for (int a = 0; a < 3; ++a) out[a] = v[a] / length;
    } else {
        out[0] = 0.0;
        out[1] = 1.0;
        out[2] = 0.0;
    }
}

double source_distance(uint32_t profile, double rho) {
    // Example: rho = 0 still yields 0.1 m, so later divisions by the distance stay finite.
    return std::max(kDistanceM[profile] * rho, kMinDistanceM);
}

void make_lfe_path(const FieldData& field, double gain, Path& out) {
    // The LFE path has no delay in either ear.
    out.delay_left = 0;
    out.delay_right = 0;
    for (uint32_t b = 0; b < kHybridBands; ++b) {
        const double f = field.band_hz[b];
        double v = 0.0;
        // Example at 150 Hz: the angle is (30 / 60) * pi / 2 = pi / 4, and cos^2 = 0.5, so v =
        // gain / 2; above 180 Hz v stays 0.
        if (f <= 120.0) {
            v = gain;
        } else if (f < 180.0) {
            // Raised-cosine roll-off between 120 and 180 Hz.
            const double c = std::cos(((f - 120.0) / 60.0) * (std::numbers::pi / 2.0));
            v = gain * (c * c);
        }
        // A real value with no phase, written to both ear halves; dividing by sqrt 2 makes the two
        // ears' powers sum to v^2.
        const Complex value{v / std::numbers::sqrt2, 0.0};
        out.coefficients[b] = value;
        out.coefficients[kHybridBands + b] = value;
    }
}

}  // namespace

void real_spherical_harmonics(double azimuth, double mu, double out[kTerms]) {
    static constexpr double kDoubleFactorial[kDegree + 1] = {1.0, 1.0, 3.0, 15.0, 105.0, 945.0};
    // Clamping keeps 1 - mu^2 from going negative through rounding.
    mu = std::clamp(mu, -1.0, 1.0);
    const double s2 = std::max(1.0 - mu * mu, 0.0);
    double p[kDegree + 1][kDegree + 1] = {};  // associated Legendre P_l^m(mu)
    // (1 - mu^2)^(m/2) as powers of its square root.
    const double root = std::sqrt(s2);
    double power = 1.0;
    for (int m = 0; m <= kDegree; ++m, power *= root) {
        // P_m^m = (-1)^m (2m - 1)!! (1 - mu^2)^(m/2); power equals root^m because the loop
        // multiplies it after each m.
        const double pmm = ((m & 1) ? -1.0 : 1.0) * kDoubleFactorial[m] * power;
        p[m][m] = pmm;
        if (m + 1 <= kDegree) p[m + 1][m] = (2.0 * m + 1.0) * mu * pmm;
        for (int l = m + 2; l <= kDegree; ++l) {
            // Upward recurrence in l. Example at mu = 1, m = 0: P_2 = (3 * 1 * 1 - 1 * 1) / 2 = 1.
            p[l][m] = ((2.0 * l - 1.0) * mu * p[l - 1][m] - (l + m - 1.0) * p[l - 2][m]) / (l - m);
        }
    }
    // Only m = 1..5 need a phasor; the m = 0 term has no azimuth factor.
    double angles[kDegree];
    double cos_m[kDegree];
    double sin_m[kDegree];
    for (int m = 1; m <= kDegree; ++m) angles[m - 1] = m * azimuth;
    unit_phasors(angles, kDegree, cos_m, sin_m);
    const Normalisation& norm = normalisation();
    for (int l = 0; l <= kDegree; ++l) {
        // In ACN order the m = 0 term sits at l*l + l, with sine terms below it and cosine terms
        // above; for l = 1 these are out[1], out[2] and out[3].
        const int centre = l * l + l;
        out[centre] = norm.n[l][0] * p[l][0];
        for (int m = 1; m <= l; ++m) {
            // The factor sqrt 2 keeps each sine and cosine term orthonormal.
            const double scaled = std::numbers::sqrt2 * norm.n[l][m] * p[l][m];
            out[centre - m] = scaled * sin_m[m - 1];
            out[centre + m] = scaled * cos_m[m - 1];
        }
    }
}

void make_paths(const FieldData& field, const PathRequest* requests, size_t count, uint32_t ring_rows, Complex* spectra,
                Path* out) {
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    // Sized for 7 paths, so count must not exceed kMaxPathsPerSource.
    double y[kMaxPathsPerSource][kTerms];
    for (size_t p = 0; p < count; ++p) {
        const double* d = requests[p].direction;
        // atan2(-x, y) measures azimuth from +y towards -x; z is the sine of elevation for a unit
        // direction.
        real_spherical_harmonics(std::atan2(-d[0], d[1]), d[2], y[p]);
    }
    loops.accumulate_spectra(&field.coefficients[0].re, &y[0][0], count, &spectra[0].re);

    // Each ear's delay sums its terms in ascending order; the chains of all
    // paths and ears run side by side.
    double delay[kMaxPathsPerSource][kEars] = {};
    // Terms run outermost, so each ear's sum adds in ascending order whatever count is; one path
    // through make_path therefore gets the same bits.
    for (uint32_t i = 0; i < kTerms; ++i) {
        for (size_t p = 0; p < count; ++p) {
            for (uint32_t e = 0; e < kEars; ++e) delay[p][e] += y[p][i] * field.delay_coefficients[i][e];
        }
    }
    // Example: 256 ring rows with 64-sample slots give 64 * 255 = 16320 samples.
    const double max_total = static_cast<double>(kSlotSamples) * (static_cast<double>(ring_rows) - 1.0);
    double fraction[kMaxPathsPerSource][kEars];
    double gain[kMaxPathsPerSource];
    double* coefficients[kMaxPathsPerSource];
    for (size_t p = 0; p < count; ++p) {
        const PathRequest& request = requests[p];
        Path& path = out[p];
        for (uint32_t e = 0; e < kEars; ++e) {
            const double d = std::min(field.delay_bounds[e][1], std::max(field.delay_bounds[e][0], delay[p][e]));
            double total = d + request.extra_delay;
            // The slot delay must address a row of the ring: a negative, huge
            // or undefined total is limited to the ring's extent.
            if (!(total >= 0.0)) total = 0.0;
            if (total > max_total) total = max_total;
            // Example: a total of 100.5 samples gives 1 slot and a fraction of 36.5.
            const double slots = std::floor(total / kSlotSamples);
            fraction[p][e] = total - kSlotSamples * slots;
            (e == 0 ? path.delay_left : path.delay_right) = static_cast<int32_t>(slots);
        }
        gain[p] = request.gain;
        coefficients[p] = &path.coefficients[0].re;
    }
    // The sub-slot delay as a phase at each band centre:
    // exp(-2 pi i f_b fraction / 48000).
    double step[kHybridBands];
    for (uint32_t b = 0; b < kHybridBands; ++b) step[b] = -2.0 * std::numbers::pi * field.band_hz[b];
    loops.path_coefficients(&spectra[0].re, step, &fraction[0][0], gain, count, coefficients);
}

void make_path(const FieldData& field, const double direction[3], double extra_delay, double gain, uint32_t ring_rows,
               Complex* spectrum, Path& out) {
    PathRequest request{{direction[0], direction[1], direction[2]}, extra_delay, gain};
    make_paths(field, &request, 1, ring_rows, spectrum, &out);
}

void build_paths(const FieldData& field, const RoomData& room, const double position[3], uint32_t profile, double gain,
                 bool lfe, uint32_t ring_rows, Complex* spectra, std::vector<Path>& out) {
    if (lfe) {
        // An LFE source ignores position and room: one path only.
        out.resize(1);
        make_lfe_path(field, gain, out[0]);
        return;
    }
    double direction[3];
    double rho = 0.0;
    unit_direction(position, direction, rho);
    const double d = source_distance(profile, rho);
    // Profile 0 keeps the full gain. Otherwise, at d = 10 m the gain is divided by sqrt(1 +
    // 1.318...), about 1.52.
    const double direct_gain = profile == 0 ? gain : gain / std::sqrt(1.0 + 0.01318359375 * (d * d));
    // The vector's size is the request count passed to make_paths.
    out.resize(room.early_enabled ? kMaxPathsPerSource : 1);
    PathRequest requests[kMaxPathsPerSource];
    requests[0] = {{direction[0], direction[1], direction[2]}, 0.0, direct_gain};
    if (room.early_enabled) {
        double source[3];
        for (int a = 0; a < 3; ++a) source[a] = room.listener_m[a] + d * direction[a];
        size_t index = 1;
        for (int a = 0; a < 3; ++a) {
            for (int wall = 0; wall < 2; ++wall) {
                double image[3] = {source[0], source[1], source[2]};
                // Mirrors across the wall plane at 0 (negation) or at size_m. Example: size 5 and
                // source 2 give images at -2 and 8.
                image[a] = wall == 0 ? -source[a] : 2.0 * room.size_m[a] - source[a];
                double v[3];
                for (int k = 0; k < 3; ++k) v[k] = image[k] - room.listener_m[k];
                PathRequest& r = requests[index++];
                double q = 0.0;
                unit_direction(v, r.direction, q);
                // The path-length difference over the direct path, in samples, never negative.
                r.extra_delay = std::max((q - d) * kSampleRate / room.speed_of_sound, 0.0);
                // An image that falls on the listener (a source mirrored onto
                // the head) is taken at the source's nearest distance, as the
                // direct path is, rather than at an infinite gain.
                r.gain = 1.4 * gain * room.wall_reflection[2 * a + wall] * std::exp(-0.002 * std::max(q - d, 0.0)) *
                         (field.radius_m / std::max(q, kMinDistanceM));
            }
        }
    }
    make_paths(field, requests, out.size(), ring_rows, spectra, out.data());
}

double late_send_target(const RoomData& room, const double position[3], uint32_t profile, double gain, bool lfe,
                        bool active) {
    if (lfe || !active || !room.late_enabled) return 0.0;
    const double rho = std::sqrt(position[0] * position[0] + position[1] * position[1] + position[2] * position[2]);
    // The distance factor sqrt(rho) is held within 0.25..1.5. Example: rho = 4 gives 2, which is
    // limited to 1.5.
    return gain * 1.4 * kLateSend[profile] * std::min(1.5, std::max(0.25, std::sqrt(rho)));
}

}  // namespace ekyr::sofa_binaural
