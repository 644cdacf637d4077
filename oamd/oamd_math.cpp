/*
 * Supplies the float maths behind object rendering: exp2 and pow approximations and a normaliser,
 * the assembly of an ISF basis matrix and its compensation gain from metadata parameters, and a
 * size kernel that spreads an object over a region's speakers. size_targets maps a raw size
 * through size_curve, runs size_kernel on one region and scatters the per-entry gains into
 * speaker-index order. size_kernel reads per-region tables that region_size_tables builds once per
 * region address, under a mutex, by sampling the x and y pans, a height cross-fade and wall rows.
 * It interpolates those tables at the object's position and size, then blends an interior term
 * with a wall term.
 */
#include "oamd/oamd_math.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "oamd/oamd_math_detail.h"

namespace kyr::oamd {

using ekyr::speaker_tables::AxisGroup;
using ekyr::speaker_tables::LayoutGeometry;
using ekyr::speaker_tables::RegionGeometry;

// ---- Approximations and normalisation ---------------------------------------

float exp2_approx(float x) {
    // NaN is returned as is. Any other input, infinities included, is clamped to plus or minus 256
    // before the split.
    if (std::isnan(x)) return x;
    // Beyond +-256 the scaled result is 0 or infinity in float anyway.
    if (x > 256.0f) x = 256.0f;
    if (x < -256.0f) x = -256.0f;
    // x is split into an integer n and a fraction r in [0, 1). A cubic in r stands for 2^r, and
    // ldexp scales it by 2^n. The cubic gives 1 at r = 0 and about 1.99996 at r = 1, so the result
    // barely jumps where n changes.
    const float fl = std::floor(x);
    const int n = static_cast<int>(fl);
    const float r = x - fl;
    const float r2 = r * r;
    const float r3 = r2 * r;
    float p = std::fmaf(0.686279296875f, r, 1.0f);
    p = std::fmaf(r2, 0.25482177734375f, p);
    p = std::fmaf(r3, 0.05889892578125f, p);
    return std::ldexp(p, n);
}

// For a positive a, frexp writes a = m·2^k with m in [0.5, 1). The quadratic in m stands for log2
// m (exactly -1 at m = 0.5 and 0 at m = 1), and the result is 2^(b·log2 a). Example: a = 0.5 and b
// = 2 give l = -1 and exp2_approx(-2) = 0.25. Magnitudes below the smallest normal float, zero
// included, give 0 for any b.
float pow_approx(float a, float b) {
    if (std::fabs(a) < detail::kSmallestNormal) return 0.0f;
    int k = 0;
    const float m = std::frexp(a, &k);
    const float poly = std::fmaf(-(m * m), 1.38623046875f, std::fmaf(4.079345703125f, m, -2.693115234375f));
    const float l = static_cast<float>(k) + poly;
    return exp2_approx(l * b);
}

// Divides v by its Euclidean length, holding the divisor at 1e-5 or more so that an all-zero
// vector comes back as zeros rather than being divided by zero. Results below the smallest normal
// float are flushed to 0. Example: {3, 4} gives {0.6, 0.8}.
std::vector<float> norm(const std::vector<float>& v) {
    float s = 0.0f;
    for (float x : v) s = std::fmaf(x, x, s);
    float c = 1e-5f;
    if (!(std::fabs(s) < detail::kSmallestNormal)) {
        const float root = std::sqrt(s);
        c = root > 1e-5f ? root : 1e-5f;
    }
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        const float o = v[i] / c;
        out[i] = std::fabs(o) < detail::kSmallestNormal ? 0.0f : o;
    }
    return out;
}

// Weight of the wall at coordinate side (0 or 1) along axis, for an object at position with spread
// size. It is size_window of the distance to the wall, set to 0 when the frexp exponent shows a
// value below 2^-32 or at least 2. On axis 2 it is also scaled by a factor that depends only on
// side. Sizes under 2.5e-5 give no wall weight.
float boundary(int32_t axis, int32_t side, float position, float size) {
    if (size < 2.5e-5f) return 0.0f;
    const float sf = static_cast<float>(side);
    float w = detail::size_window(sf - position, size);
    int e = 0;
    std::frexp(w, &e);
    if (e < -31 || e > 1) w = 0.0f;
    if (axis == 2) w = w * std::cos((sf * 0.34147748f) * 4.0f);
    return w;
}

// ---- ISF basis -------------------------------------------------------------

