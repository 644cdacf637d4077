// Configuring and running the room of the second binaural renderer, one
// 64-sample slot at a time on 64 complex bands.
#include <algorithm>
#include <cmath>

#include "binaural/binaural_renderer.h"
#include "binaural/finite_values.h"
#include "ekyr_binaural_renderer.h"

namespace ekyr::binaural {

namespace {

// The send enters the room at -3 dB.
constexpr double kSendScale = 0.70710677;

// A line or a diffuser chain longer than this would make the ring (B x 256
// complex values) or the diffuser lines an allocation no room needs.
constexpr uint32_t kMaxDelaySlots = EKYR_BINAURAL_ROOM_MAX_DELAY_SLOTS;

// A largest singular value this far above 1 is rounding of a lossless
// network's 1.
constexpr double kLosslessTolerance = 1e-12;

// The largest eigenvalue of the symmetric 4 x 4 matrix `a` (destroyed), by
// cyclic Jacobi rotations.
double largest_eigenvalue(double a[kRoomLines][kRoomLines]) {
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0;
        double diagonal = 0.0;
        for (uint32_t p = 0; p < kRoomLines; ++p) {
            diagonal += a[p][p] * a[p][p];
            for (uint32_t q = p + 1; q < kRoomLines; ++q) off += a[p][q] * a[p][q];
        }
        if (!(off > 1e-34 * diagonal)) break;
        for (uint32_t p = 0; p + 1 < kRoomLines; ++p) {
            for (uint32_t q = p + 1; q < kRoomLines; ++q) {
                if (a[p][q] == 0.0) continue;
                // The rotation that zeroes a[p][q].
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (uint32_t k = 0; k < kRoomLines; ++k) {
                    const double kp = a[k][p];
                    const double kq = a[k][q];
                    a[k][p] = c * kp - s * kq;
                    a[k][q] = s * kp + c * kq;
                }
                for (uint32_t k = 0; k < kRoomLines; ++k) {
                    const double pk = a[p][k];
                    const double qk = a[q][k];
                    a[p][k] = c * pk - s * qk;
                    a[q][k] = s * pk + c * qk;
                }
            }
        }
    }
    double largest = a[0][0];
    for (uint32_t p = 1; p < kRoomLines; ++p) largest = std::max(largest, a[p][p]);
    return largest;
}

// Whether the network cannot amplify: in every band, the line gains times
// the feedback matrix, diag(g) M, have a largest singular value of at most
// 1, so that no signal circulating in the lines grows, whatever the line
// delays.  Its square is the largest eigenvalue of M^T diag(|g|^2) M.
bool network_contracts(const double* feedback, const double* line_gains) {
    for (uint32_t j = 0; j < kRoomBands; ++j) {
        double power[kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) {
            const double re = line_gains[2 * (j * kRoomLines + k)];
            const double im = line_gains[2 * (j * kRoomLines + k) + 1];
            power[k] = re * re + im * im;
        }
        double s[kRoomLines][kRoomLines];
        for (uint32_t a = 0; a < kRoomLines; ++a) {
            for (uint32_t b = 0; b < kRoomLines; ++b) {
                double sum = 0.0;
                for (uint32_t k = 0; k < kRoomLines; ++k) {
                    sum += feedback[k * kRoomLines + a] * power[k] * feedback[k * kRoomLines + b];
                }
                s[a][b] = sum;
            }
        }
        if (!(largest_eigenvalue(s) <= 1.0 + kLosslessTolerance)) return false;
    }
    return true;
}

// Row `back` rows before `row` in a ring of `rows` rows (back <= rows).
uint32_t ring_back(uint32_t row, uint32_t back, uint32_t rows) {
    return static_cast<uint32_t>((static_cast<uint64_t>(row) + rows - back) % rows);
}

}  // namespace

void Room::clear_signal() noexcept {
    std::fill(diffuser_lines.begin(), diffuser_lines.end(), Complex{0.0, 0.0});
    std::fill(diffuser_positions.begin(), diffuser_positions.end(), 0u);
    std::fill(ring.begin(), ring.end(), Complex{0.0, 0.0});
    write_row = 0;
}

