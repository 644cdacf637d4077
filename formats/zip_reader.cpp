/*
 * Reads a ZIP archive wholly into memory, lists its central directory and extracts stored or
 * deflated members with size and CRC-32 checks. open reads the file through read_archive_file and
 * hands the bytes to open_image, which runs list_directory to fill entries from the end record.
 * extract and both read_member overloads reach extract_member, which finds a member's data through
 * its local header. Each public entry point runs its work inside guarded. The CRC-32 tables are
 * built at compile time.
 */
#include "formats/zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "base/fs_utf8.h"
#include "base/utf8_text.h"
#include "formats/error_text.h"
#include "formats/inflate.h"

namespace kyr::io {
namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
// Fixed parts only; each header's name, extra field and comment follow it, their lengths read from
// the header.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// The end record plus the longest comment it may carry.
constexpr size_t kEndScanSpan = kEndRecordSize + 65535;

// Slicing-by-8 tables: table 0 is the byte-wise CRC-32 table (entry i is i
// shifted right eight times, the polynomial folded in for each 1 shifted
// out); table k advances table k-1 by one more zero byte, so eight input
// bytes are folded in one step with the same result as eight byte steps.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One reflected bit step: a 1 shifted out of the low end folds the polynomial in.
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
        // Entry i of table k is the CRC state of byte i followed by k zero bytes.
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
    return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

uint16_t le16(const uint8_t* p) {
    // Little-endian: the byte at p is the low byte.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reads the whole regular file at `path` into `bytes`; messages name it
// `named`.
bool read_archive_file(const std::string& path, std::vector<uint8_t>& bytes, std::string* error,
                       const std::string& named) {
    // Only regular files: a FIFO or device could block or never end, and a
    // directory has no bytes.  Asked before opening (opening a FIFO blocks)
    // and again on the open stream.
    std::error_code ec;
    // Only the error code is used: directories and unsupported kinds are refused before fopen, and
    // every other error is left for fopen to report.
    fs_utf8::file_size(path, ec);
    if (ec == std::errc::is_a_directory || ec == std::errc::not_supported) {
        return fail(error, "not a regular file " + fs_utf8::shown_path(named));
    }
    std::FILE* f = fs_utf8::fopen(path, "rb");
    if (f == nullptr)
        return fail(error, "cannot open " + fs_utf8::shown_path(named) + ": " + fs_utf8::system_reason(errno));
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0) {
        std::fclose(f);
        return fail(error, "empty file " + fs_utf8::shown_path(named));
    }
    if (!S_ISREG(st.st_mode)) {
        std::fclose(f);
        return fail(error, "not a regular file " + fs_utf8::shown_path(named));
    }
    // A zero-length file could not hold the 22-byte end record anyway.
    if (st.st_size < 1) {
        std::fclose(f);
        return fail(error, "empty file " + fs_utf8::shown_path(named));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before any allocation, so an oversized file costs no memory.
    if (size > kZipMaxArchiveSize) {
        std::fclose(f);
        return fail(error, "file too large " + fs_utf8::shown_path(named) + " (" + std::to_string(size) +
                               " bytes, limit " + std::to_string(kZipMaxArchiveSize) + ")");
    }
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return fail(error, "out of memory reading " + fs_utf8::shown_path(named));
    }
    // One read; a file that shrank after fstat gives fewer bytes and fails.
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) return fail(error, "short read on " + fs_utf8::shown_path(named));
    return true;
}

}  // namespace

uint32_t crc32_of(const uint8_t* data, size_t size) {
    // Returning 0 matches the CRC-32 of zero bytes.
    if (data == nullptr || size == 0) return 0;
    uint32_t c = 0xFFFFFFFFu;
    const auto& t = kCrcTables;
    while (size >= 8) {
        uint64_t w;
        // memcpy avoids an unaligned load; on a little-endian host the block's first byte lands in
        // the low eight bits, the byte the running CRC is folded into and t[7] looks up, since
        // seven bytes still follow it.
        std::memcpy(&w, data, 8);
        w ^= c;
        c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
            t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) c = t[0][(c ^ *data++) & 0xFFu] ^ (c >> 8);
    return ~c;
}

