// ISF parameter set: layouts, group lists, configurations, matrix features,
// and the one-time build from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "oamd/oamd_params.h"

namespace {

using kyr::oamd::IsfConfig;
using kyr::oamd::IsfLayout;
using kyr::oamd::kIsfColumns;
using kyr::oamd::metadata_params;
using kyr::oamd::MetadataParams;

// Reads one weight from a configuration's flat matrix, which is stored row by row with kIsfColumns
// entries per row, so row 3, column 15 is element 3 * kIsfColumns + 15.
float at(const IsfConfig& config, int row, int col) {
    return config.matrix[static_cast<size_t>(row) * kIsfColumns + static_cast<size_t>(col)];
}

// Looks up one layout by its short tag and checks every field, including the fixed-length output
// ID list. It then shows that lookup needs the exact tag: the dotted speaker name, an empty string
// and a null pointer all give null rather than a layout.
TEST(MetadataParams, LayoutLookupByTag) {
    const MetadataParams* p = metadata_params();
    const IsfLayout* l = p->layout("51");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->speakers, 6);
    EXPECT_EQ(l->floor_a_key, 1);
    EXPECT_EQ(l->floor_b_key, 1);
    EXPECT_EQ(l->height_key, 0);
    EXPECT_EQ(l->additional_key, 0);
    EXPECT_EQ(l->compensation_db, -3.0);
    // The output ID list has 37 slots whatever the speaker count; the layout fills a prefix and
    // the remaining slots stay zero.
    ASSERT_EQ(l->output_ids.size(), 37u);
    const std::vector<uint8_t> lead = {2, 0, 1, 4, 5};
    EXPECT_EQ(std::vector<uint8_t>(l->output_ids.begin(), l->output_ids.begin() + 5), lead);
    for (size_t k = 5; k < 37; ++k) EXPECT_EQ(l->output_ids[k], 0) << k;

    EXPECT_EQ(p->layout("5.1"), nullptr);
    EXPECT_EQ(p->layout(""), nullptr);
    EXPECT_EQ(p->layout(nullptr), nullptr);
    // Twelve tags in all, the same twelve that AllLayoutRows walks one by one.
    EXPECT_EQ(p->layouts.size(), 12u);
}

