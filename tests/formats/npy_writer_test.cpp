// NPY archive writer: archives that unzip accepts and numpy loads with equal
// arrays, headers equal to numpy's for the arrays this system stores, the
// record layout, determinism and the limits of the ZIP fields; the float
// text and UTF-32 helpers against their tables.
#include "formats/npy_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "formats/generated.h"
#include "formats/npy.h"
#include "formats/zip_reader.h"

namespace kyr::io {
namespace {

using test::shell_quoted;
using test::TempDir;

// Reads four bytes at `at` as a little-endian value with no bounds check, so the caller keeps at +
// 3 inside the buffer; bytes 50 4B 03 04 give 0x04034B50.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
// The shifted byte is promoted to int and the result is cut back to 16 bits, so bytes 21 28 give
// 0x2821.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Copies the values' object representation in host byte order, which equals the little-endian
// payload that the '<' descrs declare only on a little-endian host.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    // The guard matters because data() of an empty vector may be null, and passing null to memcpy
    // is undefined even for a zero count.
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

// The element count is the product of the dimensions, so an empty shape gives one element (a
// scalar) and any zero dimension gives no bytes. Values follow sin(0.37 i) * 1000 cast to T, which
// stays within ±1000 and so fits int16_t.
template <class T>
NpyMember member(const std::string& name, const std::string& descr, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<T> values(n);
    for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<T>(std::sin(0.37 * static_cast<double>(i)) * 1000.0);
    return {name, descr, std::move(shape), bytes_of(values)};
}

// A unicode scalar holding `text`, padded with zero units to n code units.
NpyMember unicode_scalar(const std::string& name, const std::string& text, size_t n) {
    // Each code point becomes four bytes. The resize pads with zero units up to n units, and it
    // would cut off a text longer than n.
    std::vector<uint8_t> units = utf8_to_utf32le(text);
    units.resize(n * 4, 0);
    return {name, "<U" + std::to_string(n), {}, units};
}

// Complex elements are pairs of doubles.
NpyMember complex_member(const std::string& name, std::vector<uint64_t> shape) {
    // The extra trailing dimension of 2 makes member<double> produce two doubles per element, 16
    // bytes per <c16 item. The shape is then put back, so the stored shape is {36, 2, 77} while
    // the data holds 36*2*77*16 bytes.
    std::vector<uint64_t> pairs = shape;
    pairs.push_back(2);
    NpyMember m = member<double>(name, "<c16", pairs);
    m.shape = std::move(shape);
    return m;
}

// The members of the system's two archive kinds (compiled HRTF cache and
// kernel tables) with made-up values.
std::vector<NpyMember> system_members() {
    // Covers scalars, complex data, 1 to 5 dimensions and the f8, f4 and i2 element types, plus a
    // UTF-8 text with 2- and 4-byte sequences.
    return {
        unicode_scalar("metadata_json", "{\"format_version\": 1, \"name\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", 64),
        member<double>("band_center_frequencies_hz", "<f8", {77}),
        complex_member("coefficients", {36, 2, 77}),
        member<double>("delay_coefficients", "<f8", {36, 2}),
        member<double>("delay_bounds", "<f8", {2, 2}),
        member<float>("qmf_analysis_coefficients", "<f4", {64, 10}),
        member<float>("hybrid_analysis_low_kernel", "<f4", {3, 2, 13, 16, 2}),
        member<int16_t>("hybrid_synthesis_indices", "<i2", {154, 4}),
        member<float>("hybrid_synthesis_values", "<f4", {154}),
        member<double>("qmf_synthesis_basis", "<f8", {64, 4, 128}),
        member<double>("qmf_synthesis_taps", "<f8", {64, 10, 4}),
    };
}

TEST(NpyWriter, ArchivesPassUnzipAndLoadInNumpy) {
    test::require_program("/usr/bin/python3");
    TempDir dir;
    // The space and the two-byte é in the path exercise shell_quoted and the writer's handling of
    // non-ASCII file names.
    const std::string path = dir.file("cache \xC3\xA9.kyrhrtf");
    const std::vector<NpyMember> members = system_members();
    std::string error;
    ASSERT_TRUE(write_zip(path, members, &error)) << error;

    test::require_program("unzip");
    // The output is merged into stderr, so any unzip complaint shows up in the failure message
    // along with the status.
    const test::CommandResult unzip = test::run_command("unzip -t " + shell_quoted(path) + " 2>&1");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

    // The reference script prints one line per member with five tab-separated fields: name, descr,
    // comma-joined shape, a field every member must show as "0", and the SHA-256 of the loaded
    // array's bytes.
    const test::CommandResult r = test::run_command(
        "/usr/bin/python3 " + shell_quoted(test::tool_path("npz_reference.py")) + " load " + shell_quoted(path));
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::vector<std::string>> loaded;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t')) f.push_back(field);
        // A line with any field count other than five stops the test, so a header or warning line
        // from the script cannot be mistaken for a member.
        ASSERT_EQ(f.size(), 5u) << line;
        loaded[f[0]] = f;
    }
    // Together with the per-member lookups, this equal count shows that the archive holds exactly
    // the written names, with none extra.
    ASSERT_EQ(loaded.size(), members.size());
    for (const NpyMember& m : members) {
        const auto& f = loaded[m.name];
        ASSERT_FALSE(f.empty()) << m.name;
        EXPECT_EQ(f[1], m.descr) << m.name;
        std::string shape;
        // Joins the dimensions with commas and no spaces, giving "36,2,77" for {36, 2, 77} and an
        // empty string for a scalar, which is the form the script's third field is compared in.
        for (size_t i = 0; i < m.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(m.shape[i]);
        EXPECT_EQ(f[2], shape) << m.name;
        EXPECT_EQ(f[3], "0") << m.name;
        EXPECT_EQ(f[4], crypto::sha256_hex(m.data.data(), m.data.size())) << m.name;
    }

    // And through this system's own readers.
    ZipArchive zip;
    // Checks the same file with the system's own reader: each member is found under its name plus
    // ".npy", and its NPY header parses back to the same descr, C order and byte count.
    ASSERT_TRUE(zip.open(path, &error)) << error;
    ASSERT_EQ(zip.entries.size(), members.size());
    for (const NpyMember& m : members) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(zip.read_member(m.name + ".npy", &bytes, &error)) << error;
        NpyArray a;
        ASSERT_TRUE(parse_npy(bytes.data(), bytes.size(), &a, &error)) << error;
        EXPECT_EQ(a.descr, m.descr);
        EXPECT_FALSE(a.fortran_order);
        ASSERT_EQ(a.nbytes, m.data.size()) << m.name;
        EXPECT_EQ(std::memcmp(a.data, m.data.data(), m.data.size()), 0) << m.name;
    }
    // The member was padded to 64 units. The decoded text equals the original with no trailing
    // zeros, so npy_unicode_to_utf8 drops the padding units.
    std::vector<uint8_t> meta;
    ASSERT_TRUE(zip.read_member("metadata_json.npy", &meta, &error));
    NpyArray a;
    ASSERT_TRUE(parse_npy(meta.data(), meta.size(), &a, &error));
    std::string text;
    ASSERT_TRUE(npy_unicode_to_utf8(a, &text, &error));
    EXPECT_EQ(text, "{\"format_version\": 1, \"name\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}");
}

// Each pair is described to the script as "descr:dims", and the script's header hex for it is
// compared with npy_image's header. The cases run from U1 to U16384 and include a scalar and a
// zero-length array.
TEST(NpyWriter, HeadersEqualNumpysForTheArraysThisSystemStores) {
    test::require_program("/usr/bin/python3");
    const std::vector<std::pair<std::string, std::vector<uint64_t>>> arrays = {
        {"<U1", {}},           {"<U64", {}},
        {"<U300", {}},         {"<U16384", {}},
        {"<f8", {77}},         {"<c16", {36, 2, 77}},
        {"<f8", {36, 2}},      {"<f8", {2, 2}},
        {"<f4", {64, 10}},     {"<f4", {3, 2, 13, 16, 2}},
        {"<i2", {154, 4}},     {"<f4", {154}},
        {"<f8", {64, 4, 128}}, {"<f8", {64, 10, 4}},
        {"<f8", {}},           {"<f8", {0}},
    };
    std::string args;
    std::vector<std::string> descr_shapes;
    for (const auto& [descr, shape] : arrays) {
        // A scalar gives "<f8:", with nothing after the colon, and {0} gives "<f8:0".
        std::string descr_shape = descr + ":";
        for (size_t i = 0; i < shape.size(); ++i) descr_shape += (i ? "," : "") + std::to_string(shape[i]);
        descr_shapes.push_back(descr_shape);
        args += " " + shell_quoted(descr_shape);
    }
    const test::CommandResult r =
        test::run_command("/usr/bin/python3 " + shell_quoted(test::tool_path("npz_reference.py")) + " header" + args);
    // The script is expected to print one line per argument, in argument order, starting with that
    // argument echoed and then a tab.
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, arrays.size());
        const size_t tab = line.find('\t');
        ASSERT_EQ(line.substr(0, tab), descr_shapes[i]);
        // With an empty payload the image is just the preamble plus the padded header text, so the
        // hex covers only the header.
        const std::vector<uint8_t> img = npy_image(arrays[i].first, arrays[i].second, {});
        std::string hex;
        for (uint8_t b : img) {
            // Writes the high nibble first and uses lowercase digits, so byte 0x93 becomes "93"
            // and 0xAB becomes "ab".
            static const char* digits = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(hex, line.substr(tab + 1)) << descr_shapes[i];
        ++i;
    }
    // Catches the script printing fewer lines than there were arrays, which the loop alone would
    // not notice.
    EXPECT_EQ(i, arrays.size());
}

