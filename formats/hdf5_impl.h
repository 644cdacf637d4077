// Private state and records of kyr::io::Hdf5File, shared by its source files
// (one per on-disk structure).  Not for use outside the reader.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "formats/hdf5.h"

namespace kyr::io {

namespace hdf5_detail {

// An address field of all 0xFF bytes, whatever its width.
inline constexpr uint64_t kUndefinedAddress = ~uint64_t{0};

// Limits that keep a crafted file from costing unbounded work.  Real SOFA
// files stay far below them: their headers hold a few dozen messages in one
// or two blocks, their heaps a handful of direct blocks of a few KiB.
inline constexpr int kMaxContinuationDepth = 32;
inline constexpr size_t kMaxHeaderBlocks = 1024;                 // continuation blocks per header
inline constexpr size_t kMaxHeaderMessages = 65536;              // messages listed per header
inline constexpr uint64_t kMaxHeaderBytes = uint64_t{64} << 20;  // all chunks of one header
inline constexpr int kMaxHeapDepth = 32;                         // indirect levels below the root
inline constexpr size_t kMaxHeapBlocks = 65536;                  // direct and indirect blocks per heap
inline constexpr uint64_t kMaxHeapEntries = uint64_t{1} << 20;   // child entries read per heap
inline constexpr uint64_t kMaxHeapBytes = uint64_t{256} << 20;   // direct block bytes scanned per heap

// Every failure of the reader: the code, the stage word "render", the text.
Status fail(kyr_error code, std::string message);

// `width` bytes at `p`, first byte least significant (width 0 to 8).
inline uint64_t le_value(const uint8_t* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = width; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

// An address field: all 0xFF bytes become kUndefinedAddress.
inline uint64_t le_address(const uint8_t* p, unsigned width) {
    bool all_ff = width > 0;
    for (unsigned i = 0; i < width; ++i) all_ff = all_ff && p[i] == 0xFF;
    return all_ff ? kUndefinedAddress : le_value(p, width);
}

// One header message (type, data offset and size), or one heap record.
struct Message {
    uint8_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct LinkEntry {
    std::string name;
    uint64_t address = kUndefinedAddress;
};

enum class HeapObjectKind : uint32_t { links = 0, attributes = 1 };

struct FractalHeap {
    uint64_t id_length = 0;
    uint32_t max_managed_size = 0;
    uint64_t managed_objects = 0;
    uint64_t huge_objects = 0;
    uint64_t tiny_objects = 0;
    uint16_t table_width = 0;
    uint64_t start_block_size = 0;
    uint64_t max_direct_block_size = 0;
    uint8_t block_offset_size = 1;
    uint16_t root_rows = 0;
    uint64_t root_block_address = kUndefinedAddress;
};

struct AttributeEntry {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct Layout {
    bool compact = false;
    uint64_t address = kUndefinedAddress;
    uint64_t size = 0;
    uint64_t compact_address = 0;
};

// A decoded dataspace: its dimensions, and whether it is the null dataspace
// (no element, where a scalar has one).
struct Dataspace {
    std::vector<uint64_t> dims;
    bool null_space = false;
};

// Asks for transparent huge pages on a large buffer not yet touched: a
// multi-megabyte dataset then costs a few page faults instead of thousands.
void advise_huge_pages(void* data, uint64_t bytes);

// Exact product of the dimensions (0 for a null dataspace, 1 for a scalar);
// false when it does not fit in 64 bits.
bool exact_element_count(const std::vector<uint64_t>& dims, bool null_space, uint64_t* count);

// What one header walk has used so far (continuation blocks visited, bytes).
struct HeaderWalk {
    std::set<uint64_t> visited;
    uint64_t bytes = 0;
};

// What one heap walk has used so far.
struct HeapWalk {
    std::set<uint64_t> visited;
    uint64_t entries = 0;
};

}  // namespace hdf5_detail

struct Hdf5File::Impl {
    using Message = hdf5_detail::Message;
    using LinkEntry = hdf5_detail::LinkEntry;

    std::string path;  // the file's path as messages show it (kyr::fs_utf8::shown_path)
    mutable std::ifstream stream;
    bool opened = false;
    uint64_t file_size = 0;
    uint8_t offset_size = 8;
    uint8_t length_size = 8;
    uint64_t root_address = hdf5_detail::kUndefinedAddress;
    mutable std::map<uint64_t, std::vector<Message>> message_cache;
    mutable std::map<std::string, std::vector<LinkEntry>> link_cache;
    mutable std::map<std::string, uint64_t> address_cache;
    // Read window for the small metadata reads (see read_into); emptied by
    // open.
    mutable std::vector<uint8_t> window;
    mutable uint64_t window_offset = 0;
    mutable uint64_t window_size = 0;

    // File and superblock.
    Status read_at(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const;
    Status read_u64(uint64_t offset, uint8_t width, uint64_t* out) const;
    // The bounds test of read_at alone: the range lies inside the file.
    Status check_range(uint64_t offset, uint64_t size) const;
    // `size` bytes at `offset` (already checked) into `dst`.
    Status read_into(uint64_t offset, uint64_t size, uint8_t* dst) const;

    // Object headers.
    Status object_messages(uint64_t address, std::vector<Message>* out) const;
    Status parse_messages(const uint8_t* data, uint64_t size, uint64_t file_offset, bool creation_order,
                          std::vector<Message>* out, int depth, hdf5_detail::HeaderWalk* walk) const;

    // Groups, links and paths.
    Status parse_link(const uint8_t* data, uint64_t size, LinkEntry* out) const;
    Status links_of(const std::string& object_path, std::vector<LinkEntry>* out) const;
    Status object_address(const std::string& object_path, uint64_t* out) const;
    // The header messages of the object at `object_path`.
    Status messages_at_path(const std::string& object_path, std::vector<Message>* out) const;

    // Fractal heap.
    Status heap_objects(uint64_t heap_address, hdf5_detail::HeapObjectKind kind, std::vector<Message>* objects) const;
    Status collect_blocks(const hdf5_detail::FractalHeap& heap, uint64_t address, int row, int depth,
                          std::vector<std::pair<uint64_t, int32_t>>* blocks, hdf5_detail::HeapWalk* walk) const;
    Status scan_direct_block(const hdf5_detail::FractalHeap& heap, uint64_t address, int row,
                             hdf5_detail::HeapObjectKind kind, uint64_t* scanned, std::vector<Message>* objects) const;

    // Attributes.
    Status attribute_entries(const std::string& object_path, std::vector<hdf5_detail::AttributeEntry>* out) const;
    Status decode_attribute(uint64_t offset, uint64_t size, Hdf5Attribute* out) const;

    // Dataspace and datatype messages.
    Status parse_dataspace(const uint8_t* data, uint64_t size, hdf5_detail::Dataspace* out) const;
    Status parse_datatype(const uint8_t* data, uint64_t size, Hdf5TypeInfo* type) const;

    // Datasets.
    Status dataset_parts(const std::string& object_path, Hdf5DatasetInfo* info, hdf5_detail::Layout* layout) const;
    Status decode_layout(const Message& message, const std::vector<uint8_t>& data, hdf5_detail::Layout* layout) const;
    // Everything of a read but the read: the shape and type in `info`, the
    // byte range in `offset` and `total` (0 for an empty dataset).
    Status locate_dataset(const std::string& object_path, Hdf5DatasetInfo* info, bool numeric_only, uint64_t* offset,
                          uint64_t* total) const;
    Status read_dataset(const std::string& object_path, Hdf5DatasetInfo* info, std::vector<uint8_t>* bytes) const;
};

// The checks every query with an output runs first: the output pointer, then
// an open reader.
Status hdf5_check_open(const std::unique_ptr<Hdf5File::Impl>& impl, const void* output, const char* null_message);

}  // namespace kyr::io