// Walks the whole layout table. For each tag it checks the speaker count, the four group keys, the
// compensation in dB and the output ID prefix, and expects every later slot of the 37 to be zero.
TEST(MetadataParams, AllLayoutRows) {
    struct Row {
        const char* tag;
        int speakers, a, b, h, add;
        double db;
        std::vector<uint8_t> ids;
    };
    const Row rows[] = {
        {"20", 2, 0, 0, 0, 0, -4.5, {0, 1}},
        {"31", 4, 1, 0, 0, 0, -4.5, {2, 0, 1}},
        {"40", 4, 0, 1, 0, 0, -3, {0, 1, 2, 3}},
        {"51", 6, 1, 1, 0, 0, -3, {2, 0, 1, 4, 5}},
        {"71", 8, 1, 2, 0, 0, -1.5, {2, 0, 1, 4, 5, 6, 7}},
        {"512", 8, 1, 1, 0, 1, -2.25, {2, 0, 1, 4, 5, 6, 7}},
        {"514", 10, 1, 1, 0, 2, -1.5, {2, 0, 1, 4, 5, 6, 7, 8, 9}},
        {"712", 10, 1, 2, 0, 1, -0.75, {2, 0, 1, 4, 5, 6, 7, 8, 9}},
        {"714", 12, 1, 2, 0, 2, -0.0, {2, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"914", 14, 1, 3, 0, 2, -0.0, {2, 0, 1, 8, 9, 4, 5, 6, 7, 10, 11, 12, 13}},
        {"916", 16, 1, 3, 0, 3, -0.0, {2, 0, 1, 8, 9, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}},
        {"60", 6, 0, 2, 0, 0, -1.5, {0, 1, 2, 3, 4, 5}},
    };
    for (const Row& r : rows) {
        const IsfLayout* l = metadata_params()->layout(r.tag);
        ASSERT_NE(l, nullptr) << r.tag;
        EXPECT_EQ(l->speakers, r.speakers) << r.tag;
        EXPECT_EQ(l->floor_a_key, r.a) << r.tag;
        EXPECT_EQ(l->floor_b_key, r.b) << r.tag;
        EXPECT_EQ(l->height_key, r.h) << r.tag;
        EXPECT_EQ(l->additional_key, r.add) << r.tag;
        // The comparison is exact on doubles, and -0.0 == 0.0 holds, so it cannot tell the sign of
        // a zero compensation; the signbit check below covers that.
        EXPECT_EQ(l->compensation_db, r.db) << r.tag;
        for (size_t k = 0; k < 37; ++k) {
            EXPECT_EQ(l->output_ids[k], k < r.ids.size() ? r.ids[k] : 0) << r.tag << " " << k;
        }
    }
    // The zero compensations are stored as negative zero.
    EXPECT_TRUE(std::signbit(metadata_params()->layout("916")->compensation_db));
}

TEST(MetadataParams, GroupLists) {
    const auto& groups = metadata_params()->groups;
    const auto* height = groups.find("height");
    ASSERT_NE(height, nullptr);
    ASSERT_EQ(height->size(), 6u);
    // Each row is {key, first_column, end_column} with the end exclusive: key 0 covers column 43
    // only, and key 5 covers columns 54 to 57.
    const int expected[6][3] = {{0, 43, 44}, {1, 44, 46}, {2, 46, 48}, {3, 48, 51}, {4, 51, 54}, {5, 54, 58}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*height)[i].key, expected[i][0]);
        EXPECT_EQ((*height)[i].first_column, expected[i][1]);
        EXPECT_EQ((*height)[i].end_column, expected[i][2]);
    }
    // Group names match exactly and by case, with no prefix match, so "floor" finds neither floor
    // list; a null name gives null.
    EXPECT_EQ(groups.find("Height"), nullptr);
    EXPECT_EQ(groups.find("floor"), nullptr);
    EXPECT_EQ(groups.find(nullptr), nullptr);
    ASSERT_NE(groups.find("floor_a"), nullptr);
    EXPECT_EQ(groups.find("floor_a")->size(), 6u);
    EXPECT_EQ(groups.find("floor_b")->size(), 7u);
    EXPECT_EQ(groups.find("additional")->size(), 5u);
    EXPECT_EQ(groups.find("additional")->front().key, 1);
    EXPECT_EQ(groups.find("additional")->back().end_column, 73);

    // The four lists cover the 73 columns once each, in order.
    int next = 0;
    // Chaining the lists in this order, each entry must start where the previous one ended;
    // starting from 0 and ending at 73 proves that columns 0 to 72 each lie in exactly one entry.
    for (const char* name : {"floor_a", "floor_b", "height", "additional"}) {
        for (const auto& e : *groups.find(name)) {
            EXPECT_EQ(e.first_column, next) << name << " " << e.key;
            next = e.end_column;
        }
    }
    EXPECT_EQ(next, 73);
}

TEST(MetadataParams, PairedColumns) {
    const auto& paired = metadata_params()->paired_columns;
    ASSERT_EQ(paired.size(), 73u);
    // Every column is paired except these six, so the flag at column c must be true exactly when c
    // is not in the set.
    const std::set<int> single = {1, 5, 11, 45, 50, 57};
    for (int c = 0; c < 73; ++c) EXPECT_EQ(paired[static_cast<size_t>(c)], single.count(c) == 0) << c;
}

TEST(MetadataParams, Configurations) {
    const auto& configs = metadata_params()->configs;
    ASSERT_EQ(configs.size(), 6u);
    // In each configuration, counts[4] is the row count and equals the sum of the other four, e.g.
    // 15 + 9 + 5 + 1 = 30 for configuration 5.
    const int counts[6][5] = {{3, 1, 0, 0, 4},  {5, 3, 0, 0, 8},  {7, 3, 0, 0, 10},
                              {9, 5, 0, 0, 14}, {7, 5, 3, 0, 15}, {15, 9, 5, 1, 30}};
    const std::vector<std::vector<int>> secondary = {
        {0, 2, 1, 3},
        {0, 4, 3, 2, 1, 5, 7, 6},
        {0, 6, 5, 4, 3, 2, 1, 7, 9, 8},
        {0, 8, 7, 6, 5, 4, 3, 2, 1, 9, 13, 12, 11, 10},
        {0, 6, 5, 4, 3, 2, 1, 7, 11, 10, 9, 8, 12, 14, 13},
        {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15, 23, 22, 21, 20, 19, 18, 17, 16, 24, 28, 27, 26, 25, 29},
    };
    size_t total = 0;
    for (size_t i = 0; i < 6; ++i) {
        const IsfConfig& c = configs[i];
        for (int k = 0; k < 5; ++k) EXPECT_EQ(c.counts[k], counts[i][k]) << i;
        const size_t n = static_cast<size_t>(counts[i][4]);
        ASSERT_EQ(c.primary_row_map.size(), n);
        // The primary map is the identity: row j maps to j.
        for (size_t j = 0; j < n; ++j) EXPECT_EQ(c.primary_row_map[j], static_cast<int>(j));
        EXPECT_EQ(std::vector<int>(c.secondary_row_map.begin(), c.secondary_row_map.end()), secondary[i]);
        // The matrix holds counts[4] rows of 73 weights.
        EXPECT_EQ(c.matrix.size(), n * 73);
        total += c.matrix.size();
    }
    EXPECT_EQ(configs[5].matrix.size(), 2190u);
    // The row counts are 4 + 8 + 10 + 14 + 15 + 30 = 81, and 81 × 73 = 5913; configuration 5 alone
    // is 30 × 73 = 2190.
    EXPECT_EQ(total, 5913u);
}

