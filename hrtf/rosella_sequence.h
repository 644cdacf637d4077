// The Rosella coefficient sequence (rp sequence): a flat list of signed
// 32-bit lanes whose first lanes form a header (magic, check value, tables
// present and their counts) and whose rest holds fixed-point coefficients in
// a fixed order.  Used only by the personalized headphone model loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "hrtf/rosella_model.h"

namespace kyr::hrtf {

// Seed of the check value: the exclusive-or of the low 16 bits of lanes 2
// onwards is exclusive-ored with it.  One constant of the file format ("KY"
// in ASCII); every writer of model files uses it, so a sequence checked with
// any other seed is refused.
inline constexpr uint16_t kRosellaCheckSeed = 0x4B59;

// Low 16 bits of lane 0.
inline constexpr uint16_t kRosellaMagic = 0x7072;

// Filled by inspect_rp (zero-initialise it first).
struct RpHeader {
    uint16_t stored_check = 0;
    uint16_t computed_check = 0;
    bool check_matches = false;
    bool has_table_a = false;
    bool has_table_b = false;
    bool has_table_c = false;
    uint32_t a_counts[3] = {};
    uint32_t b_counts[3] = {};
    uint32_t c_count = 0;
    uint64_t sequence_lanes = 0;  // lanes the header describes, 0 and 1 included
};

// {code, "render", message}: every failure of the model loader and of the
// sequence checks is made here.
Status model_fail(kyr_error code, std::string message);

// The number of lanes the header describes (the length rule); counts are
// the 16-bit header values.  Table B without table A has no length: 0.
uint64_t rp_sequence_lanes(bool has_a, bool has_b, bool has_c, const uint32_t a_counts[3], const uint32_t b_counts[3],
                           uint32_t c_count);

// The check value of lanes [0, count): the seed exclusive-ored with the low
// 16 bits of lanes 2 to count - 1.
uint16_t rp_check_value(const int32_t* lanes, size_t count);

// Reads the header and computes the check value.  A mismatching check is
// not a failure here (check_matches says so); a short sequence, a bad magic,
// table B without table A or fewer lanes than the header needs are.
Status inspect_rp(const std::vector<int32_t>& lanes, RpHeader* header);

// Grid unpacking: `out` becomes rows x 64 values; the groups x 64 inputs,
// in blocks of four runs of `width`, fill the first `groups` rows with the
// four runs interleaved element by element.
void unpack_table_a_grid(const int32_t* values, int groups, int rows, int width, std::vector<float>* out);

// Field unpacking: 5544 lanes, 77 bands x 72 terms band-major, become 5760
// values, 20 groups of (72 terms x 4 bands), each scaled by 2^exponent.
void unpack_field(const int32_t* values, int32_t exponent, std::vector<float>* out);

// The loader's checks after inspect_rp (check value and exact length, the
// one accepted configuration, the hybrid value count) and the unpacking of
// tables A and B into `model`.  On failure `model` holds a partial record.
Status unpack_rp(const std::vector<int32_t>& lanes, RosellaModel* model);

// Reads the integer array of `rosella_coefficients` from the member's value
// text: from the first '[' up to the matching ']', integers separated by any
// mix of blanks and commas.  Failures carry the model file's messages.
Status scan_rp_array(const std::string& text, std::vector<int32_t>* lanes);

}  // namespace kyr::hrtf
