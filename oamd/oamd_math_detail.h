// Building blocks of the size kernel: region coordinates and speaker groups,
// the constant-power pan along rows (x) and between rows (y), pan vectors,
// edge rows, the size window, the position-by-size axis tables, and the
// process-wide cache of a region's size tables.  Used by oamd_math.cpp and by
// the tests; nothing else should need them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "layouts/speaker_tables.h"

namespace kyr::oamd::detail {

inline constexpr float kSmallestNormal = 1.17549435e-38f;
inline constexpr float kSizeStep = 0.036842104f;  // 0.7 / 19
inline constexpr int32_t kAxisPositions = 35;
inline constexpr int32_t kZPositions = 4;
inline constexpr int32_t kSizes = 20;
inline constexpr int32_t kSamples = 20;

// A region's speakers as floats (uint16 coordinates times 2^-15).
struct RegionCoordinates {
    std::array<std::array<float, 3>, 15> points{};
    int32_t count = 0;
};

using SpeakerGroups = std::vector<std::vector<int32_t>>;
using PanVector = std::vector<float>;
using EdgeRows = std::array<std::vector<float>, 5>;  // left, right, front, back, elevation

struct AxisTable {
    int32_t positions = 0;
    int32_t sizes = 0;
    int32_t floor_columns = 0;
    int32_t top_columns = 0;
    std::vector<float> floor_values;  // (i * sizes + j) * floor_columns + c
    std::vector<float> top_values;    // (i * sizes + j) * top_columns + c
};

RegionCoordinates region_coordinates(const ekyr::speaker_tables::RegionGeometry& region);
SpeakerGroups collect_groups(const ekyr::speaker_tables::AxisGroup* array, int32_t n);

// Constant-power pan of v between a < b: gains of the lower and upper speaker.
void pan_law(float v, float a, float b, float* lower, float* upper);

void group_pan_x(const RegionCoordinates& coords, const SpeakerGroups& groups, float x, std::vector<float>& out);
void group_pan_y(const RegionCoordinates& coords, const SpeakerGroups& groups, float y, std::vector<float>& out);
PanVector pan_x_all(const RegionCoordinates& coords, const SpeakerGroups& floor_groups, const SpeakerGroups& top_groups,
                    float x, int32_t dims);
PanVector pan_y_all(const RegionCoordinates& coords, const SpeakerGroups& floor_groups, const SpeakerGroups& top_groups,
                    float y, int32_t dims);
EdgeRows boundary_rows(const RegionCoordinates& coords, const SpeakerGroups& floor_groups,
                       const SpeakerGroups& top_groups, int32_t dims);

// Size window W(d, s): 1 at d = 0, 0 where |d| / 4 exceeds s or s < 2.5e-5.
float size_window(float d, float s);

// Exponent of a size (6 up to 0.125, then falling to 2 at 0.7).
float size_exponent(float s);

// Values of one run of `columns` consecutive columns starting at `first`:
// sum over the samples of (W * sample[first + c]) ^ e per grid cell.
std::vector<float> axis_values(const std::vector<PanVector>& samples, int32_t first, int32_t columns);

// An AxisTable (35 x 20) whose floor_values come from columns 0..n-1.
AxisTable axis_table(const std::vector<PanVector>& samples, int32_t columns);

struct RegionSizeTables {
    int32_t floor_count = 0;
    int32_t top_count = 0;
    int32_t dims = 0;
    int32_t floor_group_count = 0;
    int32_t top_group_count = 0;
    EdgeRows edges;
    EdgeRows edges_2d;
    AxisTable x_table;
    AxisTable y_table;
    AxisTable z_table;
};

RegionSizeTables build_region_size_tables(const ekyr::speaker_tables::RegionGeometry& region);

// The cached tables of the region at this address (built on first use, under
// one mutex); valid and unchanged until the process ends.
const RegionSizeTables& region_size_tables(const ekyr::speaker_tables::RegionGeometry& region);

// Number of tables built by region_size_tables so far (for tests).
int64_t region_size_tables_built();

}  // namespace kyr::oamd::detail