bool ZipArchive::open(const std::string& path, std::string* error, const std::string& shown) {
    // Cleared first, so a failed open leaves no entries from an earlier archive.
    entries.clear();
    bytes.clear();
    return guarded(error, [&] {
        std::vector<uint8_t> image;
        // Messages name `path` itself when no `shown` name is given.
        if (!read_archive_file(path, image, error, shown.empty() ? path : shown)) return false;
        return open_image(std::move(image), error);
    });
}

bool ZipArchive::open_image(std::vector<uint8_t> image, std::string* error) {
    entries.clear();
    bytes = std::move(image);
    return guarded(error, [&] { return list_directory(error); });
}

bool ZipArchive::list_directory(std::string* error) {
    const uint8_t* b = bytes.data();
    const size_t n = bytes.size();

    // The end record is found by its signature, scanning backwards over the
    // span an end record with the longest comment can occupy.  The first
    // signature found decides, even when it lies inside a comment.
    size_t end_pos = SIZE_MAX;
    if (n >= 4) {
        // Lowest offset the scan reaches: for n = 70000 it is 70000 - 65557 = 4443; for n = 100 it
        // is 0, the whole image.
        const size_t lowest = n > kEndScanSpan ? n - kEndScanSpan : 0;
        // p is unsigned, so the loop stops on reaching `lowest` instead of testing p >= 0, which
        // could never be false.
        for (size_t p = n - 4;; --p) {
            if (le32(b + p) == kEndSignature) {
                // A signature with fewer than 22 bytes after it stops the scan without a record:
                // with n = 30 and the signature at 20, 42 > 30 and the archive is refused.
                if (p + kEndRecordSize <= n) end_pos = p;
                break;
            }
            if (p == lowest) break;
        }
    }
    if (end_pos == SIZE_MAX) return fail(error, "not a zip archive (no end-of-central-directory)");

    // Offset 10 holds the total entry count, offset 16 the directory's start.
    const uint16_t total = le16(b + end_pos + 10);
    const uint32_t directory = le32(b + end_pos + 16);
    // Tested before the count, so an empty archive with a bad offset is still refused.
    if (directory >= n) return fail(error, "central directory offset out of range");
    if (total == 0) return true;

    // A forged count cannot force a large allocation: total 65535 in a 1000-byte image reserves
    // only 1000 / 46 + 1 = 22 entries.
    entries.reserve(std::min<size_t>(total, n / kCentralHeaderSize + 1));
    // 64-bit, so adding a 46-byte header and three 16-bit lengths to a 32-bit offset cannot wrap.
    uint64_t pos = directory;
    for (uint32_t k = 0; k < total; ++k) {
        if (pos + kCentralHeaderSize > n || le32(b + pos) != kCentralSignature) {
            return fail(error, "malformed central directory entry " + std::to_string(k));
        }
        const uint8_t* h = b + pos;
        ZipEntry e;
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.local_header_offset = le32(h + 42);
        // 0xFFFFFFFF in any of these fields means the real value sits in a zip64 record.
        if (e.compressed_size == 0xFFFFFFFFu || e.uncompressed_size == 0xFFFFFFFFu ||
            e.local_header_offset == 0xFFFFFFFFu) {
            return fail(error, "zip64 archives are not supported");
        }
        const uint16_t name_length = le16(h + 28);
        const uint16_t extra_length = le16(h + 30);
        const uint16_t comment_length = le16(h + 32);
        // Only the name is bounded here; extra or comment bytes that run past the end make the
        // next entry's check fail.
        if (pos + kCentralHeaderSize + name_length > n) return fail(error, "member name out of range");
        e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_length);
        entries.push_back(std::move(e));
        pos += kCentralHeaderSize + name_length + extra_length + comment_length;
    }
    return true;
}

