/*
 * Builds the one process-wide MetadataParams from constant tables. Each configuration row becomes
 * an IsfConfig with an identity primary row map, its listed secondary row map and N rows of 73
 * matrix floats. Each layout row becomes an IsfLayout stored under its tag, and the four group
 * tables and the paired-column flags are copied into vectors. build_params runs only inside the
 * static initialiser of metadata_params, so all callers share one instance that nothing modifies
 * afterwards.
 */
#include "oamd/oamd_params.h"

#include <cstring>

namespace kyr::oamd {

namespace isf_tables {
namespace {

// Source row of one configuration: counts[4] is the total N, and only the first N of the 30
// secondary slots are used. Example: config 0 has groups of 3 and 1, so the secondary map keeps 0,
// reverses 1..2 into 2, 1, then keeps 3.
struct ConfigRow {
    int32_t counts[5];
    int32_t secondary[30];
    const float* matrix;
};

// The primary row map is the identity; the secondary one keeps the first
// object of each count group and reverses the rest of that group.
const ConfigRow kConfigs[6] = {
    {{3, 1, 0, 0, 4}, {0, 2, 1, 3}, kConfig0Matrix},
    {{5, 3, 0, 0, 8}, {0, 4, 3, 2, 1, 5, 7, 6}, kConfig1Matrix},
    {{7, 3, 0, 0, 10}, {0, 6, 5, 4, 3, 2, 1, 7, 9, 8}, kConfig2Matrix},
    {{9, 5, 0, 0, 14}, {0, 8, 7, 6, 5, 4, 3, 2, 1, 9, 13, 12, 11, 10}, kConfig3Matrix},
    {{7, 5, 3, 0, 15}, {0, 6, 5, 4, 3, 2, 1, 7, 11, 10, 9, 8, 12, 14, 13}, kConfig4Matrix},
    {{15, 9, 5, 1, 30},
     {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15, 23, 22, 21, 20, 19, 18, 17, 16, 24, 28, 27, 26, 25, 29},
     kConfig5Matrix},
};

// Source row of one layout; output_ids entries beyond those written in a row are zero-filled by
// aggregate initialisation, so every row carries all 37 slots.
struct LayoutRow {
    const char* name;
    int32_t speakers;
    int32_t floor_a;
    int32_t floor_b;
    int32_t height;
    int32_t additional;
    double compensation_db;
    uint8_t output_ids[kIsfOutputIds];
};

const LayoutRow kLayouts[12] = {
    {"20", 2, 0, 0, 0, 0, -4.5, {0, 1}},
    {"31", 4, 1, 0, 0, 0, -4.5, {2, 0, 1}},
    {"40", 4, 0, 1, 0, 0, -3.0, {0, 1, 2, 3}},
    {"51", 6, 1, 1, 0, 0, -3.0, {2, 0, 1, 4, 5}},
    {"71", 8, 1, 2, 0, 0, -1.5, {2, 0, 1, 4, 5, 6, 7}},
    {"512", 8, 1, 1, 0, 1, -2.25, {2, 0, 1, 4, 5, 6, 7}},
    {"514", 10, 1, 1, 0, 2, -1.5, {2, 0, 1, 4, 5, 6, 7, 8, 9}},
    {"712", 10, 1, 2, 0, 1, -0.75, {2, 0, 1, 4, 5, 6, 7, 8, 9}},
    {"714", 12, 1, 2, 0, 2, -0.0, {2, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"914", 14, 1, 3, 0, 2, -0.0, {2, 0, 1, 8, 9, 4, 5, 6, 7, 10, 11, 12, 13}},
    {"916", 16, 1, 3, 0, 3, -0.0, {2, 0, 1, 8, 9, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}},
    {"60", 6, 0, 2, 0, 0, -1.5, {0, 1, 2, 3, 4, 5}},
};

// Each list tiles one contiguous column range without gaps or overlap: floor_a 0..15, floor_b
// 15..43, height 43..58 and additional 58..73, together covering all 73 columns exactly once.
const IsfGroupEntry kFloorAGroups[] = {{0, 0, 1}, {1, 1, 3}, {2, 3, 5}, {3, 5, 8}, {4, 8, 11}, {5, 11, 15}};
const IsfGroupEntry kFloorBGroups[] = {{0, 15, 16}, {1, 16, 18}, {2, 18, 21}, {3, 21, 25},
                                       {4, 25, 30}, {5, 30, 36}, {6, 36, 43}};
const IsfGroupEntry kHeightGroups[] = {{0, 43, 44}, {1, 44, 46}, {2, 46, 48}, {3, 48, 51}, {4, 51, 54}, {5, 54, 58}};
// This list has no key 0 entry; an additional_key of 0 marks a layout with no additional group.
const IsfGroupEntry kAdditionalGroups[] = {{1, 58, 59}, {2, 59, 61}, {3, 61, 64}, {4, 64, 68}, {5, 68, 73}};

// Non-zero: the column feeds a left/right speaker pair.  Columns 1, 5, 11,
// 45, 50 and 57 feed one (centre) speaker.
constexpr uint8_t kPairedColumns[kIsfColumns] = {
    1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// N is deduced from the array type, so adding entries to a group table needs no change here.
template <size_t N>
std::vector<IsfGroupEntry> copy_groups(const IsfGroupEntry (&table)[N]) {
    return std::vector<IsfGroupEntry>(table, table + N);
}

}  // namespace
}  // namespace isf_tables

namespace {

MetadataParams build_params() {
    using namespace isf_tables;
    MetadataParams params;
    params.configs.reserve(6);
    for (const ConfigRow& row : kConfigs) {
        IsfConfig config;
        for (int i = 0; i < 5; ++i) config.counts[i] = row.counts[i];
        // counts[4] sizes both row maps and the matrix copy; for config 5, N = 30, so 30 * 73 =
        // 2190 floats are copied.
        const int32_t n = row.counts[4];
        config.primary_row_map.resize(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) config.primary_row_map[static_cast<size_t>(j)] = j;
        // Only the first N entries are taken; the remaining slots of the 30-wide array are zero
        // padding.
        config.secondary_row_map.assign(row.secondary, row.secondary + n);
        config.matrix.assign(row.matrix, row.matrix + static_cast<size_t>(n) * kIsfColumns);
        params.configs.push_back(std::move(config));
    }
    for (const LayoutRow& row : kLayouts) {
        IsfLayout layout;
        layout.speakers = row.speakers;
        layout.floor_a_key = row.floor_a;
        layout.floor_b_key = row.floor_b;
        layout.height_key = row.height;
        layout.additional_key = row.additional;
        layout.compensation_db = row.compensation_db;
        // All 37 slots are copied, including the zero-filled tail.
        layout.output_ids.assign(row.output_ids, row.output_ids + kIsfOutputIds);
        params.layouts.emplace(row.name, std::move(layout));  // a repeated name keeps its first entry
    }
    params.groups.floor_a = copy_groups(kFloorAGroups);
    params.groups.floor_b = copy_groups(kFloorBGroups);
    params.groups.height = copy_groups(kHeightGroups);
    params.groups.additional = copy_groups(kAdditionalGroups);
    params.paired_columns.reserve(kIsfColumns);
    // Any non-zero flag becomes true.
    for (uint8_t flag : kPairedColumns) params.paired_columns.push_back(flag != 0);
    return params;
}

}  // namespace

// The returned pointer refers to a member of this object and lives as long as it does.
const std::vector<IsfGroupEntry>* IsfLayoutGroups::find(const char* name) const {
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, "floor_a") == 0) return &floor_a;
    if (std::strcmp(name, "floor_b") == 0) return &floor_b;
    if (std::strcmp(name, "height") == 0) return &height;
    if (std::strcmp(name, "additional") == 0) return &additional;
    return nullptr;
}

// The name is turned into a std::string for the lookup; the pointer stays valid because the map is
// never changed after build_params.
const IsfLayout* MetadataParams::layout(const char* name) const {
    if (name == nullptr) return nullptr;
    auto it = layouts.find(name);
    return it == layouts.end() ? nullptr : &it->second;
}

// A function-local static is initialised exactly once even under concurrent first calls, and every
// call returns the same address.
const MetadataParams* metadata_params() {
    static const MetadataParams params = build_params();
    return &params;
}

const char* metadata_params_error() {
    return "";
}

}  // namespace kyr::oamd
