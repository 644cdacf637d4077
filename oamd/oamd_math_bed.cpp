/*
 * Maps the 17 bed channels of object audio metadata onto the speakers of a layout and gives each
 * channel a level correction. bed_distribution drives this from the layout's bed output
 * description: it puts a channel directly on its speaker or spreads it over several speakers with
 * fixed gain rows, using bed_rows, bed_weight and bed_candidates, and then L2-normalises the
 * weights with norm. When nothing can be spread, it reports a fallback reference index.
 * bed_compensation derives a linear gain either from the reference position and the layout's
 * attenuation or from three trims. The gain rows are built once in a function-local static and
 * never change afterwards.
 */
#include "oamd/oamd_math_bed.h"

#include <algorithm>
#include <cmath>

#include "core/bed_channels.h"
#include "core/bed_layout_map.h"
#include "oamd/oamd_math.h"

namespace kyr::oamd {

namespace {

// Levels of the gain rows: 0, -3, -6, -9, -5.4, -10.8, -1.8, -3.6, -7.2 dB.
constexpr float kG0 = 1.0f;
constexpr float kG3 = 0.7079458f;
constexpr float kG6 = 0.5011872f;
constexpr float kG9 = 0.3548134f;
constexpr float kG54 = 0.5370318f;
constexpr float kG108 = 0.2884032f;
constexpr float kG18 = 0.8128305f;
constexpr float kG36 = 0.6606935f;
constexpr float kG72 = 0.4365158f;

// Direct reference index of channels 1..17.
constexpr int32_t kDirectBedLabels[17] = {0, 1, 2, 3, 4, 5, 6, 7, 13, 14, 17, 18, 21, 22, 11, 12, 3};

// Overhead reference positions of the left and right side: front,
// front-middle, middle, middle-rear, rear.
constexpr int32_t kSideOdd[5] = {13, 15, 17, 19, 21};
constexpr int32_t kSideEven[5] = {14, 16, 18, 20, 22};

constexpr uint32_t kSurroundBits = 0xF0u;  // Ls, Rs, Lrs, Rrs
constexpr uint32_t kRearBits = 0xC0u;      // Lrs, Rrs
constexpr uint32_t kSideBits = 0x30u;      // Ls, Rs

// Rows row9..row14 serve overhead channels 9..14 whatever the mask, mask_c05..c08 serve channels
// 5..8 when a rear bit is set, and mask_305/306 serve channels 5 and 6 when only side bits are
// set; each entry pairs a reference index with a gain.
struct BedRowSet {
    GainRow row9, row10, row11, row12, row13, row14;
    GainRow mask_c05, mask_c06, mask_c07, mask_c08;
    GainRow mask_305, mask_306;
};

const BedRowSet& bed_row_set() {
    // C++ runs this initialiser exactly once even if the first calls are concurrent, and every
    // later call gets the same immutable rows.
    static const BedRowSet rows = [] {
        BedRowSet r;
        r.row9 = {{13, kG0}, {15, kG3}, {17, kG6}};
        r.row10 = {{14, kG0}, {16, kG3}, {18, kG6}};
        r.row11 = {{13, kG6}, {15, kG3}, {17, kG0}, {19, kG3}, {21, kG6}};
        r.row12 = {{14, kG6}, {16, kG3}, {18, kG0}, {20, kG3}, {22, kG6}};
        r.row13 = {{17, kG6}, {19, kG3}, {21, kG0}};
        r.row14 = {{18, kG6}, {20, kG3}, {22, kG0}};
        r.mask_c05 = {{4, kG0}, {25, kG3}, {27, kG3}};
        r.mask_c06 = {{5, kG0}, {26, kG3}, {28, kG3}};
        r.mask_c07 = {{6, kG0}, {8, kG9}, {29, kG3}, {31, kG3}, {33, kG6}};
        r.mask_c08 = {{7, kG0}, {8, kG9}, {30, kG3}, {32, kG3}, {34, kG6}};
        r.mask_305 = {{4, kG0}, {6, kG54}, {8, kG108}, {25, kG3}, {27, kG18}, {29, kG36}, {31, kG72}, {33, kG9}};
        r.mask_306 = {{5, kG0}, {7, kG54}, {8, kG108}, {26, kG3}, {28, kG18}, {30, kG36}, {32, kG72}, {34, kG9}};
        return r;
    }();
    return rows;
}

// Gain of the first entry of `row` for `reference`; false when none matches.
bool row_gain(const GainRow* row, int reference, float* gain) {
    if (row == nullptr) return false;
    for (const RowEntry& e : *row) {
        if (e.reference == reference) {
            *gain = e.gain;
            return true;
        }
    }
    return false;
}

bool overhead_channel(int channel) {
    return channel >= 9 && channel <= 14;
}

// 0.1660964 is log2(10)/20, so this approximates 10^(db/20); for example, -6 dB gives about 0.501.
float db_to_gain(float db) {
    return exp2_approx(db * 0.1660964f);
}

}  // namespace

// Overhead channels get their row for any mask, and rear bits take precedence over side bits, so
// channel 5 with both set gets mask_c05; every other case returns null.
const GainRow* bed_rows(int channel, uint32_t mask) {
    const BedRowSet& r = bed_row_set();
    switch (channel) {
        case 9: return &r.row9;
        case 10: return &r.row10;
        case 11: return &r.row11;
        case 12: return &r.row12;
        case 13: return &r.row13;
        case 14: return &r.row14;
        default: break;
    }
    if (mask & kRearBits) {
        switch (channel) {
            case 5: return &r.mask_c05;
            case 6: return &r.mask_c06;
            case 7: return &r.mask_c07;
            case 8: return &r.mask_c08;
            default: return nullptr;
        }
    }
    if (mask & kSideBits) {
        if (channel == 5) return &r.mask_305;
        if (channel == 6) return &r.mask_306;
    }
    return nullptr;
}

float bed_weight(int channel, uint32_t mask, int reference) {
    // An out-of-range channel puts all its weight on reference 3.
    if (channel < 1 || channel > 17) return reference == 3 ? 1.0f : 0.0f;
    // The fallback weight is 1 only on the channel's own reference, for example channel 9 on
    // reference 13.
    const float w = reference == kDirectBedLabels[channel - 1] ? 1.0f : 0.0f;
    float gain = 0.0f;
    if (overhead_channel(channel)) return row_gain(bed_rows(channel, mask), reference, &gain) ? gain : w;
    // Without any surround bit, a non-overhead channel stays purely direct.
    if ((mask & kSurroundBits) == 0) return w;
    // When mask bit 14 (for channel 5) or bit 15 (for channel 6) is clear, reference 11 or 12 gets
    // -6 dB before the gain rows are consulted.
    if (channel == 5 && (mask & (1u << 14)) == 0 && reference == 11) return kG6;
    if (channel == 6 && (mask & (1u << 15)) == 0 && reference == 12) return kG6;
    return row_gain(bed_rows(channel, mask), reference, &gain) ? gain : w;
}

BedCandidates bed_candidates(int channel, uint32_t mask, const std::vector<int32_t>& references) {
    BedCandidates c;
    // Odd overhead channels read mask bits 8, 10 and 12 as the front, middle and rear flags, and
    // even channels read bits 9, 11 and 13.
    const bool left = channel == 9 || channel == 11 || channel == 13;
    const bool front = (mask >> (left ? 8 : 9)) & 1u;
    const bool middle = (mask >> (left ? 10 : 11)) & 1u;
    const bool rear = (mask >> (left ? 12 : 13)) & 1u;
    auto present = [&](int32_t r) { return std::find(references.begin(), references.end(), r) != references.end(); };
    const bool p13 = present(13), p15 = present(15), p17 = present(17), p19 = present(19), p21 = present(21);
    // allowed[k] pairs with kSideOdd/kSideEven[k], from front (0) to rear (4); the front and rear
    // overhead channels may use the middle position only while the middle flag is clear.
    if (channel == 9 || channel == 10) {
        c.allowed[0] = p13;
        c.allowed[1] = p15;
        c.allowed[2] = p17 && !middle;
    } else if (channel == 13 || channel == 14) {
        c.allowed[2] = p17 && !middle;
        c.allowed[3] = p19;
        c.allowed[4] = p21;
    } else if (channel == 11 || channel == 12) {
        const int fronts = int(p13) + int(p15);
        const int rears = int(p19) + int(p21);
        // Leaving every position disallowed makes bed_distribution fall back to the channel's
        // reference.
        if (middle && !front && !rear && !p17 && fronts == 1 && rears == 1) return c;
        // A set front flag moves weight off position 0 and allows position 1 only when both 13 and
        // 15 exist; the rear flag does the same for positions 4 and 3.
        c.allowed[0] = front ? 0 : p13;
        c.allowed[1] = front ? (p13 && p15) : p15;
        c.allowed[2] = p17;
        c.allowed[3] = rear ? (p19 && p21) : p19;
        c.allowed[4] = rear ? 0 : p21;
    }
    return c;
}

BedDistribution bed_distribution(const kyr::speaker::LayoutInfo& layout, int channel, uint32_t mask, bool distribute) {
    const kyr::joc::BedOutputDescription d = kyr::joc::bed_output_description(layout);
    const std::vector<int32_t>& refs = d.speaker_reference;
    const size_t n = refs.size();
    BedDistribution result;
    result.gains.assign(n, 0.0f);
    // For an out-of-range channel the gains are all zero and the reference is left at its default.
    if (channel < 1 || channel > 17) return result;
    const int32_t s = d.bed_speaker[channel - 1];
    const int32_t r = d.bed_reference[channel - 1];
    if (s == -1) return result;

    bool use_candidates = false;
    // A negative speaker other than -1 has no direct output; only an overhead channel with
    // distribution on is spread, and any other channel reports reference r.
    if (s < 0) {
        if (!(overhead_channel(channel) && distribute)) {
            result.reference = r;
            return result;
        }
        use_candidates = true;
    } else {
        // This unit gain is what the early returns below hand back when nothing is spread.
        if (static_cast<size_t>(s) < n) result.gains[static_cast<size_t>(s)] = 1.0f;
        if (!distribute) return result;
        use_candidates = overhead_channel(channel);
    }

    std::vector<float> w(n, 0.0f);
    if (!use_candidates) {
        bool all_unit = true;
        for (size_t i = 0; i < n; ++i) {
            w[i] = bed_weight(channel, mask, refs[i]);
            if (!(w[i] == 0.0f || w[i] == 1.0f)) all_unit = false;
        }
        // If every weight is 0 or 1, nothing is spread and the single direct gain stands.
        if (all_unit) return result;
    } else {
        const BedCandidates c = bed_candidates(channel, mask, refs);
        bool any = false;
        for (int32_t a : c.allowed) any = any || a != 0;
        if (!any || n == 0) {
            result.reference = r;
            return result;
        }
        // Odd channels use the left-side positions; a speaker gets a weight only if its reference
        // sits on an allowed position, taking the row gain or, failing that, 1 on the channel's
        // own reference.
        const int32_t* side = (channel % 2 == 1) ? kSideOdd : kSideEven;
        const GainRow* row = bed_rows(channel, mask);
        for (size_t i = 0; i < n; ++i) {
            const int32_t a = refs[i];
            bool allowed = false;
            for (int k = 0; k < 5; ++k) allowed = allowed || (c.allowed[k] != 0 && a == side[k]);
            if (!allowed) continue;
            float gain = 0.0f;
            w[i] = row_gain(row, a, &gain) ? gain : (a == kDirectBedLabels[channel - 1] ? 1.0f : 0.0f);
        }
    }

    size_t nonzero = 0, last = 0;
    for (size_t i = 0; i < n; ++i) {
        if (w[i] != 0.0f) {  // NaN counts as non-zero
            ++nonzero;
            last = i;
        }
    }
    // For example, channel 9 with 13, 15 and 17 allowed has weights 1, 0.708 and 0.501; the norm
    // is about 1.324, giving 0.755, 0.535 and 0.379.
    if (nonzero > 1) {
        result.gains = norm(w);
        result.reference = -1;
    } else if (nonzero == 1) {
        // A lone non-zero weight becomes exactly 1 instead of being normalised.
        w[last] = 1.0f;
        result.gains = std::move(w);
        result.reference = -1;
    } else {
        // With no weight at all, the reference is reported, and the gains keep what was set
        // earlier, including a direct 1 at s.
        result.reference = r;
    }
    return result;
}

void bed_reference_position(int index, int32_t out[3]) {
    if (out == nullptr) return;
    out[0] = out[1] = out[2] = 0;
    // An index outside 0..37 leaves the origin.
    if (index < 0 || index > 37) return;
    const int32_t(*rows)[3] = kyr::joc::bed_reference_positions_q15();
    out[0] = rows[index][0];
    out[1] = rows[index][1];
    out[2] = rows[index][2];
}

float bed_attenuation_db(const kyr::speaker::LayoutInfo& layout) {
    return static_cast<float>(kyr::joc::bed_output_description(layout).attenuation_db);
}

float bed_compensation(const kyr::speaker::LayoutInfo& layout, int channel, int trim_mode, bool bypass,
                       const double* trims) {
    // Channels 4 and 17 (both direct to reference 3), bypass, trim mode 1 and out-of-range
    // channels all get unity gain.
    if (channel == 4 || channel == 17 || bypass || trim_mode == 1 || channel < 1 || channel > 17) return 1.0f;
    const kyr::joc::BedOutputDescription d = kyr::joc::bed_output_description(layout);
    int32_t q[3];
    bed_reference_position(d.bed_reference[channel - 1], q);
    // Reference positions are Q15, so 32768 stands for 1.0.
    const float x = static_cast<float>(q[0]) / 32768.0f;
    const float y = static_cast<float>(q[1]) / 32768.0f;
    const float z = static_cast<float>(q[2]) / 32768.0f;
    float db = 0.0f;
    // v ramps from 0 to 1 as y goes from 0 to 0.6, and u ramps as z goes from 0.2 to 1; for
    // example, y = 0.3 and z = 0 give w = 0.5 and half the layout attenuation.
    if (trim_mode == 0) {
        float v = 0.0f;
        if (y >= 0.6f) {
            v = 1.0f;
        } else if (y > 0.0f) {
            v = static_cast<float>(static_cast<double>(y) / 0.6);
        }
        float u = 0.0f;
        if (z >= 1.0f) {
            u = 1.0f;
        } else if (z > 0.2f) {
            u = static_cast<float>((static_cast<double>(z) - 0.2) / 0.8);
        }
        float w = std::min(u + v, 1.0f);
        if (w < 0.0f) w = 0.0f;
        db = static_cast<float>(static_cast<double>(w) * d.attenuation_db);
    } else {
        const float t0 = trims != nullptr ? static_cast<float>(trims[0]) : 0.0f;
        const float t1 = trims != nullptr ? static_cast<float>(trims[1]) : 0.0f;
        const float t2 = trims != nullptr ? static_cast<float>(trims[2]) : 0.0f;
        // For example, x = 0.5 and y = z = 0 give reach -0.05, centre 1 and surround 0, so db
        // equals t2.
        const float surround = y < 0.5f ? t0 * (2.0f * y) : t0;
        const float reach = std::max(std::max(y, std::fabs(z)) - 0.05f, std::fabs(x - 0.5f) - 0.05f);
        const float centre = 1.0f - std::min(1.0f, std::max(0.0f, 10.0f * reach));
        db = centre * t2 + z * t1 + (1.0f - z) * surround;
    }
    return db_to_gain(db);
}

}  // namespace kyr::oamd
