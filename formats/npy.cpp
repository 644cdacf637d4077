/*
 * Parses a .npy image held in memory and converts its payload to typed vectors. parse_image reads
 * the magic, version and header length, finds descr, fortran_order and shape by text search in the
 * header, and checks that the buffer holds the whole payload; the resulting NpyArray points into
 * the caller's buffer, which must outlive it. Each converter first checks through
 * payload_consistent that the element count fits the payload, then copies values out, writing its
 * output only on success.
 */
#include "formats/npy.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "base/utf8_text.h"
#include "formats/error_text.h"

namespace kyr::io {
namespace {

constexpr uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

struct DescrRule {
    std::string_view descr;
    NpyDtype dtype;
};

// Only these exact spellings are accepted, with '<' or '=' byte order and '|' for float64 and
// uint8, so '>f8' or '<u2' is unsupported.
constexpr DescrRule kDescrRules[] = {
    {"<f8", NpyDtype::float64}, {"=f8", NpyDtype::float64},     {"|f8", NpyDtype::float64},
    {"<f4", NpyDtype::float32}, {"=f4", NpyDtype::float32},     {"<i8", NpyDtype::int64},
    {"=i8", NpyDtype::int64},   {"<i4", NpyDtype::int32},       {"=i4", NpyDtype::int32},
    {"<i2", NpyDtype::int16},   {"=i2", NpyDtype::int16},       {"|u1", NpyDtype::uint8},
    {"<u1", NpyDtype::uint8},   {"<c16", NpyDtype::complex128}, {"=c16", NpyDtype::complex128},
};

// 0 for unicode and unsupported, which npy_to_double takes as not convertible.
uint64_t fixed_size(NpyDtype dtype) {
    switch (dtype) {
        case NpyDtype::float64:
        case NpyDtype::int64: return 8;
        case NpyDtype::float32:
        case NpyDtype::int32: return 4;
        case NpyDtype::int16: return 2;
        case NpyDtype::uint8: return 1;
        case NpyDtype::complex128: return 16;
        default: return 0;
    }
}

uint64_t element_bytes(const NpyArray& a) {
    return a.dtype == NpyDtype::unicode ? a.item_size : fixed_size(a.dtype);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Appends decimal digit `c` to `value`; false when the result would pass
// `max`.
bool push_digit(uint64_t& value, char c, uint64_t max) {
    // Tests value * 10 + d <= max rearranged so nothing overflows: with max 100, value 10 and
    // digit 1 fail (10 > 99 / 10 = 9), while value 9 and digit 9 give 99.
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
    return true;
}

// The rest of the header from the first non-blank after the colon that
// follows 'key'; the keys are found by text search, not by parsing the
// dictionary, so the value runs to the end of the header.
bool header_value(const std::string& header, const std::string& key, std::string* result) {
    // The first occurrence of the quoted key anywhere in the header counts, and so does the first
    // ':' after it. For {'descr': '<f8', 'shape': (3,), } and key descr the value is '<f8',
    // 'shape': (3,), }.
    const std::string needle = "'" + key + "'";
    const size_t at = header.find(needle);
    if (at == std::string::npos) return false;
    const size_t after = at + needle.size();
    if (after >= header.size()) return false;
    size_t i = header.find(':', after);
    if (i == std::string::npos) return false;
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    result->assign(header, i, std::string::npos);
    return true;
}

// Sets dtype and item_size from the descr text.
bool map_descr(NpyArray& a, std::string* error) {
    // Unicode needs '<U' or '=U' and a nonzero count, read up to the first non-digit, so '<U12'
    // gives item_size 48. Any other descr must equal a table entry, and one matching nothing
    // leaves dtype unsupported.
    a.dtype = NpyDtype::unsupported;
    a.item_size = 0;
    const std::string& d = a.descr;
    if (d.size() >= 3 && (d[0] == '<' || d[0] == '=') && d[1] == 'U') {
        a.dtype = NpyDtype::unicode;
        if (!is_digit(d[2])) return fail(error, "malformed unicode .npy dtype " + utf8::shown_text(d));
        // The count is bounded like a dimension; 4 * n must fit too.
        uint64_t n = 0;
        for (size_t i = 2; i < d.size() && is_digit(d[i]); ++i) {
            if (!push_digit(n, d[i], std::numeric_limits<uint64_t>::max() / 4)) {
                return fail(error, "unicode .npy dtype too large " + utf8::shown_text(d));
            }
        }
        if (n == 0) return fail(error, "malformed unicode .npy dtype " + utf8::shown_text(d));
        a.item_size = 4 * n;
        return true;
    }
    for (const DescrRule& rule : kDescrRules) {
        if (d == rule.descr) {
            a.dtype = rule.dtype;
            return true;
        }
    }
    return fail(error, "unsupported .npy dtype " + utf8::shown_text(d));
}

// Each maximal digit run before the first ')' is one dimension.
bool scan_shape(const std::string& value, std::vector<int64_t>& shape, std::string* error) {
    // Non-digits, minus signs included, are skipped and the scan stops at the first ')': '(3, 4)'
    // gives [3, 4], '(5,)' gives [5] and '()' an empty shape, a scalar.
    shape.clear();
    size_t i = 0;
    while (i < value.size() && value[i] != ')') {
        if (!is_digit(value[i])) {
            ++i;
            continue;
        }
        uint64_t dim = 0;
        for (; i < value.size() && is_digit(value[i]); ++i) {
            if (!push_digit(dim, value[i], static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
                return fail(error, ".npy shape dimension too large");
            }
        }
        shape.push_back(static_cast<int64_t>(dim));
    }
    return true;
}

// Element count times element size, or false when it passes 2^64 - 1.
bool payload_size(const NpyArray& a, uint64_t& size) {
    // Any zero or negative dimension makes the payload empty before the product is checked; an
    // empty shape gives one element. Each factor is checked against overflow before multiplying:
    // shape [2, 3] of float64 gives 48.
    uint64_t total = element_bytes(a);
    for (int64_t dim : a.shape) {
        if (dim <= 0) {
            size = 0;
            return true;
        }
    }
    for (int64_t dim : a.shape) {
        const uint64_t d = static_cast<uint64_t>(dim);
        if (total != 0 && d > std::numeric_limits<uint64_t>::max() / total) return false;
        total *= d;
    }
    size = total;
    return true;
}

bool parse_image(const uint8_t* data, uint64_t size, NpyArray& a, std::string* error) {
    // Ten bytes cover the magic, the two version bytes and the v1 length; the minor version at
    // byte 7 is not checked.
    if (size < 10 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail(error, "not a .npy image");
    const uint8_t major = data[6];
    uint64_t header_length = 0;
    uint64_t text_start = 0;
    if (major == 1) {
        // Little-endian length: bytes 0x76 0x00 give 118, so the payload starts at offset 128.
        header_length = data[8] | (uint64_t{data[9]} << 8);
        text_start = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) return fail(error, "truncated .npy v2 header");
        header_length = data[8] | (uint64_t{data[9]} << 8) | (uint64_t{data[10]} << 16) | (uint64_t{data[11]} << 24);
        text_start = 12;
    } else {
        return fail(error, "unsupported .npy version " + std::to_string(major));
    }
    // text_start + header_length stays below 2^33, so this sum cannot overflow, and passing it
    // guarantees size >= start for the subtraction below.
    if (size < text_start + header_length) return fail(error, "truncated .npy header");
    const std::string header(reinterpret_cast<const char*>(data + text_start), static_cast<size_t>(header_length));
    // Fields of `a` are set step by step; after a failure it may hold the values set before the
    // failing step.
    a.descr.clear();

    std::string value;
    if (!header_value(header, "descr", &value)) return fail(error, ".npy header without descr");
    // The descr is the first single-quoted text in the value.
    const size_t open = value.find('\'');
    if (open == std::string::npos || open + 1 >= value.size()) return fail(error, ".npy descr is not a quoted string");
    const size_t close = value.find('\'', open + 1);
    if (close == std::string::npos) return fail(error, ".npy descr is not a quoted string");
    a.descr.assign(value, open + 1, close - open - 1);
    if (!map_descr(a, error)) return false;

    // Only this exact spelling declares column-major order.
    a.fortran_order = header.find("'fortran_order': True") != std::string::npos;

    if (!header_value(header, "shape", &value)) return fail(error, ".npy header without shape");
    if (!scan_shape(value, a.shape, error)) return false;

    uint64_t payload = 0;
    if (!payload_size(a, payload)) return fail(error, ".npy payload size too large");
    const uint64_t start = text_start + header_length;
    // Bytes past the payload are ignored; a.data points into the caller's buffer and nothing is
    // copied.
    if (size - start < payload) {
        return fail(error, ".npy payload truncated (need " + std::to_string(payload) + " bytes)");
    }
    a.data = data + start;
    a.nbytes = payload;
    return true;
}

// The converters trust a parsed array, but a hand-made one must not lead
// them outside its payload.
bool payload_consistent(const NpyArray& a, uint64_t element_size) {
    // Compares by division so n * element_size cannot overflow; an array with no element needs no
    // data.
    const uint64_t n = a.element_count();
    if (n == 0) return true;
    return a.data != nullptr && element_size != 0 && n <= a.nbytes / element_size;
}

template <class T>
void load_le(const uint8_t* p, uint64_t count, std::vector<T>& v) {
    v.resize(static_cast<size_t>(count));
    if (count != 0) std::memcpy(v.data(), p, static_cast<size_t>(count) * sizeof(T));
}

// Reads the integer payload (int64, int32 or int16) and narrows or widens
// each value to T: conversion to a narrower integer keeps the low bits.
template <class T>
bool integers_to(const NpyArray& a, std::vector<T>& out) {
    // out is resized before the dtype test, so another dtype returns false with n default values.
    // Narrowing keeps the low bits: int64 70000 becomes int16 4464.
    const uint64_t n = a.element_count();
    out.resize(static_cast<size_t>(n));
    switch (a.dtype) {
        case NpyDtype::int64: {
            std::vector<int64_t> v;
            load_le(a.data, n, v);
            for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
            return true;
        }
        case NpyDtype::int32: {
            std::vector<int32_t> v;
            load_le(a.data, n, v);
            for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
            return true;
        }
        case NpyDtype::int16: {
            std::vector<int16_t> v;
            load_le(a.data, n, v);
            for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
            return true;
        }
        default: return false;
    }
}

// A null out returns false without touching error. The result of integers_to is not checked
// because the dtype test already admits only its three types.
template <class T>
bool convert_integers(const NpyArray& a, std::vector<T>* out, std::string* error, const char* target) {
    if (out == nullptr) return false;
    return guarded(error, [&] {
        const bool accepted = a.dtype == NpyDtype::int64 || a.dtype == NpyDtype::int32 || a.dtype == NpyDtype::int16;
        if (!accepted || !payload_consistent(a, fixed_size(a.dtype))) {
            return fail(error, "cannot convert " + utf8::shown_text(a.descr) + " to " + target);
        }
        std::vector<T> values;
        integers_to(a, values);
        *out = std::move(values);
        return true;
    });
}

void append_utf8(std::string& out, uint32_t c) {
    // Encodes code point c in one to four bytes: 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>((0xF0 | (c >> 18)) & 0xFF);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

uint64_t NpyArray::element_count() const {
    // An empty shape is a scalar with one element; a negative dimension counts as zero.
    uint64_t n = 1;
    for (int64_t dim : shape) n *= dim < 0 ? 0 : static_cast<uint64_t>(dim);
    return n;
}

uint64_t NpyArray::element_size() const {
    return element_bytes(*this);
}

bool parse_npy(const uint8_t* data, uint64_t size, NpyArray* out, std::string* error) {
    // Null arguments return false before error is touched.
    if (data == nullptr || out == nullptr) return false;
    return guarded(error, [&] { return parse_image(data, size, *out, error); });
}

bool npy_shape_is(const NpyArray& array, const std::vector<int64_t>& shape) {
    // Exact match, so [3] differs from [3, 1] and dimension order matters.
    return array.shape == shape;
}

bool npy_to_double(const NpyArray& a, std::vector<double>* out, std::string* error) {
    if (out == nullptr) return false;
    return guarded(error, [&] {
        const uint64_t size = fixed_size(a.dtype);
        if (size == 0 || !payload_consistent(a, size))
            return fail(error, "cannot convert " + utf8::shown_text(a.descr) + " to double");
        const uint64_t n = a.element_count();
        std::vector<double> values;
        switch (a.dtype) {
            case NpyDtype::float64: load_le(a.data, n, values); break;
            // Complex values yield 2n doubles, real and imaginary parts interleaved; the 16-byte
            // element size checked above covers them.
            case NpyDtype::complex128: load_le(a.data, 2 * n, values); break;
            case NpyDtype::float32: {
                std::vector<float> v;
                load_le(a.data, n, v);
                values.assign(v.begin(), v.end());
                break;
            }
            case NpyDtype::uint8: values.assign(a.data, a.data + n); break;
            case NpyDtype::int64: {
                std::vector<int64_t> v;
                load_le(a.data, n, v);
                values.resize(v.size());
                // Nearest double; exact up to 2^53 in magnitude.
                for (size_t i = 0; i < v.size(); ++i) values[i] = static_cast<double>(v[i]);
                break;
            }
            // Only int32 and int16 reach here, the remaining dtypes with a nonzero fixed size.
            default: {
                std::vector<int32_t> v;
                integers_to(a, v);  // int32 and int16, widened exactly
                values.assign(v.begin(), v.end());
                break;
            }
        }
        *out = std::move(values);
        return true;
    });
}

bool npy_to_int16(const NpyArray& a, std::vector<int16_t>* out, std::string* error) {
    return convert_integers(a, out, error, "int16");
}

bool npy_to_int32(const NpyArray& a, std::vector<int32_t>* out, std::string* error) {
    return convert_integers(a, out, error, "int32");
}

bool npy_to_uint8(const NpyArray& a, std::vector<uint8_t>* out, std::string* error) {
    if (out == nullptr) return false;
    return guarded(error, [&] {
        if (a.dtype != NpyDtype::uint8 || !payload_consistent(a, 1)) {
            return fail(error, "cannot convert " + utf8::shown_text(a.descr) + " to uint8");
        }
        out->assign(a.data, a.data + a.element_count());
        return true;
    });
}

bool npy_unicode_to_utf8(const NpyArray& a, std::string* out, std::string* error) {
    if (out == nullptr) return false;
    return guarded(error, [&] {
        if (a.dtype != NpyDtype::unicode) return fail(error, "not a unicode .npy member: " + utf8::shown_text(a.descr));
        if (!a.shape.empty()) return fail(error, "unicode .npy member must be a scalar");
        // A scalar holds item_size / 4 32-bit units, bounded by the payload: a '<U5' scalar
        // holding "hi" has 20 bytes, yields 'h' and 'i', then stops at the zero third unit.
        const uint64_t units = a.data != nullptr ? std::min(a.item_size, a.nbytes) / 4 : 0;
        std::string text;
        for (uint64_t k = 0; k < units; ++k) {
            const uint8_t* p = a.data + 4 * k;
            // Assembled byte by byte as little-endian, so the result does not depend on the host's
            // byte order.
            const uint32_t c = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
            if (c == 0) break;  // padding of a shorter text
            append_utf8(text, c);
        }
        *out = std::move(text);
        return true;
    });
}

bool npy_to_c_order(const NpyArray& a, std::vector<uint8_t>* out, std::string* error) {
    if (out == nullptr) return false;
    return guarded(error, [&] {
        // C-order payloads and scalars are copied as they are; only Fortran-order arrays are
        // reordered.
        const uint64_t s = element_bytes(a);
        if (s == 0) return fail(error, "unsupported element size for " + utf8::shown_text(a.descr));
        if (!payload_consistent(a, s)) return fail(error, "inconsistent .npy array " + utf8::shown_text(a.descr));
        if (!a.fortran_order) {
            out->assign(a.data, a.data + a.nbytes);
            return true;
        }
        if (a.shape.empty()) {
            out->assign(a.data, a.data + s);
            return true;
        }
        const size_t d = a.shape.size();
        std::vector<uint64_t> dims(d);
        std::vector<uint64_t> stride(d);
        uint64_t total = 1;
        // stride[i] is the product of the dimensions before i, the first axis varying fastest in
        // Fortran order: shape (2, 3) gives strides 1 and 2.
        for (size_t i = 0; i < d; ++i) {
            dims[i] = a.shape[i] < 0 ? 0 : static_cast<uint64_t>(a.shape[i]);
            stride[i] = total;
            total *= dims[i];
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(a.nbytes));
        // Each C-order index j is split into a multi-index with the last axis fastest, which the
        // strides map to Fortran index e: for shape (2, 3), j 1 is (0, 1) and e is 2. A zero
        // dimension makes total 0, so rest % dims[i] never divides by zero.
        for (uint64_t j = 0; j < total; ++j) {
            uint64_t rest = j;
            uint64_t e = 0;
            for (size_t i = d; i-- > 0;) {
                e += (rest % dims[i]) * stride[i];
                rest /= dims[i];
            }
            std::memcpy(bytes.data() + j * s, a.data + e * s, static_cast<size_t>(s));
        }
        *out = std::move(bytes);
        return true;
    });
}

}  // namespace kyr::io
