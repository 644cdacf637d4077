// NPY array images (format versions 1.0, 2.0 and 3.0): the reader, which
// views an image held by the caller as an array without copying its payload,
// and the converters that turn such a view into the values a loader keeps.
//
// Failures return false with an English message written into an optional
// text (a null pointer makes them silent); a message replaces the whole text
// and shows a descr it names as texts read from a file are shown
// (kyr::utf8::shown_text).
// Nothing throws: memory exhaustion becomes a failure with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyr::io {

// Element types, matched by their exact descr texts (little-endian or native
// order, which is little-endian on every processor this system runs on).
enum class NpyDtype : int32_t {
    unsupported = 0,
    float64 = 1,     // "<f8", "=f8", "|f8"
    float32 = 2,     // "<f4", "=f4"
    int64 = 3,       // "<i8", "=i8"
    int32 = 4,       // "<i4", "=i4"
    int16 = 5,       // "<i2", "=i2"
    uint8 = 6,       // "|u1", "<u1"
    complex128 = 7,  // "<c16", "=c16": real then imaginary float64
    unicode = 8,     // "<U<n>", "=U<n>": n UTF-32 code units
};

// One parsed array: a view into the buffer given to parse_npy, which must
// stay alive and unchanged while `data` is used.
struct NpyArray {
    std::string descr;  // as it stood between its quotes in the header
    NpyDtype dtype = NpyDtype::unsupported;
    bool fortran_order = false;     // column-major payload
    std::vector<int64_t> shape;     // empty for a scalar
    const uint8_t* data = nullptr;  // first payload byte; not owned
    uint64_t nbytes = 0;            // element_count() * element_size()
    uint64_t item_size = 0;         // 4 * n for unicode, else 0

    // Product of the dimensions (a negative one counting as 0); 1 for a
    // scalar.
    uint64_t element_count() const;
    // Bytes per element; 0 for an unsupported type.
    uint64_t element_size() const;
};

// Parses the NPY image of `size` bytes at `data` into *out.  On failure *out
// holds a mixture of old and new values and is not to be used.  A null
// `data` or `out` fails without a message.
bool parse_npy(const uint8_t* data, uint64_t size, NpyArray* out, std::string* error);

// The most bytes an NPY image of a known array takes: the longest
// preamble (version 2.0) and the longest header a version 1.0 image can
// carry, plus the `payload_bytes` of its elements.  Readers of archive
// members of known shape bound their reads with it, so that a member
// claiming (or inflating to) more is refused before it costs the memory.
inline constexpr uint64_t kNpyMaxHeaderBytes = 12 + 65535;
inline constexpr uint64_t npy_image_bound(uint64_t payload_bytes) {
    return kNpyMaxHeaderBytes + payload_bytes;
}

// True when the array's shape equals `shape` exactly (two scalars match).
bool npy_shape_is(const NpyArray& array, const std::vector<int64_t>& shape);

// Converters.  Each reads the payload in storage order (fortran_order is not
// consulted) and replaces *out on success; on failure *out is untouched.
// Narrowing to int16/int32 keeps the low bits (two's-complement wrap).
bool npy_to_double(const NpyArray& array, std::vector<double>* out, std::string* error);  // complex: re, im pairs
bool npy_to_int16(const NpyArray& array, std::vector<int16_t>* out, std::string* error);  // int64/int32/int16
bool npy_to_int32(const NpyArray& array, std::vector<int32_t>* out, std::string* error);  // int64/int32/int16
bool npy_to_uint8(const NpyArray& array, std::vector<uint8_t>* out, std::string* error);  // uint8
// A unicode scalar as UTF-8, up to its first zero code unit; code units are
// not validated.
bool npy_unicode_to_utf8(const NpyArray& array, std::string* out, std::string* error);
// The element bytes in row-major order (a column-major array reordered).
bool npy_to_c_order(const NpyArray& array, std::vector<uint8_t>* out, std::string* error);

}  // namespace kyr::io
