// Fractal heaps holding a group's links or an object's attributes (dense
// storage).  The direct blocks are found through the doubling table and each
// one's object area is scanned from its start, recognising one link or
// attribute message after the other by its own layout; the B-trees that
// index the heap and the heap IDs are never read.
#include <algorithm>
#include <bit>
#include <cstring>

#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::Dataspace;
using hdf5_detail::fail;
using hdf5_detail::FractalHeap;
using hdf5_detail::HeapObjectKind;
using hdf5_detail::HeapWalk;
using hdf5_detail::kUndefinedAddress;
using hdf5_detail::le_address;
using hdf5_detail::le_value;

namespace {

constexpr uint64_t kHeapHeaderBytes = 144;
constexpr uint64_t kMaxNameLength = 4096;
constexpr uint64_t k4GiB = uint64_t{1} << 32;

int floor_log2(uint64_t v) {
    return 63 - std::countl_zero(v);
}

// Block size of doubling-table row `row`: the starting size for rows 0 and
// 1, doubling from there.  False when it does not fit in 64 bits.
bool row_block_size(const FractalHeap& heap, int row, uint64_t* size) {
    const int shift = row < 1 ? 0 : row - 1;
    if (shift > 63 || heap.start_block_size > (~uint64_t{0} >> shift)) return false;
    *size = heap.start_block_size << shift;
    return true;
}

uint64_t pad8(uint64_t v) {
    return (v + 7) & ~uint64_t{7};
}

// Element count of a dense attribute record; false when a running product
// passes 2^32 (a dimension of 0 makes the count 0 from there on).  The null
// dataspace has no element.
bool record_element_count(const Dataspace& space, uint64_t* count) {
    uint64_t n = space.null_space ? 0 : 1;
    for (uint64_t d : space.dims) {
        if (d == 0) {
            n = 0;
        } else if (n != 0 && d > k4GiB / n) {
            return false;
        } else {
            n *= d;
        }
    }
    *count = n;
    return true;
}

}  // namespace

Status Hdf5File::Impl::heap_objects(uint64_t heap_address, HeapObjectKind kind, std::vector<Message>* objects) const {
    std::vector<uint8_t> hdr;
    Status st = read_at(heap_address, kHeapHeaderBytes, &hdr);
    if (!st.ok()) return st;
    if (std::memcmp(hdr.data(), "FRHP", 4) != 0) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap header missing in " + path);
    }
    if (hdr[4] != 0) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 fractal heap version " + std::to_string(hdr[4]) + " is not supported");
    }
    if (le_value(&hdr[7], 2) != 0) return fail(KYR_ERR_NOT_SUPPORTED, "filtered HDF5 fractal heaps are not supported");

    const unsigned o = offset_size;
    const unsigned l = length_size;
    FractalHeap heap;
    heap.id_length = le_value(&hdr[5], 2);
    heap.max_managed_size = static_cast<uint32_t>(le_value(&hdr[10], 4));
    heap.managed_objects = le_value(&hdr[14 + 5 * l + 2 * o], l);
    heap.huge_objects = le_value(&hdr[14 + 7 * l + 2 * o], l);
    heap.tiny_objects = le_value(&hdr[14 + 9 * l + 2 * o], l);
    heap.table_width = static_cast<uint16_t>(le_value(&hdr[14 + 10 * l + 2 * o], 2));
    heap.start_block_size = le_value(&hdr[16 + 10 * l + 2 * o], l);
    heap.max_direct_block_size = le_value(&hdr[16 + 11 * l + 2 * o], l);
    const uint64_t max_heap_bits = le_value(&hdr[16 + 12 * l + 2 * o], 2);
    heap.block_offset_size = static_cast<uint8_t>((max_heap_bits + 7) / 8);
    if (heap.block_offset_size == 0) heap.block_offset_size = 1;
    heap.root_block_address = le_address(&hdr[20 + 12 * l + 2 * o], o);
    heap.root_rows = static_cast<uint16_t>(le_value(&hdr[20 + 12 * l + 3 * o], 2));

    if (heap.id_length == 0 || heap.start_block_size == 0) {
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap header in " + path);
    }
    if (heap.huge_objects != 0) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 heap object is stored as a huge object and is not supported");
    }
    std::vector<std::pair<uint64_t, int32_t>> blocks;
    HeapWalk walk;
    st = collect_blocks(heap, heap.root_block_address, 0, 0, &blocks, &walk);
    if (!st.ok()) return st;
    uint64_t scanned = 0;
    for (const auto& [address, row] : blocks) {
        st = scan_direct_block(heap, address, row, kind, &scanned, objects);
        if (!st.ok()) return st;
    }
    return {};
}

