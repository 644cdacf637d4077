// Built-in filterbank kernel tables: the six tables of the 64-band QMF bank
// with its 77-band hybrid stage, as compiled into the library.  The values are
// designed and written by tests/tools/gen_filterbank_tables.py (edit the
// generator, not the data file).
#pragma once

#include <cstdint>

namespace kyr::hrtf {

// Analysis window, [sample position 0..63 within a slot][history slot 0..9].
extern const float qmf_analysis_coefficients[640];

// Hybrid split of QMF bands 0..2, [QMF band 0..2][input part: 0 real,
// 1 imaginary][tap 0..12, tap 0 the current slot][hybrid band 0..15]
// [output part: 0 real, 1 imaginary].
extern const float hybrid_analysis_low_kernel[2496];

// 154 synthesis entries of (hybrid band, hybrid part, QMF band, QMF part).
extern const std::int16_t hybrid_synthesis_indices[616];

// The weight of each synthesis entry.
extern const float hybrid_synthesis_values[154];

// [output sample 0..63][phase 0..3][input value 0..127: the 64 QMF bands as
// (real, imaginary) pairs].
extern const double qmf_synthesis_basis[32768];

// [output sample 0..63][history slot 0..9][phase 0..3].
extern const double qmf_synthesis_taps[2560];

}  // namespace kyr::hrtf
