#include "binaural/kyrhrtf_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "binaural/kyrhrtf_loops.h"
#include "hrtf/dispatch.h"

namespace ekyr::sofa_binaural {

namespace {

constexpr const char* kBadKernels = "invalid sofa binaural kernel configuration";
constexpr const char* kBadField = "invalid sofa binaural field configuration";
constexpr const char* kBadRoom = "invalid sofa binaural room configuration";
constexpr const char* kNotConfigured = "sofa binaural renderer is not configured";
constexpr const char* kBadSource = "invalid sofa binaural source update";
constexpr const char* kBadProcess = "sofa binaural process requires 64-sample alignment";
constexpr const char* kBadFinish = "invalid sofa binaural finish request";
constexpr const char* kOutOfMemory = "sofa binaural renderer is out of memory";

constexpr uint32_t kPathCapacity = 7;  // direct path and six image sources

bool all_finite(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

bool same_paths(const std::vector<Path>& a, const std::vector<Path>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Path)) == 0);
}

bool valid_frames(uint32_t frames) {
    return frames != 0 && frames <= kMaxFrames && frames % kSlotSamples == 0;
}

}  // namespace

void SourceState::reset() {
    position[0] = 0.0;
    position[1] = 1.0;
    position[2] = 0.0;
    profile = 1;
    gain = 1.0;
    active = 1;
    lfe = 0;
    for (std::vector<Path>& set : sets) set.clear();
    current = 0;
    incoming = -1;
    built = -1;
    crossfade_position = 0;
    crossfade_length = 0;
    send_current = send_from = send_to = 0.0;
    send_position = send_length = 0;
    key = PathCacheKey{};
}

Renderer::Renderer()
    : rings_(static_cast<size_t>(kSources) * kRingBaseRows * kHybridBands),
      hybrid_(kMaxSlots * kSources * kHybridBands),
      binaural_(kMaxSlots * kEars * kHybridBands),
      spectrum_(kMaxPathsPerSource * kEars * kHybridBands),
      send_(kMaxFrames, 0.0),
      diffused_(kMaxFrames, 0.0),
      late_(2 * kMaxFrames, 0.0),
      ears_(2 * kMaxFrames, 0.0),
      mixed_(2 * kMaxFrames, 0.0) {
    for (SourceState& s : sources_) {
        for (std::vector<Path>& set : s.sets) set.reserve(kPathCapacity);
    }
    room_.early_enabled = true;
    room_.late_enabled = true;
    reset_state();
}

int Renderer::fail(const char* text) {
    std::strncpy(error_, text, sizeof(error_) - 1);
    error_[sizeof(error_) - 1] = '\0';
    return -1;
}