const ZipEntry* ZipArchive::find(const std::string& name) const {
    // Linear scan; with duplicate names only the first is ever found.
    for (const ZipEntry& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

bool ZipArchive::extract(const ZipEntry& entry, std::vector<uint8_t>* out, std::string* error) const {
    // A null `out` leaves the error text untouched.
    if (out == nullptr) return false;
    return guarded(error, [&] { return extract_member(entry, *out, error, UINT64_MAX, nullptr); });
}

bool ZipArchive::extract_member(const ZipEntry& entry, std::vector<uint8_t>& out, std::string* error, uint64_t max_size,
                                bool* too_large) const {
    const uint8_t* b = bytes.data();
    const uint64_t n = bytes.size();
    const uint64_t local = entry.local_header_offset;
    // The name is the file's bytes: messages show it escaped.
    const auto named = [&] { return utf8::shown_text(entry.name); };
    if (local + kLocalHeaderSize > n || le32(b + local) != kLocalSignature) {
        return fail(error, "bad local header for " + named());
    }
    // The data's start uses the local header's own name and extra lengths (offsets 26 and 28),
    // which can differ from those in the directory.
    const uint64_t start = local + kLocalHeaderSize + le16(b + local + 26) + le16(b + local + 28);
    if (start + entry.compressed_size > n) return fail(error, "member data out of range for " + named());
    const uint8_t* data = b + start;
    const auto refuse_size = [&] {
        if (too_large != nullptr) *too_large = true;
        return fail(error, named() + " is larger than " + std::to_string(max_size) + " bytes");
    };
    // A stored member holds exactly its compressed bytes; a deflated one is judged by its declared
    // size, and 0 (unknown) always passes here.
    const uint64_t stored = entry.method == 0 ? entry.compressed_size : entry.uncompressed_size;
    if (stored > max_size) return refuse_size();

    try {
        if (entry.method == 0) {
            out.assign(data, data + entry.compressed_size);
        } else if (entry.method == 8) {
            // A declared size bounds the output: the check below would refuse
            // anything longer, so decoding stops as soon as it passes it.
            const uint64_t declared = entry.uncompressed_size != 0 ? entry.uncompressed_size : kZipMaxInflatedSize;
            // Example: declared 0 and max_size UINT64_MAX give limit kZipMaxInflatedSize.
            const uint64_t limit = std::min(declared, max_size);
            InflateFailure why = InflateFailure::none;
            if (!inflate_raw(data, entry.compressed_size, &out, limit, &why)) {
                // Hitting the limit counts as too large only when max_size was the tighter bound:
                // declared 1000 with max_size 500 refuses as too large, while declared 400 with
                // max_size 500 reports that the inflated size exceeds 400.
                if (why == InflateFailure::output_limit && limit == max_size && max_size < declared) {
                    return refuse_size();
                }
                if (why == InflateFailure::output_limit) {
                    return fail(error, "inflated size of " + named() + " exceeds " + std::to_string(limit) + " bytes");
                }
                if (why == InflateFailure::out_of_memory) return fail(error, "out of memory extracting " + named());
                return fail(error, "deflate error in " + named());
            }
        } else {
            return fail(error, "unsupported compression method " + std::to_string(entry.method) + " for " + named());
        }
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory extracting " + named());
    }

    // Also catches a stored member whose declared uncompressed size differs from its compressed
    // size.
    if (entry.uncompressed_size != 0 && out.size() != entry.uncompressed_size) {
        return fail(error, "size mismatch for " + named() + " (" + std::to_string(out.size()) + " vs " +
                               std::to_string(entry.uncompressed_size) + ")");
    }
    // A CRC field of 0 skips the check, so an entry with a true CRC of 0 is never verified.
    if (entry.crc32 != 0 && crc32_of(out.data(), out.size()) != entry.crc32) {
        return fail(error, "CRC mismatch for " + named());
    }
    return true;
}

bool ZipArchive::read_member(const std::string& name, std::vector<uint8_t>* out, std::string* error) const {
    const ZipEntry* entry = find(name);
    if (entry == nullptr)
        return guarded(error, [&] { return fail(error, "member not found: " + utf8::shown_text(name)); });
    return extract(*entry, out, error);
}

bool ZipArchive::read_member(const std::string& name, std::vector<uint8_t>* out, std::string* error, uint64_t max_size,
                             bool* too_large) const {
    // Reset first, so the flag reflects this call alone.
    if (too_large != nullptr) *too_large = false;
    const ZipEntry* entry = find(name);
    if (entry == nullptr)
        return guarded(error, [&] { return fail(error, "member not found: " + utf8::shown_text(name)); });
    // Tested after the lookup, so a missing member reports its message even when `out` is null.
    if (out == nullptr) return false;
    return guarded(error, [&] { return extract_member(*entry, *out, error, max_size, too_large); });
}

}  // namespace kyr::io
