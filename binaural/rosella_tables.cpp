/*
 * Builds a RosellaTables view over a loaded Rosella model and refuses tables the renderer cannot
 * use. tables_of copies the scalar words, turning any word above INT32_MAX into -1, and takes
 * spans into the model's vectors, so the model must outlive the view and must not be resized while
 * it is used. check_direction_tables and check_room_tables read only through the view. Each checks
 * sizes before taking fixed prefixes with first(), then checks finiteness, then the rules that
 * keep divisions defined and the room's feedback from growing. Every refusal goes through
 * format_fail, so it carries KYR_ERR_HRTF_FORMAT and the "Rosella model" prefix.
 */
#include "binaural/rosella_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "binaural/feedback_gain.h"

namespace kyr::hrtf::rosella {

namespace {

// Words of the model are 16-bit in a loaded model; a record built in memory
// may hold any 32-bit value, which must not turn into a small positive one.
int32_t to_int32(uint32_t word) {
    // Any word above INT32_MAX becomes -1, so checks that refuse negative delays or counts catch
    // it: 3000000000 gives -1.
    return word > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(word);
}

template <typename T>
std::span<const T> span_of(const std::vector<T>& v) {
    // The span covers the vector's current storage and is invalidated if the vector reallocates.
    return {v.data(), v.size()};
}

bool all_finite(std::span<const float> values) {
    // An empty span counts as finite, so size rules must be checked separately.
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

Status format_fail(std::string message) {
    return render_fail(KYR_ERR_HRTF_FORMAT, "Rosella model " + std::move(message));
}

// The box must hold the origin: a position outside it is pulled back
// towards the origin by the ratio bound / coordinate, which then lies in
// [0, 1) and cannot overflow.
bool box_holds_origin(const RosellaDistanceProfile& p) {
    const auto& v = p.values;
    // Bounds of exactly 0 are accepted: a box whose minimum is 0 still holds the origin on its
    // face.
    return v[kProfileFrontMin] <= 0.0f && v[kProfileFrontMax] >= 0.0f && v[kProfileLeftMin] <= 0.0f &&
           v[kProfileLeftMax] >= 0.0f && v[kProfileUpMin] <= 0.0f && v[kProfileUpMax] >= 0.0f;
}

}  // namespace

RosellaTables tables_of(const RosellaModel& m) {
    RosellaTables t;
    t.sample_rate = to_int32(m.sample_rate);
    t.room_bands = to_int32(m.qmf_channels);
    t.room_mode = m.a_mode_value;
    t.allpass_lengths = span_of(m.a_pair_words);
    t.allpass_gains = span_of(m.a_pair_values);
    // All four FDN line lengths pass through to_int32, so an oversized word shows up as a negative
    // delay that check_room_tables refuses.
    for (size_t r = 0; r < 4; ++r) t.fdn_delays[r] = to_int32(m.a_length_words[r]);
    t.fdn_tap_delay = to_int32(m.a_word_1049);
    t.fdn_matrix = span_of(m.a_values_16);
    t.fdn_gains = span_of(m.a_grid_8);
    t.fdn_tap_gains = span_of(m.a_grid_4);
    t.tap_delays = span_of(m.a_item_words);
    t.tap_gains = span_of(m.a_item_grids);
    t.tap_matrices = span_of(m.a_item_values);
    t.room_output_mix = span_of(m.a_grid_16);
    t.left_direction_field = span_of(m.field_0);
    t.right_direction_field = span_of(m.field_1);
    t.left_path_terms = span_of(m.ear_terms_0);
    t.right_path_terms = span_of(m.ear_terms_1);
    t.phase_codes = span_of(m.hybrid_group_flags);
    t.phase_steps = span_of(m.hybrid_values);
    t.head_geometry = span_of(m.b_values_5);
    t.room_send_scale = m.b_scalar_0;
    t.room_send_weight = m.b_scalar_1;
    t.cube_to_sphere = m.b_word_0;
    // profile() dereferences this pointer without a check, so the view is only usable with
    // profiles after tables_of has set it.
    t.distance_profiles = &m.distance_profiles;
    return t;
}

int room_band_count(const RosellaTables& tables) {
    // 128 bands give 64 and -3 give 0, so every per-band loop and size rule stays within 64 bands.
    return std::clamp(tables.room_bands, 0, 64);
}

Status render_fail(kyr_error code, std::string message) {
    return Status::fail(code, "render", std::move(message));
}

Status check_direction_tables(const RosellaTables& t, std::span<const int> modes) {
    if (!all_finite(t.left_direction_field) || !all_finite(t.right_direction_field)) {
        return format_fail("direction fields must be finite");
    }
    // The sizes are checked first because first(36) on a shorter span is undefined.
    if (t.left_path_terms.size() < 36 || t.right_path_terms.size() < 36) {
        return format_fail("path terms must hold 36 values per ear");
    }
    if (!all_finite(t.left_path_terms.first(36)) || !all_finite(t.right_path_terms.first(36))) {
        return format_fail("path terms must be finite");
    }
    if (t.head_geometry.size() < 5 || !all_finite(t.head_geometry.first(5))) {
        return format_fail("head geometry must hold 5 finite values");
    }
    size_t new_steps = 0;
    // Only the first 77 codes count, and each code equal to 1 needs one phase step: codes {1, 0,
    // 1} need at least 2 steps.
    for (size_t i = 0; i < t.phase_codes.size() && i < 77; ++i) {
        if (t.phase_codes[i] == 1) ++new_steps;
    }
    if (t.phase_steps.size() < new_steps) return format_fail("has fewer phase steps than phase codes 1");
    if (!all_finite(t.phase_steps.first(new_steps))) return format_fail("phase steps must be finite");
    // NaN fails isfinite; a weight of -0.0 passes, since -0.0 < 0 is false.
    if (!std::isfinite(t.room_send_scale) || !std::isfinite(t.room_send_weight) || t.room_send_weight < 0.0f) {
        return format_fail("room send scale and weight must be finite, the weight non-negative");
    }
    for (const int mode : modes) {
        // profile() indexes the four-element array without a check, so each mode must lie in 0..3.
        const RosellaDistanceProfile& p = t.profile(mode);
        const std::string which = "distance profile " + std::to_string(mode);
        if (!all_finite(p.values)) return format_fail(which + " must be finite");
        if (!box_holds_origin(p)) return format_fail(which + " box must hold the origin");
        // A zero minimum distance divides 0 by 0 for a source at the centre.
        if (!(p.values[kProfileMinDistance] > 0.0f)) return format_fail(which + " minimum distance must be positive");
    }
    return {};
}

Status check_room_tables(const RosellaTables& t) {
    // Bands are packed four to a group: 10 bands give 3 groups, the last holding 2 bands.
    const size_t bands = static_cast<size_t>(room_band_count(t));
    const size_t groups = (bands + 3) / 4;
    int32_t length = 0;
    for (const int32_t d : t.fdn_delays) {
        if (d < 0) return format_fail("FDN delays must not be negative");
        length = std::max(length, d);
    }
    // If all four delays are 0, there is no buffer for taps to read, so the room is refused.
    if (length < 1) return format_fail("FDN delays must include a line of at least 1 slot");
    // The FDN tap may read exactly `length` slots back, but not further.
    if (t.fdn_tap_delay < 0 || t.fdn_tap_delay > length) {
        return format_fail("FDN tap delay " + std::to_string(t.fdn_tap_delay) + " reaches outside the FDN buffer of " +
                           std::to_string(length) + " slots");
    }
    for (const int32_t d : t.tap_delays) {
        // Tap delays may reach twice the longest line less one slot: a length of 100 allows
        // 0..199. The bound is computed in 64 bits so that a length near INT32_MAX cannot
        // overflow.
        if (d < 0 || static_cast<int64_t>(d) > 2 * static_cast<int64_t>(length) - 1) {
            return format_fail("tap delay " + std::to_string(d) + " reaches outside the FDN buffer of " +
                               std::to_string(length) + " slots");
        }
    }
    // Lengths may outnumber gains, and only the first gains.size() lengths are read or checked.
    if (t.allpass_lengths.size() < t.allpass_gains.size()) {
        return format_fail("has fewer allpass lengths than allpass gains");
    }
    for (size_t i = 0; i < t.allpass_gains.size(); ++i) {
        if (t.allpass_lengths[i] < 1) return format_fail("allpass lengths must be at least 1 slot");
    }
    const size_t taps = t.tap_delays.size();
    // With 10 bands, hence 3 groups, and 2 taps, fdn_gains needs 96 values, room_output_mix 192,
    // tap_gains 320 and tap_matrices 32.
    if (t.fdn_matrix.size() < 16 || t.fdn_gains.size() < 32 * groups || t.fdn_tap_gains.size() < 16 * groups ||
        t.room_output_mix.size() < 64 * groups || t.tap_gains.size() < 160 * taps ||
        t.tap_matrices.size() < 16 * taps) {
        return format_fail("room tables are shorter than their bands and taps need");
    }
    if (!all_finite(t.allpass_gains) || !all_finite(t.fdn_matrix.first(16)) ||
        !all_finite(t.fdn_gains.first(32 * groups)) || !all_finite(t.fdn_tap_gains.first(16 * groups)) ||
        !all_finite(t.room_output_mix.first(64 * groups)) || !all_finite(t.tap_gains.first(160 * taps)) ||
        !all_finite(t.tap_matrices.first(16 * taps))) {
        return format_fail("room tables must be finite");
    }
    // A room that can grow fills its impulse, and every product rendered
    // through it, with values beyond any range.  An allpass stage with a
    // gain beyond 1 in magnitude feeds back more than it takes.
    for (const float a : t.allpass_gains) {
        // The negated test also refuses NaN, although the finiteness check has already done so.
        if (!(std::fabs(a) <= 1.0f)) return format_fail("allpass gains must lie within -1..1");
    }
    // The network writes into line r its gain times sum over m of F[m][r]
    // times line m: its loop is diag(gain) F^T, of the model's floats.
    double transposed[16];
    for (size_t m = 0; m < 4; ++m) {
        // transposed[4 r + m] = F[m][r], which is F stored row by row at 4 m + r and read in
        // transposed order.
        for (size_t r = 0; r < 4; ++r) transposed[4 * r + m] = t.fdn_matrix[4 * m + r];
    }
    for (size_t j = 0; j < bands; ++j) {
        const size_t g = j / 4;
        const size_t lane = j % 4;
        double power[4];
        for (size_t r = 0; r < 4; ++r) {
            // Band 5 sits in group 1, lane 1: its line r gain is re at 33 + 8 r and im four slots
            // on.
            const double re = t.fdn_gains[32 * g + lane + 8 * r];
            const double im = t.fdn_gains[32 * g + lane + 8 * r + 4];
            power[r] = re * re + im * im;
        }
        // Each line's squared gain magnitude and F^T go to feedback_loop_contracts, with the float
        // tolerance. The first band it rejects refuses the whole model and is named in the
        // message.
        if (!ekyr::feedback_loop_contracts(power, transposed, ekyr::kFloatLosslessTolerance)) {
            return format_fail("room feedback is unstable: the line gains times the feedback matrix exceed 1 in band " +
                               std::to_string(j));
        }
    }
    return {};
}

}  // namespace kyr::hrtf::rosella
