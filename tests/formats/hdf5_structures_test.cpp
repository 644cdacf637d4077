// Hand-laid HDF5 structures that h5py does not write: superblock variants,
// header flags and continuation chains, link message layouts, heap walks,
// attribute message versions, byte orders and layout variants.  Expected
// values are worked out by hand from the file format.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "formats/hdf5.h"
#include "formats/hdf5_builder.h"
#include "tools/test_env.h"

namespace kyr::io {
namespace {

using namespace test::h5;  // NOLINT(google-build-using-namespace)

class Hdf5Structures : public ::testing::Test {
protected:
    // Opens `bytes` written to a fresh file; the test fails when it does not.
    Hdf5File& open(const Bytes& bytes) {
        path = dir.file("image" + std::to_string(++count) + ".h5");
        test::write_file(path, bytes);
        reader = Hdf5File();
        const Status st = reader.open(path);
        EXPECT_TRUE(st.ok()) << st.message;
        return reader;
    }
    std::vector<std::string> links(const std::string& group = "/") {
        std::vector<std::string> names;
        const Status st = reader.links(group, &names);
        EXPECT_TRUE(st.ok()) << st.message;
        return names;
    }

    test::TempDir dir;
    std::string path;
    Hdf5File reader;
    int count = 0;
};

Bytes link(const Builder& f, const std::string& name, uint64_t target = 96) {
    return message(6, link_data(f, name, target));
}

TEST_F(Hdf5Structures, SuperblockVariantsFindTheRoot) {
    for (const auto& [o, version] : std::vector<std::pair<uint8_t, uint8_t>>{{8, 0}, {8, 1}, {4, 0}, {4, 1}, {2, 0}}) {
        SCOPED_TRACE(std::to_string(o) + "/" + std::to_string(version));
        Builder f(o, o, version);
        EXPECT_EQ(f.root_field(), (version == 0 ? 24u : 28u) + 5u * o);
        const uint64_t d = f.add(object_header(cat({message(1, dataspace(f, {1})), message(3, f64_type()),
                                                    message(8, compact_layout(le(0x4004000000000000, 8), 8))})));
        f.set_root(f.add(object_header(message(6, link_data(f, "x", d)))));
        open(f.bytes);
        std::vector<double> v;
        ASSERT_TRUE(reader.read_dataset_double("x", &v).ok());
        EXPECT_EQ(v, std::vector<double>{2.5});
    }
}

TEST_F(Hdf5Structures, HeaderFlagsAndChunkEndings) {
    Builder f;
    // Time stamps and phase change values (flags 0x30): the 4-byte chunk
    // size stands at address + 26; creation order fields (0x04) make every
    // message header 6 bytes.
    Bytes messages =
        cat({message(6, link_data(f, "a", 96), true), message(0, Bytes(3, 0), true),
             message(6, link_data(f, "b", 96), true), message(0, {}, true), message(6, link_data(f, "c", 96), true)});
    const Bytes header = object_header(messages, 0x36);
    EXPECT_EQ(header[26], messages.size());
    f.set_root(f.add(header));
    open(f.bytes);
    EXPECT_EQ(links(), (std::vector<std::string>{"a", "b"}));  // the empty NIL ends the chunk

    // A message ending exactly at the chunk's end is listed; three trailing
    // gap bytes end the chunk without error.
    Builder g;
    g.set_root(g.add(object_header(cat({link(g, "x"), link(g, "y"), Bytes{6, 0, 0}}))));
    open(g.bytes);
    EXPECT_EQ(links(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(Hdf5Structures, ContinuationBlocksKeepMessageOrder) {
    Builder f;
    // Block 1 (with "OCHK") holds b and continues into block 2 (without a
    // signature, parsed from its first byte) holding c.
    const Bytes block2 = link(f, "c");
    const uint64_t b1_size = 4 + link(f, "b").size() + 20 + 4;
    const uint64_t b1 =
        f.add(continuation_block(cat({link(f, "b"), continuation_message(f, 96 + b1_size, block2.size())})));
    f.add(block2);
    f.set_root(f.add(object_header(cat({link(f, "a"), continuation_message(f, b1, b1_size), link(f, "d")}))));
    open(f.bytes);
    EXPECT_EQ(links(), (std::vector<std::string>{"a", "b", "c", "d"}));

    // 32 nested blocks are followed; the 33rd fails (see the malformed table).
    Builder g;
    for (uint64_t k = 0; k < 31; ++k) g.add(continuation_block(continuation_message(g, 96 + 28 * (k + 1), 28)));
    g.add(continuation_block(cat({link(g, "deep"), Bytes(20 - link(g, "deep").size(), 0)})));
    g.set_root(g.add(object_header(continuation_message(g, 96, 28))));
    open(g.bytes);
    EXPECT_EQ(links(), std::vector<std::string>{"deep"});
}

TEST_F(Hdf5Structures, LinkMessageLayouts) {
    Builder f;
    // Flags 0x1C: type, creation order and character set present; the name
    // length at byte 12, the name from byte 13.  Flags 0x01: a 2-byte length.
    const Bytes full = cat({Bytes{1, 0x1C, 0}, Bytes(8, 0), Bytes{0}, Bytes{3}, text("abc"), f.addr(96)});
    EXPECT_EQ(full[12], 3);
    const Bytes wide = cat({Bytes{1, 0x01}, le(4, 2), text("wide"), f.addr(96)});
    // Two links of one name: the first in storage order resolves.
    const uint64_t d1 = f.add(object_header(
        cat({message(1, dataspace(f, {1})), message(3, datatype(0, 0, 1)), message(8, compact_layout(Bytes{1}, 1))})));
    const uint64_t d2 = f.add(object_header(
        cat({message(1, dataspace(f, {1})), message(3, datatype(0, 0, 1)), message(8, compact_layout(Bytes{2}, 1))})));
    f.set_root(
        f.add(object_header(cat({message(6, full), message(6, wide), link(f, "twin", d1), link(f, "twin", d2)}))));
    open(f.bytes);
    EXPECT_EQ(links(), (std::vector<std::string>{"abc", "wide", "twin", "twin"}));
    std::vector<uint8_t> raw;
    ASSERT_TRUE(reader.read_dataset_raw("/twin", &raw).ok());
    EXPECT_EQ(raw, std::vector<uint8_t>{1});
}

// A group whose links are records in a heap laid out by `place`.
Bytes heap_group(HeapPlan plan, const std::function<uint64_t(Builder&)>& place) {
    Builder f;
    plan.root = place(f);
    const uint64_t heap = f.add(heap_header(f, plan));
    f.set_root(f.add(object_header(cat({link(f, "before"), message(2, link_info(f, heap)), link(f, "after")}))));
    return f.bytes;
}

TEST_F(Hdf5Structures, FractalHeapWalks) {
    const auto records = [](const Builder& f, std::initializer_list<const char*> names) {
        Bytes b;
        for (const char* n : names) {
            const Bytes r = link_data(f, n, 96);
            b.insert(b.end(), r.begin(), r.end());
        }
        return b;
    };
    // No root block: no records.
    open(heap_group(HeapPlan{}, [](Builder&) { return kUndef; }));
    EXPECT_EQ(links(), (std::vector<std::string>{"before", "after"}));

    // A root direct block is scanned over start_block_size bytes: its
    // object area is 64 - 21 = 43 bytes, exactly filled by "r1" (13 bytes)
    // and a 19-letter name (30 bytes); "zz" lies past the block.
    open(heap_group(HeapPlan{.start_block = 64}, [&](Builder& f) {
        return f.add(direct_block(f, records(f, {"r1", "r123456789012345678", "zz"}), 64));
    }));
    EXPECT_EQ(links(), (std::vector<std::string>{"before", "r1", "r123456789012345678", "after"}));

    // Root indirect block, width 4, one row: four direct blocks in entry
    // order, undefined entries skipped; a row of undefined entries ends the
    // walk even when later rows hold addresses.
    open(heap_group(HeapPlan{.table_width = 4, .start_block = 128, .root_rows = 3}, [&](Builder& f) {
        const uint64_t a = f.add(direct_block(f, records(f, {"a"}), 128));
        const uint64_t b = f.add(direct_block(f, records(f, {"b1", "b2"}), 128));
        const uint64_t free_space = f.add(direct_block(f, Bytes{0, 1, 1, 1, 1}, 128));
        const uint64_t c = f.add(direct_block(f, records(f, {"c"}), 128));
        const uint64_t late = f.add(direct_block(f, records(f, {"late"}), 128));
        return f.add(
            indirect_block(f, {b, kUndef, a, free_space, kUndef, kUndef, kUndef, kUndef, c, late, kUndef, kUndef}));
    }));
    EXPECT_EQ(links(), (std::vector<std::string>{"before", "b1", "b2", "a", "after"}));

    // A record with a name length of 0 ends the block.
    open(heap_group(HeapPlan{.start_block = 256}, [&](Builder& f) {
        return f.add(direct_block(f, cat({records(f, {"ok"}), Bytes{1, 0, 0, 9, 9, 9}}), 256));
    }));
    EXPECT_EQ(links(), (std::vector<std::string>{"before", "ok", "after"}));
}

TEST_F(Hdf5Structures, AttributeVersionsAndValues) {
    Builder f;
    const Bytes type12 = datatype(0, 0x09, 4, 4);  // big-endian signed 32-bit, 12 bytes
    const Bytes space12 = dataspace(f, {1});       // version 2, rank 1: 12 bytes
    ASSERT_EQ(type12.size(), 12u);
    ASSERT_EQ(space12.size(), 12u);
    const Bytes v1 = attribute_data("v1", type12, space12, Bytes{0, 0, 1, 2, 0xEE}, 1);
    const Bytes v2 = attribute_data(std::string("v2\0junk", 7), type12, space12, Bytes{0, 0, 1, 3}, 2);
    EXPECT_EQ(v1.size(), 8u + 8 + 16 + 16 + 5);  // name, datatype and dataspace padded
    EXPECT_EQ(v2.size(), 8u + 7 + 12 + 12 + 4);
    const Bytes strings =
        attribute_data("s", datatype(3, 0, 4), dataspace(f, {2}), text(std::string("ab\0\0cd\0\0", 8)));
    const Bytes padded = attribute_data("p", datatype(3, 2, 5), dataspace(f, {}), text("x y  "));
    const Bytes empty = attribute_data("e", datatype(3, 0, 4), dataspace(f, {0}), {});
    const Bytes no_nul = attribute_data("v2", f64_type(), null_dataspace(), {});
    f.set_root(f.add(object_header(cat({message(12, v1), message(12, v2), message(12, strings), message(12, padded),
                                        message(12, empty), message(12, no_nul)}))));
    open(f.bytes);
    std::vector<std::string> names;
    ASSERT_TRUE(reader.attribute_names("/", &names).ok());
    EXPECT_EQ(names, (std::vector<std::string>{"v1", "v2", "s", "p", "e", "v2"}));
    Hdf5Attribute a;
    ASSERT_TRUE(reader.attribute("/", "v1", &a).ok());
    EXPECT_EQ(a.data, (std::vector<uint8_t>{2, 1, 0, 0}));  // 258, little-endian now; the 0xEE ignored
    EXPECT_FALSE(a.type.big_endian);
    EXPECT_EQ(a.type.kind, Hdf5TypeKind::int32);
    ASSERT_TRUE(reader.attribute("/", "v2", &a).ok());  // the first of two
    EXPECT_EQ(a.data, (std::vector<uint8_t>{3, 1, 0, 0}));
    std::string text_value;
    ASSERT_TRUE(reader.attribute_text("/", "s", &text_value).ok());
    EXPECT_EQ(text_value, std::string("ab\0\0cd", 6));
    ASSERT_TRUE(reader.attribute_text("/", "p", &text_value).ok());
    EXPECT_EQ(text_value, "x y  ");
    ASSERT_TRUE(reader.attribute("/", "e", &a).ok());
    EXPECT_TRUE(a.data.empty() && a.text.empty());
    EXPECT_EQ(a.dims, std::vector<uint64_t>{0});
}

TEST_F(Hdf5Structures, DenseAttributesWithNullDataspaces) {
    // Three records in one direct block: numeric, null (no value bytes),
    // string.  Counting the null one as one element would misplace the
    // third record and lose it.
    Builder f;
    const Bytes records = cat({attribute_data("n", f64_type(), dataspace(f, {1}), le(0x3FF0000000000000, 8)),
                               attribute_data("null", datatype(3, 0, 1), null_dataspace(), {}),
                               attribute_data("s", datatype(3, 0, 3), dataspace(f, {}), text("abc"))});
    const uint64_t block = f.add(direct_block(f, records, 512));
    const uint64_t heap = f.add(heap_header(f, HeapPlan{.root = block}));
    f.set_root(f.add(object_header(message(21, attribute_info(f, heap)))));
    open(f.bytes);
    std::vector<std::string> names;
    ASSERT_TRUE(reader.attribute_names("/", &names).ok());
    EXPECT_EQ(names, (std::vector<std::string>{"n", "null", "s"}));
    std::string s;
    ASSERT_TRUE(reader.attribute_text("/", "s", &s).ok());
    EXPECT_EQ(s, "abc");
    ASSERT_TRUE(reader.attribute_text("/", "null", &s).ok());
    EXPECT_EQ(s, "");
}

TEST_F(Hdf5Structures, DatasetByteOrdersAndLayouts) {
    Builder f;
    const auto dataset = [&](const Bytes& space, const Bytes& type, const Bytes& layout) {
        return f.add(object_header(cat({message(1, space), message(3, type), message(8, layout)})));
    };
    const uint64_t be_data = f.add(Bytes{1, 2, 0xFF, 0xFE});
    const uint64_t u64_data = f.add(Bytes(8, 0xFF));
    const uint64_t be16 = dataset(dataspace(f, {2}), datatype(0, 0x09, 2), contiguous_layout(f, be_data, 0));
    const uint64_t u8be = dataset(dataspace(f, {2}), datatype(0, 0x01, 1), contiguous_layout(f, be_data, 2));
    const uint64_t sbe = dataset(dataspace(f, {1}), datatype(3, 0x01, 2), contiguous_layout(f, be_data, 2));
    const uint64_t u64 = dataset(dataspace(f, {1}), datatype(0, 0, 8), contiguous_layout(f, u64_data, 8));
    const uint64_t i64 = dataset(dataspace(f, {1}), datatype(0, 0x08, 8), contiguous_layout(f, u64_data, 9));
    const uint64_t i64_short = dataset(dataspace(f, {1}), datatype(0, 0x08, 8), contiguous_layout(f, u64_data, 7));
    // Version 1 layout: the address at bytes 8-15; two dataspaces, the later
    // one wins.
    const uint64_t v1 = f.add(
        object_header(cat({message(1, dataspace(f, {4})), message(1, dataspace(f, {2})), message(3, datatype(0, 0, 1)),
                           message(8, cat({Bytes{1, 1, 1, 0, 0, 0, 0, 0}, f.addr(be_data)}))})));
    f.set_root(
        f.add(object_header(cat({link(f, "be16", be16), link(f, "u8be", u8be), link(f, "sbe", sbe), link(f, "u64", u64),
                                 link(f, "i64", i64), link(f, "i64_short", i64_short), link(f, "v1", v1)}))));
    open(f.bytes);
    std::vector<uint8_t> raw;
    std::vector<double> v;
    ASSERT_TRUE(reader.read_dataset_raw("be16", &raw).ok());
    EXPECT_EQ(raw, (std::vector<uint8_t>{2, 1, 0xFE, 0xFF}));
    ASSERT_TRUE(reader.read_dataset_double("be16", &v).ok());
    EXPECT_EQ(v, (std::vector<double>{258, -2}));
    Hdf5DatasetInfo info;
    ASSERT_TRUE(reader.dataset_info("be16", &info).ok());
    EXPECT_TRUE(info.type.big_endian);  // the stored order is reported
    ASSERT_TRUE(reader.read_dataset_raw("u8be", &raw).ok());
    EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(reader.read_dataset_raw("sbe", &raw).ok());
    EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2}));  // strings are never reordered
    ASSERT_TRUE(reader.read_dataset_double("u64", &v).ok());
    EXPECT_EQ(v, std::vector<double>{std::ldexp(1.0, 64)});
    ASSERT_TRUE(reader.read_dataset_double("i64", &v).ok());  // storage larger than the shape is fine
    EXPECT_EQ(v, std::vector<double>{-1.0});
    EXPECT_EQ(reader.read_dataset_double("i64_short", &v).message,
              "HDF5 dataset storage is shorter than its shape: i64_short");
    ASSERT_TRUE(reader.read_dataset_raw("v1", &raw).ok());
    EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2}));
}

TEST_F(Hdf5Structures, CachedAnswersOutliveChangesToTheFile) {
    Builder f;
    f.set_root(f.add(object_header(link(f, "only"))));
    open(f.bytes);
    EXPECT_EQ(links(), std::vector<std::string>{"only"});
    // The same bytes overwritten in place: listed and resolved answers come
    // from the caches, never from the file again.
    test::write_file(path, Bytes(f.bytes.size(), 0));
    EXPECT_EQ(links(), std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace kyr::io
