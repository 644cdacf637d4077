// Version 2 object headers: the prefix, the messages of chunk 0 and of every
// continuation block, in file order, cached per header address.
#include <cstring>

#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::fail;
using hdf5_detail::HeaderWalk;
using hdf5_detail::le_value;

namespace {

// Message type whose data holds the file offset and length of another block of messages.
constexpr uint8_t kContinuation = 16;

}  // namespace

// Reads a version 2 header at `address`. It checks the "OHDR" signature and the version, finds the
// chunk size field after any optional fields, then reads chunk 0 and parses it. The full message
// list is cached by address only on success.
Status Hdf5File::Impl::object_messages(uint64_t address, std::vector<Message>* out) const {
    if (const auto it = message_cache.find(address); it != message_cache.end()) {
        *out = it->second;
        return {};
    }
    std::vector<uint8_t> prefix;
    Status st = read_at(address, 8, &prefix);
    if (!st.ok()) return st;
    if (std::memcmp(prefix.data(), "OHDR", 4) != 0) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header signature missing in " + path);
    }
    if (prefix[4] != 2) {
        return fail(KYR_ERR_NOT_SUPPORTED,
                    "HDF5 object header version " + std::to_string(prefix[4]) + " is not supported");
    }
    const uint8_t flags = prefix[5];
    // Optional fields before the chunk size: four time stamps (bit 5), the
    // attribute phase change values (bit 4).
    const uint64_t size_field = address + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    // Flag bits 0-1 give the width of the chunk size field: 1, 2, 4 or 8 bytes.
    const uint8_t width = static_cast<uint8_t>(1u << (flags & 3));
    uint64_t chunk_size = 0;
    st = read_u64(size_field, width, &chunk_size);
    if (!st.ok()) return st;
    // The size is checked before anything is allocated for the chunk.
    if (chunk_size > hdf5_detail::kMaxHeaderBytes) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header is too large in " + path);
    }
    std::vector<uint8_t> chunk;
    st = read_at(size_field + width, chunk_size, &chunk);
    if (!st.ok()) return st;

    HeaderWalk walk;
    // The header's own address counts as visited, so a continuation that points back to it is
    // caught as a loop.
    walk.visited.insert(address);
    walk.bytes = chunk_size;
    std::vector<Message> messages;
    // The chunk's file offset is passed down so that each Message records an absolute offset,
    // which read_at can later use directly.
    st = parse_messages(chunk.data(), chunk_size, size_field + width, (flags & 0x04) != 0, &messages, 0, &walk);
    if (!st.ok()) return st;
    message_cache[address] = messages;
    *out = std::move(messages);
    return {};
}

Status Hdf5File::Impl::parse_messages(const uint8_t* data, uint64_t size, uint64_t file_offset, bool creation_order,
                                      std::vector<Message>* out, int depth, HeaderWalk* walk) const {
    // Each message has a 4-byte prefix: the type, a 2-byte size and a flags byte. When flag bit 2
    // of the header is set, 2 more bytes of creation order follow.
    const uint64_t h = creation_order ? 6 : 4;
    uint64_t p = 0;
    while (size > 3 && p + h <= size) {
        const uint64_t n = le_value(data + p + 1, 2);
        // n comes from 2 bytes, so it is at most 65535 and the sum cannot overflow.
        if (p + h + n > size)
            return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header message overruns its chunk in " + path);
        const uint8_t type = data[p];
        if (type == 0 && n == 0) return {};  // a NIL message of no size ends the chunk
        if (type == kContinuation) {
            if (depth == hdf5_detail::kMaxContinuationDepth) {
                return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header continuation nesting in " + path);
            }
            // The continuation data is an address of offset_size bytes followed by a length of
            // length_size bytes.
            if (n < static_cast<uint64_t>(offset_size) + length_size) {
                return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 continuation message in " + path);
            }
            const uint64_t block = le_value(data + p + h, offset_size);
            const uint64_t length = le_value(data + p + h + offset_size, length_size);
            // A block met twice is a loop whatever its depth; the walk ends
            // there instead of at the nesting limit.
            if (!walk->visited.insert(block).second) {
                return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header continuation nesting in " + path);
            }
            // The + 1 allows for the header address placed in visited at the start. The
            // subtraction form avoids overflow, because walk->bytes never exceeds kMaxHeaderBytes.
            if (walk->visited.size() > hdf5_detail::kMaxHeaderBlocks + 1 ||
                length > hdf5_detail::kMaxHeaderBytes - walk->bytes) {
                return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header is too large in " + path);
            }
            walk->bytes += length;
            std::vector<uint8_t> bytes;
            Status st = read_at(block, length, &bytes);
            if (!st.ok()) return st;
            const uint8_t* body = bytes.data();
            uint64_t body_size = length;
            uint64_t body_offset = block;
            // Skips the 4-byte "OCHK" signature and leaves off the block's last 4 bytes, the
            // trailing checksum.
            if (length > 7 && std::memcmp(body, "OCHK", 4) == 0) {
                body += 4;
                body_size = length - 8;
                body_offset = block + 4;
            }
            st = parse_messages(body, body_size, body_offset, creation_order, out, depth + 1, walk);
            if (!st.ok()) return st;
        } else if (type != 0) {
            if (out->size() == hdf5_detail::kMaxHeaderMessages) {
                return fail(KYR_ERR_INPUT_FORMAT, "HDF5 object header is too large in " + path);
            }
            out->push_back(Message{type, file_offset + p + h, n});
        }
        p += h + n;
        // Fewer than 4 bytes left cannot hold a message prefix and are treated as the end of the
        // chunk.
        if (size - p < 4) break;
    }
    return {};
}

}  // namespace kyr::io
