// Datasets: shape, element type and data layout from the object header;
// compact and contiguous storage read in one piece of at most 4 GiB, numeric
// elements delivered in little-endian order.
#include <algorithm>
#include <cstring>
#include <new>

#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::Dataspace;
using hdf5_detail::exact_element_count;
using hdf5_detail::fail;
using hdf5_detail::Layout;
using hdf5_detail::le_address;
using hdf5_detail::le_value;

namespace {

// HDF5 object header message type numbers for the dataspace, datatype and data layout messages;
// dataset_parts reads only these three and has_dataset looks for the first two.
constexpr uint8_t kDataspace = 1;
constexpr uint8_t kDatatype = 3;
constexpr uint8_t kDataLayout = 8;
// Upper bound for both the element count and the byte total in locate_dataset, so a whole dataset
// fits one read_at or read_into call.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// A range test over the enum: any kind declared between int8 and float64 counts as numeric, and
// string or other kinds outside it do not.
bool is_numeric(Hdf5TypeKind kind) {
    return kind >= Hdf5TypeKind::int8 && kind <= Hdf5TypeKind::float64;
}

// Numeric elements stored big-endian are turned around in place and the
// flag cleared; strings keep their bytes.
void swap_to_little_endian(Hdf5TypeInfo* type, uint8_t* data, uint64_t total) {
    if (!type->big_endian || type->kind == Hdf5TypeKind::string) return;
    const uint64_t s = type->size;
    if (s > 1) {
        // Each complete s-byte element is reversed on its own; with s = 4 and total = 10, bytes
        // 0–3 and 4–7 are reversed and the last 2 stay as they are. One-byte types need no swap
        // but still get the flag cleared.
        for (uint64_t at = 0; at + s <= total; at += s) std::reverse(data + at, data + at + s);
    }
    type->big_endian = false;
}

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Element `i` (little-endian, `s` bytes) widened to double.
void convert(Hdf5TypeKind kind, const uint8_t* src, uint64_t count, double* dst) {
    // The source stride comes from the kind, not from the type's stored size. Kinds outside the
    // numeric range hit the default and leave dst as it was, which locate_dataset's numeric_only
    // check rules out for read_dataset_double.
    switch (kind) {
        case Hdf5TypeKind::int8:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<int8_t>(src + i);
            break;
        case Hdf5TypeKind::int16:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<int16_t>(src + 2 * i);
            break;
        case Hdf5TypeKind::int32:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<int32_t>(src + 4 * i);
            break;
        case Hdf5TypeKind::int64:
            // Values beyond 2^53 in magnitude round to the nearest double.
            for (uint64_t i = 0; i < count; ++i) dst[i] = static_cast<double>(load<int64_t>(src + 8 * i));
            break;
        case Hdf5TypeKind::uint8:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<uint8_t>(src + i);
            break;
        case Hdf5TypeKind::uint16:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<uint16_t>(src + 2 * i);
            break;
        case Hdf5TypeKind::uint32:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<uint32_t>(src + 4 * i);
            break;
        case Hdf5TypeKind::uint64:
            for (uint64_t i = 0; i < count; ++i) dst[i] = static_cast<double>(load<uint64_t>(src + 8 * i));
            break;
        case Hdf5TypeKind::float32:
            for (uint64_t i = 0; i < count; ++i) dst[i] = load<float>(src + 4 * i);
            break;
        // float64 is copied bytewise, count * 8 bytes.
        case Hdf5TypeKind::float64: std::memcpy(dst, src, count * sizeof(double)); break;
        default: break;
    }
}

}  // namespace

// Fills only the fields its layout class needs: address and size for contiguous storage, size and
// compact_address for compact storage. Chunked storage and unknown classes or versions fail.
// Versions 1 and 2 are accepted only for the contiguous class in byte 2.
Status Hdf5File::Impl::decode_layout(const Message& message, const std::vector<uint8_t>& data, Layout* layout) const {
    const uint64_t n = data.size();
    if (n < 2) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 data layout message in " + path);
    const unsigned version = data[0];
    if (version == 3 || version == 4) {
        const unsigned cls = data[1];
        if (cls == 1) {
            // With 8-byte offsets and lengths, a contiguous layout needs 2 + 8 + 8 = 18 bytes.
            if (n < 2u + offset_size + length_size) {
                return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 contiguous layout in " + path);
            }
            layout->compact = false;
            layout->address = le_address(&data[2], offset_size);
            layout->size = le_value(&data[2 + offset_size], length_size);
            return {};
        }
        if (cls == 2) return fail(KYR_ERR_NOT_SUPPORTED, "chunked datasets are not supported");
        if (cls == 0) {
            if (n < 4) return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 compact layout in " + path);
            layout->compact = true;
            layout->size = le_value(&data[2], 2);
            // Compact raw data sits inside the message itself, after the version, class and 2-byte
            // size, so its file position is the message body offset plus 4.
            layout->compact_address = message.offset + 4;
            return {};
        }
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 data layout class " + std::to_string(cls) + " is not supported");
    }
    if ((version == 1 || version == 2) && n >= 8u + offset_size && data[2] == 1) {
        layout->compact = false;
        layout->address = le_address(&data[8], offset_size);
        // Size 0 means the size is unknown, and locate_dataset skips its length check for it.
        layout->size = 0;
        return {};
    }
    return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 data layout version " + std::to_string(version) + " is not supported");
}

