/*
 * Turns a room position and distance mode into one complex gain per ear and hybrid band, plus a
 * real send into the shared room. direct_and_room_send drives the steps in order. First it
 * requantises the position and optionally maps the cube onto the sphere. It scales the result and
 * pulls it into the profile's box, then gets the distance, the effective distance and a unit
 * direction. Ear geometry, run once for delay and once for level, feeds the interaural delay and
 * the level weights. The ear bases weight the fields, which must already be unpacked by
 * logical_field. The farther ear gets delay phasors, and a near-field blend mixes in each band's
 * constant term. special_lfe_direct builds its fixed record once, on first call.
 */
#include "binaural/rosella_direction.h"

#include <algorithm>
#include <cmath>

namespace kyr::hrtf::rosella {

namespace {

using Vec3 = std::array<double, 3>;

// Level-blend constants are single-precision values of the model format.
constexpr double kNearBlendEqual = static_cast<double>(0.99984896f);
constexpr double kNearBlend = static_cast<double>(0.707f);
constexpr double kSpeedOfSound = 343.3;  // metres per second

// Nearest step of 1/32768, halves away from zero, capped at 32767.
double q15_step(double unit) {
    // Example: 0.5 gives 16384, while 1.0 gives 32768, which is capped to 32767, so the top of the
    // range never reaches a full step count.
    return std::min(std::round(unit * 32768.0), 32767.0);
}

// Clamped to [lo, hi]; a not-a-number input takes the lower bound, so a
// broken position cannot reach the filters.
double clamp_or_low(double v, double lo, double hi) {
    // The negated test sends both not-a-number and v equal to lo to lo.
    if (!(v > lo)) return lo;
    return v > hi ? hi : v;
}

// A vector of length 0 stays 0 (its basis is then the constant part only)
// instead of dividing by zero; only an ear placed exactly at the source
// gets there.
Vec3 normalised(const Vec3& v, double length) {
    if (length == 0.0) return {0.0, 0.0, 0.0};
    return {v[0] / length, v[1] / length, v[2] / length};
}

double length_of(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void basis_of(const Vec3& v, std::array<double, kDirectionTerms>& out) {
    direction_basis(v[0], v[1], v[2], out.data());
}

// Dot product of the first kDirectionTerms path terms with a basis. ear_geometry uses it to
// lengthen a path by the direction's weight.
double path_weight(std::span<const float> terms, const std::array<double, kDirectionTerms>& basis) {
    double sum = 0.0;
    for (int k = 0; k < kDirectionTerms; ++k)
        sum += static_cast<double>(terms[static_cast<size_t>(k)]) * basis[static_cast<size_t>(k)];
    return sum;
}

// Cube-to-sphere: the unit cube's front/left square is stretched onto the
// circle (and, above ear level, onto the sphere) along the same direction.
void cube_to_sphere(double& f, double& l, double& u) {
    // c must be nonzero, which the caller ensures by skipping the all-zero front/left case.
    // Example: f=1, l=0, u=1 gives c=1, ratio=1, t=2, s=2, so f and u both become 1/√2 and the
    // point lands on the unit sphere.
    const double c = std::max(std::fabs(f), std::fabs(l));
    double s = (f / c) * (f / c) + (l / c) * (l / c);
    if (u != 0.0) {
        const double au = std::fabs(u);
        const double ratio = std::min(c, au) / std::max(c, au);
        const double t = 1.0 + ratio * ratio;
        s = s * t;
        u = u / std::sqrt(t);
    }
    f = f / std::sqrt(s);
    l = l / std::sqrt(s);
}

// Scale of the box pull-back: the smallest bound / coordinate over the
// coordinates outside their bound, at most 1.
double box_ratio(double d, double e, double g, const RosellaDistanceProfile& p) {
    // Example: with a front maximum of 2 and d=4, lambda is 0.5. Each axis can only lower lambda
    // further, so the tightest axis decides.
    const auto& v = p.values;
    double lambda = 1.0;
    if (d < v[kProfileFrontMin]) {
        lambda = std::min(v[kProfileFrontMin] / d, 1.0);
    } else if (d > v[kProfileFrontMax]) {
        lambda = std::min(v[kProfileFrontMax] / d, 1.0);
    }
    if (e < v[kProfileLeftMin]) {
        lambda = std::min(lambda, v[kProfileLeftMin] / e);
    } else if (e > v[kProfileLeftMax]) {
        lambda = std::min(lambda, v[kProfileLeftMax] / e);
    }
    if (g < v[kProfileUpMin]) {
        lambda = std::min(lambda, v[kProfileUpMin] / g);
    } else if (g > v[kProfileUpMax]) {
        lambda = std::min(lambda, v[kProfileUpMax] / g);
    }
    return lambda;
}

// Phasors of the interaural delay tau per band: each code 1 starts a new
// per-band phase step, code 2 holds the running phase, any other code
// advances it by the current step.
void delay_phasors(const RosellaTables& t, double tau, std::array<Complex, kHybridBands>& phi_out) {
    // Bands beyond the code list keep phasor 1. Example for codes 1, 0, 2 with step s: band 0 gets
    // e^{i s tau}, band 1 gets its square, and band 2 holds that square. phase_steps is read once
    // per code 1, in order.
    phi_out.fill(Complex(1.0, 0.0));
    Complex phi(1.0, 0.0);
    Complex sigma(1.0, 0.0);
    size_t next_step = 0;
    for (size_t i = 0; i < t.phase_codes.size() && i < static_cast<size_t>(kHybridBands); ++i) {
        const int32_t code = t.phase_codes[i];
        if (code == 2) {
            phi_out[i] = phi;
            continue;
        }
        if (code == 1) {
            const double s = t.phase_steps[next_step++];
            sigma = Complex(std::cos(s * tau), std::sin(s * tau));
        }
        phi = phi * sigma;
        phi_out[i] = phi;
    }
}

// H[i] = sum over k of field(i, k) x y[k], in term order.
void directional_response(const std::vector<double>& field, const std::array<double, kDirectionTerms>& y,
                          std::array<Complex, kHybridBands>& out) {
    for (size_t i = 0; i < static_cast<size_t>(kHybridBands); ++i) {
        // Field layout is band-major: band i starts at 72 i doubles, with real and imaginary parts
        // interleaved per term. The field must hold kFieldValues doubles.
        const double* row = field.data() + 2 * kDirectionTerms * i;
        double re = 0.0;
        double im = 0.0;
        for (size_t k = 0; k < static_cast<size_t>(kDirectionTerms); ++k) {
            re += row[2 * k] * y[k];
            im += row[2 * k + 1] * y[k];
        }
        out[i] = Complex(re, im);
    }
}

DirectSend make_lfe_direct() {
    // Single-precision gains of the first 16 hybrid bands (a low-pass
    // response of the LFE), both ears alike.
    static constexpr float kGains[16] = {
        2.6029f,         1.807418f,      0.6593424f,     -0.027585592f, -0.10580329f,  -0.06995092f,
        0.07490564f,     -0.009198099f,  0.0034901465f,  -0.015860075f, -0.000723022f, 0.0018818956f,
        -0.00042173543f, 3.2925276e-05f, 3.1739797e-05f, 5.80377e-07f,
    };
    DirectSend d;
    for (size_t i = 0; i < 16; ++i) {
        d.h[i] = Complex(static_cast<double>(kGains[i]), 0.0);
        d.h[kHybridBands + i] = d.h[i];
    }
    // Bands 16 and up stay zero from h's initialiser. room_send keeps its default 0, and
    // farther_ear -1 means no delay is ever applied.
    d.farther_ear = -1;
    return d;
}

}  // namespace

// Terms come in orders 0 to 5, at indices 0, 1 to 3, 4 to 8, 9 to 15, 16 to 24 and 25 to 35
// (1+3+5+7+9+11 = 36). c appears at most linearly in every term, and lower-order constants are
// subtracted from the pure powers.
void direction_basis(double a, double b, double c, double out[kDirectionTerms]) {
    constexpr double third = 1.0 / 3.0;
    constexpr double fifteenth = 1.0 / 15.0;
    constexpr double three_sevenths = 3.0 / 7.0;
    constexpr double three_35ths = 3.0 / 35.0;
    constexpr double one_35th = 1.0 / 35.0;
    const double a2 = a * a;
    const double b2 = b * b;
    const double a4 = a2 * a2;
    const double b4 = b2 * b2;
    out[0] = 1.0;
    out[1] = a;
    out[2] = b;
    out[3] = c;
    out[4] = a2 - third;
    out[5] = a * b;
    out[6] = a * c;
    out[7] = b2 - third;
    out[8] = b * c;
    out[9] = a * (a2 - 0.6);
    out[10] = b * (a2 - 0.2);
    out[11] = c * (a2 - 0.2);
    out[12] = a * (b2 - 0.2);
    out[13] = a * b * c;
    out[14] = b * (b2 - 0.6);
    out[15] = c * (b2 - 0.2);
    out[16] = a4 - 0.2;
    out[17] = a2 * a * b;
    out[18] = a2 * a * c;
    out[19] = a2 * b2 - fifteenth;
    out[20] = a2 * b * c;
    out[21] = a * b2 * b;
    out[22] = a * b2 * c;
    out[23] = b4 - 0.2;
    out[24] = b2 * b * c;
    out[25] = a * (a4 - three_sevenths);
    out[26] = b * (a4 - three_35ths);
    out[27] = c * (a4 - three_35ths);
    out[28] = a * (a2 * b2 - three_35ths);
    out[29] = a2 * a * b * c;
    out[30] = b * (a2 * b2 - three_35ths);
    out[31] = c * (a2 * b2 - one_35th);
    out[32] = a * (b4 - three_35ths);
    out[33] = a * b2 * b * c;
    out[34] = b * (b4 - three_sevenths);
    out[35] = c * (b4 - three_35ths);
}

void logical_field(std::span<const float> packed, std::vector<double>& out) {
    // Zero-filling first is what makes indices beyond the packed list read 0. Example: band 5 has
    // group 1 and lane 1, so its term 2 is read from 305 (real) and 309 (imaginary) and written to
    // 364 and 365. 20 groups of 4 lanes give 80 lanes, of which 77 are used.
    out.assign(kFieldValues, 0.0);
    auto at = [&](size_t index) { return index < packed.size() ? static_cast<double>(packed[index]) : 0.0; };
    for (size_t i = 0; i < static_cast<size_t>(kHybridBands); ++i) {
        const size_t g = i / 4;
        const size_t lane = i % 4;
        for (size_t k = 0; k < static_cast<size_t>(kDirectionTerms); ++k) {
            const size_t base = 288 * g + 8 * k + lane;
            out[2 * (kDirectionTerms * i + k)] = at(base);
            out[2 * (kDirectionTerms * i + k) + 1] = at(base + 4);
        }
    }
}

EarGeometry ear_geometry(const RosellaTables& tables, const RosellaDistanceProfile& profile, const Vec3& direction,
                         double distance, double offset_factor, double path_factor) {
    const double a = profile.values[kProfileHeadRadius];
    // Each ear is moved by a head_radius x offset_factor and the source by distance. Dividing by
    // distance lets the unit direction be shifted directly: |distance·dir − offset| =
    // distance·|dir − o|.
    const double o = a * offset_factor / distance;
    const Vec3 left{direction[0], direction[1] - o, direction[2]};
    const Vec3 right{direction[0], direction[1] + o, direction[2]};
    const double ml = length_of(left);
    const double mr = length_of(right);
    EarGeometry g;
    basis_of(normalised(left, ml), g.left_basis);
    basis_of(normalised(right, mr), g.right_basis);
    g.left_path = distance * ml;
    g.right_path = distance * mr;
    if (path_factor != 0.0) {
        // The extra length is clamped at zero, so a negative weight never shortens a path.
        g.left_path += 2.0 * path_factor * a * std::max(0.0, path_weight(tables.left_path_terms, g.left_basis));
        g.right_path += 2.0 * path_factor * a * std::max(0.0, path_weight(tables.right_path_terms, g.right_basis));
    }
    return g;
}

const DirectSend& special_lfe_direct() {
    static const DirectSend lfe = make_lfe_direct();
    return lfe;
}

Vec3 requantise(const Vec3& position) {
    // x maps from −1..1 to 0..1 and y is inverted before quantising. Example: x=+1 quantises to
    // 32767, so l = −(1 − 1/16384), just short of −1, while x=−1 gives exactly l=1. A not-a-number
    // x becomes l=1.
    const double ix = q15_step(clamp_or_low((1.0 + position[0]) / 2.0, 0.0, 1.0));
    const double iy = q15_step(clamp_or_low((1.0 - position[1]) / 2.0, 0.0, 1.0));
    const double iz = q15_step(clamp_or_low(position[2], -1.0, 1.0));
    const double f = 1.0 - 2.0 * iy / 32768.0;
    const double l = -(2.0 * ix / 32768.0 - 1.0);
    const double u = iz / 32768.0;
    return {f, l, u};
}

DirectSend direct_and_room_send(const RosellaTables& t, const std::vector<double>& left_field,
                                const std::vector<double>& right_field, const Vec3& position, int mode) {
    const RosellaDistanceProfile& p = t.profile(mode);
    const auto& pv = p.values;
    // head(0) offsets the ears for the bases, head(1) and head(2) shape the delay geometry, and
    // head(3) and head(4) shape the level geometry.
    const double j0 = t.head(0);
    const double j1 = t.head(1);
    const double j2 = t.head(2);
    const double j3 = t.head(3);
    const double j4 = t.head(4);

    auto [f, l, u] = requantise(position);
    // Skipped at f=l=0 because cube_to_sphere divides by max(|f|, |l|).
    if (t.cube_to_sphere != 0 && !(f == 0.0 && l == 0.0)) cube_to_sphere(f, l, u);

    double d = pv[kProfileFrontScale] * f;
    double e = pv[kProfileLeftScale] * l;
    double g = pv[kProfileUpScale] * u;
    const double lambda = box_ratio(d, e, g, p);
    // One factor for all three axes keeps the direction and only shortens the vector.
    if (lambda < 1.0) {
        d *= lambda;
        e *= lambda;
        g *= lambda;
    }
    const double r = std::sqrt(e * e + d * d + g * g);
    // q is in [0, 1] and falls below 1 only inside the minimum distance. r=0 gives q=0, so both
    // the delay and the directional level vanish.
    const double big_r = std::max(static_cast<double>(pv[kProfileMinDistance]), r);
    const double q = r / big_r;
    // The threshold keeps division from near-zero lengths out of the direction and falls back to
    // straight front.
    const Vec3 dir = r > 1e-30 ? Vec3{d / r, e / r, g / r} : Vec3{1.0, 0.0, 0.0};

    const EarGeometry delay_geo = ear_geometry(t, p, dir, big_r, j1, j2);
    const EarGeometry level_geo = ear_geometry(t, p, dir, big_r, j3, j4);

    DirectSend out;
    // Example: a scaled path difference of 0.1 m at 48000 Hz gives 0.1·48000/343.3 ≈ 13.98
    // samples, then multiplied by q.
    out.delay = std::fabs(delay_geo.right_path - delay_geo.left_path) * pv[kProfileLengthScale] *
                (static_cast<double>(t.sample_rate) / kSpeedOfSound) * q;
    if (delay_geo.left_path > delay_geo.right_path) {
        out.farther_ear = 0;
    } else if (delay_geo.right_path > delay_geo.left_path) {
        out.farther_ear = 1;
    } else {
        out.farther_ear = -1;
    }

    std::array<double, kDirectionTerms> yl{};
    std::array<double, kDirectionTerms> yr{};
    // With j0 zero both ears share the source direction's basis.
    if (j0 != 0.0) {
        const double k = pv[kProfileHeadRadius] * j0 / big_r;
        const Vec3 vl{dir[0], dir[1] - k, dir[2]};
        const Vec3 vr{dir[0], dir[1] + k, dir[2]};
        basis_of(normalised(vl, length_of(vl)), yl);
        basis_of(normalised(vr, length_of(vr)), yr);
    } else {
        basis_of(dir, yl);
        yr = yl;
    }

    std::array<Complex, kHybridBands> hl{};
    std::array<Complex, kHybridBands> hr{};
    directional_response(left_field, yl, hl);
    directional_response(right_field, yr, hr);

    // Only the farther ear is rotated by the phasors. Equal paths leave both ears unrotated.
    if (out.farther_ear != -1) {
        std::array<Complex, kHybridBands> phi{};
        delay_phasors(t, out.delay, phi);
        auto& far = out.farther_ear == 0 ? hl : hr;
        for (size_t i = 0; i < static_cast<size_t>(kHybridBands); ++i) far[i] = far[i] * phi[i];
    }

    const double qq =
        std::sqrt(level_geo.left_path * level_geo.left_path + level_geo.right_path * level_geo.right_path);
    // Both level paths vanish only for degenerate head data; no level then.
    double wl = qq > 0.0 ? level_geo.right_path / qq : 0.0;
    double wr = qq > 0.0 ? level_geo.left_path / qq : 0.0;
    double h = 0.0;
    // With j3=j4=0 both level paths equal big_r, so wl = wr = 1/√2.
    if (j3 == 0.0 && j4 == 0.0) {
        wr = wl;
        h = wl * (1.0 - q) * kNearBlendEqual;
    } else {
        h = (1.0 - q) * kNearBlend;
    }
    // As q falls toward 0 the directional part fades and h, which is zero at q=1, carries band
    // term 0, the direction-independent part.
    wl *= q;
    wr *= q;

    double gain = 1.0;
    // Only modes 2 and 3 send to the room. Example: weight 1 and en=1 give gain ≈ 0.707 and a send
    // of ≈ 0.707. The same gain also scales the direct filters below.
    if (mode == 2 || mode == 3) {
        const double en = static_cast<double>(t.room_send_scale) * r * pv[kProfileLengthScale];
        gain = 1.0 / std::sqrt(1.0 + static_cast<double>(t.room_send_weight) * en * en);
        out.room_send = en * gain;
    }

    for (size_t i = 0; i < static_cast<size_t>(kHybridBands); ++i) {
        const size_t term0 = 2 * kDirectionTerms * i;
        // Term 0 of band i sits at the start of its row, and it multiplies the constant basis
        // term.
        const Complex left0(left_field[term0], left_field[term0 + 1]);
        const Complex right0(right_field[term0], right_field[term0 + 1]);
        out.h[i] = (wl * hl[i] + h * left0) * gain;
        out.h[kHybridBands + i] = (wr * hr[i] + h * right0) * gain;
    }
    // The distances use r before the minimum-distance floor; effective_distance carries the
    // floored value.
    out.scaled_distance = pv[kProfileLengthScale] * r;
    out.distance = r;
    out.effective_distance = big_r;
    return out;
}

}  // namespace kyr::hrtf::rosella
