// The designed built-in filterbank tables in their stored element types,
// under the names of the archive members; their values live in generated
// data files (tests/tools/gen_filterbank_tables.py).  The hybrid synthesis
// map follows one rule and is built at compile time in kernel_tables.cpp.
#pragma once

#include <cstdint>

namespace kyr::hrtf::builtin_tables {

extern const float qmf_analysis_coefficients[640];
extern const float hybrid_analysis_low_kernel[2496];
extern const double qmf_synthesis_basis[32768];
extern const double qmf_synthesis_taps[2560];

}  // namespace kyr::hrtf::builtin_tables