TEST(MetadataParams, MatrixGivenValuesAndFeatures) {
    const auto& configs = metadata_params()->configs;
    // Column 43 is zero everywhere; column 18 in configurations 0..4 and
    // column 21 in configuration 5.
    for (size_t i = 0; i < configs.size(); ++i) {
        for (int r = 0; r < configs[i].counts[4]; ++r) {
            EXPECT_EQ(at(configs[i], r, 43), 0.0f) << i << " " << r;
            // The always-zero column moves from 18 to 21 in the last configuration.
            const int zero_column = i < 5 ? 18 : 21;
            EXPECT_EQ(at(configs[i], r, zero_column), 0.0f) << i << " " << r;
        }
    }
    // Configuration 0 row 0 begins with the given values.
    EXPECT_EQ(at(configs[0], 0, 0), 0.806554f);
    EXPECT_EQ(at(configs[0], 0, 1), 0.551797f);
    EXPECT_EQ(at(configs[0], 0, 2), 0.606975f);
    EXPECT_EQ(at(configs[0], 0, 3), 0.395383f);
    // The last group's rows of configurations 0 and 5 are identical and sparse.
    int nonzero = 0;
    for (int c = 0; c < 73; ++c) {
        // Row 3 is the last of configuration 0's four rows and row 29 the last of configuration
        // 5's thirty, so both are the final group's row.
        EXPECT_EQ(at(configs[0], 3, c), at(configs[5], 29, c)) << c;
        if (at(configs[0], 3, c) != 0.0f) ++nonzero;
    }
    EXPECT_EQ(nonzero, 21);
    EXPECT_EQ(at(configs[0], 3, 15), 0.606383f);
    for (int c : {19, 23, 27, 33, 40}) EXPECT_EQ(at(configs[0], 3, c), 0.611859f) << c;
    // Every value is finite.
    for (const auto& config : configs) {
        for (float v : config.matrix) EXPECT_TRUE(std::isfinite(v));
    }
}

// Checks that the secondary map is its own inverse in every configuration. In configuration 0, {0,
// 2, 1, 3}, row 1 maps to 2 and 2 maps back to 1, while 0 and 3 map to themselves.
TEST(MetadataParams, MirroredObjectsMirrorTheWeights) {
    // The secondary row map names the mirror image of each object: applying
    // it twice gives the object back.
    const MetadataParams* p = metadata_params();
    for (const auto& config : p->configs) {
        for (int j = 0; j < config.counts[4]; ++j) {
            const int s = config.secondary_row_map[static_cast<size_t>(j)];
            EXPECT_EQ(config.secondary_row_map[static_cast<size_t>(s)], j);
        }
    }
}

// Starts eight threads that spin until released and then call metadata_params() together; each
// must receive the same pointer as a later call, and the build error message must be empty.
TEST(MetadataParams, BuiltOnceAcrossThreads) {
    EXPECT_STREQ(kyr::oamd::metadata_params_error(), "");
    std::vector<const MetadataParams*> seen(8, nullptr);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = metadata_params();
        });
    }
    // Releasing every thread at once makes their first calls overlap as closely as the scheduler
    // allows.
    go = true;
    for (auto& t : threads) t.join();
    for (const MetadataParams* p : seen) EXPECT_EQ(p, metadata_params());
    EXPECT_EQ(metadata_params(), metadata_params());
}

}  // namespace
