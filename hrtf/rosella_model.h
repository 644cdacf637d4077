// Personalized headphone model (.personalized_headphone): a JSON text that
// carries one Rosella coefficient sequence and a few descriptive strings.
// The loader verifies the sequence and unpacks it into RosellaModel, the
// record the personalized-headphone runtime renders with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::hrtf {

// Largest model file the loader reads.  A model holds about 16000 lanes of
// at most 11 characters each (well under 1 MiB of text); anything bigger, or
// anything that is not a regular file, is refused before it is read.
inline constexpr uint64_t kModelFileCap = 16u << 20;

// Indices of the twelve values of a distance profile, as the runtime reads
// them.
enum RosellaProfileValue : int {
    kProfileFrontMin = 0,
    kProfileFrontMax = 1,
    kProfileLeftMin = 2,
    kProfileLeftMax = 3,
    kProfileUpMin = 4,
    kProfileUpMax = 5,
    kProfileLengthScale = 6,
    kProfileHeadRadius = 7,
    kProfileLeftScale = 8,
    kProfileUpScale = 9,
    kProfileFrontScale = 10,
    kProfileMinDistance = 11,
};

// One distance profile: twelve values filled from 13 lanes of table B.
struct RosellaDistanceProfile {
    std::array<float, 12> values{};
};

// A loaded model.  A plain value: the runtime copies it whole.  The raw
// lanes are not kept; they are hashed, checked and unpacked.
struct RosellaModel {
    // Identity, from the path and the file.
    std::string source_path;
    std::string coefficients_sha256;  // of the lanes, 4 bytes each little-endian
    std::string rosella_coefficients_version;
    std::string room_model;
    std::string capture_submission_date;
    std::string capture_type;
    std::string label;
    std::string name;
    std::string phrtf_algorithm_version;
    std::string phrtf_creation_date;
    std::string uuid;
    std::string version;

    // Table A: the room tables.
    uint32_t qmf_channels = 0;
    uint32_t a_pair_count = 0;
    uint32_t a_item_count = 0;
    uint32_t a_word_8 = 0;
    uint32_t a_word_9 = 0;
    uint32_t field_exponent_word = 0;
    std::vector<int32_t> a_pair_words;  // 3
    std::vector<float> a_pair_values;   // 3
    float a_mode_value = 0.0f;
    std::vector<float> a_grid_16;  // 20 rows of 64, last 4 rows zero
    std::array<uint32_t, 4> a_length_words{};
    uint32_t a_word_1049 = 0;
    std::vector<float> a_grid_8;        // 10 rows of 64, last 2 rows zero
    std::vector<float> a_values_16;     // 16
    std::vector<float> a_grid_4;        // 5 rows of 64, last row zero
    std::vector<int32_t> a_item_words;  // n
    std::vector<float> a_item_grids;    // n x 40 rows of 4
    std::vector<float> a_item_values;   // n x 16

    // Table B: the direction tables.
    uint32_t sample_rate = 0;
    int32_t b_exponent = 0;
    int32_t field_exponent = 0;
    std::vector<float> b_matrix_0;   // 36 x 36
    std::vector<float> b_matrix_1;   // 36 x 36
    std::vector<float> ear_terms_0;  // 36
    std::vector<float> ear_terms_1;  // 36
    // 20 band groups x 72 terms x 4 bands (term 2k real, 2k + 1 imaginary
    // part of direction term k); bands 77 to 79 zero.
    std::vector<float> field_0;
    std::vector<float> field_1;
    bool field_0_real = false;
    std::vector<int32_t> hybrid_group_flags;  // 20
    std::vector<float> hybrid_values;         // one per flag equal to 1
    std::vector<float> b_values_5;            // 5
    float b_scalar_0 = 0.0f;
    float b_scalar_1 = 0.0f;
    int32_t b_word_0 = 0;
    uint32_t b_word_1 = 0;
    std::array<RosellaDistanceProfile, 4> distance_profiles{};
    std::vector<float> b_values_8;  // 8
    std::array<int32_t, 3> b_ints{};

    // "Rosella personalized_headphone '<name>' (<room>), <channels> HQMF /
    // 77 hybrid @ <rate> Hz", the name and the room escaped as texts from
    // outside are shown (kyr::utf8::shown_text).
    std::string summary() const;
};

// Loads and verifies the model at the UTF-8 path.  On success `*model` is
// replaced by the new record; on failure it is left exactly as it was and
// the status (stage "render") says why.
// Messages name the file `shown` when given (a file read through its
// descriptor).
Status load_personalized_headphone(const std::string& path, RosellaModel* model,
                                   const std::string& shown = std::string());

// The same from the file's text already in memory (`path` only names the
// source in the record and in messages).
Status parse_personalized_headphone(const std::string& text, const std::string& path, RosellaModel* model);

}  // namespace kyr::hrtf