namespace {

// One group pass with a running output cursor; true when it did something.
bool isf_group_pass(const MetadataParams& params, const IsfConfig& config, const IsfLayout& layout,
                    const char* list_name, int32_t key, IsfBasis& basis, int32_t& k) {
    // A missing list, a missing key or an empty column range leaves basis and k untouched and
    // returns false; assemble_isf uses that result to restart the cursor.
    const std::vector<IsfGroupEntry>* list = params.groups.find(list_name);
    if (list == nullptr) return false;
    const IsfGroupEntry* entry = nullptr;
    for (const IsfGroupEntry& e : *list) {
        if (e.key == key) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr || entry->first_column >= entry->end_column) return false;
    const size_t matrix_size = config.matrix.size();
    for (int32_t c = entry->first_column; c < entry->end_column; ++c) {
        // A paired column feeds two consecutive outputs, the first through primary_row_map and the
        // second through secondary_row_map. Columns outside 0..kIsfColumns-1 or beyond
        // paired_columns count as unpaired.
        const bool paired = c >= 0 && c < kIsfColumns && static_cast<size_t>(c) < params.paired_columns.size() &&
                            params.paired_columns[static_cast<size_t>(c)];
        const int outputs = paired ? 2 : 1;
        for (int o = 0; o < outputs; ++o) {
            // k is the running output cursor: output k lands on speaker output_ids[k]. A cursor
            // past output_ids falls back to speaker 0.
            const int32_t speaker = (k >= 0 && static_cast<size_t>(k) < layout.output_ids.size())
                                        ? layout.output_ids[static_cast<size_t>(k)]
                                        : 0;
            const std::vector<int32_t>& row_map = o == 0 ? config.primary_row_map : config.secondary_row_map;
            // Each basis row j takes matrix element row_map[j]·kIsfColumns + c. It is added, not
            // stored, so outputs that reach the same speaker accumulate. Negative rows, elements
            // past the matrix and speakers at or beyond cols are skipped.
            if (speaker < basis.cols) {
                for (int32_t j = 0; j < basis.rows && static_cast<size_t>(j) < row_map.size(); ++j) {
                    const int64_t r = row_map[static_cast<size_t>(j)];
                    if (r < 0 || c < 0) continue;
                    const int64_t e = r * kIsfColumns + c;
                    if (static_cast<uint64_t>(e) < matrix_size) {
                        float& cell = basis.values[static_cast<size_t>(j) * static_cast<size_t>(basis.cols) +
                                                   static_cast<size_t>(speaker)];
                        cell = cell + config.matrix[static_cast<size_t>(e)];
                    }
                }
            }
            // The cursor advances even when nothing was written, so the outputs that follow keep
            // their speakers.
            k = k + 1;
        }
    }
    return true;
}

// Clears basis rows [first, end), clipped to the basis; an empty or inverted range clears nothing.
void zero_rows(IsfBasis& basis, int32_t first, int32_t end) {
    first = std::max(first, 0);
    end = std::min(basis.rows, end);
    for (int32_t r = first; r < end; ++r) {
        std::fill_n(basis.values.begin() + static_cast<ptrdiff_t>(r) * basis.cols, basis.cols, 0.0f);
    }
}

}  // namespace

// Builds a rows × cols matrix, where rows is configs[config_index].counts[4] and cols is the
// layout's speaker count. It runs the group passes floor_a, floor_b, height and, when the layout
// has an additional key, additional, in that order with one shared cursor. A bad index, an unknown
// tag, or a non-positive speaker count or row count returns the default-constructed basis.
IsfBasis assemble_isf(const MetadataParams& params, const char* layout_tag, int config_index) {
    IsfBasis basis;
    if (config_index < 0 || static_cast<size_t>(config_index) >= params.configs.size()) return basis;
    const IsfLayout* layout = params.layout(layout_tag);
    if (layout == nullptr || layout->speakers <= 0) return basis;
    const IsfConfig& config = params.configs[static_cast<size_t>(config_index)];
    if (config.counts[4] <= 0) return basis;
    basis.rows = config.counts[4];
    basis.cols = layout->speakers;
    basis.values.assign(static_cast<size_t>(basis.rows) * static_cast<size_t>(basis.cols), 0.0f);

    int32_t k = 0;
    if (isf_group_pass(params, config, *layout, "floor_a", layout->floor_a_key, basis, k)) {
        // After a floor pass the cursor steps back two outputs, so the first two outputs of the
        // next pass land on the same speakers as the last two of the previous pass, and their
        // entries add. Example: floor_a with three unpaired columns leaves k = 3, so floor_b
        // starts at output 1. A floor_a that found nothing restarts the cursor at 0.
        k = std::max(k - 2, 0);
    } else {
        k = 0;
    }
    isf_group_pass(params, config, *layout, "floor_b", layout->floor_b_key, basis, k);
    // This step back happens whether or not floor_b ran, and is clamped at 0.
    k = std::max(k - 2, 0);
    isf_group_pass(params, config, *layout, "height", layout->height_key, basis, k);
    if (layout->additional_key != 0) {
        const int32_t c0 = config.counts[0], c1 = config.counts[1], c2 = config.counts[2], c3 = config.counts[3];
        // Before the additional pass, two blocks of rows are cleared: the counts[1] rows after the
        // first counts[0], and the counts[3] rows after the first counts[0] + counts[1] +
        // counts[2]. This drops what the earlier passes put there. The additional pass then
        // continues from the cursor that height left.
        zero_rows(basis, c0, c0 + c1);
        zero_rows(basis, c0 + c1 + c2, c0 + c1 + c2 + c3);
        isf_group_pass(params, config, *layout, "additional", layout->additional_key, basis, k);
    }
    return basis;
}

// Turns the layout's compensation_db into a linear gain, faded out near both ends of the object
// range. With n = counts[4] and m = min(n - i, i), objects with m up to e = max(n/6, 1) get 0 dB,
// the next n/9 ramp linearly up to the full value, and the rest (including any index at or past n)
// get the full value. Example: n = 18 gives e = 3 and a ramp of 2, so i = 2 gets 1.0, i = 4 half
// the decibels and i = 9 all of them. Bypass, a bad config index or an unknown tag give 1.0.
float isf_compensation(const MetadataParams& params, const char* layout_tag, int config_index, int object_index,
                       bool bypass) {
    if (bypass) return 1.0f;
    if (config_index < 0 || static_cast<size_t>(config_index) >= params.configs.size()) return 1.0f;
    const IsfLayout* layout = params.layout(layout_tag);
    if (layout == nullptr) return 1.0f;
    float c = static_cast<float>(layout->compensation_db);
    const int32_t n = params.configs[static_cast<size_t>(config_index)].counts[4];
    const int32_t i = object_index;
    if (i < n) {
        const float nf = static_cast<float>(n);
        const float e = std::max(nf * 0.16666667f, 1.0f);
        // In 64 bits: n - i must not overflow for a very negative index.
        const float m = static_cast<float>(std::min<int64_t>(int64_t{n} - i, i));
        if (e >= m) {
            c = c * 0.0f;
        } else if (m <= nf * 0.11111111f + e) {
            c = c * (m - e) / (nf * 0.11111111f);
        }
    }
    // Example: c = 6 gives exp2_approx(0.9966), about 1.995.
    return exp2_approx(c * 0.1660964f);
}