// 77 doubles make 616 payload bytes. The header is a 10-byte preamble plus 118 bytes of text, 128
// bytes in total. That is a multiple of 64, so the payload starts aligned.
TEST(NpyWriter, ImageLayout) {
    const std::vector<uint8_t> payload = bytes_of(std::vector<double>(77, 0.25));
    const std::vector<uint8_t> img = npy_image("<f8", {77}, payload);
    ASSERT_EQ(img.size(), 128u + payload.size());
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (77,), }";
    ASSERT_EQ(dict.size(), 58u);
    // The preamble is the magic byte 0x93, "NUMPY", version 1.0, then the little-endian text
    // length 118 = 58 dict bytes + 59 spaces + 1 newline.
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 10),
              (std::vector<uint8_t>{0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 118, 0}));
    EXPECT_EQ(std::string(img.begin() + 10, img.begin() + 128), dict + std::string(59, ' ') + "\n");
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), img.begin() + 128));

    struct Case {
        std::vector<uint64_t> shape;
        std::string text;
    };
    // A scalar shows "()", one dimension keeps the trailing comma as in "(0,)", several are joined
    // by ", ", and the largest uint64_t is printed in full. Every header is padded to a multiple
    // of 64 and ends in a newline.
    for (const Case& c : {Case{{}, "()"}, Case{{0}, "(0,)"}, Case{{36, 2, 77}, "(36, 2, 77)"},
                          Case{{18446744073709551615ull, 1}, "(18446744073709551615, 1)"}}) {
        const std::vector<uint8_t> h = npy_image("<i2", c.shape, {});
        const std::string header(h.begin() + 10, h.end());
        EXPECT_NE(header.find("'shape': " + c.text + ", }"), std::string::npos) << header;
        EXPECT_EQ(h.size() % 64, 0u) << c.text;
        EXPECT_EQ(h.back(), '\n');
    }
    // The descr is written verbatim; a header text over 65535 bytes cannot
    // be written.
    EXPECT_FALSE(npy_image("<f8', 'x': '1", {1}, {}).empty());
    // A 65500-byte descr pushes the header text past 65535, the most the version 1.0 16-bit length
    // field can hold, and an empty image is returned.
    EXPECT_TRUE(npy_image(std::string(65500, 'd'), {1}, {}).empty());
}

