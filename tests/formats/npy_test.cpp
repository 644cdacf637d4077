// NPY reader and converters: images written by numpy in format versions 1, 2
// and 3 (row- and column-major, every accepted descr and refused ones), and
// hand-made images at the edges of the header rules and of 64-bit sizes.
#include "formats/npy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/generated.h"

namespace kyr::io {
namespace {

// An image of the given major version around a header text and payload.
std::vector<uint8_t> image(const std::string& header, const std::vector<uint8_t>& payload = {}, int major = 1) {
    // The magic is 0x93 followed by NUMPY, then the major byte and a minor byte of 0. Version 1
    // stores the header length in two little-endian bytes, so its header text starts at offset 10.
    // Any other major gets four bytes and starts at 12. Nothing pads the header, so the reader
    // must accept a payload at any offset.
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    const size_t n = header.size();
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(static_cast<uint8_t>(n >> 8));
    // Versions 0 and 4 also take the four-byte branch. The v0 and v4 cases below are built as
    // version 1 and only have their major byte patched afterwards.
    if (major != 1) {
        b.push_back(static_cast<uint8_t>(n >> 16));
        b.push_back(static_cast<uint8_t>(n >> 24));
    }
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Writes the header as a Python dict literal, in the same shape the numpy writer uses, down to the
// trailing ", }" and newline. The shape is inserted as given, for example "(2, 3)" or "()".
std::string dict(const std::string& descr, const std::string& shape, bool fortran = false) {
    return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape +
           ", }\n";
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    // The guard matters because an empty vector may have a null data pointer, and passing null to
    // memcpy is undefined even with a size of zero. The copy is the host's byte representation of
    // the values.
    std::vector<uint8_t> b(values.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

// Builds expected messages for descrs that get escaped. A descr of 300 bytes of 0x01 is shown as
// its first 18 escapes, then "...", then its last 18 escapes, so the message stays short.
std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Holds one parse_npy verdict, the message it left behind, and the array it filled.
struct Parsed {
    bool ok = false;
    std::string error;
    NpyArray array;
};

Parsed parse(const std::vector<uint8_t>& img) {
    Parsed p;
    // Seeding the message lets the success checks prove that a successful parse leaves the
    // caller's text untouched.
    p.error = "previous text";
    p.ok = parse_npy(img.data(), img.size(), &p.array, &p.error);
    // The same result without a message.
    NpyArray silent;
    // Parses a second time with a null message pointer, to check that the verdict does not depend
    // on whether a message is requested.
    EXPECT_EQ(parse_npy(img.data(), img.size(), &silent, nullptr), p.ok);
    return p;
}

TEST(NpyReader, HeaderRules) {
    struct Case {
        const char* what;
        std::vector<uint8_t> img;
        std::string error;  // empty: parses
        std::string descr = "";
        std::vector<int64_t> shape = {};
        bool fortran = false;
    };
    // 2 × 3 elements of 8 bytes each gives 48 payload bytes.
    const std::vector<uint8_t> f8_2x3(48, 0);
    // Cut to 11 bytes, one short of the 12 needed for the magic, the version and a four-byte
    // length.
    std::vector<uint8_t> v2_short = image(dict("<f8", "()"), std::vector<uint8_t>(8), 2);
    v2_short.resize(11);
    std::vector<uint8_t> minor7 = image(dict("<f8", "(1,)"), std::vector<uint8_t>(8));
    // The minor byte is ignored, so this still parses as version 1.
    minor7[7] = 7;
    std::vector<uint8_t> long_header = image(dict("<f8", "(1,)"), std::vector<uint8_t>(8));
    // This raises the declared header length to 255, far more than the roughly 60-byte header and
    // 8-byte payload that actually follow.
    long_header[8] = 0xFF;
    std::vector<uint8_t> nine = image(dict("<f8", "()"));
    // Nine bytes is one short of the 10-byte version 1 prefix. The case expects the generic "not a
    // .npy image" message here, not a truncation message.
    nine.resize(9);
    std::vector<uint8_t> bad_magic = image(dict("<f8", "()"), std::vector<uint8_t>(8));
    bad_magic[1] = 'n';
    std::vector<uint8_t> v0 = image(dict("<f8", "()"), std::vector<uint8_t>(8));
    v0[6] = 0;
    std::vector<uint8_t> v4 = v0;
    v4[6] = 4;
    // An empty error field means the image must parse. Notes on the size cases: (4294967296,
    // 1073741824) is 2^32 × 2^30 = 2^62 elements, and 2^62 × 4 bytes wraps 2^64. A zero dimension
    // keeps the total at zero however large the other dimensions are. <U4611686018427387903 needs
    // 4 × (2^62 − 1) = 18446744073709551612 bytes, which still fits, but two of them do not.
    const std::vector<Case> cases = {
        {"9 bytes", nine, "not a .npy image"},
        {"magic", bad_magic, "not a .npy image"},
        {"v2 image of 11 bytes", v2_short, "truncated .npy v2 header"},
        {"v3 image of 11 bytes",
         [&] {
             // A version 3 image reports the same "v2 header" message as version 2.
             auto b = v2_short;
             b[6] = 3;
             return b;
         }(),
         "truncated .npy v2 header"},
        {"major 0", v0, "unsupported .npy version 0"},
        {"major 4", v4, "unsupported .npy version 4"},
        {"minor 7 read as version 1", minor7, "", "<f8", {1}},
        {"header past the image", long_header, "truncated .npy header"},
        {"scalar", image(dict("<f8", "()"), std::vector<uint8_t>(8)), "", "<f8", {}},
        {"zero dimension, no payload", image(dict("<f8", "(3, 0)")), "", "<f8", {3, 0}},
        {"bytes after the payload", image(dict("<i2", "(2, 3)"), std::vector<uint8_t>(20)), "", "<i2", {2, 3}},
        {"one byte short", image(dict("<f8", "(2, 3)"), std::vector<uint8_t>(47)),
         ".npy payload truncated (need 48 bytes)"},
        {"column-major", image(dict("<f8", "(2, 3)", true), f8_2x3), "", "<f8", {2, 3}, true},
        {"True without the blank",
         image("{'descr': '<f8', 'fortran_order':True, 'shape': (2, 3), }", f8_2x3),
         "",
         "<f8",
         {2, 3},
         false},
        {"lower-case true",
         image("{'descr': '<f8', 'fortran_order': true, 'shape': (2, 3), }", f8_2x3),
         "",
         "<f8",
         {2, 3},
         false},
        {"keys reordered",
         image("{'shape': (2, 3), 'descr': '<f8', 'fortran_order': True}", f8_2x3),
         "",
         "<f8",
         {2, 3},
         true},
        {"tab after the colon, no braces", image("'descr':\t'<f8' 'shape':\t[2 3]", f8_2x3), "", "<f8", {2, 3}},
        {"shape ends at its parenthesis", image("{'descr': '<f8', 'shape': (2,)3, 'x': (7,)}", f8_2x3), "", "<f8", {2}},
        {"shape without a closing parenthesis", image("{'descr': '<f8', 'shape': (2, 3", f8_2x3), "", "<f8", {2, 3}},
        {"no descr", image("{'shape': (2,), }"), ".npy header without descr"},
        {"descr key at the very end", image("{'shape': (2,), 'descr'"), ".npy header without descr"},
        {"descr without a colon", image("{'shape': (2,), 'descr' '<f8'"), ".npy header without descr"},
        {"no shape", image("{'descr': '<f8', }"), ".npy header without shape"},
        {"unquoted descr, nothing after", image("{'shape': (2,), 'descr': f8}"), ".npy descr is not a quoted string"},
        {"unquoted descr, a later key quoted", image("{'descr': f8, 'shape': (2,), }"), "unsupported .npy dtype shape"},
        {"descr value with one quote at its end", image("{'shape': (2,), 'descr': '"),
         ".npy descr is not a quoted string"},
        {"empty descr", image("{'descr': '', 'shape': (2,), }"), "unsupported .npy dtype "},
        {">f8", image(dict(">f8", "(1,)"), std::vector<uint8_t>(8)), "unsupported .npy dtype >f8"},
        {"|f4", image(dict("|f4", "(1,)"), std::vector<uint8_t>(4)), "unsupported .npy dtype |f4"},
        {"|f8", image(dict("|f8", "(1,)"), std::vector<uint8_t>(8)), "", "|f8", {1}},
        {"=u1", image(dict("=u1", "(1,)"), std::vector<uint8_t>(1)), "unsupported .npy dtype =u1"},
        {"<u1", image(dict("<u1", "(1,)"), std::vector<uint8_t>(1)), "", "<u1", {1}},
        {"<U0", image(dict("<U0", "()")), "malformed unicode .npy dtype <U0"},
        {"<Ux", image(dict("<Ux", "()")), "malformed unicode .npy dtype <Ux"},
        {"<U", image(dict("<U", "()")), "unsupported .npy dtype <U"},
        {"<U12abc", image(dict("<U12abc", "()"), std::vector<uint8_t>(48)), "", "<U12abc", {}},
        {"=U2", image(dict("=U2", "(2,)"), std::vector<uint8_t>(16)), "", "=U2", {2}},
        {"|U2", image(dict("|U2", "()"), std::vector<uint8_t>(8)), "unsupported .npy dtype |U2"},
        // A descr is shown as texts read from a file are: escaped, a long
        // one by its ends.
        {"descr holding controls", image(dict("<\x1B[2J\n\xFF", "(1,)")), "unsupported .npy dtype <\\x1B[2J\\n\\xFF"},
        {"unicode descr holding a control", image(dict("<U\x07", "()")), "malformed unicode .npy dtype <U\\x07"},
        {"descr of 300 controls", image(dict(std::string(300, '\x01'), "()")),
         "unsupported .npy dtype " + repeated("\\x01", 18) + "..." + repeated("\\x01", 18)},
        // 64-bit bounds: a dimension, the unicode count and the payload size.
        {"dimension of 2^63", image(dict("<f8", "(9223372036854775808,)")), ".npy shape dimension too large"},
        {"dimension of 2^63 - 1", image(dict("|u1", "(9223372036854775807,)")),
         ".npy payload truncated (need 9223372036854775807 bytes)"},
        {"payload of 2^64 bytes", image(dict("<i4", "(4294967296, 1073741824)")), ".npy payload size too large"},
        {"payload over 2^64 with a zero dimension",
         image(dict("<c16", "(18446744073, 0, 99999999999)")),
         "",
         "<c16",
         {18446744073, 0, 99999999999}},
        {"unicode count of 2^62", image(dict("<U4611686018427387904", "()")),
         "unicode .npy dtype too large <U4611686018427387904"},
        {"unicode count of 2^62 - 1", image(dict("<U4611686018427387903", "()")),
         ".npy payload truncated (need 18446744073709551612 bytes)"},
        {"unicode count times shape", image(dict("<U4611686018427387903", "(2,)")), ".npy payload size too large"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.img);
        // For failing cases, only the verdict and the exact message are compared.
        if (!c.error.empty()) {
            EXPECT_FALSE(p.ok) << c.what;
            EXPECT_EQ(p.error, c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(p.ok) << c.what << ": " << p.error;
        // A successful parse must not write to the error text.
        EXPECT_EQ(p.error, "previous text") << c.what;
        EXPECT_EQ(p.array.descr, c.descr) << c.what;
        EXPECT_TRUE(npy_shape_is(p.array, c.shape)) << c.what;
        // The expected values show that fortran_order becomes true only when spelled True after a
        // colon and one blank, in either key order. The unspaced and lower-case spellings parse as
        // row-major.
        EXPECT_EQ(p.array.fortran_order, c.fortran) << c.what;
        // nbytes must equal the element count times the element size, so any payload bytes past
        // that size are ignored.
        EXPECT_EQ(p.array.nbytes, p.array.element_count() * p.array.element_size()) << c.what;
        // The non-version-1 branch reads only the low length byte. Every non-version-1 image in
        // this table is an error case, so that branch never runs here.
        const size_t header = c.img[6] == 1 ? 10 + (c.img[8] | (c.img[9] << 8)) : 12 + c.img[8];
        // The array's data points into the caller's buffer rather than into a copy, so the buffer
        // must outlive the array.
        EXPECT_EQ(p.array.data, c.img.data() + header) << c.what;
    }
}

TEST(NpyReader, TypesCountsAndSizes) {
    struct Case {
        std::string descr;
        NpyDtype dtype;
        uint64_t size;
    };
    const Case cases[] = {
        {"<f8", NpyDtype::float64, 8},   {"=f8", NpyDtype::float64, 8},      {"|f8", NpyDtype::float64, 8},
        {"<f4", NpyDtype::float32, 4},   {"=f4", NpyDtype::float32, 4},      {"<i8", NpyDtype::int64, 8},
        {"=i8", NpyDtype::int64, 8},     {"<i4", NpyDtype::int32, 4},        {"=i4", NpyDtype::int32, 4},
        {"<i2", NpyDtype::int16, 2},     {"=i2", NpyDtype::int16, 2},        {"|u1", NpyDtype::uint8, 1},
        {"<u1", NpyDtype::uint8, 1},     {"<c16", NpyDtype::complex128, 16}, {"=c16", NpyDtype::complex128, 16},
        {"<U12", NpyDtype::unicode, 48}, {"=U1", NpyDtype::unicode, 4},
    };
    for (const Case& c : cases) {
        // Shape (2, 3) holds 6 elements, so the payload is exactly 6 times the element size.
        const std::vector<uint8_t> img = image(dict(c.descr, "(2, 3)"), std::vector<uint8_t>(6 * c.size));
        const Parsed p = parse(img);
        ASSERT_TRUE(p.ok) << c.descr << ": " << p.error;
        EXPECT_EQ(p.array.dtype, c.dtype) << c.descr;
        EXPECT_EQ(p.array.element_size(), c.size) << c.descr;
        // item_size is set only for unicode, where it is 4 bytes per code unit. For example, <U12
        // gives 48.
        EXPECT_EQ(p.array.item_size, c.dtype == NpyDtype::unicode ? c.size : 0) << c.descr;
        EXPECT_EQ(p.array.element_count(), 6u);
        EXPECT_EQ(p.array.nbytes, 6 * c.size);
    }
    NpyArray a;
    // A default array has an empty shape and counts as one element.
    EXPECT_EQ(a.element_count(), 1u);  // a scalar
    a.shape = {4, -2};
    // A negative dimension makes the element count 0 rather than a negative number.
    EXPECT_EQ(a.element_count(), 0u);
    a.dtype = static_cast<NpyDtype>(9);
    // A dtype value outside the enum has an element size of 0.
    EXPECT_EQ(a.element_size(), 0u);
    EXPECT_TRUE(npy_shape_is(NpyArray{}, {}));
    EXPECT_FALSE(npy_shape_is(NpyArray{}, {1}));

    std::string error = "kept";
    EXPECT_FALSE(parse_npy(nullptr, 0, &a, &error));
    const std::vector<uint8_t> img = image(dict("<f8", "()"), std::vector<uint8_t>(8));
    EXPECT_FALSE(parse_npy(img.data(), img.size(), nullptr, &error));
    // Neither null-argument failure writes a message.
    EXPECT_EQ(error, "kept");
}

TEST(NpyConverters, ValuesAndFailures) {
    auto parsed = [](const std::string& descr, const std::string& shape, const std::vector<uint8_t>& payload,
                     bool fortran = false) {
        // NpyArray::data points into these buffers, so they must stay alive for the rest of the
        // test. When the outer vector grows, it moves the inner vectors, and moving keeps each
        // inner vector's heap buffer in place.
        static std::vector<std::vector<uint8_t>> keep;  // images outlive the views
        keep.push_back(image(dict(descr, shape, fortran), payload));
        NpyArray a;
        std::string error;
        EXPECT_TRUE(parse_npy(keep.back().data(), keep.back().size(), &a, &error)) << error;
        return a;
    };
    std::vector<double> d;
    std::string error;
    ASSERT_TRUE(npy_to_double(parsed("<f8", "()", bytes_of(std::vector<double>{-0.5})), &d, &error));
    EXPECT_EQ(d, std::vector<double>{-0.5});
    // The stale 7.0 must vanish, which shows the output is replaced rather than appended to.
    d = {7.0};
    ASSERT_TRUE(npy_to_double(parsed("<f8", "(0,)", {}), &d, &error));
    EXPECT_TRUE(d.empty());
    // Each complex128 element becomes its real part followed by its imaginary part, so 2 elements
    // give 4 doubles.
    ASSERT_TRUE(npy_to_double(parsed("<c16", "(2,)", bytes_of(std::vector<double>{0.0, 0.5, 1.0, 1.5})), &d, &error));
    EXPECT_EQ(d, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    ASSERT_TRUE(npy_to_double(
        parsed("<i8", "(3,)", bytes_of(std::vector<int64_t>{(int64_t{1} << 53) + 1, -1, INT64_MIN})), &d, &error));
    // 2^53 + 1 has no exact double, so it becomes 9007199254740992, which is 2^53. INT64_MIN is a
    // power of two and converts exactly.
    EXPECT_EQ(d, (std::vector<double>{9007199254740992.0, -1.0, -9223372036854775808.0}));
    ASSERT_TRUE(npy_to_double(parsed("<i2", "(2,)", bytes_of(std::vector<int16_t>{-1, 32767})), &d, &error));
    EXPECT_EQ(d, (std::vector<double>{-1.0, 32767.0}));
    ASSERT_TRUE(npy_to_double(parsed("|u1", "(2,)", {255, 0}), &d, &error));
    EXPECT_EQ(d, (std::vector<double>{255.0, 0.0}));
    ASSERT_TRUE(npy_to_double(parsed("<f4", "(2,)", bytes_of(std::vector<float>{0.1f, -2.0f})), &d, &error));
    // The float is widened exactly, not re-rounded from the decimal 0.1.
    EXPECT_EQ(d, (std::vector<double>{static_cast<double>(0.1f), -2.0}));
    d = {7.0};
    error = "";
    EXPECT_FALSE(npy_to_double(parsed("<U5", "()", std::vector<uint8_t>(20)), &d, &error));
    EXPECT_EQ(error, "cannot convert <U5 to double");
    // A refused conversion leaves the output vector as it was.
    EXPECT_EQ(d, std::vector<double>{7.0});
    EXPECT_FALSE(npy_to_double(parsed("<U5\x1B", "()", std::vector<uint8_t>(20)), &d, &error));
    // The descr in the message is escaped the same way the parser escapes it.
    EXPECT_EQ(error, "cannot convert <U5\\x1B to double");

    std::vector<int16_t> s16;
    ASSERT_TRUE(npy_to_int16(parsed("<i4", "(2,)", bytes_of(std::vector<int32_t>{70000, -70000})), &s16, &error));
    // Narrowing keeps the low 16 bits. 70000 − 65536 = 4464, and −70000 likewise becomes −4464.
    EXPECT_EQ(s16, (std::vector<int16_t>{4464, -4464}));
    ASSERT_TRUE(npy_to_int16(parsed("<i8", "(1,)", bytes_of(std::vector<int64_t>{-1})), &s16, &error));
    EXPECT_EQ(s16, std::vector<int16_t>{-1});
    EXPECT_FALSE(npy_to_int16(parsed("|u1", "(1,)", {1}), &s16, &error));
    EXPECT_EQ(error, "cannot convert |u1 to int16");
    // int16 output is refused for unsigned bytes, and the earlier result is left in place.
    EXPECT_EQ(s16, std::vector<int16_t>{-1});

    std::vector<int32_t> s32;
    ASSERT_TRUE(npy_to_int32(parsed("<i2", "(1,)", bytes_of(std::vector<int16_t>{-2})), &s32, &error));
    EXPECT_EQ(s32, std::vector<int32_t>{-2});
    ASSERT_TRUE(
        npy_to_int32(parsed("<i8", "(1,)", bytes_of(std::vector<int64_t>{(int64_t{1} << 32) + 5})), &s32, &error));
    // 2^32 + 5 keeps its low 32 bits, which gives 5.
    EXPECT_EQ(s32, std::vector<int32_t>{5});
    EXPECT_FALSE(npy_to_int32(parsed("<f8", "(1,)", std::vector<uint8_t>(8)), &s32, &error));
    EXPECT_EQ(error, "cannot convert <f8 to int32");

    std::vector<uint8_t> u8;
    // uint8 output accepts only one-byte unsigned input, and the <i2 input below is refused.
    ASSERT_TRUE(npy_to_uint8(parsed("<u1", "(3,)", {1, 2, 255}), &u8, &error));
    EXPECT_EQ(u8, (std::vector<uint8_t>{1, 2, 255}));
    EXPECT_FALSE(npy_to_uint8(parsed("<i2", "(1,)", {1, 0}), &u8, &error));
    EXPECT_EQ(error, "cannot convert <i2 to uint8");

    // Unicode scalars: padding ends the text; code units are not validated.
    auto units = [](std::vector<uint32_t> u) { return bytes_of(u); };
    std::string text = "old";
    // The first zero code unit ends the text, and the old contents are replaced.
    ASSERT_TRUE(npy_unicode_to_utf8(parsed("<U5", "()", units({'a', 'b', 'c', 0, 0})), &text, &error));
    EXPECT_EQ(text, "abc");
    ASSERT_TRUE(npy_unicode_to_utf8(parsed("<U1", "()", units({0xE9})), &text, &error));
    EXPECT_EQ(text, "\xC3\xA9");
    ASSERT_TRUE(npy_unicode_to_utf8(parsed("<U1", "()", units({0x10000})), &text, &error));
    EXPECT_EQ(text, "\xF0\x90\x80\x80");
    // The lone surrogate 0xD800 is encoded as three bytes anyway. 0x20AC takes three bytes, and
    // 0x7FF is the largest value that fits in two.
    ASSERT_TRUE(npy_unicode_to_utf8(parsed("<U3", "()", units({0xD800, 0x20AC, 0x7FF})), &text, &error));
    EXPECT_EQ(text, "\xED\xA0\x80\xE2\x82\xAC\xDF\xBF");
    ASSERT_TRUE(npy_unicode_to_utf8(parsed("<U2", "()", units({0, 'x'})), &text, &error));
    // A leading zero gives an empty string, and the 'x' after it is dropped.
    EXPECT_EQ(text, "");
    EXPECT_FALSE(npy_unicode_to_utf8(parsed("<U3", "(2,)", std::vector<uint8_t>(24)), &text, &error));
    EXPECT_EQ(error, "unicode .npy member must be a scalar");
    EXPECT_FALSE(npy_unicode_to_utf8(parsed("<f8", "()", std::vector<uint8_t>(8)), &text, &error));
    EXPECT_EQ(error, "not a unicode .npy member: <f8");
    EXPECT_EQ(text, "");

    // Column-major to row-major, and the numeric converters' storage order.
    const std::vector<uint8_t> cm = bytes_of(std::vector<int16_t>{1, 4, 2, 5, 3, 6});
    std::vector<uint8_t> c;
    ASSERT_TRUE(npy_to_c_order(parsed("<i2", "(2, 3)", cm, true), &c, &error));
    EXPECT_EQ(c, bytes_of(std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(npy_to_c_order(parsed("<i2", "(2, 3)", cm, false), &c, &error));
    // Row-major input is copied through unchanged.
    EXPECT_EQ(c, cm);
    ASSERT_TRUE(npy_to_int16(parsed("<i2", "(2, 3)", cm, true), &s16, &error));
    // The numeric converters return values in storage order and do not transpose.
    EXPECT_EQ(s16, (std::vector<int16_t>{1, 4, 2, 5, 3, 6}));
    c = {1};
    ASSERT_TRUE(npy_to_c_order(parsed("<f8", "(3, 0)", {}, true), &c, &error));
    EXPECT_TRUE(c.empty());
    // A scalar has nothing to reorder, so its 16 bytes come back as they are.
    ASSERT_TRUE(npy_to_c_order(parsed("<c16", "()", std::vector<uint8_t>(16, 3), true), &c, &error));
    EXPECT_EQ(c, std::vector<uint8_t>(16, 3));

    NpyArray unsupported;
    // Only the descr is set here, and the refusal names that descr in its message.
    unsupported.descr = "<f2";
    c = {1};
    EXPECT_FALSE(npy_to_c_order(unsupported, &c, &error));
    EXPECT_EQ(error, "unsupported element size for <f2");
    // On refusal, the output buffer keeps its old contents.
    EXPECT_EQ(c, std::vector<uint8_t>{1});

    // A hand-made array whose payload is shorter than its shape says is
    // refused rather than read past its end.
    NpyArray lying;
    lying.descr = "<f8";
    lying.dtype = NpyDtype::float64;
    lying.shape = {1000};
    // The shape claims 1000 × 8 = 8000 bytes, but only 8 are present.
    lying.nbytes = 8;
    const double one = 1.0;
    lying.data = reinterpret_cast<const uint8_t*>(&one);
    EXPECT_FALSE(npy_to_double(lying, &d, &error));
    EXPECT_FALSE(npy_to_c_order(lying, &c, &error));
    // A null output is refused as well.
    EXPECT_FALSE(npy_to_double(lying, nullptr, &error));
}

TEST(NpyFixtures, ImagesWrittenByNumpy) {
    // The fixtures come from a Python generator, so the test requires a python3 program.
    test::require_program("/usr/bin/python3");
    test::TempDir dir;
    ASSERT_TRUE(test::run_generator("make_npy_fixtures.py", dir.path().string()));
    const auto rows = test::read_manifest(dir.file("MANIFEST"));
    // Manifest columns are: name, the word "fail" or otherwise, descr, comma-separated shape, "1"
    // for column-major, and the expected error. The error column is read only on fail rows.
    ASSERT_GE(rows.size(), 90u);
    for (const auto& row : rows) {
        const std::string& name = row[0];
        const std::vector<uint8_t> img = test::read_bytes(dir.file(name));
        const Parsed p = parse(img);
        if (row[1] == "fail") {
            EXPECT_FALSE(p.ok) << name;
            // Failing fixtures must report exactly the manifest's message.
            EXPECT_EQ(p.error, row[5]) << name;
            continue;
        }
        ASSERT_TRUE(p.ok) << name << ": " << p.error;
        const NpyArray& a = p.array;
        EXPECT_EQ(a.descr, row[2]) << name;
        std::vector<int64_t> shape;
        // Splits text such as "2,3" into {2, 3}. An empty field leaves the shape empty, which
        // means a scalar.
        for (size_t i = 0; i < row[3].size();) {
            const size_t comma = row[3].find(',', i);
            shape.push_back(std::stoll(row[3].substr(i, comma - i)));
            i = comma == std::string::npos ? row[3].size() : comma + 1;
        }
        EXPECT_TRUE(npy_shape_is(a, shape)) << name;
        EXPECT_EQ(a.fortran_order, row[4] == "1") << name;
        // In these images the payload runs exactly to the end of the file.
        EXPECT_EQ(img.size() - static_cast<size_t>(a.data - img.data()), a.nbytes) << name;

        std::vector<uint8_t> c;
        std::string error;
        ASSERT_TRUE(npy_to_c_order(a, &c, &error)) << name << ": " << error;
        // The .c.bin file holds the expected row-major bytes.
        EXPECT_TRUE(c == test::read_bytes(dir.file(name + ".c.bin"))) << name;

        // The .f8.bin file holds the expected doubles in host byte order.
        const std::vector<uint8_t> f8 = test::read_bytes(dir.file(name + ".f8.bin"));
        std::vector<double> d;
        if (a.dtype != NpyDtype::unicode) {
            ASSERT_TRUE(npy_to_double(a, &d, &error)) << name << ": " << error;
            EXPECT_TRUE(bytes_of(d) == f8) << name;
        } else {
            // Unicode arrays must be refused by npy_to_double. Only scalar unicode arrays are
            // compared as UTF-8, because npy_unicode_to_utf8 refuses any other shape.
            EXPECT_FALSE(npy_to_double(a, &d, &error)) << name;
            std::string text;
            if (a.shape.empty()) {
                ASSERT_TRUE(npy_unicode_to_utf8(a, &text, &error)) << name << ": " << error;
                EXPECT_EQ(text, test::text_of(test::read_bytes(dir.file(name + ".utf8")))) << name;
            }
        }
    }
}

}  // namespace
}  // namespace kyr::io