// ---- Region pan tables -------------------------------------------------------

namespace detail {

// Converts Q15 coordinates to floats by multiplying by 2^-15, so 16384 becomes 0.5 and 32767 just
// under 1. At most 15 entries are read.
RegionCoordinates region_coordinates(const RegionGeometry& region) {
    RegionCoordinates coords;
    coords.count = std::min<int32_t>(region.speaker_count, 15);
    for (int32_t i = 0; i < coords.count; ++i) {
        const auto& s = region.speakers[i];
        coords.points[static_cast<size_t>(i)] = {static_cast<float>(s.x) * 3.0517578125e-05f,
                                                 static_cast<float>(s.y) * 3.0517578125e-05f,
                                                 static_cast<float>(s.z) * 3.0517578125e-05f};
    }
    return coords;
}

// Copies up to four rows of up to three members each into vectors, dropping the zero slots past
// each row's count.
SpeakerGroups collect_groups(const AxisGroup* array, int32_t n) {
    SpeakerGroups groups;
    if (array == nullptr) return groups;
    n = std::clamp<int32_t>(n, 0, 4);
    for (int32_t i = 0; i < n; ++i) {
        const AxisGroup& g = array[i];
        std::vector<int32_t> members;
        for (int32_t m = 0; m < std::min<int32_t>(g.count, 3); ++m) members.push_back(g.member[m]);
        groups.push_back(std::move(members));
    }
    return groups;
}

void pan_law(float v, float a, float b, float* lower, float* upper) {
    const float t = (v - a) / (b - a);
    if (t <= 0.5f) {
        const float angle = ((t * 0.78539819f) * 0.5f) * 4.0f;
        *lower = std::cos(angle);
        *upper = std::sin(angle);
    } else {
        const float angle = (((1.0f - t) * 0.78539819f) * 0.5f) * 4.0f;
        *lower = std::sin(angle);
        *upper = std::cos(angle);
    }
}

namespace {

// Group members are region speaker indices below 15 by the table's guarantee;
// anything else is ignored rather than read or written out of range.
bool valid_member(int32_t m, size_t out_size) {
    return m >= 0 && m < 15 && static_cast<size_t>(m) < out_size;
}

// Reads one axis (0 x, 1 y, 2 z) of a region entry; callers keep m below 15 and below the entry
// count.
float coord(const RegionCoordinates& coords, int32_t m, int axis) {
    return coords.points[static_cast<size_t>(m)][static_cast<size_t>(axis)];
}

void set_gain(std::vector<float>& out, int32_t m, float g) {
    if (valid_member(m, out.size())) out[static_cast<size_t>(m)] = g;
}

}  // namespace

// Pans along x inside each row on its own, so every row passed in sets its own gains at x. A row
// with a member that fails valid_member is skipped whole. Left of the first member or right of the
// last, the nearer end gets 1; a one-member row gives its member 1. Otherwise the first segment
// whose ends straddle x gets the pan_law pair, and the other members keep what out already holds.
void group_pan_x(const RegionCoordinates& coords, const SpeakerGroups& groups, float x, std::vector<float>& out) {
    for (const std::vector<int32_t>& group : groups) {
        if (group.empty()) continue;
        bool ok = true;
        for (int32_t m : group) ok = ok && valid_member(m, out.size());
        if (!ok) continue;
        const int32_t first = group.front();
        const int32_t last = group.back();
        if (x < coord(coords, first, 0)) {
            set_gain(out, first, 1.0f);
        } else if (x > coord(coords, last, 0)) {
            set_gain(out, last, 1.0f);
        } else if (group.size() == 1) {
            set_gain(out, first, 1.0f);
        } else {
            for (size_t i = 1; i < group.size(); ++i) {
                const float prev = coord(coords, group[i - 1], 0);
                const float cur = coord(coords, group[i], 0);
                // Example: in the row {L, C, R} at x = 0.5, the L-C segment matches first with t =
                // 1, so L gets 0 and C gets 1.
                if (prev < cur && prev <= x && x <= cur) {
                    float lo = 0.0f, hi = 0.0f;
                    pan_law(x, prev, cur, &lo, &hi);
                    set_gain(out, group[i - 1], lo);
                    set_gain(out, group[i], hi);
                    break;
                }
            }
        }
    }
}

// Pans along y across rows. A row's y is the y of its first member, and every member of a row gets
// the same gain. An empty row or an invalid member anywhere leaves out untouched. y at or before
// the first row gives that row 1, y past the last row gives the last row 1, and otherwise the two
// rows around y share a pan_law pair. Example: with rows {L, C, R} at y 0 and {Ls, Rs} at y 0.5, y
// = 0.25 gives all five speakers 0.7071.
void group_pan_y(const RegionCoordinates& coords, const SpeakerGroups& groups, float y, std::vector<float>& out) {
    if (groups.empty()) return;
    for (const std::vector<int32_t>& group : groups) {
        if (group.empty()) return;
        for (int32_t m : group) {
            if (!valid_member(m, out.size())) return;
        }
    }
    auto group_y = [&](size_t g) { return coord(coords, groups[g].front(), 1); };
    auto assign = [&](size_t g, float gain) {
        for (int32_t m : groups[g]) set_gain(out, m, gain);
    };
    if (y <= group_y(0)) {
        assign(0, 1.0f);
        return;
    }
    if (y > group_y(groups.size() - 1)) {
        assign(groups.size() - 1, 1.0f);
        return;
    }
    for (size_t i = 1; i < groups.size(); ++i) {
        const float prev = group_y(i - 1);
        const float cur = group_y(i);
        if (prev <= y && y <= cur && prev < cur) {
            float lo = 0.0f, hi = 0.0f;
            pan_law(y, prev, cur, &lo, &hi);
            assign(i - 1, lo);
            assign(i, hi);
            return;
        }
    }
}

namespace {

// Pans the floor rows into a zeroed vector holding one gain per region entry. With dims 3 and
// height rows present, it pans the height rows into a second vector and adds them; the two row
// sets cover different entries, so the sum merges them.
template <typename Pan>
PanVector pan_all(const RegionCoordinates& coords, const SpeakerGroups& floor_groups, const SpeakerGroups& top_groups,
                  float v, int32_t dims, Pan pan) {
    PanVector out(static_cast<size_t>(coords.count), 0.0f);
    pan(coords, floor_groups, v, out);
    if (dims == 3 && !top_groups.empty()) {
        PanVector top(static_cast<size_t>(coords.count), 0.0f);
        pan(coords, top_groups, v, top);
        for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] + top[i];
    }
    return out;
}

}  // namespace

