/*
 * Writes NPY images and stored (uncompressed) zip archives of them. build_zip first plans every
 * member's size and offset and fails with a reason before any byte is written. It then lays out,
 * in one buffer, each local header followed by its image, then the central directory and the end
 * record, patching each CRC-32 once its image is in place. npy_image, zip_bytes and write_zip wrap
 * this, turning memory exhaustion into an empty result or a message.
 */
#include "formats/npy_writer.h"

#include <cstdio>
#include <new>

#include "base/fs_utf8.h"
#include "formats/zip_reader.h"

namespace kyr::io {
namespace {

constexpr uint16_t kZipVersion = 20;
constexpr uint16_t kDosTime = 0;       // 00:00:00
constexpr uint16_t kDosDate = 0x2821;  // 1 January 2000
constexpr uint64_t kFieldLimit16 = 0xFFFF;
// 0xFFFFFFFF itself marks a zip64 value to readers (ours refuses it), so a
// 32-bit field holds at most one less.
constexpr uint64_t kFieldLimit32 = 0xFFFFFFFE;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kNpyPreamble = 10;  // magic, version, header length

// Little-endian, as every zip and NPY field is.
void append_u16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void append_u32(std::vector<uint8_t>& bytes, uint32_t value) {
    append_u16(bytes, static_cast<uint16_t>(value));
    append_u16(bytes, static_cast<uint16_t>(value >> 16));
}

// Overwrites four bytes in place, little-endian; used to patch a field whose value is only known
// after later bytes are appended.
void put_u32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// "()", "(77,)", "(36, 2, 77)".
std::string shape_text(const std::vector<uint64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    // A one-element tuple needs the trailing comma, or Python would read "(77)" as a plain number.
    if (shape.size() == 1) text += ",";
    return text + ")";
}

// The header text: the dictionary, blanks up to the 64-byte boundary of the
// payload, a newline.
std::string header_text(const std::string& descr, const std::vector<uint64_t>& shape) {
    std::string text = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
    // Pads so that preamble plus header ends on a multiple of 64. For a 70-byte dictionary: (70 +
    // 10 + 1) % 64 = 17, then 64 - 17 = 47 blanks, so 10 + 70 + 47 + 1 = 128. The outer % 64 gives
    // 0 blanks, not 64, when the length is already aligned.
    const size_t blanks = (64 - (text.size() + kNpyPreamble + 1) % 64) % 64;
    text.append(blanks, ' ');
    text += '\n';
    return text;
}

void append_image(std::vector<uint8_t>& out, const std::string& header, const std::vector<uint8_t>& data) {
    // Version 1.0 magic, whose header length is a 16-bit field; hence headers over 65535 bytes are
    // refused before this is called.
    static const uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
    append_u16(out, static_cast<uint16_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
}

// Values shared by a member's local header and its central directory record. size serves as both
// the compressed and the uncompressed size, since members are stored.
struct Entry {
    std::string name;
    uint32_t crc32 = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// Plans the archive (every size known before a byte is written, so that no
// field is cut to its low bits), then builds it in one buffer.
bool build_zip(const std::vector<NpyMember>& members, std::vector<uint8_t>& out, std::string& reason) {
    // The end record counts members in 16-bit fields.
    if (members.size() > kFieldLimit16) {
        reason = "more than 65535 members";
        return false;
    }
    std::vector<std::string> headers;
    std::vector<Entry> entries(members.size());
    headers.reserve(members.size());
    uint64_t offset = 0;
    uint64_t directory_size = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const NpyMember& m = members[i];
        Entry& e = entries[i];
        e.name = m.name + ".npy";
        if (e.name.size() > kFieldLimit16) {
            reason = "member name longer than 65535 bytes";
            return false;
        }
        headers.push_back(header_text(m.descr, m.shape));
        if (headers.back().size() > kFieldLimit16) {
            reason = "NPY header of " + e.name + " longer than 65535 bytes";
            return false;
        }
        // The whole NPY image is the zip member's data: preamble, header and payload.
        const uint64_t image = kNpyPreamble + headers.back().size() + m.data.size();
        if (image > kFieldLimit32) {
            reason = "member " + e.name + " of 4 GiB or more";
            return false;
        }
        // Checked before the cast below, so each member's local header starts at an offset a
        // 32-bit field holds.
        if (offset > kFieldLimit32) {
            reason = "archive of 4 GiB or more";
            return false;
        }
        e.size = static_cast<uint32_t>(image);
        e.offset = static_cast<uint32_t>(offset);
        offset += kLocalHeaderSize + e.name.size() + image;
        directory_size += kCentralHeaderSize + e.name.size();
    }
    // After the loop, offset is where the central directory begins; the last member may have
    // pushed it past the limit.
    if (offset > kFieldLimit32 || directory_size > kFieldLimit32) {
        reason = "archive of 4 GiB or more";
        return false;
    }

    out.clear();
    // The total is known exactly from the plan, so the buffer is allocated once.
    out.reserve(static_cast<size_t>(offset + directory_size + kEndRecordSize));
    for (size_t i = 0; i < members.size(); ++i) {
        Entry& e = entries[i];
        append_u32(out, 0x04034B50);
        append_u16(out, kZipVersion);
        append_u16(out, 0);  // flags
        append_u16(out, 0);  // stored
        append_u16(out, kDosTime);
        append_u16(out, kDosDate);
        const size_t crc_at = out.size();
        append_u32(out, 0);  // CRC-32, filled in below
        append_u32(out, e.size);
        append_u32(out, e.size);
        append_u16(out, static_cast<uint16_t>(e.name.size()));
        append_u16(out, 0);  // extra field
        out.insert(out.end(), e.name.begin(), e.name.end());
        const size_t image_at = out.size();
        append_image(out, headers[i], members[i].data);
        // The CRC covers only the image bytes, read back from the buffer just written.
        e.crc32 = crc32_of(out.data() + image_at, e.size);
        put_u32(out.data() + crc_at, e.crc32);
    }
    // Equals the planned final offset, because the bytes are laid out exactly as planned.
    const uint32_t directory = static_cast<uint32_t>(out.size());
    for (const Entry& e : entries) {
        append_u32(out, 0x02014B50);
        append_u16(out, kZipVersion);  // made by
        append_u16(out, kZipVersion);  // needed
        append_u16(out, 0);            // flags
        append_u16(out, 0);            // stored
        append_u16(out, kDosTime);
        append_u16(out, kDosDate);
        append_u32(out, e.crc32);
        append_u32(out, e.size);
        append_u32(out, e.size);
        append_u16(out, static_cast<uint16_t>(e.name.size()));
        append_u16(out, 0);  // extra field
        append_u16(out, 0);  // comment
        append_u16(out, 0);  // disk number start
        append_u16(out, 0);  // internal attributes
        append_u32(out, 0);  // external attributes
        append_u32(out, e.offset);
        out.insert(out.end(), e.name.begin(), e.name.end());
    }
    const uint32_t directory_bytes = static_cast<uint32_t>(out.size() - directory);
    // Fits, since more than 65535 members were refused at the start.
    const uint16_t count = static_cast<uint16_t>(entries.size());
    append_u32(out, 0x06054B50);
    append_u16(out, 0);  // this disk
    append_u16(out, 0);  // directory disk
    append_u16(out, count);
    append_u16(out, count);
    append_u32(out, directory_bytes);
    append_u32(out, directory);
    append_u16(out, 0);  // comment
    return true;
}

}  // namespace

// An empty result means failure (header over 65535 bytes or out of memory); a successful image is
// never empty, as it holds at least the preamble.
std::vector<uint8_t> npy_image(const std::string& descr, const std::vector<uint64_t>& shape,
                               const std::vector<uint8_t>& data) {
    try {
        const std::string header = header_text(descr, shape);
        if (header.size() > kFieldLimit16) return {};
        std::vector<uint8_t> image;
        image.reserve(kNpyPreamble + header.size() + data.size());
        append_image(image, header, data);
        return image;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The reason for a refusal is dropped; an empty vector is the only sign of failure.
std::vector<uint8_t> zip_bytes(const std::vector<NpyMember>& members) {
    try {
        std::vector<uint8_t> out;
        std::string reason;
        if (!build_zip(members, out, reason)) return {};
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The whole archive is built in memory before the file is opened, so a refused or unbuildable
// archive never opens the path.
bool write_zip(const std::string& path, const std::vector<NpyMember>& members, std::string* error) {
    try {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!build_zip(members, bytes, reason)) {
            if (error != nullptr) *error = "cannot write " + fs_utf8::shown_path(path) + ": " + reason;
            return false;
        }
        std::FILE* f = fs_utf8::fopen(path, "wb");
        if (f == nullptr) {
            if (error != nullptr) *error = "cannot open " + fs_utf8::shown_path(path) + " for writing";
            return false;
        }
        const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
        // fclose runs even after a short write, and its failure also counts, because buffered
        // bytes may only be flushed at close.
        const bool closed = std::fclose(f) == 0;
        if (written != bytes.size() || !closed) {
            if (error != nullptr) *error = "short write to " + fs_utf8::shown_path(path);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        if (error != nullptr) *error = "out of memory";
        return false;
    }
}

}  // namespace kyr::io
