// Attributes: compact attribute messages in the object header and dense
// ones in the fractal heap of an attribute info message; names, values and
// string texts.
#include <algorithm>

#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::AttributeEntry;
using hdf5_detail::Dataspace;
using hdf5_detail::exact_element_count;
using hdf5_detail::fail;
using hdf5_detail::HeapObjectKind;
using hdf5_detail::le_address;
using hdf5_detail::le_value;

namespace {

// Object header message type numbers of the HDF5 format: 12 is an attribute message, 21 is
// attribute info.
constexpr uint8_t kAttribute = 12;
constexpr uint8_t kAttributeInfo = 21;
// The largest attribute message decode_attribute will read into memory at once.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// The name ends at the first NUL byte, or after all count bytes if there is none.
std::string attribute_name(const uint8_t* bytes, uint64_t count) {
    const uint8_t* end = std::find(bytes, bytes + count, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

// Rounds up to a multiple of 8: 13 gives 16, while 16 and 0 stay as they are.
uint64_t pad8(uint64_t v) {
    return (v + 7) & ~uint64_t{7};
}

}  // namespace

// Gathers the name, offset and size of each attribute, compact and dense, in message order; values
// are decoded later by decode_attribute.
Status Hdf5File::Impl::attribute_entries(const std::string& object_path, std::vector<AttributeEntry>* out) const {
    std::vector<Message> messages;
    Status st = messages_at_path(object_path, &messages);
    if (!st.ok()) return st;

    std::vector<AttributeEntry> entries;
    std::vector<uint8_t> data;
    for (const Message& m : messages) {
        if (m.type == kAttribute) {
            // Only the 8-byte header is read first; a message shorter than 8 bytes yields fewer
            // bytes and is refused below.
            st = read_at(m.offset, std::min<uint64_t>(m.size, 8), &data);
            if (!st.ok()) return st;
            if (data.size() < 8 || data[0] < 1 || data[0] > 3) {
                return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in " + path);
            }
            // Version 3 has one more header byte before the name, so the name starts at 9.
            const uint64_t name_at = data[0] == 3 ? 9 : 8;
            const uint64_t name_size = le_value(&data[2], 2);
            // The name must be non-empty and lie wholly inside the message.
            if (name_size == 0 || m.size < name_at + name_size) {
                return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute name in " + path);
            }
            st = read_at(m.offset + name_at, name_size, &data);
            if (!st.ok()) return st;
            entries.push_back(AttributeEntry{attribute_name(data.data(), name_size), m.offset, m.size});
        } else if (m.type == kAttributeInfo) {
            st = read_at(m.offset, m.size, &data);
            if (!st.ok()) return st;
            // A 2-byte maximum creation index precedes the heap address when
            // flag bit 0 is set.
            const uint64_t at = data.size() >= 2 && (data[1] & 0x01) ? 4 : 2;
            // The heap address, offset_size bytes long, must fit in what was read.
            if (data.size() < 2 || data.size() < at + offset_size) {
                return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute info message in " + path);
            }
            const uint64_t heap = le_address(&data[at], offset_size);
            // An undefined address means the object has no dense attributes.
            if (heap == hdf5_detail::kUndefinedAddress) continue;
            std::vector<Message> records;
            st = heap_objects(heap, HeapObjectKind::attributes, &records);
            if (!st.ok()) return st;
            for (const Message& record : records) {
                // The heap scan recognised the record: version 1 to 3 and a
                // name inside it, so header and name come in one read.
                st = read_at(record.offset, 8, &data);
                if (!st.ok()) return st;
                // Dense records share the compact message layout, so the name is found the same
                // way.
                const uint64_t name_at = data[0] == 3 ? 9 : 8;
                const uint64_t name_size = le_value(&data[2], 2);
                st = read_at(record.offset + name_at, name_size, &data);
                if (!st.ok()) return st;
                entries.push_back(AttributeEntry{attribute_name(data.data(), name_size), record.offset, record.size});
            }
        }
    }
    *out = std::move(entries);
    return {};
}

Status Hdf5File::Impl::decode_attribute(uint64_t offset, uint64_t size, Hdf5Attribute* out) const {
    // Oversized messages are refused before any bytes are read.
    if (size > k4GiB) return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 attribute is too large to read");
    std::vector<uint8_t> msg;
    Status st = read_at(offset, size, &msg);
    if (!st.ok()) return st;
    if (msg.size() < 8 || msg[0] < 1 || msg[0] > 3) {
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in " + path);
    }
    const unsigned version = msg[0];
    const uint64_t name_size = le_value(&msg[2], 2);
    const uint64_t type_size = le_value(&msg[4], 2);
    const uint64_t space_size = le_value(&msg[6], 2);
    // Version 1 pads name, datatype and dataspace to multiples of 8 bytes.
    const bool padded = version == 1;
    const uint64_t name_at = version == 3 ? 9 : 8;
    // Example: version 1 with name 5, type 8 and dataspace 12 bytes puts the type at 16, the
    // dataspace at 24 and the value at 40; version 2 with the same sizes uses 13, 21 and 33.
    const uint64_t type_at = name_at + (padded ? pad8(name_size) : name_size);
    const uint64_t space_at = type_at + (padded ? pad8(type_size) : type_size);
    const uint64_t value_at = space_at + (padded ? pad8(space_size) : space_size);
    if (name_size == 0 || type_size < 8 || space_size < 4 || msg.size() < value_at) {
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in " + path);
    }
    Hdf5TypeInfo type;
    st = parse_datatype(&msg[type_at], type_size, &type);
    if (!st.ok()) return st;
    Dataspace space;
    st = parse_dataspace(&msg[space_at], space_size, &space);
    if (!st.ok()) return st;

    uint64_t count = 0;
    const uint64_t available = msg.size() - value_at;
    const uint64_t s = type.size;
    // The count is compared with the available bytes by division, so count * s cannot overflow; a
    // zero-size type skips that check.
    if (!exact_element_count(space.dims, space.null_space, &count) || (s != 0 && count > available / s)) {
        return fail(KYR_ERR_INPUT_FORMAT, "truncated HDF5 attribute data in " + path);
    }
    // Bytes past count * s at the end of the message are ignored.
    const uint64_t bytes = count * s;
    std::vector<uint8_t> data(msg.begin() + static_cast<std::ptrdiff_t>(value_at),
                              msg.begin() + static_cast<std::ptrdiff_t>(value_at + bytes));
    std::string text;
    if (type.kind == Hdf5TypeKind::string) {
        text.assign(data.begin(), data.end());
        while (!text.empty() && text.back() == '\0') text.pop_back();
    } else if (type.big_endian) {
        // Each element is reversed in place to little-endian order, which the cleared flag then
        // records; single-byte elements need no reversal.
        if (s > 1) {
            for (uint64_t i = 0; i < count; ++i) std::reverse(data.begin() + i * s, data.begin() + (i + 1) * s);
        }
        type.big_endian = false;
    }
    // out is written only here, after every check has passed.
    out->type = type;
    out->dims = std::move(space.dims);
    out->data = std::move(data);
    out->text = std::move(text);
    out->null_dataspace = space.null_space;
    return {};
}

Status Hdf5File::attribute_names(const std::string& object_path, std::vector<std::string>* names) const {
    Status st = hdf5_check_open(impl, names, "null name list");
    if (!st.ok()) return st;
    std::vector<AttributeEntry> entries;
    st = impl->attribute_entries(object_path, &entries);
    if (!st.ok()) return st;
    // The list is cleared only once the entries were read; names keep message order, and
    // duplicates are kept.
    names->clear();
    for (auto& entry : entries) names->push_back(std::move(entry.name));
    return {};
}

Status Hdf5File::attribute(const std::string& object_path, const std::string& name, Hdf5Attribute* out) const {
    Status st = hdf5_check_open(impl, out, "null attribute");
    if (!st.ok()) return st;
    std::vector<AttributeEntry> entries;
    st = impl->attribute_entries(object_path, &entries);
    if (!st.ok()) return st;
    for (const AttributeEntry& entry : entries) {
        // The first entry whose name matches exactly is decoded; later ones with the same name are
        // never reached.
        if (entry.name == name) return impl->decode_attribute(entry.offset, entry.size, out);
    }
    return fail(KYR_ERR_INPUT_FORMAT, "HDF5 attribute not found: " + name);
}

Status Hdf5File::attribute_text(const std::string& object_path, const std::string& name, std::string* text) const {
    // attribute checks its own output pointer, not this one, so text is checked here.
    if (text == nullptr) return fail(KYR_ERR_INVALID_ARGUMENT, "null text");
    Hdf5Attribute value;
    Status st = attribute(object_path, name, &value);
    if (!st.ok()) return st;
    // Numeric attributes are refused, leaving text unchanged.
    if (value.type.kind != Hdf5TypeKind::string) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 attribute is not a string: " + name);
    }
    *text = std::move(value.text);
    return {};
}

}  // namespace kyr::io