PanVector pan_x_all(const RegionCoordinates& coords, const SpeakerGroups& floor_groups, const SpeakerGroups& top_groups,
                    float x, int32_t dims) {
    return pan_all(coords, floor_groups, top_groups, x, dims, group_pan_x);
}

PanVector pan_y_all(const RegionCoordinates& coords, const SpeakerGroups& floor_groups, const SpeakerGroups& top_groups,
                    float y, int32_t dims) {
    return pan_all(coords, floor_groups, top_groups, y, dims, group_pan_y);
}

// Gains at the four walls, in the order x 0, x 1, y 0, y 1, plus a fifth row. The fifth row is 1
// for entries at z 0.5 or above and 0 otherwise, and is filled only when dims is 3.
EdgeRows boundary_rows(const RegionCoordinates& coords, const SpeakerGroups& floor_groups,
                       const SpeakerGroups& top_groups, int32_t dims) {
    EdgeRows rows;
    rows[0] = pan_x_all(coords, floor_groups, top_groups, 0.0f, dims);
    rows[1] = pan_x_all(coords, floor_groups, top_groups, 1.0f, dims);
    rows[2] = pan_y_all(coords, floor_groups, top_groups, 0.0f, dims);
    rows[3] = pan_y_all(coords, floor_groups, top_groups, 1.0f, dims);
    rows[4].assign(static_cast<size_t>(coords.count), 0.0f);
    if (dims == 3) {
        for (int32_t i = 0; i < coords.count; ++i) {
            rows[4][static_cast<size_t>(i)] = coord(coords, i, 2) >= 0.5f ? 1.0f : 0.0f;
        }
    }
    return rows;
}

// Window for offset d and spread s. It is 0 when d/4 exceeds s; otherwise it is
// 2^(-16.82·(d/(4s))^4) through exp2_approx, which is 1 at d = 0 and about 8.7e-6 at the cut-off.
// Example: d = 0.2 and s = 0.1 give 0.5^4 = 0.0625 and a weight of about 0.48.
float size_window(float d, float s) {
    if (s < 2.5e-5f) return 0.0f;
    const float f = d * 0.25f;
    if (std::fabs(f) > s) return 0.0f;
    float q = f / s;
    q = q * q;
    q = q * q;
    q = -q;
    q = q * 0.6328125f;
    q = q * 26.575424f;
    return exp2_approx(q);
}

// Exponent of the power sums: 6 up to s = 0.125, then falling linearly to 2 at s = 0.7, with no
// jump at 0.125. size_kernel undoes it with the power 1/e.
float size_exponent(float s) {
    return s <= 0.125f ? 6.0f : std::fmaf(-s, 6.956522f, 6.869565f);
}

// For each position p = i/34 and each size j·kSizeStep, sums (window·gain)^e over the samples.
// Sample k sits at k/(count - 1), or at 0 when it is the only one, and its window is size_window
// of its distance to p. The layout is [position][size][column], using columns
// first..first+columns-1 of each sample. Size 0 is skipped and stays 0, and terms below the
// smallest normal are dropped before pow_approx.
std::vector<float> axis_values(const std::vector<PanVector>& samples, int32_t first, int32_t columns) {
    const size_t cols = static_cast<size_t>(std::max(columns, 0));
    std::vector<float> values(static_cast<size_t>(kAxisPositions) * kSizes * cols, 0.0f);
    const size_t count = samples.size();
    if (count == 0 || cols == 0 || first < 0) return values;
    const float last = count > 1 ? static_cast<float>(count - 1) : 1.0f;
    for (int32_t i = 0; i < kAxisPositions; ++i) {
        const float p = static_cast<float>(i) / 34.0f;
        for (int32_t j = 0; j < kSizes; ++j) {
            const float s = static_cast<float>(j) * kSizeStep;
            if (s < 2.5e-5f) continue;
            const float e = size_exponent(s);
            float* cell = &values[(static_cast<size_t>(i) * kSizes + static_cast<size_t>(j)) * cols];
            for (size_t k = 0; k < count; ++k) {
                const float w = size_window(static_cast<float>(k) / last - p, s);
                if (w == 0.0f) continue;
                const PanVector& sample = samples[k];
                for (size_t c = 0; c < cols; ++c) {
                    const size_t col = static_cast<size_t>(first) + c;
                    if (col >= sample.size()) continue;
                    const float v = w * sample[col];
                    if (std::fabs(v) < kSmallestNormal) continue;
                    cell[c] = cell[c] + pow_approx(v, e);
                }
            }
        }
    }
    return values;
}

