// The reader against files written by h5py: every link list, attribute and
// dataset of the feature file compared with h5py's and h5dump's reading, the
// refused features with their texts, object paths and the reader's states.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "formats/hdf5.h"
#include "formats/hdf5_manifest.h"
#include "tools/test_env.h"

namespace kyr::io {
namespace {

using test::TempDir;

// Each test gets its own temporary directory, regenerates features.h5 there with the Python
// generator and opens it, so every test reads a freshly written file through the shared reader
// member.
class Hdf5Features : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir.file("features.h5");
        const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_hdf5_fixtures.py";
        // The generator script is found under the source tree named by KYR_SOURCE_DIR and writes
        // the feature file into this test's own directory.
        test::fixture_step("/usr/bin/python3 " + test::quoted(script) + " features " + test::quoted(file));
        // A fatal assertion in SetUp keeps gtest from running the test body, so each test may
        // assume an open reader.
        const Status st = reader.open(file);
        ASSERT_TRUE(st.ok()) << st.message;
    }

    // Members are destroyed in reverse order of declaration, so the reader goes before the
    // directory that holds its file.
    TempDir dir;
    std::string file;
    Hdf5File reader;
};

TEST_F(Hdf5Features, EverythingReadsAsH5pyAndH5dumpReadIt) {
    // The reference listing must exceed 40 lines before it is compared at all.
    const auto lines = test::describe_hdf5(file, dir.path().string());
    ASSERT_GT(lines.size(), 40u);
    test::ManifestCounts counts;
    test::check_manifest(reader, lines, file, dir.path().string(), &counts);
    // Guards against a manifest that silently checked little.
    EXPECT_GE(counts.groups, 15);
    // An equality rather than a floor: exactly three groups are refused, so any group that starts
    // or stops being refused changes this count.
    EXPECT_EQ(counts.refused_groups, 3);
    EXPECT_GE(counts.attributes, 18);
    EXPECT_GE(counts.datasets_read, 20);
    // h5dump must be present before its image count is checked; at least 15 images must have been
    // compared against it.
    test::require_program("h5dump");
    EXPECT_GE(counts.h5dump_images, 15);
}

TEST_F(Hdf5Features, DenseStorageKeepsNullAttributesAndEveryLink) {
    // Twelve attributes in a fractal heap, three of them with a null
    // dataspace between the others: none may be lost.
    std::vector<std::string> names;
    // The names come out of the dense heap and must count all twelve, the null-dataspace ones
    // included.
    ASSERT_TRUE(reader.attribute_names("/dense_attrs", &names).ok());
    ASSERT_EQ(names.size(), 12u);
    Hdf5Attribute a;
    ASSERT_TRUE(reader.attribute("/dense_attrs", "a05", &a).ok());
    // A null-dataspace attribute carries no dims, data or text, yet keeps its declared string
    // type.
    EXPECT_TRUE(a.null_dataspace);
    EXPECT_TRUE(a.dims.empty() && a.data.empty() && a.text.empty());
    EXPECT_EQ(a.type.kind, Hdf5TypeKind::string);
    // Seeded with a non-empty value so the check proves attribute_text overwrites it with an empty
    // string for a null attribute.
    std::string text = "stale";
    ASSERT_TRUE(reader.attribute_text("/dense_attrs", "a05", &text).ok());
    EXPECT_EQ(text, "");
    ASSERT_TRUE(reader.attribute_text("/dense_attrs", "a10", &text).ok());
    EXPECT_EQ(text, "text 10");
    // A compact null attribute in the root header.
    ASSERT_TRUE(reader.attribute("/", "nothing", &a).ok());
    EXPECT_TRUE(a.null_dataspace);

    ASSERT_TRUE(reader.links("/dense_links", &names).ok());
    // Twenty links come back with member_19 first and member_00 last; the test pins this order.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "member_19");
    EXPECT_EQ(names.back(), "member_00");
    std::vector<uint8_t> leaf;
    // A path without the leading slash walks through the dense group into a nested dataset.
    ASSERT_TRUE(reader.read_dataset_raw("dense_links/member_02/inner/leaf", &leaf).ok());
    EXPECT_EQ(leaf, (std::vector<uint8_t>{1, 0, 2, 0, 3, 0}));
}