// A dataset is an object with dataspace, datatype and layout messages. If a message type repeats,
// the later one overwrites the earlier result. Any read or parse failure returns at once, so info
// and layout may be partly filled.
Status Hdf5File::Impl::dataset_parts(const std::string& object_path, Hdf5DatasetInfo* info, Layout* layout) const {
    std::vector<Message> messages;
    Status st = messages_at_path(object_path, &messages);
    if (!st.ok()) return st;
    if (messages.empty()) return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object is not a dataset: " + object_path);
    bool have_space = false;
    bool have_type = false;
    bool have_layout = false;
    std::vector<uint8_t> data;
    for (const Message& m : messages) {
        if (m.type != kDataspace && m.type != kDatatype && m.type != kDataLayout) continue;
        // One buffer is reused for every message; read_at clears it before each read.
        st = read_at(m.offset, m.size, &data);
        if (!st.ok()) return st;
        if (m.type == kDataspace) {
            Dataspace space;
            st = parse_dataspace(data.data(), data.size(), &space);
            if (!st.ok()) return st;
            info->dims = std::move(space.dims);
            info->null_dataspace = space.null_space;
            have_space = true;
        } else if (m.type == kDatatype) {
            st = parse_datatype(data.data(), data.size(), &info->type);
            if (!st.ok()) return st;
            have_type = true;
        } else {
            st = decode_layout(m, data, layout);
            if (!st.ok()) return st;
            have_layout = true;
        }
    }
    if (!have_space || !have_type) return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object is not a dataset: " + object_path);
    if (!have_layout) return fail(KYR_ERR_INPUT_FORMAT, "HDF5 dataset has no data layout message: " + object_path);
    return {};
}

// Validates everything before any data is read: type kind, element count, storage bounds and file
// range. offset is written only when total is non-zero.
Status Hdf5File::Impl::locate_dataset(const std::string& object_path, Hdf5DatasetInfo* info, bool numeric_only,
                                      uint64_t* offset, uint64_t* total) const {
    Layout layout;
    Status st = dataset_parts(object_path, info, &layout);
    if (!st.ok()) return st;
    // Values as doubles: the element type is checked before anything is
    // read or allocated.
    if (numeric_only && !is_numeric(info->type.kind)) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is not numeric and cannot be read as double: " + object_path);
    }
    const uint64_t s = info->type.size;
    uint64_t count = 0;
    const bool exact = exact_element_count(info->dims, info->null_dataspace, &count);
    // s == 0 is rejected here so the division below cannot divide by zero.
    if (!exact || count > k4GiB || s == 0) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is too large to read: " + object_path);
    }
    *total = 0;
    // offset is left unset on this path, and callers test total before using it.
    if (count == 0) return {};  // the layout is not looked at: unallocated and empty reads as empty
    // Division avoids overflow. With s = 8, counts above 2^29 (536,870,912) fail, so bytes never
    // exceeds 4 GiB.
    if (count > k4GiB / s) return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is too large to read: " + object_path);
    const uint64_t bytes = count * s;
    if (layout.compact) {
        if (layout.size < bytes) return fail(KYR_ERR_INPUT_FORMAT, "truncated compact HDF5 dataset: " + object_path);
        *offset = layout.compact_address;
    } else {
        if (layout.address == hdf5_detail::kUndefinedAddress) {
            return fail(KYR_ERR_INPUT_FORMAT, "HDF5 dataset storage is not allocated: " + object_path);
        }
        if (layout.size != 0 && layout.size < bytes) {
            return fail(KYR_ERR_INPUT_FORMAT, "HDF5 dataset storage is shorter than its shape: " + object_path);
        }
        *offset = layout.address;
    }
    // Storage running past the end of the file fails here, before anything
    // is allocated for it.
    st = check_range(*offset, bytes);
    if (!st.ok()) return st;
    *total = bytes;
    return {};
}