// Holds the floor columns 0..columns-1; the caller sets the column counts and fills the top
// values.
AxisTable axis_table(const std::vector<PanVector>& samples, int32_t columns) {
    AxisTable table;
    table.positions = kAxisPositions;
    table.sizes = kSizes;
    table.floor_values = axis_values(samples, 0, columns);
    return table;
}

namespace {

// The z table: the cross-fade between the main and the top layer, sampled at
// 8 heights, windowed at 4 positions by 20 sizes, for speaker 0 (floor) and
// speaker F (top).
void build_z_table(const RegionCoordinates& coords, int32_t floor_count, AxisTable& z) {
    z.positions = kZPositions;
    z.sizes = kSizes;
    z.floor_columns = 1;
    z.top_columns = 1;
    z.floor_values.assign(static_cast<size_t>(kZPositions) * kSizes, 0.0f);
    z.top_values.assign(static_cast<size_t>(kZPositions) * kSizes, 0.0f);
    float fade[8][2];  // per sample: gain of a floor speaker, of a top speaker
    // fade[l] holds the floor and top gains at height u = l/7, the cos and sin of u·π/2. The ends
    // are pinned to exactly 1 and 0, so the last sample gives a pure top gain.
    for (int l = 0; l < 8; ++l) {
        const float u = static_cast<float>(l) / 7.0f;
        float c = 1.0f, s = 0.0f;
        if (u <= 0.0f) {
            c = 1.0f;
            s = 0.0f;
        } else if (u >= 0.9999695f) {
            c = 0.0f;
            s = 1.0f;
        } else {
            const float angle = (u * 0.39269909f) * 4.0f;
            c = std::cos(angle);
            s = std::sin(angle);
        }
        fade[l][0] = c;
        fade[l][1] = s;
    }
    // An entry counts as top when its z is 0.5 or more. The floor column samples entry 0 and the
    // top column samples entry floor_count, the first height entry.
    auto sample_gain = [&](int l, int32_t speaker) {
        return coord(coords, speaker, 2) >= 0.5f ? fade[l][1] : fade[l][0];
    };
    const bool has_floor = coords.count > 0;
    // When floor_count equals the entry count there are no height entries, and the top column
    // stays zero.
    const bool has_top = floor_count >= 0 && floor_count < coords.count;
    for (int32_t i = 0; i < kZPositions; ++i) {
        const float zp = static_cast<float>(i) / 3.0f;
        for (int32_t j = 0; j < kSizes; ++j) {
            const float s = static_cast<float>(j) * kSizeStep;
            if (s < 2.5e-5f) continue;
            const float e = size_exponent(s);
            const size_t index = static_cast<size_t>(i) * kSizes + static_cast<size_t>(j);
            for (int l = 0; l < 8; ++l) {
                const float u = static_cast<float>(l) / 7.0f;
                // Each height sample is windowed by its distance to zp = i/3 and scaled by the
                // same function of u that boundary applies on axis 2.
                const float wc = size_window(u - zp, s) * std::cos((u * 0.34147748f) * 4.0f);
                if (wc == 0.0f) continue;
                if (has_floor) {
                    const float v = wc * sample_gain(l, 0);
                    if (!(std::fabs(v) < kSmallestNormal)) z.floor_values[index] += pow_approx(v, e);
                }
                if (has_top) {
                    const float v = wc * sample_gain(l, floor_count);
                    if (!(std::fabs(v) < kSmallestNormal)) z.top_values[index] += pow_approx(v, e);
                }
            }
        }
    }
}

int32_t member_total(const SpeakerGroups& groups) {
    int32_t total = 0;
    for (const auto& g : groups) total += static_cast<int32_t>(g.size());
    return total;
}

}  // namespace

// Builds every table one region needs. F and T are the member counts of the floor and height rows,
// capped so that F + T never exceeds the entries. kSamples samples of the full x and y pans at u =
// k/19 feed two tables per axis, floor columns 0..F-1 and top columns F..F+T-1. The z table is
// filled only for dims 3; otherwise its value vectors stay empty, and table_value reads them as 0.
// Edge rows are built twice, once for the region's dims and once for dims 2.
RegionSizeTables build_region_size_tables(const RegionGeometry& region) {
    RegionSizeTables t;
    const RegionCoordinates coords = region_coordinates(region);
    const int32_t dims = region.dims;
    const SpeakerGroups floor_groups = collect_groups(region.axis0, region.axis0_count);
    const SpeakerGroups top_groups = dims == 3 ? collect_groups(region.axis1, region.axis1_count) : SpeakerGroups{};
    // Guard against a malformed region: the columns never run past the speakers.
    t.floor_count = std::min(member_total(floor_groups), coords.count);
    t.top_count = std::min(member_total(top_groups), coords.count - t.floor_count);
    t.dims = dims;
    t.floor_group_count = static_cast<int32_t>(floor_groups.size());
    t.top_group_count = static_cast<int32_t>(top_groups.size());

    std::vector<PanVector> xs, ys;
    xs.reserve(kSamples);
    ys.reserve(kSamples);
    for (int32_t k = 0; k < kSamples; ++k) {
        const float u = static_cast<float>(k) / 19.0f;
        xs.push_back(pan_x_all(coords, floor_groups, top_groups, u, dims));
        ys.push_back(pan_y_all(coords, floor_groups, top_groups, u, dims));
    }
    for (AxisTable* table : {&t.x_table, &t.y_table}) {
        const std::vector<PanVector>& samples = table == &t.x_table ? xs : ys;
        *table = axis_table(samples, t.floor_count);
        table->floor_columns = t.floor_count;
        table->top_columns = t.top_count;
        if (t.top_count > 0) table->top_values = axis_values(samples, t.floor_count, t.top_count);
    }
    t.z_table.positions = kZPositions;
    t.z_table.sizes = kSizes;
    t.z_table.floor_columns = 1;
    t.z_table.top_columns = 1;
    if (dims == 3) build_z_table(coords, t.floor_count, t.z_table);
    t.edges = boundary_rows(coords, floor_groups, top_groups, dims);
    t.edges_2d = boundary_rows(coords, floor_groups, top_groups, 2);
    return t;
}

