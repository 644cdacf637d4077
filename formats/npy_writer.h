// NPY archive writer: ZIP archives whose members are NPY 1.0 images, each
// stored uncompressed under its name followed by ".npy".  Deterministic: no
// clock is read, equal arguments give identical bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/npy_text.h"

namespace kyr::io {

// One array to be written; nothing compares the payload with the descr and
// shape, and the header always declares row-major order.
struct NpyMember {
    std::string name;             // without extension; ".npy" is always appended
    std::string descr;            // written verbatim, e.g. "<f8", "<c16", "<U12"
    std::vector<uint64_t> shape;  // empty for a scalar
    std::vector<uint8_t> data;    // the payload
};

// The NPY 1.0 image of one array: magic, version, header text padded so that
// the payload starts on a 64-byte boundary, payload.  Empty (never a valid
// image) when the header text would pass the 65535 bytes of its length field
// or memory runs out.
std::vector<uint8_t> npy_image(const std::string& descr, const std::vector<uint64_t>& shape,
                               const std::vector<uint8_t>& data);

// The whole archive: local headers with their images in member order, the
// central directory, the end record.  Empty (an archive is never shorter
// than its 22-byte end record) when the members do not fit the ZIP fields
// (more than 65535 members, a name over 65535 bytes, an image, offset or
// directory of 4 GiB or more), an image header is too long, or memory runs
// out.
std::vector<uint8_t> zip_bytes(const std::vector<NpyMember>& members);

// Builds the archive, then writes it to the UTF-8 path in one write.  False
// with a message ("cannot open <path> for writing", "short write to <path>",
// or "cannot write <path>: <reason>" for members beyond the ZIP fields);
// the file is not touched unless the archive could be built.
bool write_zip(const std::string& path, const std::vector<NpyMember>& members, std::string* error);

}  // namespace kyr::io