int32_t Renderer::configure_room(uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
                                 const double* diffuser_gains, const uint32_t* line_delays,
                                 const double* feedback_matrix, uint32_t output_delay, const double* line_gains,
                                 const double* output_weights, const double* ear_mix, uint32_t tap_count,
                                 const uint32_t* tap_delays, const double* tap_gains,
                                 const double* tap_matrices) noexcept {
    if (bands != kRoomBands || line_delays == nullptr || feedback_matrix == nullptr || line_gains == nullptr ||
        output_weights == nullptr || ear_mix == nullptr ||
        (diffuser_count != 0 && (diffuser_delays == nullptr || diffuser_gains == nullptr)) ||
        (tap_count != 0 && (tap_delays == nullptr || tap_gains == nullptr || tap_matrices == nullptr))) {
        return fail("invalid binaural room configuration");
    }
    uint64_t diffuser_total = 0;
    for (uint32_t i = 0; i < diffuser_count; ++i) {
        if (diffuser_delays[i] == 0) return fail("binaural allpass delay must be positive");
        diffuser_total += diffuser_delays[i];
    }
    const uint32_t rows = *std::max_element(line_delays, line_delays + kRoomLines);
    if (rows == 0) return fail("binaural room delay must be positive");
    if (rows > kMaxDelaySlots || diffuser_total > kMaxDelaySlots) {
        return fail("binaural room delay exceeds 8192 slots");
    }
    // Every value reaches the room's lines or its output; a value that is
    // not finite would stay in the ring for good.
    if ((diffuser_count != 0 && !all_finite(diffuser_gains, diffuser_count)) ||
        !all_finite(feedback_matrix, kRoomLines * kRoomLines) || !all_finite(line_gains, 2 * kRoomBands * kRoomLines) ||
        !all_finite(output_weights, kRoomBands * kRoomLines) || !all_finite(ear_mix, 2 * 2 * kRoomBands * kRoomLines) ||
        (tap_count != 0 && (!all_finite(tap_gains, static_cast<size_t>(tap_count) * 2 * kRoomBands) ||
                            !all_finite(tap_matrices, static_cast<size_t>(tap_count) * kRoomLines * kRoomLines)))) {
        return fail("binaural room values must be finite");
    }
    for (uint32_t i = 0; i < diffuser_count; ++i) {
        if (std::fabs(diffuser_gains[i]) > 1.0) return fail("binaural allpass gain must lie within -1..1");
    }
    // The ring holds the last `rows` slots: a delay beyond them would be
    // read modulo the ring, not as asked.
    if (output_delay > rows) return fail("binaural room output delay exceeds the longest line delay");
    for (uint32_t t = 0; t < tap_count; ++t) {
        if (tap_delays[t] >= rows) return fail("binaural room tap delay must be below the longest line delay");
    }
    if (!network_contracts(feedback_matrix, line_gains)) {
        return fail("binaural room feedback is unstable: the line gains times the feedback matrix exceed 1");
    }

    // Everything that allocates is built aside first, so that running out of
    // memory leaves the earlier room as it was.
    Room fresh;
    try {
        fresh.diffuser_delays.assign(diffuser_delays, diffuser_delays + diffuser_count);
        fresh.diffuser_gains.assign(diffuser_gains, diffuser_gains + diffuser_count);
        fresh.diffuser_offsets.resize(diffuser_count);
        fresh.diffuser_positions.assign(diffuser_count, 0u);
        fresh.diffuser_lines.assign(diffuser_total * kRoomBands, Complex{0.0, 0.0});
        fresh.ring.assign(static_cast<size_t>(rows) * kRoomBands * kRoomLines, Complex{0.0, 0.0});
        fresh.tap_delays.assign(tap_delays, tap_delays + tap_count);
        fresh.tap_gains.resize(static_cast<size_t>(tap_count) * kRoomBands);
        for (size_t i = 0; i < fresh.tap_gains.size(); ++i)
            fresh.tap_gains[i] = {tap_gains[2 * i], tap_gains[2 * i + 1]};
        fresh.tap_matrices.assign(tap_matrices, tap_matrices + static_cast<size_t>(tap_count) * 16);
    } catch (...) {
        return fail("binaural room configuration out of memory");
    }
    uint64_t offset = 0;
    for (uint32_t i = 0; i < diffuser_count; ++i) {
        fresh.diffuser_offsets[i] = offset;
        offset += static_cast<uint64_t>(diffuser_delays[i]) * kRoomBands;
    }
    fresh.bands = kRoomBands;
    std::copy_n(line_delays, kRoomLines, fresh.line_delays.begin());
    std::copy_n(feedback_matrix, fresh.feedback.size(), fresh.feedback.begin());
    fresh.rows = rows;
    fresh.output_delay = output_delay;
    for (uint32_t i = 0; i < kRoomBands * kRoomLines; ++i) {
        fresh.line_gains[i] = {line_gains[2 * i], line_gains[2 * i + 1]};
    }
    std::copy_n(output_weights, fresh.output_weights.size(), fresh.output_weights.begin());
    for (uint32_t i = 0; i < 2 * kRoomBands * kRoomLines; ++i) fresh.ear_mix[i] = {ear_mix[2 * i], ear_mix[2 * i + 1]};

    room_ = std::move(fresh);
    room_configured_ = true;
    clear_signal();
    return 0;
}