TEST_F(Hdf5Features, NullAndEmptyDatasetsHaveNoElements) {
    Hdf5DatasetInfo info;
    ASSERT_TRUE(reader.dataset_info("/null", &info).ok());
    EXPECT_TRUE(info.null_dataspace);
    EXPECT_EQ(info.element_count(), 0u);
    // The non-empty seed shows that reading a null dataset empties the output rather than leaving
    // it as it was.
    std::vector<double> values{1.0};
    ASSERT_TRUE(reader.read_dataset_double("/null", &values).ok());
    EXPECT_TRUE(values.empty());
    ASSERT_TRUE(reader.dataset_info("/empty", &info).ok());
    // A zero extent gives no elements, yet this is a real dataspace, unlike /null.
    EXPECT_EQ(info.dims, (std::vector<uint64_t>{3, 0}));
    EXPECT_FALSE(info.null_dataspace);
    ASSERT_TRUE(reader.dataset_info("/scalar", &info).ok());
    // A scalar has no dims and counts one element, matching the empty-dims case in
    // ReaderStatesAndMoves.
    EXPECT_EQ(info.element_count(), 1u);
    ASSERT_TRUE(reader.read_dataset_double("/scalar", &values).ok());
    EXPECT_EQ(values, std::vector<double>{2.5});
}

TEST_F(Hdf5Features, SoftAndExternalLinksAreRefused) {
    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"/soft", "soft HDF5 link 'to_f64' is not supported"},
        {"/external", "external HDF5 link 'elsewhere' is not supported"},
    };
    // For both link kinds the refusal carries NOT_SUPPORTED, stage render and the link's own text,
    // while the name list keeps its seeded entry.
    for (const Case& c : cases) {
        std::vector<std::string> names{"kept"};
        const Status st = reader.links(c.path, &names);
        EXPECT_EQ(st.code, KYR_ERR_NOT_SUPPORTED);
        EXPECT_EQ(st.stage, "render");
        EXPECT_EQ(st.message, c.message);
        EXPECT_EQ(names, std::vector<std::string>{"kept"});
        Hdf5DatasetInfo info;
        // Resolving a path through the refused link fails with the same text, and has_dataset
        // answers false instead of reporting an error.
        EXPECT_EQ(reader.dataset_info(std::string(c.path) + "/x", &info).message, c.message);
        EXPECT_FALSE(reader.has_dataset(std::string(c.path) + "/x"));
    }
}

