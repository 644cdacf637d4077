// Building blocks of the panner's gains over the region geometry: the
// floor-depth exponent and attenuation of a layout, the constant-power gains
// along the rows of a region and between its rows, and the gains of one layer.
// Everything is double precision; coordinates are Q15 values / 32768.
#pragma once

#include <cstdint>

#include "layouts/speaker_tables.h"

namespace ekyr::speaker {

inline constexpr double kPi = 3.14159265358979323846;
// The largest Q15 coordinate as a room fraction.
inline constexpr double kQ15Top = 32767.0 / 32768.0;

// 1 for a layout whose surround speakers stand at mid depth with nothing
// behind them (4.0, 5.1, 5.1.2, 5.1.4): its floor depth is doubled when
// warped.  0 otherwise.
int32_t floor_y_exponent(uint32_t group_bitfield);

// The automatic trim's full attenuation of a layout in dB (0 or negative):
// smaller layouts, with fewer surround and height speakers, attenuate more.
double layout_attenuation_db(uint32_t group_bitfield);

// One gain per region entry (15): each row with members gives its end
// speaker 1 at or beyond its ends and a sine/cosine pair between neighbours.
void axis0_gains(const ekyr::speaker_tables::RegionGeometry& region, const ekyr::speaker_tables::AxisGroup* rows,
                 int32_t row_count, double v, double gains[15]);

// One gain per region entry (15): the members of the rows around depth v
// get the cosine and sine of the position between them.
void axis1_gains(const ekyr::speaker_tables::RegionGeometry& region, const ekyr::speaker_tables::AxisGroup* rows,
                 int32_t row_count, double v, double gains[15]);

// The row gains of x, multiplied by the between-row gains of y when dims is
// 2 or more.
void plane_gains(const ekyr::speaker_tables::RegionGeometry& region, const ekyr::speaker_tables::AxisGroup* rows,
                 int32_t row_count, double x, double y, int32_t dims, double gains[15]);

// The larger layout that 4.0, 5.1, 5.1.2 and 5.1.4 are panned in under warp
// modes 2 and 3 (the same speakers plus the rear pair), as a group bitfield;
// 0 for every other layout.
uint32_t fold_layout_of(uint32_t group_bitfield);

}  // namespace ekyr::speaker
