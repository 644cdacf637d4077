// Constant tables of the captured low-delay filterbank.  The values are
// designed and written by tests/tools/gen_filterbank_tables.py (edit the
// generator, not the data file).
#pragma once

namespace kyr::hrtf::rosella_filterbank_tables {

// Prototype window, [row k 0..63][column i 0..9] (index 10 k + i); the window
// read as w(n) = kPrototype[10 (n mod 64) + n div 64].  Single-precision values.
extern const double kPrototype[640];

// exp(-i pi (k + 1/2) / 128) for k = 0..63 as (real, imaginary) pairs, each
// part rounded to single precision.
extern const double kRotation[128];

// Two complex 11-tap filters, h0 for QMF band 0 and h1 for QMF bands 1 and 2:
// [filter 0..1][tap 0..10][0 real, 1 imaginary].
extern const double kHybrid[44];

}  // namespace kyr::hrtf::rosella_filterbank_tables
