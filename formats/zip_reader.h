// ZIP archive reader: the whole archive in memory, its central directory
// listed, stored and deflated members extracted with size and CRC-32 checks.
// Zip64 records, data descriptors, encryption, split archives and other
// compression methods are not read.
//
// Failures return false with an English message written into an optional
// text (a null pointer makes them silent); a message replaces the whole text.
// Nothing throws: memory exhaustion becomes a failure with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyr::io {

// Largest archive file open() reads; bigger files are refused before any
// byte is read.  The archives of this system are a few megabytes.
inline constexpr uint64_t kZipMaxArchiveSize = uint64_t{256} << 20;

// Output cap for a deflated member whose declared uncompressed size is 0
// (not checked); a member with a declared size inflates to at most that.
inline constexpr uint64_t kZipMaxInflatedSize = uint64_t{256} << 20;

// One central-directory entry.
struct ZipEntry {
    std::string name;                  // the directory's bytes, unconverted
    uint16_t method = 0;               // 0 stored, 8 deflate, others listed only
    uint32_t crc32 = 0;                // 0: not checked
    uint32_t compressed_size = 0;      // member data bytes after the local header
    uint32_t uncompressed_size = 0;    // 0: not checked
    uint32_t local_header_offset = 0;  // from the start of the archive
};

class ZipArchive {
public:
    // Reads the regular file at the UTF-8 path and lists its central
    // directory.  On failure the archive holds what was read so far.
    // Messages name the file `shown` when given (a file read through its
    // descriptor, "/proc/self/fd/N", by the name it was opened by).
    bool open(const std::string& path, std::string* error, const std::string& shown = std::string());

    // Lists an archive image already in memory (taken over by the archive);
    // the listing steps of open() with the same messages.
    bool open_image(std::vector<uint8_t> image, std::string* error);

    // First entry, in directory order, whose name equals `name` byte for
    // byte; null when there is none.
    const ZipEntry* find(const std::string& name) const;

    // The member's uncompressed bytes replace the contents of *out.  A null
    // `out` fails without a message.  Messages show a member's name as
    // every text read from a file is shown (kyr::utf8::shown_text).
    bool extract(const ZipEntry& entry, std::vector<uint8_t>* out, std::string* error) const;

    // find() then extract(); "member not found: <name>" when absent.
    bool read_member(const std::string& name, std::vector<uint8_t>* out, std::string* error) const;

    // As read_member, for a member whose size the caller knows a bound of
    // (an NPY array of known shape): a member that would take more than
    // `max_size` bytes once uncompressed is refused before it is copied or
    // inflated by its declared size, and while inflating as soon as the
    // output passes the bound, so that a small deflated member can never
    // cost more memory than the bound.  *too_large (optional) is set then,
    // with the message "<name> is larger than <max_size> bytes".
    bool read_member(const std::string& name, std::vector<uint8_t>* out, std::string* error, uint64_t max_size,
                     bool* too_large) const;

    std::vector<uint8_t> bytes;     // the whole archive file
    std::vector<ZipEntry> entries;  // central-directory order

private:
    bool list_directory(std::string* error);
    bool extract_member(const ZipEntry& entry, std::vector<uint8_t>& out, std::string* error, uint64_t max_size,
                        bool* too_large) const;
};

// CRC-32 of ZIP and zlib (reflected polynomial 0xEDB88320, initial value and
// final inversion 0xFFFFFFFF); 0 for an empty range.
uint32_t crc32_of(const uint8_t* data, size_t size);

}  // namespace kyr::io
