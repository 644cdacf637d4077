// Configuring and running the room of the second binaural renderer, one
// 64-sample slot at a time on 64 complex bands.
#include <algorithm>
#include <cmath>

#include "binaural/binaural_renderer.h"
#include "binaural/binaural_renderer_checks.h"

namespace ekyr::binaural {

namespace {

// The send enters the room at -3 dB.
constexpr double kSendScale = 0.70710677;

// Row `back` rows before `row` in a ring of `rows` rows (back <= rows).
uint32_t ring_back(uint32_t row, uint32_t back, uint32_t rows) {
    // Adding rows before subtracting keeps the unsigned sum from wrapping, and the 64-bit sum
    // cannot overflow; for example row 2, back 5, rows 8 gives (2 + 8 - 5) % 8 = 5, and back equal
    // to rows gives row itself.
    return static_cast<uint32_t>((static_cast<uint64_t>(row) + rows - back) % rows);
}

}  // namespace

void Room::clear_signal() noexcept {
    std::fill(diffuser_lines.begin(), diffuser_lines.end(), Complex{0.0, 0.0});
    // Each diffuser reads its row 0 next, which now holds zeros like the rest of its line.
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
    // Nothing is allocated or changed before the checks pass, so a refused call leaves the running
    // room untouched.
    if (const char* refused = check_room(bands, diffuser_count, diffuser_delays, diffuser_gains, line_delays,
                                         feedback_matrix, output_delay, line_gains, output_weights, ear_mix, tap_count,
                                         tap_delays, tap_gains, tap_matrices)) {
        return fail(refused);
    }
    // The diffuser rows are summed in 64 bits because the line storage is this total times 64
    // bands.
    uint64_t diffuser_total = 0;
    for (uint32_t i = 0; i < diffuser_count; ++i) diffuser_total += diffuser_delays[i];
    // The ring has as many rows as the longest of the four line delays, so every line delay is at
    // most rows and ring_back accepts it.
    const uint32_t rows = *std::max_element(line_delays, line_delays + kRoomLines);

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
        // The taps' band gains arrive interleaved, real then imaginary, so entry i (tap t, band j
        // at 64 t + j) takes values 2 i and 2 i + 1.
        for (size_t i = 0; i < fresh.tap_gains.size(); ++i)
            fresh.tap_gains[i] = {tap_gains[2 * i], tap_gains[2 * i + 1]};
        fresh.tap_matrices.assign(tap_matrices, tap_matrices + static_cast<size_t>(tap_count) * 16);
    } catch (...) {
        return fail("binaural room configuration out of memory");
    }
    // Diffuser i's rows start after all earlier diffusers' rows; delays 3 and 5 give offsets 0 and
    // 192 in a line of 512 values.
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
    // Line gains and the ear mix are interleaved pairs like the tap gains; the ear mix holds ear
    // e, band j, line k at (e * 64 + j) * 4 + k.
    for (uint32_t i = 0; i < kRoomBands * kRoomLines; ++i) {
        fresh.line_gains[i] = {line_gains[2 * i], line_gains[2 * i + 1]};
    }
    std::copy_n(output_weights, fresh.output_weights.size(), fresh.output_weights.begin());
    for (uint32_t i = 0; i < 2 * kRoomBands * kRoomLines; ++i) fresh.ear_mix[i] = {ear_mix[2 * i], ear_mix[2 * i + 1]};

    // Moving in the fully built room is the step that replaces the old one, so only a call that
    // got this far changes it.
    room_ = std::move(fresh);
    room_configured_ = true;
    clear_signal();
    return 0;
}

void Renderer::process_room(const Complex* send, Complex* out) noexcept {
    Room& r = room_;
    Complex x[kRoomBands];
    // The allpass loop below needs a writable copy of the send, since it turns x into each
    // diffuser's output in place.
    for (uint32_t j = 0; j < kRoomBands; ++j) x[j] = {kSendScale * send[j].re, kSendScale * send[j].im};

    // Allpass diffusers in series.
    for (size_t i = 0; i < r.diffuser_delays.size(); ++i) {
        const double g = r.diffuser_gains[i];
        uint32_t& position = r.diffuser_positions[i];
        // The row at `position` was written `delay` slots ago; with delay 3, what is stored at
        // slot n comes back out at slot n + 3.
        Complex* line = &r.diffuser_lines[r.diffuser_offsets[i] + static_cast<uint64_t>(position) * kRoomBands];
        for (uint32_t j = 0; j < kRoomBands; ++j) {
            const Complex d = line[j];
            // The stored value is v = x - g d and the output d + g v, the allpass form whose gain
            // within -1..1 passes every frequency at equal level.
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
    // Taking the output delay modulo rows keeps it within ring_back's range; with rows 8, w 2 and
    // output delay 19, it reads (2 + 8 - 3) % 8 = 7.
    const uint32_t late_row = ring_back(w, r.output_delay % rows, rows);
    constexpr uint32_t kRow = kRoomBands * kRoomLines;
    Complex late[kRoomBands][kRoomLines];
    for (uint32_t j = 0; j < kRoomBands; ++j) {
        Complex l[kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) l[k] = r.ring[line_rows[k] * kRow + j * kRoomLines + k];
        // The late row is copied before row w is written, because it may be row w itself.
        std::copy_n(&r.ring[late_row * kRow + j * kRoomLines], kRoomLines, late[j]);
        Complex* written = &r.ring[w * kRow + j * kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) {
            Complex fed{0.0, 0.0};
            for (uint32_t m = 0; m < kRoomLines; ++m) {
                const double a = r.feedback[k * kRoomLines + m];
                fed.re += a * l[m].re;
                fed.im += a * l[m].im;
            }
            // Every line of a band takes the same diffused input plus its own feedback row, and
            // only then its own complex gain.
            const Complex u{x[j].re + fed.re, x[j].im + fed.im};
            written[k] = complex_multiply(u, r.line_gains[j * kRoomLines + k]);
        }
    }
    // Advancing the write row after all bands are written makes each line delay count whole slots
    // back from the next write.
    r.write_row = (w + 1) % rows;

    // Early-reflection taps, counted back from the row just written.
    Complex taps[kRoomBands][kRoomLines] = {};
    for (size_t t = 0; t < r.tap_delays.size(); ++t) {
        // Taps are read after the write, so a tap delay of 0 (or a multiple of rows) reads the row
        // just written in this slot.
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
                // Each tap mixes the four lines by its 4 x 4 matrix and then scales every line of
                // band j by the same complex band gain.
                const Complex c = complex_multiply(gains[j], s);
                taps[j][k].re += c.re;
                taps[j][k].im += c.im;
            }
        }
    }

    // Ear mix of taps and weighted late output.
    for (uint32_t e = 0; e < 2; ++e) {
        // Each ear's output is kHybridBands wide; the room fills its first 64 bands and zeroes the
        // rest.
        Complex* o = out + e * kHybridBands;
        for (uint32_t j = 0; j < kRoomBands; ++j) {
            Complex acc{0.0, 0.0};
            for (uint32_t k = 0; k < kRoomLines; ++k) {
                const double weight = r.output_weights[j * kRoomLines + k];
                // The late output is weighted per band and line and added to the taps before the
                // ear mix sums the four lines.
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