namespace {

// Cache keyed by region address, which the constant table keeps fixed. The unique_ptr keeps each
// tables object at one address while the map grows, and entries are never removed, so the
// references handed out stay valid. built counts the builds.
struct SizeTableCache {
    std::mutex mutex;
    std::map<const RegionGeometry*, std::unique_ptr<const RegionSizeTables>> entries;
    std::atomic<int64_t> built{0};
};

SizeTableCache& size_table_cache() {
    static SizeTableCache cache;
    return cache;
}

}  // namespace

// Returns the tables of region, building them on first use. The mutex is held across the lookup
// and the build, so each address is built at most once even under concurrent first calls, and
// callers for other regions wait while one is built.
const RegionSizeTables& region_size_tables(const RegionGeometry& region) {
    SizeTableCache& cache = size_table_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(&region);
    if (it != cache.entries.end()) return *it->second;
    auto tables = std::make_unique<const RegionSizeTables>(build_region_size_tables(region));
    cache.built.fetch_add(1, std::memory_order_relaxed);
    auto inserted = cache.entries.emplace(&region, std::move(tables));
    return *inserted.first->second;
}

// Number of builds so far, read without the mutex. The count is relaxed and gives no ordering with
// the tables themselves.
int64_t region_size_tables_built() {
    return size_table_cache().built.load(std::memory_order_relaxed);
}

}  // namespace detail

// ---- Size kernel -------------------------------------------------------------

