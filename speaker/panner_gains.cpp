/*
 * Computes constant-power pan gains over the entries of a region, together with layout-wide values
 * read from an expanded speaker bitfield. axis0_gains pans along each row, axis1_gains pans
 * between rows, and plane_gains multiplies the two. The floor-depth exponent, the attenuation and
 * the fold lookup depend only on the bitfield.
 */
#include "speaker/panner_gains.h"

#include <algorithm>
#include <cmath>

#include "layouts/speaker_layouts.h"

namespace ekyr::speaker {

namespace {

using ekyr::speaker_tables::AxisGroup;
using ekyr::speaker_tables::RegionGeometry;

bool has_bit(uint64_t mask, unsigned bit) {
    return ((mask >> bit) & 1u) != 0;
}

double entry_x(const RegionGeometry& region, uint8_t entry) {
    return region.speakers[entry].x / 32768.0;
}

double entry_y(const RegionGeometry& region, uint8_t entry) {
    return region.speakers[entry].y / 32768.0;
}

}  // namespace

int32_t floor_y_exponent(uint32_t group_bitfield) {
    const uint64_t m = expand_speaker_bitfield(group_bitfield);
    // The exponent is 1 only when at least one of bits 4, 5, 8 is set and none of bits 6, 7, 11,
    // 12 is set.
    const bool surround = has_bit(m, 4) || has_bit(m, 5) || has_bit(m, 8);
    const bool behind = has_bit(m, 6) || has_bit(m, 7) || has_bit(m, 11) || has_bit(m, 12);
    return surround && !behind ? 1 : 0;
}

double layout_attenuation_db(uint32_t group_bitfield) {
    const uint64_t m = expand_speaker_bitfield(group_bitfield);
    // Each surround-type pair (and the single speaker of group 17) counts 2.
    int pairs = 0;
    for (unsigned bit : {4u, 6u, 11u, 25u, 27u, 29u, 31u, 33u}) pairs += has_bit(m, bit) ? 1 : 0;
    // Bit 8 counts 1 toward s, and each listed pair bit counts 2; each height bit counts 2 toward
    // h. For example, only bit 4 set gives s = 2, h = 0, r = 4.5 − 1.5 = 3, so −3 dB. Once s ≥ 4
    // and h ≥ 4, the result is 0 dB.
    const double s = (has_bit(m, 8) ? 1.0 : 0.0) + 2.0 * pairs;
    int heights = 0;
    for (unsigned bit : {13u, 15u, 17u, 19u, 21u}) heights += has_bit(m, bit) ? 1 : 0;
    const double h = 2.0 * heights;
    const double r = 4.5 - 1.5 * std::min(1.0, h / 4.0) - 3.0 * std::min(1.0, s / 4.0);
    return -std::max(r, 0.0);
}

void axis0_gains(const RegionGeometry& region, const AxisGroup* rows, int32_t row_count, double v, double gains[15]) {
    std::fill(gains, gains + 15, 0.0);
    for (int32_t r = 0; r < row_count; ++r) {
        const AxisGroup& row = rows[r];
        if (row.count == 0) continue;
        const uint8_t first = row.member[0];
        const uint8_t last = row.member[row.count - 1];
        // At or beyond either end of a row, the end member gets 1. Between neighbours the gains
        // are cos/sin of the fraction; for example, members at 0.25 and 0.75 with v = 0.5 give t =
        // 0.5 and both ≈ 0.707. Members are taken in ascending x.
        if (v <= entry_x(region, first)) {
            gains[first] = 1.0;
            continue;
        }
        if (v >= entry_x(region, last)) {
            gains[last] = 1.0;
            continue;
        }
        uint8_t a = row.member[0];
        uint8_t b = row.member[1];
        if (v > entry_x(region, row.member[1])) {
            if (row.count < 3 || v > entry_x(region, row.member[2])) continue;
            a = row.member[1];
            b = row.member[2];
        }
        const double pa = entry_x(region, a);
        const double t = (v - pa) / (entry_x(region, b) - pa);
        gains[a] = std::cos(t * kPi / 2.0);
        gains[b] = std::sin(t * kPi / 2.0);
    }
}

void axis1_gains(const RegionGeometry& region, const AxisGroup* rows, int32_t row_count, double v, double gains[15]) {
    std::fill(gains, gains + 15, 0.0);
    if (row_count <= 0) return;
    // A row's depth is the depth of its first member, and every member of a row gets the same
    // gain. A v equal to the last depth reaches the loop, where t = 1 gives that row 1.
    auto depth = [&](int32_t r) { return entry_y(region, rows[r].member[0]); };
    auto set_row = [&](int32_t r, double g) {
        for (int32_t m = 0; m < rows[r].count; ++m) gains[rows[r].member[m]] = g;
    };
    if (v <= depth(0)) {
        set_row(0, 1.0);
        return;
    }
    if (v > depth(row_count - 1)) {
        set_row(row_count - 1, 1.0);
        return;
    }
    for (int32_t i = 0; i + 1 < row_count; ++i) {
        const double q0 = depth(i);
        const double q1 = depth(i + 1);
        if (q0 <= v && v <= q1) {
            const double t = (v - q0) / (q1 - q0);
            set_row(i, std::cos(t * kPi / 2.0));
            set_row(i + 1, std::sin(t * kPi / 2.0));
            return;
        }
    }
}

void plane_gains(const RegionGeometry& region, const AxisGroup* rows, int32_t row_count, double x, double y,
                 int32_t dims, double gains[15]) {
    axis0_gains(region, rows, row_count, x, gains);
    if (dims < 2) return;
    double between[15];
    axis1_gains(region, rows, row_count, y, between);
    // Only the first speaker_count entries are multiplied; the rest keep their row gains.
    for (int32_t k = 0; k < region.speaker_count && k < 15; ++k) gains[k] *= between[k];
}

uint32_t fold_layout_of(uint32_t group_bitfield) {
    // Only exact bitfields match; any other value, including a superset, gives 0.
    switch (group_bitfield) {
        case 9: return 25;
        case 15: return 31;
        case 1039: return 1055;
        case 2575: return 2591;
        default: return 0;
    }
}

}  // namespace ekyr::speaker