TEST(NpyWriter, ArchiveLayout) {
    // An empty member list gives only the 22-byte end record: its signature followed by zero
    // counts, zero sizes, zero offset and no comment.
    EXPECT_EQ(zip_bytes({}),
              (std::vector<uint8_t>{0x50, 0x4B, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The list includes a duplicate name, a name that already ends in ".npy" (it gets a second
    // ".npy"), and a zero-length u1 array. The writer keeps all four.
    const std::vector<NpyMember> members = {
        {"coefficients", "<f8", {2}, bytes_of(std::vector<double>{1.0, 2.0})},
        {"scalar", "<i2", {}, bytes_of(std::vector<int16_t>{-3})},
        {"twice.npy", "|u1", {0}, {}},
        {"coefficients", "<f8", {1}, bytes_of(std::vector<double>{5.0})},
    };
    const std::vector<uint8_t> b = zip_bytes(members);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b, zip_bytes(members));  // deterministic

    // Each local header is checked in turn: signature, version needed 20, flags 0, method 0
    // (stored), time field 0 and a fixed date field 0x2821. Because the sizes are equal and there
    // are no extra bytes, the NPY image follows the 30-byte header and the name directly.
    size_t local = 0;
    const std::vector<std::string> names = {"coefficients.npy", "scalar.npy", "twice.npy.npy", "coefficients.npy"};
    std::vector<size_t> locals;
    for (size_t k = 0; k < members.size(); ++k) {
        locals.push_back(local);
        ASSERT_EQ(le32(b, local), 0x04034B50u);
        EXPECT_EQ(le16(b, local + 4), 20);
        EXPECT_EQ(le16(b, local + 6), 0);
        EXPECT_EQ(le16(b, local + 8), 0);
        EXPECT_EQ(le16(b, local + 10), 0);
        EXPECT_EQ(le16(b, local + 12), 0x2821);
        const uint32_t size = le32(b, local + 18);
        EXPECT_EQ(le32(b, local + 22), size);
        EXPECT_EQ(le16(b, local + 26), names[k].size());
        EXPECT_EQ(le16(b, local + 28), 0);
        EXPECT_EQ(std::string(b.begin() + static_cast<ptrdiff_t>(local + 30),
                              b.begin() + static_cast<ptrdiff_t>(local + 30 + names[k].size())),
                  names[k]);
        const std::vector<uint8_t> img = npy_image(members[k].descr, members[k].shape, members[k].data);
        EXPECT_EQ(size, img.size());
        EXPECT_TRUE(
            std::equal(img.begin(), img.end(), b.begin() + static_cast<ptrdiff_t>(local + 30 + names[k].size())));
        // The CRC at offset 14 must be the CRC-32 of the whole NPY image, header included, since
        // stored members keep the image as is.
        EXPECT_EQ(le32(b, local + 14), crc32_of(img.data(), img.size()));
        // Moves to the next header: 30 fixed bytes + name + data. For "coefficients.npy" with two
        // doubles that is 30 + 16 + (128 + 16) = 190.
        local += 30 + names[k].size() + size;
    }
    const size_t directory = local;
    size_t c = directory;
    // Each central entry repeats the CRC and sizes of its local header. It has zero extra,
    // comment, disk, internal and external fields, and records the local header's offset at 42. It
    // takes 46 bytes plus the name.
    for (size_t k = 0; k < members.size(); ++k) {
        ASSERT_EQ(le32(b, c), 0x02014B50u);
        EXPECT_EQ(le16(b, c + 4), 20);
        EXPECT_EQ(le16(b, c + 6), 20);
        EXPECT_EQ(le16(b, c + 14), 0x2821);
        EXPECT_EQ(le32(b, c + 16), le32(b, locals[k] + 14));
        EXPECT_EQ(le32(b, c + 20), le32(b, locals[k] + 18));
        EXPECT_EQ(le32(b, c + 24), le32(b, locals[k] + 18));
        for (size_t off : {30, 32, 34, 36}) EXPECT_EQ(le16(b, c + off), 0);
        EXPECT_EQ(le32(b, c + 38), 0u);
        EXPECT_EQ(le32(b, c + 42), locals[k]);
        c += 46 + names[k].size();
    }
    // The 22-byte end record follows the directory, with no comment. It gives 4 entries on this
    // disk and 4 in total, the directory's size as the distance from its start to c, and its
    // offset.
    ASSERT_EQ(b.size(), c + 22);
    EXPECT_EQ(le32(b, c), 0x06054B50u);
    EXPECT_EQ(le16(b, c + 8), 4);
    EXPECT_EQ(le16(b, c + 10), 4);
    EXPECT_EQ(le32(b, c + 12), c - directory);
    EXPECT_EQ(le32(b, c + 16), directory);
    EXPECT_EQ(le16(b, c + 20), 0);

    // Duplicates are both written; the reader finds the first.
    ZipArchive zip;
    std::string error;
    // Reads the image from memory. Of the two "coefficients.npy" entries, the one returned holds
    // members[0]'s two doubles.
    ASSERT_TRUE(zip.open_image(b, &error)) << error;
    std::vector<uint8_t> first;
    ASSERT_TRUE(zip.read_member("coefficients.npy", &first, &error)) << error;
    EXPECT_EQ(first, npy_image("<f8", {2}, members[0].data));
}

TEST(NpyWriter, WritingFiles) {
    TempDir dir;
    const std::vector<NpyMember> members = system_members();
    const std::string a = dir.file("a.npz");
    const std::string b = dir.file("b.npz");
    // The sentinel text shows that a successful write leaves the message untouched. The second
    // call shows that a null message pointer is accepted.
    std::string error = "untouched";
    ASSERT_TRUE(write_zip(a, members, &error));
    ASSERT_TRUE(write_zip(b, members, nullptr));
    EXPECT_EQ(error, "untouched");
    // Both files and the in-memory image are byte-identical, so the output depends only on the
    // members.
    EXPECT_EQ(test::read_bytes(a), test::read_bytes(b));
    EXPECT_EQ(test::read_bytes(a), zip_bytes(members));

    // Parent directories are not created, so opening fails and the message quotes the full path.
    const std::string missing = dir.file("no/such/dir/x.npz");
    EXPECT_FALSE(write_zip(missing, members, &error));
    EXPECT_EQ(error, "cannot open " + missing + " for writing");

    // Writes to /dev/full fail with no space left, so the open succeeds and the failure shows up
    // as a short write.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(write_zip("/dev/full", members, &error));
        EXPECT_EQ(error, "short write to /dev/full");
    }
}

TEST(NpyWriter, InputBeyondTheZipFieldsIsRefused) {
    TempDir dir;
    const std::string path = dir.file("x.npz");
    std::string error;

    // 65536 members exceed the end record's 16-bit entry counts. zip_bytes gives an empty image,
    // write_zip refuses without creating the file, and 65535 members are accepted.
    std::vector<NpyMember> many(65536, NpyMember{"m", "|u1", {0}, {}});
    EXPECT_TRUE(zip_bytes(many).empty());
    EXPECT_FALSE(write_zip(path, many, &error));
    EXPECT_EQ(error, "cannot write " + path + ": more than 65535 members");
    EXPECT_FALSE(std::filesystem::exists(path));
    many.pop_back();
    EXPECT_FALSE(zip_bytes(many).empty());

    // The name is stored with ".npy" appended, so 65532 + 4 = 65536 bytes overflows the 16-bit
    // name length while 65531 + 4 = 65535 fits.
    const std::vector<NpyMember> long_name = {{std::string(65532, 'n'), "|u1", {0}, {}}};
    EXPECT_TRUE(zip_bytes(long_name).empty());
    EXPECT_FALSE(write_zip(path, long_name, &error));
    EXPECT_EQ(error, "cannot write " + path + ": member name longer than 65535 bytes");
    EXPECT_FALSE(zip_bytes({{std::string(65531, 'n'), "|u1", {0}, {}}}).empty());

    // The same limit as in ImageLayout, reported through write_zip with the member's stored name
    // "h.npy". No file is left behind.
    const std::vector<NpyMember> long_header = {{"h", std::string(65500, 'd'), {0}, {}}};
    EXPECT_FALSE(write_zip(path, long_header, &error));
    EXPECT_EQ(error, "cannot write " + path + ": NPY header of h.npy longer than 65535 bytes");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FloatText, TableOfValues) {
    struct Case {
        double value;
        const char* text;
    };
    // The table requires the shortest text that reads back to the same double, with fixed notation
    // for magnitudes from 1e-4 up to below 1e16 and exponent form with a sign and at least two
    // digits outside that range ("1e-05", "1e+16"). NaN loses its sign, and infinities are spelled
    // out.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e16 - 2, "9999999999999998.0"},
        {0.0001, "0.0001"},
        {0.00015, "0.00015"},
        {0.00001, "1e-05"},
        {1e-7, "1e-07"},
        {9007199254740992.0, "9007199254740992.0"},
        {18446744073709551616.0, "1.8446744073709551616e+19"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {1e100, "1e+100"},
        {-2.5e-300, "-2.5e-300"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const Case& c : cases) EXPECT_EQ(python_float_repr(c.value), c.text) << c.text;
}

TEST(Utf32Text, TableOfInputs) {
    struct Case {
        std::string in;
        std::vector<uint8_t> out;
    };
    // Valid sequences give their code point as four little-endian bytes; the 4-byte F0 9F 98 80
    // gives 0x1F600. A lead byte of 0x80 or 0xFF gives U+FFFD. Other lead bytes take the low six
    // bits of whatever following bytes are present, without checking them: C3 41 gives (3 << 6) |
    // 1 = 0xC1, and a lone E2 gives 2. Overlong, surrogate and 21-bit forms decode as they stand,
    // and an embedded NUL is kept as a zero unit.
    const Case cases[] = {
        {"", {}},
        {"\x41", {0x41, 0, 0, 0}},
        {"\xC3\xA9", {0xE9, 0, 0, 0}},
        {"\xE2\x82\xAC", {0xAC, 0x20, 0, 0}},
        {"\xF0\x9F\x98\x80", {0x00, 0xF6, 0x01, 0}},
        {"\x80\x41", {0xFD, 0xFF, 0, 0, 0x41, 0, 0, 0}},
        {"\xFF", {0xFD, 0xFF, 0, 0}},
        {"\xC3\x41", {0xC1, 0, 0, 0}},
        {"\xE2\x82", {0x82, 0, 0, 0}},
        {"\xE2", {0x02, 0, 0, 0}},
        {std::string("\xC0\x80", 2), {0, 0, 0, 0}},
        {"\xED\xA0\x80", {0x00, 0xD8, 0, 0}},
        {"\xF7\xBF\xBF\xBF", {0xFF, 0xFF, 0x1F, 0}},
        {std::string("a\0b", 3), {'a', 0, 0, 0, 0, 0, 0, 0, 'b', 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_to_utf32le(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kyr::io