namespace {

struct CurveNode {
    float x;
    float y;
};

constexpr CurveNode kNodes[5] = {{0.0f, 0.0f}, {0.2f, 0.075f}, {0.5f, 0.25f}, {0.75f, 0.45f}, {1.0f, 0.7f}};

// Maps a raw size to the kernel's size by linear interpolation between kNodes. Values of 0 or less
// give 0, and values of 1 or more give 1. Example: 0.35 falls in segment 1 at t = 0.5 and gives
// 0.075 + 0.175·0.5 = 0.1625. NaN fails every comparison and gives 1.
float size_curve(double raw) {
    const float v = static_cast<float>(raw);
    if (v <= 0.0f) return 0.0f;
    if (v >= 1.0f) return 1.0f;
    int seg = -1;
    if (v <= 0.2f) {
        seg = 0;
    } else if (v <= 0.5f) {
        seg = 1;
    } else if (v <= 0.75f) {
        seg = 2;
    } else if (v <= 1.0f) {
        seg = 3;
    }
    if (seg < 0) return 1.0f;  // not a number
    const CurveNode lo = kNodes[seg];
    const CurveNode hi = kNodes[seg + 1];
    const float span = hi.x - lo.x;
    const float t = span == 0.0f ? 0.0f : (v - lo.x) / span;
    return std::fmaf(hi.y - lo.y, t, lo.y);
}

// NaN maps to 0 because std::clamp would pass it through.
float clamp_unit(float v) {
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

// Four table corners (position index i, size index j) and their weights; w10 belongs to (i1, j0)
// and w01 to (i0, j1).
struct Cell {
    int32_t i0, i1, j0, j1;
    float w00, w10, w01, w11;
};

// Finds the cell around position p on grid points 0..grid spaced step apart, and around size s on
// size points 0..19, with fractions fp and fs. The weights are min(1-fs, 1-fp), min(1-fs, fp),
// min(fs, 1-fp) and min(fs, fp), renormalised to sum 1; they are not the bilinear products.
// Example: fp = 0.25 and fs = 0.5 give 0.5, 0.25, 0.5, 0.25, which normalise to 1/3, 1/6, 1/3,
// 1/6.
Cell interpolation_cell(float p, int32_t grid, float step, float s) {
    Cell cell{};
    // Position cell.
    const int32_t k = static_cast<int32_t>(std::floor(p * static_cast<float>(grid)));
    float fp = 0.0f;
    // At or past the last point (p = 1 gives k = grid) there is no upper neighbour, so both
    // corners sit on the last point with a fraction of 0.
    if (k > grid) {
        cell.i0 = cell.i1 = grid;
    } else {
        cell.i1 = std::min(k + 1, grid);
        if (k == cell.i1) {
            cell.i0 = cell.i1 = grid;
        } else {
            cell.i0 = std::max(k, 0);
            fp = std::max(0.0f, std::fmaf(static_cast<float>(-k), step, p) / step);
        }
    }
    // Size cell.
    const int32_t m = static_cast<int32_t>(std::floor(((s * 0.71428573f) * 2.0f) * 19.0f));
    float fs = 0.0f;
    if (m > 19) {
        cell.j0 = cell.j1 = 19;
    } else {
        cell.j1 = std::min(m + 1, 19);
        if (m == cell.j1) {
            cell.j0 = cell.j1 = 19;
        } else {
            cell.j0 = std::max(m, 0);
            fs = std::max(0.0f, std::fmaf(static_cast<float>(-m), detail::kSizeStep, s) / detail::kSizeStep);
        }
    }
    fp = std::min(fp, 1.0f);
    fs = std::min(fs, 1.0f);
    float w00 = 1.0f - std::max(fs, fp);
    float w10 = 1.0f - std::max(fs, 1.0f - fp);
    float w01 = 1.0f - std::max(1.0f - fs, fp);
    float w11 = 1.0f - std::max(1.0f - fs, 1.0f - fp);
    const float sum = ((w00 + w10) + w01) + w11;
    // A NaN fraction fails this test, and the cell then falls back to its first corner alone.
    if (!(sum > 0.0f)) {
        w00 = 1.0f;
        w10 = w01 = w11 = 0.0f;
    } else {
        w00 = w00 / sum;
        w10 = w10 / sum;
        w01 = w01 / sum;
        w11 = w11 / sum;
    }
    cell.w00 = w00;
    cell.w10 = w10;
    cell.w01 = w01;
    cell.w11 = w11;
    return cell;
}

// Reads entry (i, j, c) of a [position][size][column] table. Indices past the vector, which
// include every read of an unfilled z table, give 0.
float table_value(const std::vector<float>& values, const detail::AxisTable& t, int32_t columns, int32_t i, int32_t j,
                  int32_t c) {
    const size_t index = (static_cast<size_t>(i) * static_cast<size_t>(t.sizes) + static_cast<size_t>(j)) *
                             static_cast<size_t>(columns) +
                         static_cast<size_t>(c);
    return index < values.size() ? values[index] : 0.0f;
}

float interpolate(const std::vector<float>& values, const detail::AxisTable& t, int32_t columns, const Cell& cell,
                  int32_t c) {
    const float v00 = table_value(values, t, columns, cell.i0, cell.j0, c);
    const float v10 = table_value(values, t, columns, cell.i1, cell.j0, c);
    const float v01 = table_value(values, t, columns, cell.i0, cell.j1, c);
    const float v11 = table_value(values, t, columns, cell.i1, cell.j1, c);
    return std::fmaf(cell.w11, v11, std::fmaf(cell.w01, v01, std::fmaf(cell.w00, v00, cell.w10 * v10)));
}

// The n values of one axis in speaker order: F floor speakers, then T top
// speakers when with_height is set.
std::vector<float> axis_kernel(const detail::AxisTable& t, const Cell& cell, int32_t floor_count, int32_t top_count,
                               bool with_height) {
    std::vector<float> k;
    k.reserve(static_cast<size_t>(floor_count + (with_height ? top_count : 0)));
    // A layer with no columns gives zeros. A single column, as in the z table, gives its one value
    // to every speaker of that layer. Otherwise each speaker reads its own column, and speakers
    // beyond the stored columns read 0.
    auto run = [&](const std::vector<float>& values, int32_t columns, int32_t speakers) {
        if (columns <= 0) {
            k.insert(k.end(), static_cast<size_t>(speakers), 0.0f);
            return;
        }
        if (columns == 1) {
            k.insert(k.end(), static_cast<size_t>(speakers), interpolate(values, t, 1, cell, 0));
            return;
        }
        for (int32_t c = 0; c < speakers; ++c) {
            k.push_back(c < columns ? interpolate(values, t, columns, cell, c) : 0.0f);
        }
    };
    run(t.floor_values, t.floor_columns, floor_count);
    if (with_height) run(t.top_values, t.top_columns, top_count);
    return k;
}

}  // namespace

float size_curve_value(double raw_size) {
    return size_curve(raw_size);
}

// Spreads an object over the region's entries: F floor entries, then T height entries when
// with_height is set. The axis kernels are interpolated from the region's tables and multiplied
// per entry. With one axis, the normalised product raised to 1/e is the result. With two or three
// axes, edge rows weighted by each wall's distance are combined with the other axes' kernels,
// normalised, and blended with the interior term through q.
std::vector<float> size_kernel(const RegionGeometry& region, const float* position, float size, bool with_height) {
    using detail::kSmallestNormal;
    const detail::RegionSizeTables& t = detail::region_size_tables(region);
    const int32_t n = with_height ? t.floor_count + t.top_count : t.floor_count;
    // Without height the floor rows decide the axes: one floor row pans along x only, anything
    // else along x and y. With height the region's dims decides, clamped to 1..3.
    int32_t axes = with_height ? t.dims : (t.floor_group_count == 1 ? 1 : 2);
    axes = std::clamp(axes, 1, 3);
    if (n <= 0) return {};

    // Guards: positions into 0..1 (NaN 0), the size into the tables' 0..0.7
    // (NaN and negative 0), so that no cell lies outside the tables and the
    // exponent stays positive.
    float pos[3] = {0.0f, 0.0f, 0.0f};
    if (position != nullptr) {
        for (int a = 0; a < 3; ++a) pos[a] = clamp_unit(position[a]);
    }
    float s = std::isnan(size) ? 0.0f : std::clamp(size, 0.0f, 0.7f);

    const float e = detail::size_exponent(s);
    // The value is 1/e, written as 1/6 below s = 0.125, where e is exactly 6.
    const float inv_e = s <= 0.125f ? 0.16666667f : 1.0f / e;

    std::vector<float> kernels[3];
    const detail::AxisTable* tables[3] = {&t.x_table, &t.y_table, &t.z_table};
    for (int a = 0; a < axes; ++a) {
        // The x and y tables have positions i/34 and the z table has positions i/3; grid and step
        // match them.
        const int32_t grid = a < 2 ? 34 : 3;
        const float step = a < 2 ? 0.029411765f : 0.33333334f;
        const Cell cell = interpolation_cell(pos[a], grid, step, s);
        kernels[a] = axis_kernel(*tables[a], cell, t.floor_count, t.top_count, with_height);
    }

    std::vector<float> product(static_cast<size_t>(n), 1.0f);
    for (int a = 0; a < axes; ++a) {
        for (size_t c = 0; c < product.size(); ++c) product[c] = product[c] * kernels[a][c];
    }
    const std::vector<float> n1 = norm(product);
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    if (axes == 1) {
        for (size_t c = 0; c < out.size(); ++c) {
            out[c] = std::fabs(n1[c]) < kSmallestNormal ? 0.0f : pow_approx(n1[c], inv_e);
        }
        return out;
    }

    // Edge rows in the order elevation, left, right, front, back.
    const detail::EdgeRows& rows = axes == 3 ? t.edges : t.edges_2d;
    // Edge rows are stored as x 0, x 1, y 0, y 1, elevation. These arrays reorder them to
    // elevation, left, right, front, back, and give the axis and wall side that each one is
    // measured against.
    constexpr int kRowIndex[5] = {4, 0, 1, 2, 3};
    constexpr int kAxis[5] = {2, 0, 0, 1, 1};
    constexpr int kSide[5] = {1, 0, 1, 0, 1};
    std::vector<float> b[5];
    for (int r = 0; r < 5; ++r) {
        const std::vector<float>& row = rows[static_cast<size_t>(kRowIndex[r])];
        const float h = boundary(kAxis[r], kSide[r], pos[kAxis[r]], s);
        b[r].assign(static_cast<size_t>(n), 0.0f);
        for (size_t c = 0; c < b[r].size() && c < row.size(); ++c) {
            const float v = row[c] * h;
            b[r][c] = std::fabs(v) < kSmallestNormal ? 0.0f : pow_approx(v, e);
        }
    }
    const std::vector<float>& belev = b[0];
    const std::vector<float>& bleft = b[1];
    const std::vector<float>& bright = b[2];
    const std::vector<float>& bfront = b[3];
    const std::vector<float>& bback = b[4];
    const std::vector<float>& kx = kernels[0];
    const std::vector<float>& ky = kernels[1];
    std::vector<float> sum(static_cast<size_t>(n), 0.0f);
    // In two dimensions the front and back rows pair with the x kernel and the left and right rows
    // with the y kernel. In three dimensions the z kernel joins both pairs, and the elevation row
    // pairs with the x·y product.
    for (size_t c = 0; c < sum.size(); ++c) {
        if (axes == 2) {
            sum[c] =
                std::fmaf(kx[c], bback[c], std::fmaf(kx[c], bfront[c], std::fmaf(ky[c], bleft[c], ky[c] * bright[c])));
        } else {
            const float kz = kernels[2][c];
            const float zx = kz * kx[c];
            const float zy = kz * ky[c];
            const float yx = ky[c] * kx[c];
            sum[c] =
                std::fmaf(zx, bback[c],
                          std::fmaf(zx, bfront[c], std::fmaf(zy, bright[c], std::fmaf(yx, belev[c], zy * bleft[c]))));
        }
    }
    const std::vector<float> n2 = norm(sum);

    // d is the distance to the nearest side wall, and also to the ceiling for three axes. q stays
    // 1 for a tiny size, or when d/4 exceeds both s and 0.05; otherwise it is (d/(4s))·(5d)^2.
    // Example: d = 0.1 and s = 0.1 give q = 0.25·0.25 = 0.0625. On a wall q is 0, so only the wall
    // term remains.
    float d = std::min(std::min(pos[0], 1.0f - pos[0]), std::min(pos[1], 1.0f - pos[1]));
    if (axes == 3) d = std::min(d, 1.0f - pos[2]);
    float q = 1.0f;
    if (!(s < 2.5e-5f) && !(d / 4.0f > s && d / 4.0f > 0.05f)) {
        const float d5 = d * 5.0f;
        q = (d / (s * 4.0f)) * (d5 * d5);
    }
    for (size_t c = 0; c < out.size(); ++c) {
        const float v = (std::fmaf(q, n1[c], n2[c]) * 0.5f) * 0.0625f;
        out[c] = std::fabs(v) < kSmallestNormal ? 0.0f : pow_approx(v, inv_e);
    }
    return out;
}

// Returns channel_count gains, where entry i is the gain of speaker index i
// (RegionSpeaker::speaker), for one region, position and raw size. A region outside 0..6 (a
// negative one becomes a large unsigned value), a null position or an empty region give all zeros.
// Speakers that no entry of the region names stay 0, and so do the height entries when with_height
// is false, because the kernel then covers only the first F entries. params is not read.
std::vector<float> size_targets(const MetadataParams& /*params*/, const LayoutGeometry& layout, int32_t region,
                                const double* position, double size, bool with_height) {
    std::vector<float> result(layout.channel_count, 0.0f);
    if (static_cast<uint32_t>(region) > 6 || position == nullptr) return result;
    const RegionGeometry& geometry = layout.regions[region];
    if (geometry.speaker_count == 0) return result;
    const float s = size_curve(size);
    const float pos[3] = {static_cast<float>(position[0]), static_cast<float>(position[1]),
                          static_cast<float>(position[2])};
    const std::vector<float> k = size_kernel(geometry, pos, s, with_height);
    const size_t count = std::min<size_t>(std::min<size_t>(geometry.speaker_count, 15), k.size());
    for (size_t i = 0; i < count; ++i) {
        const size_t index = geometry.speakers[i].speaker;
        if (index < result.size()) result[index] = k[i];
    }
    return result;
}

}  // namespace kyr::oamd
