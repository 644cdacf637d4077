// Hand-laid HDF5 images for the reader's edge cases: a superblock, version 2
// object headers, continuation blocks, fractal heaps and the messages the
// reader decodes, each field written where the file format puts it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kyr::test::h5 {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& b, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes le(uint64_t v, unsigned width) {
    Bytes b;
    put_le(b, v, width);
    return b;
}

constexpr uint64_t kUndef = ~uint64_t{0};

class Builder {
public:
    // A superblock of the given version with O and L; the root address is
    // set by set_root().
    explicit Builder(uint8_t o = 8, uint8_t l = 8, uint8_t version = 0) : o_(o), l_(l) {
        const uint8_t sig[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
        bytes.assign(sig, sig + 8);
        bytes.insert(bytes.end(), {version, 0, 0, 0, 0, o, l, 0});
        put_le(bytes, 4, 2);                    // group leaf K
        put_le(bytes, 16, 2);                   // group internal K
        put_le(bytes, 0, 4);                    // consistency flags
        if (version == 1) put_le(bytes, 0, 4);  // indexed storage K, reserved
        put_le(bytes, 0, o);                    // base address
        put_le(bytes, kUndef, o);               // free space
        put_le(bytes, 0, o);                    // end of file (not read)
        put_le(bytes, kUndef, o);               // driver information
        put_le(bytes, 0, o);                    // root entry: link name offset
        root_field_ = bytes.size();
        put_le(bytes, kUndef, o);            // root entry: object header address
        put_le(bytes, 0, 4);                 // cache type
        put_le(bytes, 0, 4);                 // reserved
        bytes.resize(bytes.size() + 16, 0);  // scratch pad
    }

    uint8_t o() const { return o_; }
    uint8_t l() const { return l_; }
    size_t root_field() const { return root_field_; }

    Bytes addr(uint64_t v) const { return le(v, o_); }
    Bytes len(uint64_t v) const { return le(v, l_); }

    uint64_t add(const Bytes& b) {
        const uint64_t at = bytes.size();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return at;
    }
    void patch(uint64_t at, const Bytes& b) { std::copy(b.begin(), b.end(), bytes.begin() + static_cast<long>(at)); }
    void set_root(uint64_t address) { patch(root_field_, addr(address)); }

    Bytes bytes;

private:
    uint8_t o_, l_;
    size_t root_field_ = 0;
};

// One message inside a header chunk: type, data size, flags, data.
inline Bytes message(uint8_t type, const Bytes& data, bool creation_order = false) {
    Bytes b{type};
    put_le(b, data.size(), 2);
    b.push_back(0);
    if (creation_order) put_le(b, 0, 2);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A version 2 object header around the given chunk-0 message bytes.  Flags
// bits 0-1 choose the width of the size field; bits 2, 4, 5 add their
// optional fields (zeros).
inline Bytes object_header(const Bytes& messages, uint8_t flags = 0x02, uint8_t version = 2) {
    Bytes b = text("OHDR");
    b.push_back(version);
    b.push_back(flags);
    if (flags & 0x20) b.resize(b.size() + 16, 0);
    if (flags & 0x10) b.resize(b.size() + 4, 0);
    put_le(b, messages.size(), 1u << (flags & 3));
    b.insert(b.end(), messages.begin(), messages.end());
    put_le(b, 0, 4);  // checksum, never verified
    return b;
}

// A continuation block with signature and checksum around messages.
inline Bytes continuation_block(const Bytes& messages) {
    return cat({text("OCHK"), messages, le(0, 4)});
}

inline Bytes continuation_message(const Builder& f, uint64_t block, uint64_t length) {
    return message(16, cat({f.addr(block), f.len(length)}));
}

// Link message version 1 (hard link unless `type` is given).
inline Bytes link_data(const Builder& f, const std::string& name, uint64_t target, int type = -1) {
    Bytes b{1, static_cast<uint8_t>(type >= 0 ? 0x08 : 0x00)};
    if (type >= 0) b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    const Bytes a = f.addr(target);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

// Dataspace message; version 1 has 4 reserved bytes more.
inline Bytes dataspace(const Builder& f, const std::vector<uint64_t>& dims, uint8_t version = 2, uint8_t type = 1) {
    Bytes b{version, static_cast<uint8_t>(dims.size()), 0, static_cast<uint8_t>(version == 2 ? type : 0)};
    if (version == 1) put_le(b, 0, 4);
    for (uint64_t d : dims) put_le(b, d, f.l());
    return b;
}
inline Bytes null_dataspace() {
    return Bytes{2, 0, 0, 2};
}

// Datatype message: class, first bit-field byte, size, and `props` bytes of
// properties.
inline Bytes datatype(uint8_t cls, uint8_t bits, uint32_t size, size_t props = 4) {
    Bytes b{static_cast<uint8_t>(0x10 | cls), bits, 0, 0};
    put_le(b, size, 4);
    b.resize(b.size() + props, 0);
    return b;
}
inline Bytes f64_type() {
    return datatype(1, 0x20, 8, 12);
}

inline Bytes contiguous_layout(const Builder& f, uint64_t address, uint64_t size) {
    return cat({Bytes{3, 1}, f.addr(address), f.len(size)});
}
inline Bytes compact_layout(const Bytes& data, uint64_t stated_size) {
    return cat({Bytes{3, 0}, le(stated_size, 2), data});
}

// Attribute message of version 1 (padded), 2 or 3.
inline Bytes attribute_data(const std::string& name_with_nul, const Bytes& type, const Bytes& space, const Bytes& value,
                            uint8_t version = 3) {
    auto padded = [&](Bytes b) {
        if (version == 1) b.resize((b.size() + 7) & ~size_t{7}, 0);
        return b;
    };
    Bytes b{version, 0};
    put_le(b, name_with_nul.size(), 2);
    put_le(b, type.size(), 2);
    put_le(b, space.size(), 2);
    if (version == 3) b.push_back(0);
    const Bytes all = cat({padded(text(name_with_nul)), padded(type), padded(space), value});
    b.insert(b.end(), all.begin(), all.end());
    return b;
}

// Fractal heap header fields the reader uses; the rest are zeros.
struct HeapPlan {
    uint8_t version = 0;
    uint16_t id_length = 8;
    uint16_t filter_length = 0;
    uint64_t managed = 0;
    uint64_t huge = 0;
    uint16_t table_width = 4;
    uint64_t start_block = 512;
    uint64_t max_direct = 65536;
    uint16_t max_heap_bits = 32;
    uint64_t root = kUndef;
    uint16_t root_rows = 0;
};

inline Bytes heap_header(const Builder& f, const HeapPlan& h) {
    Bytes b = text("FRHP");
    b.push_back(h.version);
    put_le(b, h.id_length, 2);
    put_le(b, h.filter_length, 2);
    b.push_back(0);            // flags
    put_le(b, 4096, 4);        // max managed object size
    put_le(b, 0, f.l());       // next huge id
    put_le(b, kUndef, f.o());  // huge B-tree
    put_le(b, 0, f.l());       // free space
    put_le(b, kUndef, f.o());  // free-space manager
    put_le(b, 0, f.l());       // managed space
    put_le(b, 0, f.l());       // allocated managed space
    put_le(b, 0, f.l());       // allocation iterator
    put_le(b, h.managed, f.l());
    put_le(b, 0, f.l());  // size of huge objects
    put_le(b, h.huge, f.l());
    put_le(b, 0, f.l());  // size of tiny objects
    put_le(b, 0, f.l());  // number of tiny objects
    put_le(b, h.table_width, 2);
    put_le(b, h.start_block, f.l());
    put_le(b, h.max_direct, f.l());
    put_le(b, h.max_heap_bits, 2);
    put_le(b, 0, 2);  // starting rows
    put_le(b, h.root, f.o());
    put_le(b, h.root_rows, 2);
    put_le(b, 0, 4);  // checksum
    b.resize(std::max<size_t>(b.size(), 144), 0);
    return b;
}

// Block offset width for max_heap_bits 32.
constexpr unsigned kBlockOffset = 4;

// A direct block of `size` bytes whose object area starts with `objects`
// (free space, zeros, after them).
inline Bytes direct_block(const Builder& f, const Bytes& objects, uint64_t size, uint8_t version = 0) {
    Bytes b = text("FHDB");
    b.push_back(version);
    put_le(b, 0, f.o());  // heap header address (not compared)
    put_le(b, 0, kBlockOffset);
    put_le(b, 0, 4);  // checksum
    b.insert(b.end(), objects.begin(), objects.end());
    if (b.size() < size) b.resize(size, 0);
    return b;
}

inline Bytes indirect_block(const Builder& f, const std::vector<uint64_t>& entries) {
    Bytes b = text("FHIB");
    b.push_back(0);
    put_le(b, 0, f.o());
    put_le(b, 0, kBlockOffset);
    for (uint64_t e : entries) put_le(b, e, f.o());
    put_le(b, 0, 4);
    return b;
}

// Link info message (version 0, no creation index) naming a heap.
inline Bytes link_info(const Builder& f, uint64_t heap) {
    return cat({Bytes{0, 0}, f.addr(heap), f.addr(kUndef)});
}
inline Bytes attribute_info(const Builder& f, uint64_t heap) {
    return cat({Bytes{0, 0}, f.addr(heap), f.addr(kUndef)});
}

}  // namespace kyr::test::h5