int Renderer::configure_kernels(const KernelTablesView& t) {
    if (t.qmf_analysis == nullptr || t.hybrid_low_kernel == nullptr || t.synthesis_indices == nullptr ||
        t.synthesis_values == nullptr || t.synthesis_basis == nullptr || t.synthesis_taps == nullptr || t.count == 0) {
        return fail(kBadKernels);
    }
    // The entries index the band arrays of every later call.
    if (!KyrhrtfFilterbank::synthesis_indices_valid(t.synthesis_indices, t.count)) return fail(kBadKernels);
    try {
        filterbank_.configure(t);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemory);
    }
    kernels_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::configure_field(const double* coefficients, const double* delay_coefficients, const double* delay_bounds,
                              const double* band_hz, double radius_m) {
    if (coefficients == nullptr || delay_coefficients == nullptr || delay_bounds == nullptr || band_hz == nullptr ||
        !std::isfinite(radius_m) || radius_m <= 0.0) {
        return fail(kBadField);
    }
    // Non-finite values would reach an integer conversion of the slot delay,
    // and a huge bound an impossible ring.
    if (!all_finite(coefficients, 2 * kTerms * kEars * kHybridBands) ||
        !all_finite(delay_coefficients, kTerms * kEars) || !all_finite(delay_bounds, 4) ||
        !all_finite(band_hz, kHybridBands) || delay_bounds[1] > kMaxFieldDelaySamples ||
        delay_bounds[3] > kMaxFieldDelaySamples) {
        return fail(kBadField);
    }
    const double high = std::max(delay_bounds[1], delay_bounds[3]);
    // A largest bound at or below zero still leaves the ring its 256 rows.
    const int32_t max_slots = std::max(0, static_cast<int32_t>(std::ceil(high / kSlotSamples)));
    const uint32_t rows = static_cast<uint32_t>(max_slots) + kRingBaseRows;
    if (rows != ring_rows_) {
        try {
            std::vector<Complex> rings(static_cast<size_t>(kSources) * rows * kHybridBands);
            rings_.swap(rings);
        } catch (const std::bad_alloc&) {
            return fail(kOutOfMemory);
        }
        ring_rows_ = rows;
    }
    for (size_t i = 0; i < field_.coefficients.size(); ++i) {
        field_.coefficients[i] = {coefficients[2 * i], coefficients[2 * i + 1]};
    }
    for (uint32_t i = 0; i < kTerms; ++i) {
        for (uint32_t e = 0; e < kEars; ++e) field_.delay_coefficients[i][e] = delay_coefficients[i * kEars + e];
    }
    for (uint32_t e = 0; e < kEars; ++e) {
        field_.delay_bounds[e][0] = delay_bounds[2 * e];
        field_.delay_bounds[e][1] = delay_bounds[2 * e + 1];
    }
    std::copy(band_hz, band_hz + kHybridBands, field_.band_hz);
    field_.radius_m = radius_m;
    field_.max_delay_slots = max_slots;
    field_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::configure_room(const RoomArguments& r) {
    if (r.room_size_m == nullptr || r.listener_m == nullptr || r.wall_reflection == nullptr ||
        r.late_delay_samples == nullptr || r.late_feedback == nullptr || r.allpass_delay_samples == nullptr ||
        r.allpass_gain == nullptr || !(r.speed_of_sound > 0.0) || !(r.late_damping >= 0.0 && r.late_damping < 1.0)) {
        return fail(kBadRoom);
    }
    for (int j = 0; j < 4; ++j) {
        if (r.late_delay_samples[j] == 0 || r.late_delay_samples[j] > kMaxRoomLineSamples) return fail(kBadRoom);
    }
    for (int s = 0; s < 2; ++s) {
        if (r.allpass_delay_samples[s] == 0 || r.allpass_delay_samples[s] > kMaxRoomLineSamples) {
            return fail(kBadRoom);
        }
    }
    LateReverbConfig config;
    for (int s = 0; s < 2; ++s) {
        config.allpass_lengths[s] = r.allpass_delay_samples[s];
        config.allpass_gains[s] = r.allpass_gain[s];
    }
    for (int j = 0; j < 4; ++j) {
        config.line_lengths[j] = r.late_delay_samples[j];
        config.feedback[j] = r.late_feedback[j];
    }
    config.damping = r.late_damping;
    config.level = r.late_level;
    try {
        reverb_.configure(config);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemory);
    }
    RoomData& room = room_;
    std::copy(r.room_size_m, r.room_size_m + 3, room.size_m);
    std::copy(r.listener_m, r.listener_m + 3, room.listener_m);
    std::copy(r.wall_reflection, r.wall_reflection + 6, room.wall_reflection);
    std::copy(r.late_delay_samples, r.late_delay_samples + 4, room.late_delay_samples);
    std::copy(r.late_feedback, r.late_feedback + 4, room.late_feedback);
    room.speed_of_sound = r.speed_of_sound;
    room.late_damping = r.late_damping;
    room.late_level = r.late_level;
    std::copy(r.allpass_delay_samples, r.allpass_delay_samples + 2, room.allpass_delay_samples);
    std::copy(r.allpass_gain, r.allpass_gain + 2, room.allpass_gain);
    room.early_enabled = r.early_enabled != 0;
    room.late_enabled = r.late_enabled != 0;
    room_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::reset() {
    clear_signal_state();
    return 0;
}

void Renderer::clear_signal_state() {
    filterbank_.clear_history();
    reset_state();
}

void Renderer::reset_state() {
    latency_remaining_ = kLatencySamples;
    samples_rendered_ = 0;
    slots_rendered_ = 0;
    write_row_ = 0;
    std::fill(rings_.begin(), rings_.end(), Complex{});
    for (SourceState& s : sources_) s.reset();
    reverb_.clear();
    error_[0] = '\0';
}

int Renderer::set_source(uint32_t slot, const double* position, uint32_t profile, double gain, uint32_t active,
                         uint32_t lfe, uint32_t ramp) {
    if (!configured()) return fail(kNotConfigured);
    if (slot >= kSources || profile > 2 || position == nullptr) return fail(kBadSource);
    SourceState& src = sources_[slot];
    std::copy(position, position + 3, src.position);
    src.profile = profile;
    src.gain = gain;
    src.active = active != 0 ? 1 : 0;
    src.lfe = lfe != 0 ? 1 : 0;
    const double g = src.active ? gain : 0.0;

    // An update equal bit for bit to the last rebuild reuses its paths.
    PathCacheKey& key = src.key;
    const bool hit = key.valid && key.profile == profile && key.lfe == src.lfe &&
                     std::memcmp(key.position, src.position, sizeof(key.position)) == 0 &&
                     std::memcmp(&key.gain, &g, sizeof(g)) == 0;
    if (!hit) {
        const int target = src.spare_set();
        build_paths(field_, room_, src.position, profile, g, src.lfe != 0, ring_rows_, spectrum_.data(),
                    src.sets[target]);
        src.built = target;
        std::copy(src.position, src.position + 3, key.position);
        key.gain = g;
        key.profile = profile;
        key.lfe = src.lfe;
        key.valid = 1;
    }

    const double target = late_send_target(room_, src.position, profile, g, src.lfe != 0, src.active != 0);
    if (ramp != 0 && samples_rendered_ > 0) {
        src.send_from = src.send_current;
        src.send_to = target;
        src.send_position = 0;
        src.send_length = kLateSendRampSamples;
    } else {
        src.send_current = src.send_from = src.send_to = target;
        src.send_position = src.send_length = 0;
    }

    if (ramp != 0 && slots_rendered_ > 0) {
        // An interrupted crossfade jumps to its target first.
        if (src.incoming >= 0) src.current = src.incoming;
        src.incoming = -1;
        src.crossfade_position = src.crossfade_length = 0;
        const bool identical = src.built == src.current || same_paths(src.sets[src.current], src.sets[src.built]);
        if (!(skip_identical_crossfades_ && identical)) {
            src.incoming = src.built;
            src.crossfade_length = kCrossfadeSlots;
        }
    } else {
        src.current = src.built;
        src.incoming = -1;
        src.crossfade_position = src.crossfade_length = 0;
    }
    return 0;
}

int Renderer::process(const double* input, uint32_t frames, double* output, double gain) {
    if (!configured()) return fail(kNotConfigured);
    if (!valid_frames(frames) || output == nullptr) return fail(kBadProcess);
    process_internal(input, frames / kSlotSamples, gain, true);
    return emit(frames, output);
}

int Renderer::finish(uint32_t frames, double* output, uint32_t capacity) {
    if (!configured()) return fail(kNotConfigured);
    if (!valid_frames(frames) || output == nullptr || capacity < frames) return fail(kBadFinish);
    process_internal(nullptr, frames / kSlotSamples, 1.0, false);
    return emit(frames, output);
}

int Renderer::emit(uint32_t frames, double* output) {
    samples_rendered_ += frames;
    const uint32_t dropped = std::min(latency_remaining_, frames);
    latency_remaining_ -= dropped;
    std::copy(mixed_.begin() + 2 * dropped, mixed_.begin() + 2 * frames, output);
    return static_cast<int>(frames - dropped);
}

void Renderer::late_send(const double* input, uint32_t frames) {
    double* m = send_.data();
    std::fill(m, m + frames, 0.0);
    for (uint32_t k = 0; k < kSources; ++k) {
        SourceState& src = sources_[k];
        if (src.send_length > 0) {
            const double length = static_cast<double>(src.send_length);
            if (input != nullptr) {
                const double from = src.send_from;
                const double to = src.send_to;
                const int64_t start = src.send_position;
                for (uint32_t t = 0; t < frames; ++t) {
                    const double position = static_cast<double>(start + t + 1);
                    const double tau = std::min(std::max(position / length, 0.0), 1.0);
                    m[t] += ((1.0 - tau) * from + tau * to) * input[t * kSources + k];
                }
            }
            src.send_position += frames;
            if (src.send_position < src.send_length) {
                const double tau = static_cast<double>(src.send_position) / length;
                src.send_current = (1.0 - tau) * src.send_from + tau * src.send_to;
            } else {
                src.send_current = src.send_from = src.send_to;
                src.send_position = src.send_length = 0;
            }
        } else if (src.send_current != 0.0 && input != nullptr) {
            const double c = src.send_current;
            for (uint32_t t = 0; t < frames; ++t) m[t] += c * input[t * kSources + k];
        }
    }
}

const double* Renderer::ring_row(const Complex* ring, uint32_t write_row, uint32_t rows, int32_t delay) {
    const uint32_t d = static_cast<uint32_t>(delay);
    return &ring[(write_row >= d ? write_row - d : write_row + rows - d) * kHybridBands].re;
}

void Renderer::render_paths(const std::vector<Path>& paths, const Complex* ring, uint32_t write_row, double weight,
                            Complex* acc) {
    const auto render = kyr::simd::kernels().render_hybrid_path;
    const uint32_t rows = ring_rows_;
    for (const Path& p : paths) {
        // Delays lie in 0 .. rows - 1 (make_path keeps them there).
        const uint32_t dl = static_cast<uint32_t>(p.delay_left);
        const uint32_t dr = static_cast<uint32_t>(p.delay_right);
        const uint32_t rl = write_row >= dl ? write_row - dl : write_row + rows - dl;
        const uint32_t rr = write_row >= dr ? write_row - dr : write_row + rows - dr;
        render(&acc[0].re, &p.coefficients[0].re, &ring[rl * kHybridBands].re, &ring[rr * kHybridBands].re, weight);
    }
}

void Renderer::render_crossfade(const std::vector<Path>& from, const std::vector<Path>& to, const Complex* ring,
                                uint32_t write_row, double tau, Complex* acc) {
    if (from.size() != to.size()) {
        render_paths(from, ring, write_row, 1.0 - tau, acc);
        render_paths(to, ring, write_row, tau, acc);
        return;
    }
    const auto render = kyr::simd::kernels().render_hybrid_path;
    const uint32_t rows = ring_rows_;
    const double keep = 1.0 - tau;
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    Path& mix = blend_;
    for (size_t p = 0; p < from.size(); ++p) {
        const Path& a = from[p];
        const Path& b = to[p];
        if (a.delay_left != b.delay_left || a.delay_right != b.delay_right) {
            render(&acc[0].re, &a.coefficients[0].re, ring_row(ring, write_row, rows, a.delay_left),
                   ring_row(ring, write_row, rows, a.delay_right), keep);
            render(&acc[0].re, &b.coefficients[0].re, ring_row(ring, write_row, rows, b.delay_left),
                   ring_row(ring, write_row, rows, b.delay_right), tau);
            continue;
        }
        // Both paths read the same ring rows: fade their coefficients and
        // render once.
        const double* ca = &a.coefficients[0].re;
        const double* cb = &b.coefficients[0].re;
        double* cm = &mix.coefficients[0].re;
        loops.blend(cm, ca, cb, keep, tau, 2 * kEars * kHybridBands);
        render(&acc[0].re, cm, ring_row(ring, write_row, rows, a.delay_left),
               ring_row(ring, write_row, rows, a.delay_right), 1.0);
    }
}

void Renderer::render_source(uint32_t k, uint32_t write_row, Complex* acc) {
    SourceState& src = sources_[k];
    const Complex* ring = rings_.data() + static_cast<size_t>(k) * ring_rows_ * kHybridBands;
    if (src.incoming < 0) {
        render_paths(src.sets[src.current], ring, write_row, 1.0, acc);
        return;
    }
    ++src.crossfade_position;
    const double tau =
        std::clamp(static_cast<double>(src.crossfade_position) / static_cast<double>(src.crossfade_length), 0.0, 1.0);
    // The outgoing set at weight 0 (the last crossfade slot) adds nothing.
    if (tau < 1.0 && blend_matching_crossfades_) {
        render_crossfade(src.sets[src.current], src.sets[src.incoming], ring, write_row, tau, acc);
    } else {
        if (tau < 1.0) render_paths(src.sets[src.current], ring, write_row, 1.0 - tau, acc);
        render_paths(src.sets[src.incoming], ring, write_row, tau, acc);
    }
    if (src.crossfade_position >= src.crossfade_length) {
        src.current = src.incoming;
        src.incoming = -1;
        src.crossfade_position = src.crossfade_length = 0;
    }
}

// The crossfade slots from the next one on that render_source would fade
// by blending (tau below 1, sets of one size), at most `slots`; their tau
// values go to `tau`.
uint32_t Renderer::blended_run(const SourceState& src, uint32_t slots, double* tau) const {
    if (src.incoming < 0 || !blend_matching_crossfades_) return 0;
    if (src.sets[src.current].size() != src.sets[src.incoming].size()) return 0;
    uint32_t n = 0;
    for (; n < slots; ++n) {
        const double t = std::clamp(static_cast<double>(src.crossfade_position + static_cast<int32_t>(n) + 1) /
                                        static_cast<double>(src.crossfade_length),
                                    0.0, 1.0);
        if (!(t < 1.0)) break;
        tau[n] = t;
    }
    return n;
}

// render_source for `slots` consecutive slots of a blended crossfade, path
// by path: each slot's accumulator still takes the paths in order, and the
// paths' coefficients are read once for all the slots.
void Renderer::render_blended_run(uint32_t k, uint32_t first_row, uint32_t slots, const double* tau, Complex* acc) {
    constexpr uint32_t kSlotValues = kEars * kHybridBands;
    SourceState& src = sources_[k];
    const Complex* ring = rings_.data() + static_cast<size_t>(k) * ring_rows_ * kHybridBands;
    const std::vector<Path>& from = src.sets[src.current];
    const std::vector<Path>& to = src.sets[src.incoming];
    const auto render = kyr::simd::kernels().render_hybrid_path;
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    const uint32_t rows = ring_rows_;
    double keep[kMaxSlots];
    uint32_t row[kMaxSlots];
    double* out[kMaxSlots];
    const double* left[kMaxSlots];
    const double* right[kMaxSlots];
    uint32_t r = first_row;
    for (uint32_t s = 0; s < slots; ++s) {
        keep[s] = 1.0 - tau[s];
        row[s] = r;
        out[s] = &acc[s * kSlotValues].re;
        r = r + 1 == rows ? 0 : r + 1;
    }
    for (size_t p = 0; p < from.size(); ++p) {
        const Path& a = from[p];
        const Path& b = to[p];
        if (a.delay_left != b.delay_left || a.delay_right != b.delay_right) {
            for (uint32_t s = 0; s < slots; ++s) {
                render(out[s], &a.coefficients[0].re, ring_row(ring, row[s], rows, a.delay_left),
                       ring_row(ring, row[s], rows, a.delay_right), keep[s]);
                render(out[s], &b.coefficients[0].re, ring_row(ring, row[s], rows, b.delay_left),
                       ring_row(ring, row[s], rows, b.delay_right), tau[s]);
            }
            continue;
        }
        for (uint32_t s = 0; s < slots; ++s) {
            left[s] = ring_row(ring, row[s], rows, a.delay_left);
            right[s] = ring_row(ring, row[s], rows, a.delay_right);
        }
        loops.blend_render(out, &a.coefficients[0].re, &b.coefficients[0].re, keep, tau, left, right, slots);
    }
    src.crossfade_position += static_cast<int32_t>(slots);
}

void Renderer::render_source_slots(uint32_t k, uint32_t first_row, uint32_t slots, Complex* acc) {
    constexpr uint32_t kSlotValues = kEars * kHybridBands;
    uint32_t row = first_row;
    uint32_t s = 0;
    while (s < slots) {
        double tau[kMaxSlots];
        const uint32_t run = blended_run(sources_[k], slots - s, tau);
        const uint32_t step = run >= 2 ? run : 1;
        if (run >= 2) {
            render_blended_run(k, row, run, tau, acc + s * kSlotValues);
        } else {
            render_source(k, row, acc + s * kSlotValues);
        }
        s += step;
        for (uint32_t i = 0; i < step; ++i) row = row + 1 == ring_rows_ ? 0 : row + 1;
    }
}

void Renderer::store_ring_row(uint32_t slot, uint32_t row) {
    for (uint32_t k = 0; k < kSources; ++k) {
        const Complex* h = hybrid_.data() + (slot * kSources + k) * kHybridBands;
        std::copy(h, h + kHybridBands, rings_.data() + (static_cast<size_t>(k) * ring_rows_ + row) * kHybridBands);
    }
}

bool Renderer::paths_clear_of_new_rows(uint32_t slots) const {
    // Writing the rows of all slots first is safe while no path reads as
    // far back as the rows written for later slots (delay rows - 1 reads
    // the row of the next slot).
    const int32_t limit = static_cast<int32_t>(ring_rows_) - static_cast<int32_t>(slots);
    for (const SourceState& src : sources_) {
        for (int set : {src.current, src.incoming}) {
            if (set < 0) continue;
            for (const Path& p : src.sets[set]) {
                if (p.delay_left > limit || p.delay_right > limit) return false;
            }
        }
    }
    return true;
}

void Renderer::process_internal(const double* input, uint32_t slots, double gain, bool apply_gain) {
    const uint32_t frames = slots * kSlotSamples;
    late_send(input, frames);
    if (room_.late_enabled) {
        reverb_.process(send_.data(), frames, diffused_.data(), late_.data());
    } else {
        std::fill(late_.begin(), late_.begin() + 2 * frames, 0.0);
    }
    filterbank_.analyze(input, slots, hybrid_.data());

    constexpr uint32_t kSlotValues = kEars * kHybridBands;
    std::fill(binaural_.begin(), binaural_.begin() + slots * kSlotValues, Complex{});
    if (slots_by_source_ && paths_clear_of_new_rows(slots)) {
        // Source by source over all slots of the call: a path's coefficients
        // stay in cache for every slot.  Each slot's sum still takes the
        // sources in the same order, so the result is the same.
        uint32_t row = write_row_;
        for (uint32_t s = 0; s < slots; ++s) {
            store_ring_row(s, row);
            row = row + 1 == ring_rows_ ? 0 : row + 1;
        }
        for (uint32_t k = kSources; k-- > 0;) render_source_slots(k, write_row_, slots, binaural_.data());
        write_row_ = row;
        slots_rendered_ += slots;
    } else {
        for (uint32_t s = 0; s < slots; ++s) {
            Complex* acc = binaural_.data() + s * kSlotValues;
            store_ring_row(s, write_row_);
            for (uint32_t k = kSources; k-- > 0;) render_source(k, write_row_, acc);
            write_row_ = write_row_ + 1 == ring_rows_ ? 0 : write_row_ + 1;
            ++slots_rendered_;
        }
    }

    double* left = ears_.data();
    double* right = ears_.data() + kMaxFrames;
    filterbank_.synthesize(binaural_.data(), slots, left, right);
    for (uint32_t t = 0; t < frames; ++t) {
        double l = late_[2 * t] + left[t];
        double r = late_[2 * t + 1] + right[t];
        if (apply_gain) {
            l *= gain;
            r *= gain;
        }
        mixed_[2 * t] = l;
        mixed_[2 * t + 1] = r;
    }
}

}  // namespace ekyr::sofa_binaural