// A zero-element dataset yields an empty vector. After a swap, info->type.big_endian reads false,
// matching the returned bytes.
Status Hdf5File::Impl::read_dataset(const std::string& object_path, Hdf5DatasetInfo* info,
                                    std::vector<uint8_t>* bytes) const {
    uint64_t offset = 0;
    uint64_t total = 0;
    Status st = locate_dataset(object_path, info, false, &offset, &total);
    if (!st.ok()) return st;
    std::vector<uint8_t> data;
    if (total != 0) {
        st = read_at(offset, total, &data);
        if (!st.ok()) return st;
        // Bytes are swapped in place after the read, so the raw buffer holds little-endian
        // numbers.
        swap_to_little_endian(&info->type, data.data(), total);
    }
    *bytes = std::move(data);
    return {};
}

// Looks for dataspace and datatype messages only, with no layout or storage check. It can return
// true for an object that dataset_info or the readers reject, such as a chunked dataset. Every
// error reads as false.
bool Hdf5File::has_dataset(const std::string& object_path) const {
    if (!impl || !impl->opened) return false;
    uint64_t address = 0;
    if (!impl->object_address(object_path, &address).ok()) return false;
    std::vector<Impl::Message> messages;
    if (!impl->object_messages(address, &messages).ok()) return false;
    const auto has = [&](uint8_t type) {
        return std::any_of(messages.begin(), messages.end(), [type](const Impl::Message& m) { return m.type == type; });
    };
    return has(kDataspace) && has(kDatatype);
}

// Parses into a local copy, so *info is untouched on failure. The layout is parsed too and thrown
// away, which makes chunked or unsupported layouts fail here as well.
Status Hdf5File::dataset_info(const std::string& object_path, Hdf5DatasetInfo* info) const {
    Status st = hdf5_check_open(impl, info, "null dataset info");
    if (!st.ok()) return st;
    Hdf5DatasetInfo parsed;
    Layout layout;
    st = impl->dataset_parts(object_path, &parsed, &layout);
    if (!st.ok()) return st;
    *info = std::move(parsed);
    return {};
}

Status Hdf5File::read_dataset_raw(const std::string& object_path, std::vector<uint8_t>* bytes) const {
    Status st = hdf5_check_open(impl, bytes, "null dataset buffer");
    if (!st.ok()) return st;
    Hdf5DatasetInfo info;
    return impl->read_dataset(object_path, &info, bytes);
}

// *values is replaced only on success; every error path returns before the final move.
Status Hdf5File::read_dataset_double(const std::string& object_path, std::vector<double>* values) const {
    Status st = hdf5_check_open(impl, values, "null dataset buffer");
    if (!st.ok()) return st;
    Hdf5DatasetInfo info;
    uint64_t offset = 0;
    uint64_t total = 0;
    st = impl->locate_dataset(object_path, &info, true, &offset, &total);
    if (!st.ok()) return st;
    // total is count * size from locate_dataset, so this recovers the count, and total 0 gives an
    // empty result.
    const uint64_t count = total / info.type.size;
    std::vector<double> converted;
    try {
        // reserve comes first, so the huge page hint can apply before resize zero-fills and
        // touches the pages. Both bad_alloc and length_error derive from std::exception.
        converted.reserve(count);
        hdf5_detail::advise_huge_pages(converted.data(), count * sizeof(double));
        converted.resize(count);
    } catch (const std::exception&) {
        return fail(KYR_ERR_OUT_OF_MEMORY, "out of memory reading HDF5 dataset: " + object_path);
    }
    if (count != 0) {
        if (info.type.kind == Hdf5TypeKind::float64) {
            // Read straight into the result; only the byte order may change.
            uint8_t* dst = reinterpret_cast<uint8_t*>(converted.data());
            // read_into skips check_range, which locate_dataset already ran on the same offset and
            // total.
            st = impl->read_into(offset, total, dst);
            if (!st.ok()) return st;
            swap_to_little_endian(&info.type, dst, total);
        } else {
            // Other numeric kinds go through a temporary byte buffer of total bytes and are then
            // widened element by element into converted.
            std::vector<uint8_t> bytes;
            st = impl->read_at(offset, total, &bytes);
            if (!st.ok()) return st;
            swap_to_little_endian(&info.type, bytes.data(), total);
            convert(info.type.kind, bytes.data(), count, converted.data());
        }
    }
    *values = std::move(converted);
    return {};
}

}  // namespace kyr::io