Status Hdf5File::Impl::collect_blocks(const FractalHeap& heap, uint64_t address, int row, int depth,
                                      std::vector<std::pair<uint64_t, int32_t>>* blocks, HeapWalk* walk) const {
    if (address == kUndefinedAddress || depth > hdf5_detail::kMaxHeapDepth) return {};
    // Every block of a heap has one parent entry; an address met twice is a
    // cycle (or a shared block) and would be walked again and again.
    if (!walk->visited.insert(address).second) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap block visited twice in " + path);
    }
    if (walk->visited.size() > hdf5_detail::kMaxHeapBlocks) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap has too many blocks in " + path);
    }
    std::vector<uint8_t> sig;
    Status st = read_at(address, 4, &sig);
    if (!st.ok()) return st;
    if (std::memcmp(sig.data(), "FHDB", 4) == 0) {
        blocks->emplace_back(address, row);
        return {};
    }
    if (std::memcmp(sig.data(), "FHIB", 4) != 0) {
        return fail(KYR_ERR_INPUT_FORMAT, "unknown HDF5 fractal heap block in " + path);
    }
    if (heap.table_width == 0) return {};
    uint64_t rows = heap.root_rows;
    if (depth > 0) {
        // An indirect block in row r covers rbs(r) bytes with rows that start
        // at start_block_size x table_width: log2 of the ratio, plus one.
        uint64_t size = 0;
        if (!row_block_size(heap, row, &size)) {
            return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in " + path);
        }
        const int count = floor_log2(size) - floor_log2(heap.start_block_size) - floor_log2(heap.table_width) + 1;
        if (count < 1) return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in " + path);
        rows = static_cast<uint64_t>(count);
    }
    const unsigned o = offset_size;
    const uint64_t row_bytes = uint64_t{heap.table_width} * o;
    uint64_t entry = address + 5 + o + heap.block_offset_size;
    std::vector<uint8_t> entries;
    for (uint64_t i = 0; i < rows; ++i) {
        walk->entries += heap.table_width;
        if (walk->entries > hdf5_detail::kMaxHeapEntries) {
            return fail(KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap has too many blocks in " + path);
        }
        st = read_at(entry, row_bytes, &entries);
        if (!st.ok()) return st;
        bool any = false;
        for (uint64_t k = 0; k < heap.table_width; ++k) {
            const uint64_t child = le_address(entries.data() + k * o, o);
            if (child == kUndefinedAddress) continue;
            any = true;
            st = collect_blocks(heap, child, static_cast<int>(i), depth + 1, blocks, walk);
            if (!st.ok()) return st;
        }
        if (!any) break;
        entry += row_bytes;
    }
    return {};
}

Status Hdf5File::Impl::scan_direct_block(const FractalHeap& heap, uint64_t address, int row, HeapObjectKind kind,
                                         uint64_t* scanned, std::vector<Message>* objects) const {
    const unsigned o = offset_size;
    std::vector<uint8_t> head;
    Status st = read_at(address, 5 + o, &head);
    if (!st.ok()) return st;
    if (head[4] != 0) return fail(KYR_ERR_NOT_SUPPORTED, "unsupported HDF5 fractal heap block version");
    uint64_t size = 0;
    if (!row_block_size(heap, row, &size))
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in " + path);
    size = std::min(size, heap.max_direct_block_size);
    if (size == 0 || address > ~uint64_t{0} - size) {
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in " + path);
    }
    const uint64_t end = std::min(address + size, file_size);
    const uint64_t start = address + 9 + o + heap.block_offset_size;
    if (start >= end) return {};
    if (end - start > hdf5_detail::kMaxHeapBytes - *scanned) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap has too many blocks in " + path);
    }
    *scanned += end - start;
    // The object area is read once and scanned in memory; only a link
    // header that reaches past the block (but not past the file) is read
    // on its own, as it would be probed piece by piece.
    std::vector<uint8_t> area;
    st = read_at(start, end - start, &area);
    if (!st.ok()) return st;

    uint64_t pos = 0;
    const uint64_t area_size = area.size();
    std::vector<uint8_t> outside;
    while (pos < area_size) {
        const uint64_t rem = area_size - pos;
        if (rem <= 3) break;
        const uint8_t* p = area.data() + pos;
        uint64_t length = 0;
        if (kind == HeapObjectKind::links) {
            if (p[0] != 1) break;
            const uint8_t flags = p[1];
            uint64_t h = 2 + ((flags & 0x08) ? 1 : 0) + ((flags & 0x04) ? 8 : 0) + ((flags & 0x10) ? 1 : 0);
            const unsigned width = 1u << (flags & 3);
            const uint64_t header = h + width;
            const uint8_t* hp = p;
            if (header > rem) {
                st = read_at(start + pos, header, &outside);
                if (!st.ok()) return st;
                hp = outside.data();
            }
            const uint64_t name_length = le_value(hp + h, width);
            if (name_length < 1 || name_length > kMaxNameLength) break;
            length = header + name_length + o;
            if ((flags & 0x08) && hp[2] != 0) {
                // Soft, external and user-defined links: a 2-byte length and
                // that many bytes of link information instead of an address.
                const uint64_t info_at = header + name_length;
                if (info_at + 2 > rem) break;
                length = info_at + 2 + le_value(p + info_at, 2);
            }
            if (length > rem) break;
        } else {
            if (rem < 8) break;
            const unsigned version = p[0];
            if (version < 1 || version > 3) break;
            const uint64_t name_size = le_value(p + 2, 2);
            const uint64_t type_size = le_value(p + 4, 2);
            const uint64_t space_size = le_value(p + 6, 2);
            const uint64_t fixed_head = version == 3 ? 9 : 8;
            const uint64_t name_span = version == 1 ? pad8(name_size) : name_size;
            const uint64_t type_span = version == 1 ? pad8(type_size) : type_size;
            const uint64_t space_span = version == 1 ? pad8(space_size) : space_size;
            const uint64_t fixed = fixed_head + name_span + type_span + space_span;
            if (name_size < 1 || name_size > kMaxNameLength || type_size <= 7 || space_size <= 3 || fixed > rem) break;
            const uint8_t* type = p + fixed_head + name_span;
            const uint64_t element_size = le_value(type + 4, 4);
            Dataspace space;
            if (!parse_dataspace(type + type_span, space_size, &space).ok()) break;
            uint64_t count = 0;
            if (!record_element_count(space, &count)) break;
            if (count != 0 && element_size != 0 && count > k4GiB / element_size) break;
            length = fixed + count * element_size;
            if (length > rem) break;
        }
        objects->push_back(Message{0, start + pos, length});
        pos += length;
    }
    return {};
}

}  // namespace kyr::io