void Renderer::process_room(const Complex* send, Complex* out) noexcept {
    Room& r = room_;
    Complex x[kRoomBands];
    for (uint32_t j = 0; j < kRoomBands; ++j) x[j] = {kSendScale * send[j].re, kSendScale * send[j].im};

    // Allpass diffusers in series.
    for (size_t i = 0; i < r.diffuser_delays.size(); ++i) {
        const double g = r.diffuser_gains[i];
        uint32_t& position = r.diffuser_positions[i];
        Complex* line = &r.diffuser_lines[r.diffuser_offsets[i] + static_cast<uint64_t>(position) * kRoomBands];
        for (uint32_t j = 0; j < kRoomBands; ++j) {
            const Complex d = line[j];
            const Complex v{x[j].re - g * d.re, x[j].im - g * d.im};
            x[j] = {d.re + g * v.re, d.im + g * v.im};
            line[j] = v;
        }
        position = (position + 1) % r.diffuser_delays[i];
    }

    // Network: read the four lines and the late-output row, then write row w.
    // A delay of 0 (or an output delay that is a multiple of B) reads row w,
    // written B slots ago, before it is overwritten.
    const uint32_t rows = r.rows;
    const uint32_t w = r.write_row;
    uint32_t line_rows[kRoomLines];
    for (uint32_t k = 0; k < kRoomLines; ++k) line_rows[k] = ring_back(w, r.line_delays[k], rows);
    const uint32_t late_row = ring_back(w, r.output_delay % rows, rows);
    constexpr uint32_t kRow = kRoomBands * kRoomLines;
    Complex late[kRoomBands][kRoomLines];
    for (uint32_t j = 0; j < kRoomBands; ++j) {
        Complex l[kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) l[k] = r.ring[line_rows[k] * kRow + j * kRoomLines + k];
        std::copy_n(&r.ring[late_row * kRow + j * kRoomLines], kRoomLines, late[j]);
        Complex* written = &r.ring[w * kRow + j * kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) {
            Complex fed{0.0, 0.0};
            for (uint32_t m = 0; m < kRoomLines; ++m) {
                const double a = r.feedback[k * kRoomLines + m];
                fed.re += a * l[m].re;
                fed.im += a * l[m].im;
            }
            const Complex u{x[j].re + fed.re, x[j].im + fed.im};
            written[k] = complex_multiply(u, r.line_gains[j * kRoomLines + k]);
        }
    }
    r.write_row = (w + 1) % rows;

    // Early-reflection taps, counted back from the row just written.
    Complex taps[kRoomBands][kRoomLines] = {};
    for (size_t t = 0; t < r.tap_delays.size(); ++t) {
        const uint32_t row = ring_back(w, r.tap_delays[t] % rows, rows);
        const Complex* gains = &r.tap_gains[t * kRoomBands];
        const double* q = &r.tap_matrices[t * 16];
        for (uint32_t j = 0; j < kRoomBands; ++j) {
            const Complex* v = &r.ring[row * kRow + j * kRoomLines];
            for (uint32_t k = 0; k < kRoomLines; ++k) {
                Complex s{0.0, 0.0};
                for (uint32_t m = 0; m < kRoomLines; ++m) {
                    s.re += q[k * kRoomLines + m] * v[m].re;
                    s.im += q[k * kRoomLines + m] * v[m].im;
                }
                const Complex c = complex_multiply(gains[j], s);
                taps[j][k].re += c.re;
                taps[j][k].im += c.im;
            }
        }
    }

    // Ear mix of taps and weighted late output.
    for (uint32_t e = 0; e < 2; ++e) {
        Complex* o = out + e * kHybridBands;
        for (uint32_t j = 0; j < kRoomBands; ++j) {
            Complex acc{0.0, 0.0};
            for (uint32_t k = 0; k < kRoomLines; ++k) {
                const double weight = r.output_weights[j * kRoomLines + k];
                const Complex z{taps[j][k].re + weight * late[j][k].re, taps[j][k].im + weight * late[j][k].im};
                const Complex m = complex_multiply(r.ear_mix[(e * kRoomBands + j) * kRoomLines + k], z);
                acc.re += m.re;
                acc.im += m.im;
            }
            o[j] = acc;
        }
        for (uint32_t j = kRoomBands; j < kHybridBands; ++j) o[j] = {0.0, 0.0};
    }
}

}  // namespace ekyr::binaural