TEST_F(Hdf5Features, ObjectPaths) {
    std::vector<std::string> a, b;
    ASSERT_TRUE(reader.links("/", &a).ok());
    ASSERT_TRUE(reader.links("", &b).ok());
    // The root may be named as a slash or as an empty string; both list the same links.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.front(), "f64");
    // Listing the links of a dataset succeeds and yields an empty list.
    ASSERT_TRUE(reader.links("/f64", &a).ok());
    EXPECT_TRUE(a.empty());

    std::vector<uint8_t> x, y;
    ASSERT_TRUE(reader.read_dataset_raw("/compact_links/two", &x).ok());
    ASSERT_TRUE(reader.read_dataset_raw("compact_links/two", &y).ok());
    EXPECT_EQ(x, y);

    struct Case {
        std::string path;
        kyr_error code;
        std::string message;
    };
    // Empty components, from a trailing or doubled slash, are argument errors; names that match
    // nothing, compared case-sensitively, are format errors; a group is found but is not a
    // dataset.
    const Case cases[] = {
        {"/compact_links/", KYR_ERR_INVALID_ARGUMENT, "empty link name in HDF5 path /compact_links/"},
        {"/compact_links//two", KYR_ERR_INVALID_ARGUMENT, "empty link name in HDF5 path /compact_links//two"},
        {"//f64", KYR_ERR_INVALID_ARGUMENT, "empty link name in HDF5 path //f64"},
        {"nope/two", KYR_ERR_INPUT_FORMAT, "HDF5 object not found: nope/two"},
        {"/compact_links/four", KYR_ERR_INPUT_FORMAT, "HDF5 object not found: /compact_links/four"},
        {"/Compact_links", KYR_ERR_INPUT_FORMAT, "HDF5 object not found: /Compact_links"},
        {"/compact_links", KYR_ERR_INPUT_FORMAT, "HDF5 object is not a dataset: /compact_links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Hdf5DatasetInfo info;
        // Seeded so each failure can be shown to leave dims untouched.
        info.dims = {9};
        const Status st = reader.dataset_info(c.path, &info);
        EXPECT_EQ(st.code, c.code);
        EXPECT_EQ(st.message, c.message);
        EXPECT_EQ(info.dims, std::vector<uint64_t>{9});
        EXPECT_FALSE(reader.has_dataset(c.path));
    }
    // The null output is checked before the lookup, so a missing attribute still reports the null
    // pointer first.
    EXPECT_EQ(reader.attribute_text("/", "missing", nullptr).message, "null text");
    std::string t;
    EXPECT_EQ(reader.attribute_text("/", "missing", &t).message, "HDF5 attribute not found: missing");
    EXPECT_EQ(reader.attribute_text("/", "Title", &t).message, "HDF5 attribute not found: Title");
}

TEST_F(Hdf5Features, ReaderStatesAndMoves) {
    Hdf5File closed;
    EXPECT_FALSE(closed.is_open());
    EXPECT_FALSE(closed.has_dataset("/f64"));
    std::vector<std::string> names;
    // Argument checks come before the open check: a closed reader given a null list reports
    // INVALID_ARGUMENT, and only with a real list does it report STATE.
    EXPECT_EQ(closed.links("/", nullptr).code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(closed.links("/", nullptr).message, "null name list");
    EXPECT_EQ(closed.links("/", &names).code, KYR_ERR_STATE);
    EXPECT_EQ(closed.links("/", &names).message, "HDF5 reader is not open");
    Hdf5Attribute attr;
    EXPECT_EQ(closed.attribute("/", "x", nullptr).message, "null attribute");
    EXPECT_EQ(closed.attribute("/", "x", &attr).message, "HDF5 reader is not open");
    EXPECT_EQ(closed.dataset_info("/", nullptr).message, "null dataset info");
    EXPECT_EQ(closed.read_dataset_raw("/", nullptr).message, "null dataset buffer");
    EXPECT_EQ(closed.read_dataset_double("/", nullptr).message, "null dataset buffer");

    // Failing opens before the file is touched leave an open reader usable.
    EXPECT_EQ(reader.open(dir.file("missing.h5")).code, KYR_ERR_INPUT_NOT_FOUND);
    EXPECT_EQ(reader.open(dir.file("missing.h5")).message, "HDF5 file not found: " + dir.file("missing.h5"));
    // A directory exists but has no size to query, so open fails with KYR_ERR_IO after the
    // existence check.
    const Status d = reader.open(dir.path().string());
    EXPECT_EQ(d.code, KYR_ERR_IO);
    EXPECT_EQ(d.message, "cannot query the size of " + dir.path().string());
    EXPECT_TRUE(reader.is_open());
    EXPECT_TRUE(reader.has_dataset("/f64"));

    // Move construction hands the open file over; the moved-from reader is closed, open() on it
    // reports that it is not constructed, and queries report that it is not open.
    Hdf5File moved(std::move(reader));
    EXPECT_TRUE(moved.is_open());
    EXPECT_TRUE(moved.has_dataset("/f64"));
    EXPECT_FALSE(reader.is_open());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(reader.has_dataset("/f64"));
    EXPECT_EQ(reader.open(file).message, "HDF5 reader is not constructed");
    EXPECT_EQ(reader.links("/", &names).message, "HDF5 reader is not open");
    // Move assignment restores a working reader, and move-assigning a reader to itself leaves it
    // open and readable.
    reader = std::move(moved);
    EXPECT_TRUE(reader.has_dataset("/f64"));
    Hdf5File& self = reader;
    reader = std::move(self);
    EXPECT_TRUE(reader.has_dataset("/f64"));

    Hdf5DatasetInfo info;
    // 2^33 x 2^31 is 2^64, which overflows uint64_t, so element_count saturates at the maximum; a
    // zero extent anywhere still gives 0, and no dims give 1.
    info.dims = {uint64_t{1} << 33, uint64_t{1} << 31};
    EXPECT_EQ(info.element_count(), std::numeric_limits<uint64_t>::max());
    info.dims = {uint64_t{1} << 33, uint64_t{1} << 31, 0};
    EXPECT_EQ(info.element_count(), 0u);
    info.dims = {3, 0};
    EXPECT_EQ(info.element_count(), 0u);
    info.dims = {};
    EXPECT_EQ(info.element_count(), 1u);
}

}  // namespace
}  // namespace kyr::io
