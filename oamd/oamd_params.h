// Constant parameter set behind the rendering of intermediate spatial format
// (ISF) objects: the six ISF configurations with their basis matrices, the
// twelve ISF layouts keyed by speaker layout tag, the four lists of layout
// groups and the flags of the paired matrix columns.
//
// One instance exists per process (metadata_params()); it is built on first
// use under a thread-safe one-time initialisation and is read-only afterwards,
// so any number of threads may read it without locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kyr::oamd {

inline constexpr int kIsfColumns = 73;
inline constexpr int kIsfOutputIds = 37;

// One ISF configuration (4, 8, 10, 14, 15 or 30 objects).
struct IsfConfig {
    int32_t counts[5] = {0, 0, 0, 0, 0};     // four object groups, then the total N
    std::vector<int32_t> primary_row_map;    // N entries
    std::vector<int32_t> secondary_row_map;  // N entries
    std::vector<float> matrix;               // N rows of 73 floats, row-major
};

// One ISF layout, keyed by its speaker layout tag.
struct IsfLayout {
    int32_t speakers = 0;  // output speakers, LFE included
    int32_t floor_a_key = 0;
    int32_t floor_b_key = 0;
    int32_t height_key = 0;
    int32_t additional_key = 0;  // 0: no additional group
    double compensation_db = 0.0;
    std::vector<uint8_t> output_ids;  // 37 entries: speaker of the k-th matrix output
};

struct IsfGroupEntry {
    int32_t key = 0;
    int32_t first_column = 0;
    int32_t end_column = 0;  // one past the last column of the group
};

struct IsfLayoutGroups {
    std::vector<IsfGroupEntry> floor_a;
    std::vector<IsfGroupEntry> floor_b;
    std::vector<IsfGroupEntry> height;
    std::vector<IsfGroupEntry> additional;

    // "floor_a", "floor_b", "height" or "additional" (exact match); null for
    // a null or any other name.
    const std::vector<IsfGroupEntry>* find(const char* name) const;
};

struct MetadataParams {
    std::vector<IsfConfig> configs;                      // 6, by ISF configuration index
    std::unordered_map<std::string, IsfLayout> layouts;  // 12, by layout tag
    IsfLayoutGroups groups;
    std::vector<bool> paired_columns;  // 73 flags

    // The layout stored under exactly this tag ("20" ... "916", "60"); null
    // for a null or unknown name.
    const IsfLayout* layout(const char* name) const;
};

// The process-wide read-only set; never null.
const MetadataParams* metadata_params();

// Always the empty string: building the set cannot fail.
const char* metadata_params_error();

namespace isf_tables {

// The six basis matrices: 4, 8, 10, 14, 15 and 30 rows of 73 floats
// (isf_matrices.cpp).
extern const float kConfig0Matrix[4 * kIsfColumns];
extern const float kConfig1Matrix[8 * kIsfColumns];
extern const float kConfig2Matrix[10 * kIsfColumns];
extern const float kConfig3Matrix[14 * kIsfColumns];
extern const float kConfig4Matrix[15 * kIsfColumns];
extern const float kConfig5Matrix[30 * kIsfColumns];

}  // namespace isf_tables

}  // namespace kyr::oamd
