// Dataspace and datatype messages: a shape, and one of the element types
// the reader delivers (integers, IEEE floats, fixed-length strings).
#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::Dataspace;
using hdf5_detail::fail;
using hdf5_detail::le_value;

namespace {

// Value of the type byte that marks a null dataspace in a version 2 message.
constexpr uint8_t kNullDataspace = 2;  // version 2 dataspace type

}  // namespace

// The version 1 prefix is 8 bytes (version, rank, flags, reserved); the version 2 prefix is 4
// bytes (version, rank, flags, type). Dimensions of length_size bytes follow. Example: version 2,
// rank 2 and length_size 8 need 4 + 16 = 20 bytes.
Status Hdf5File::Impl::parse_dataspace(const uint8_t* data, uint64_t size, Dataspace* out) const {
    if (size < 4) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 dataspace message in " + path);
    const unsigned version = data[0];
    if (version != 1 && version != 2) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 dataspace version " + std::to_string(version) + " is not supported");
    }
    // The null dataspace holds no element at all; read as a scalar it would
    // claim one, and a value that is not stored would be looked for.
    if (version == 2 && data[3] == kNullDataspace) {
        out->dims.clear();
        out->null_space = true;
        return {};
    }
    // The rank is one byte, at most 255, so rank * length_size cannot overflow.
    const uint64_t rank = data[1];
    const uint64_t header = version == 1 ? 8 : 4;
    if (size < header + rank * length_size) {
        return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 dataspace dimensions in " + path);
    }
    // Rank 0 leaves dims empty, which exact_element_count treats as a scalar with one element.
    std::vector<uint64_t> dims(rank);
    for (uint64_t i = 0; i < rank; ++i) dims[i] = le_value(data + header + i * length_size, length_size);
    out->dims = std::move(dims);
    out->null_space = false;
    return {};
}

// The class is the low 4 bits of byte 0 and the class bits start at byte 1. Bytes 4-7 give the
// element size in bytes.
Status Hdf5File::Impl::parse_datatype(const uint8_t* data, uint64_t size, Hdf5TypeInfo* type) const {
    if (size < 8) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 datatype message in " + path);
    const unsigned cls = data[0] & 0x0F;
    const uint8_t bits = data[1];
    const uint32_t n = static_cast<uint32_t>(le_value(data + 4, 4));
    Hdf5TypeKind kind = Hdf5TypeKind::none;
    bool is_signed = false;
    switch (cls) {
        case 0: {  // fixed point
            is_signed = (bits & 0x08) != 0;
            switch (n) {
                case 1: kind = is_signed ? Hdf5TypeKind::int8 : Hdf5TypeKind::uint8; break;
                case 2: kind = is_signed ? Hdf5TypeKind::int16 : Hdf5TypeKind::uint16; break;
                case 4: kind = is_signed ? Hdf5TypeKind::int32 : Hdf5TypeKind::uint32; break;
                case 8: kind = is_signed ? Hdf5TypeKind::int64 : Hdf5TypeKind::uint64; break;
                default:
                    return fail(KYR_ERR_NOT_SUPPORTED,
                                "HDF5 integer of " + std::to_string(n) + " bytes is not supported");
            }
            break;
        }
        case 1:  // floating point, taken for IEEE
            if (n == 4) {
                kind = Hdf5TypeKind::float32;
            } else if (n == 8) {
                kind = Hdf5TypeKind::float64;
            } else {
                return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 float of " + std::to_string(n) + " bytes is not supported");
            }
            break;
        // A string's size n is its fixed length in bytes; its padding and character set bits are
        // not read.
        case 3: kind = Hdf5TypeKind::string; break;
        default:
            return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 datatype class " + std::to_string(cls) +
                                                   " (compound, variable length or reference) is not supported");
    }
    type->kind = kind;
    // The element size in bytes; for a string it is the fixed length.
    type->size = n;
    type->big_endian = (bits & 0x01) != 0;
    type->is_signed = is_signed;
    return {};
}

}  // namespace kyr::io
