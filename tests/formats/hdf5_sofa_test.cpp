// SOFA HRTF files: the real file Debian's libmysofa1 package ships (only its
// data file, fetched by tests/tools/fetch_sofa.sh) compared with h5py and
// h5dump, and a SOFA-shaped file rewritten by h5py with contiguous storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "formats/hdf5.h"
#include "formats/hdf5_manifest.h"
#include "tools/test_env.h"

namespace kyr::io {
namespace {

using test::TempDir;

// The real SOFA file, or empty with the reason in `why`.
std::string real_sofa(std::string* why) {
    // stderr is merged into the output, so on failure the trimmed output becomes the reason given
    // in `why`.
    const test::CommandResult r =
        test::run_command("bash '" + std::string(KYR_SOURCE_DIR) + "/tests/tools/fetch_sofa.sh' 2>&1");
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (r.status != 0) {
        *why = out;
        return {};
    }
    // On success the path is the last line of the trimmed output, so earlier progress lines are
    // ignored. With a single line the whole output is the path.
    return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// Root-level names of one kind ("ATTRIBUTE", "DATASET") as h5dump lists them.
std::vector<std::string> h5dump_root_names(const std::string& file, const std::string& kind) {
    // -H prints only the header tree; errors are discarded, so a failing run yields no names.
    const test::CommandResult r = test::run_command("h5dump -H '" + file + "' 2>/dev/null");
    std::vector<std::string> names;
    // Only lines indented exactly three spaces match, such as `   DATASET "Data.IR" {`, which
    // lists a member directly under the root group. The size check also rejects an empty name.
    const std::string head = "   " + kind + " \"";
    const std::string tail = "\" {";
    std::istringstream in(r.output);
    std::string l;
    while (std::getline(in, l)) {
        if (l.size() > head.size() + tail.size() && l.compare(0, head.size(), head) == 0 &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
            names.push_back(l.substr(head.size(), l.size() - head.size() - tail.size()));
        }
    }
    return names;
}

// Takes its argument by value, so the caller's vector keeps the reader's order. The sorted copy is
// what the h5dump listing is compared against.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Hdf5Sofa, RealFileListsAndReadsAsH5pyAndH5dump) {
    std::string why;
    const std::string file = real_sofa(&why);
    // A fetch failure skips the test rather than failing it.
    if (file.empty()) GTEST_SKIP() << "the real SOFA file could not be fetched: " << why;
    Hdf5File reader;
    const Status st = reader.open(file);
    ASSERT_TRUE(st.ok()) << st.message;

    std::vector<std::string> attributes;
    ASSERT_TRUE(reader.attribute_names("/", &attributes).ok());
    EXPECT_EQ(attributes.size(), 23u);
    std::vector<std::string> links;
    ASSERT_TRUE(reader.links("/", &links).ok());
    EXPECT_EQ(links.size(), 16u);
    test::require_program("h5dump");
    EXPECT_EQ(sorted(attributes), h5dump_root_names(file, "ATTRIBUTE"));
    // Links are compared only with DATASET entries, so this file's root must hold only datasets
    // for the lists to match.
    EXPECT_EQ(sorted(links), h5dump_root_names(file, "DATASET"));
    std::string text;
    ASSERT_TRUE(reader.attribute_text("/", "SOFAConventions", &text).ok());
    EXPECT_EQ(text, "SimpleFreeFieldHRIR");
    ASSERT_TRUE(reader.attribute_text("/", "Comment", &text).ok());
    // An empty string attribute reads as success with empty text.
    EXPECT_EQ(text, "");

    // Its measurement data is chunked and compressed: refused by name.
    std::vector<double> ir{7.0};
    const Status refused = reader.read_dataset_double("/Data.IR", &ir);
    EXPECT_EQ(refused.code, KYR_ERR_NOT_SUPPORTED);
    EXPECT_EQ(refused.message, "chunked datasets are not supported");
    EXPECT_EQ(ir, std::vector<double>{7.0});
    EXPECT_TRUE(reader.has_dataset("/Data.IR"));
    Hdf5DatasetInfo info;
    // A path without the leading slash must resolve to the same dataset and be refused the same
    // way.
    EXPECT_EQ(reader.dataset_info("Data.IR", &info).message, "chunked datasets are not supported");

    TempDir dir;
    test::ManifestCounts counts;
    test::check_manifest(reader, test::describe_hdf5(file, dir.path().string()), file, dir.path().string(), &counts);
    // At least the 23 root attributes must have been checked.
    EXPECT_GE(counts.attributes, 23);
}

TEST(Hdf5Sofa, ContiguousRewriteReadsDataIrAsH5py) {
    std::string why;
    // `why` is not used here; an empty `real` makes the script build the synthetic file.
    const std::string real = real_sofa(&why);
    TempDir dir;
    const std::string file = dir.file("contiguous.sofa");
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_hdf5_fixtures.py";
    // Without the real file a synthetic one of the same shape stands in.
    const test::CommandResult r = test::run_command("/usr/bin/python3 '" + script + "' sofa '" + file + "' " +
                                                    (real.empty() ? "" : "'" + real + "'"));
    ASSERT_EQ(r.status, 0) << r.output;

    Hdf5File reader;
    ASSERT_TRUE(reader.open(file).ok());
    Hdf5DatasetInfo info;
    ASSERT_TRUE(reader.dataset_info("/Data.IR", &info).ok());
    // Data.IR here must be contiguous and readable: 710 by 2 by 512 float64 values.
    EXPECT_EQ(info.dims, (std::vector<uint64_t>{710, 2, 512}));
    EXPECT_EQ(info.type.kind, Hdf5TypeKind::float64);
    std::vector<std::string> attributes;
    ASSERT_TRUE(reader.attribute_names("/", &attributes).ok());
    EXPECT_EQ(attributes.size(), 23u);

    test::ManifestCounts counts;
    test::check_manifest(reader, test::describe_hdf5(file, dir.path().string()), file, dir.path().string(), &counts);
    // Requires that the contiguous rewrite's datasets were really read, not refused.
    EXPECT_GE(counts.datasets_read, 6);
    EXPECT_GE(counts.attributes, 23);
}

}  // namespace
}  // namespace kyr::io
