// The size kernel against an independent single-precision model written in
// Python with numpy (tests/tools/size_kernel_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_math.h"
#include "tools/test_env.h"

namespace {

using ekyr::speaker_tables::kLayouts;
using ekyr::speaker_tables::RegionGeometry;

// One size-kernel call; every query is run against every region, so the three regions and nine
// queries give 27 results.
struct Query {
    float pos[3];
    float size;
    bool with_height;
};

// Serialises a region as one line: speaker count, dims, each speaker's x y z, then for each of the
// two axes its group count and each group's members; axis 1 is written as zero groups unless dims
// is 3.
std::string describe(const RegionGeometry& r) {
    std::ostringstream out;
    out << "region " << int(r.speaker_count) << " " << int(r.dims);
    for (int i = 0; i < r.speaker_count; ++i) {
        out << " " << r.speakers[i].x << " " << r.speakers[i].y << " " << r.speakers[i].z;
    }
    for (int layer = 0; layer < 2; ++layer) {
        const auto* groups = layer == 0 ? r.axis0 : r.axis1;
        const int n = layer == 0 ? r.axis0_count : (r.dims == 3 ? r.axis1_count : 0);
        out << " " << n;
        for (int g = 0; g < n; ++g) {
            out << " " << int(groups[g].count);
            for (int m = 0; m < groups[g].count; ++m) out << " " << int(groups[g].member[m]);
        }
    }
    out << "\n";
    return out.str();
}

// Nine significant digits are enough for a float to survive a round trip through text, so the
// model reads exactly the inputs the kernel got.
std::string number(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

TEST(SizeKernelReference, MatchesIndependentModel) {
    kyr::test::require_program("/usr/bin/python3");
    const RegionGeometry* regions[] = {
        &kLayouts[3].regions[0],  // 5.1: L R C Ls Rs, two axes
        &kLayouts[5].regions[4],  // 5.1.2: L R C + Ltm Rtm, three axes
        &kLayouts[1].regions[4],  // 3.1: one row, one axis
    };
    const Query queries[] = {
        {{0.5f, 0.5f, 0.0f}, 0.0f, false},      {{0.3f, 0.2f, 0.4f}, 0.05f, false},
        {{0.3f, 0.2f, 0.4f}, 0.05f, true},      {{0.71f, 0.43f, 0.9f}, 0.3f, true},
        {{0.0f, 0.5f, 0.2f}, 0.45f, true},      {{1.0f, 1.0f, 1.0f}, 0.7f, true},
        {{0.12f, 0.88f, 0.5f}, 0.2f, false},    {{0.5f, 0.05f, 0.66f}, 0.125f, true},
        {{0.26f, 0.61f, 0.33f}, 0.6931f, true},
    };
    kyr::test::TempDir dir;
    std::string input;
    std::vector<std::vector<float>> ours;
    for (const RegionGeometry* r : regions) {
        input += describe(*r);
        for (const Query& q : queries) {
            input += "query " + number(q.pos[0]) + " " + number(q.pos[1]) + " " + number(q.pos[2]) + " " +
                     number(q.size) + " " + (q.with_height ? "1" : "0") + "\n";
            ours.push_back(kyr::oamd::size_kernel(*r, q.pos, q.size, q.with_height));
        }
    }
    const std::string path = dir.file("regions.txt");
    kyr::test::write_file(path, std::vector<uint8_t>(input.begin(), input.end()));
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/size_kernel_reference.py";
    const auto result =
        kyr::test::run_command("/usr/bin/python3 " + kyr::test::quoted(script) + " " + kyr::test::quoted(path));
    // A non-zero exit fails here, with the script's output shown as the message.
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
        // Stops before indexing past ours if the script prints more lines than there are queries.
        ASSERT_LT(index, ours.size());
        std::istringstream values(line);
        std::vector<float> theirs;
        double v = 0.0;
        while (values >> v) theirs.push_back(static_cast<float>(v));
        ASSERT_EQ(theirs.size(), ours[index].size()) << "query " << index;
        for (size_t c = 0; c < theirs.size(); ++c) {
            // The tolerance is 2e-5 absolute plus 1e-4 relative: an expected weight of 0.5 allows
            // a difference of 7e-5.
            EXPECT_NEAR(ours[index][c], theirs[c], 2e-5f + 1e-4f * std::fabs(theirs[c]))
                << "query " << index << " speaker " << c;
        }
        ++index;
    }
    // Catches output that ends before every query has an answer.
    EXPECT_EQ(index, ours.size());
}

}  // namespace
