// The reader object, opening a file (signature and superblock) and the two
// bounded positioned reads every other structure goes through.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "base/fs_utf8.h"
#include "formats/hdf5_impl.h"

namespace kyr::io {

using hdf5_detail::fail;
using hdf5_detail::kUndefinedAddress;

namespace hdf5_detail {

Status fail(kyr_error code, std::string message) {
    return Status::fail(code, "render", std::move(message));
}

void advise_huge_pages(void* data, uint64_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    // A hint only: without huge pages the buffer works the same.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool exact_element_count(const std::vector<uint64_t>& dims, bool null_space, uint64_t* count) {
    if (null_space) {
        *count = 0;
        return true;
    }
    uint64_t n = 1;
    bool overflow = false;
    for (uint64_t d : dims) {
        if (d == 0) {
            *count = 0;
            return true;
        }
        if (n > std::numeric_limits<uint64_t>::max() / d) overflow = true;
        n *= d;
    }
    // A zero dimension anywhere makes the count 0 even after an overflow.
    if (overflow) return false;
    *count = n;
    return true;
}

}  // namespace hdf5_detail

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};

// Metadata (headers, heaps, messages) is read in many small pieces close to
// each other; they are served from one window of the file, filled by one
// read, instead of one seek and read each.
constexpr uint64_t kWindowBytes = 64 << 10;
constexpr uint64_t kWindowedRead = 16 << 10;  // larger reads go to the file directly

}  // namespace

uint64_t Hdf5DatasetInfo::element_count() const {
    uint64_t n = 0;
    if (!hdf5_detail::exact_element_count(dims, null_dataspace, &n)) return std::numeric_limits<uint64_t>::max();
    return n;
}

Status hdf5_check_open(const std::unique_ptr<Hdf5File::Impl>& impl, const void* output, const char* null_message) {
    if (output == nullptr) return fail(KYR_ERR_INVALID_ARGUMENT, null_message);
    if (!impl || !impl->opened) return fail(KYR_ERR_STATE, "HDF5 reader is not open");
    return {};
}

Hdf5File::Hdf5File() : impl(std::make_unique<Impl>()) {}
Hdf5File::~Hdf5File() = default;
Hdf5File::Hdf5File(Hdf5File&& other) noexcept = default;

Hdf5File& Hdf5File::operator=(Hdf5File&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::move(impl);
        impl = std::move(other.impl);
        // `previous` (and its file) goes only after the new state is in place.
    }
    return *this;
}

bool Hdf5File::is_open() const {
    return impl && impl->opened;
}

Status Hdf5File::open(const std::string& path) {
    if (!impl) return fail(KYR_ERR_STATE, "HDF5 reader is not constructed");
    Impl& s = *impl;
    // A file the system does not let this process reach may be there: its
    // reason is said, not that it is missing.
    const int looked = fs_utf8::status_error(path);
    if (looked == ENOENT) return fail(KYR_ERR_INPUT_NOT_FOUND, "HDF5 file not found: " + fs_utf8::shown_path(path));
    if (looked != 0) {
        return fail(KYR_ERR_IO, "cannot read " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(looked));
    }
    std::error_code ec;
    const uint64_t size = fs_utf8::file_size(path, ec);
    if (ec) return fail(KYR_ERR_IO, "cannot query the size of " + fs_utf8::shown_path(path));

    s.stream = fs_utf8::open_input(path);
    s.window_size = 0;
    if (!s.stream.good()) {
        // The previous file is gone with the old stream: the reader is left
        // closed rather than answering from caches of a file it cannot read.
        s.opened = false;
        s.message_cache.clear();
        s.link_cache.clear();
        s.address_cache.clear();
        return fail(KYR_ERR_IO, "cannot open " + fs_utf8::shown_path(path));
    }
    s.path = fs_utf8::shown_path(path);
    s.file_size = size;
    s.opened = false;
    s.message_cache.clear();
    s.link_cache.clear();
    s.address_cache.clear();

    std::vector<uint8_t> head;
    Status st = s.read_at(0, 8, &head);
    if (!st.ok()) return st;
    if (std::memcmp(head.data(), kSignature, 8) != 0) return fail(KYR_ERR_INPUT_FORMAT, "not an HDF5 file: " + path);
    st = s.read_at(0, 64, &head);
    if (!st.ok()) return st;

    const unsigned version = head[8];
    if (version > 1) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 superblock version " + std::to_string(version) + " is not supported");
    }
    s.offset_size = head[13];
    s.length_size = head[14];
    if (s.offset_size == 0 || s.offset_size > 8 || s.length_size == 0 || s.length_size > 8) {
        return fail(KYR_ERR_INPUT_FORMAT, "malformed HDF5 superblock in " + path);
    }
    // The root group symbol table entry ends the superblock: link name
    // offset, then the object header address.  Version 1 has two more 2-byte
    // fields (indexed storage K and a reserved word) before the addresses.
    const uint64_t root_field = (version == 0 ? 24u : 28u) + 5u * s.offset_size;
    uint64_t root = 0;
    st = s.read_u64(root_field, s.offset_size, &root);
    if (!st.ok()) return st;
    const uint64_t all_ones = s.offset_size == 8 ? kUndefinedAddress : (uint64_t{1} << (8 * s.offset_size)) - 1;
    s.root_address = root == all_ones ? kUndefinedAddress : root;
    if (s.root_address == kUndefinedAddress) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 root group address is undefined in " + path);
    }
    std::vector<uint8_t> ohdr;
    st = s.read_at(s.root_address, 4, &ohdr);
    if (!st.ok()) return st;
    if (std::memcmp(ohdr.data(), "OHDR", 4) != 0) {
        return fail(KYR_ERR_NOT_SUPPORTED, "HDF5 root group does not use a version 2 object header in " + path);
    }
    s.opened = true;
    return {};
}

Status Hdf5File::Impl::check_range(uint64_t offset, uint64_t size) const {
    if (offset > file_size || file_size - offset < size) {
        return fail(KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of " + path + " (offset " +
                                              std::to_string(offset) + ", size " + std::to_string(size) + ")");
    }
    return {};
}

Status Hdf5File::Impl::read_into(uint64_t offset, uint64_t size, uint8_t* dst) const {
    const auto file_read = [this](uint64_t at, uint64_t n, uint8_t* to) {
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(at), std::ios::beg);
        if (!stream) return fail(KYR_ERR_IO, "cannot seek in " + path);
        stream.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(n));
        if (static_cast<uint64_t>(stream.gcount()) != n) return fail(KYR_ERR_IO, "short read in " + path);
        return Status{};
    };
    if (size > kWindowedRead) return file_read(offset, size, dst);
    if (window_size == 0 || offset < window_offset || offset + size > window_offset + window_size) {
        const uint64_t start = offset & ~uint64_t{4095};
        const uint64_t fill = std::min(kWindowBytes, file_size - start);
        window.resize(std::min(kWindowBytes, file_size));
        window_size = 0;
        // A window that cannot be filled leaves the exact read to report.
        if (!file_read(start, fill, window.data()).ok()) return file_read(offset, size, dst);
        window_offset = start;
        window_size = fill;
    }
    std::memcpy(dst, window.data() + (offset - window_offset), size);
    return {};
}

Status Hdf5File::Impl::read_at(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const {
    if (out == nullptr) return fail(KYR_ERR_INVALID_ARGUMENT, "HDF5 read without a destination buffer");
    out->clear();
    if (size == 0) return {};
    Status st = check_range(offset, size);
    if (!st.ok()) return st;
    try {
        out->reserve(size);
        hdf5_detail::advise_huge_pages(out->data(), size);
        out->resize(size);
    } catch (const std::exception&) {
        out->clear();
        return fail(KYR_ERR_OUT_OF_MEMORY, "out of memory reading " + path);
    }
    return read_into(offset, size, out->data());
}

Status Hdf5File::Impl::read_u64(uint64_t offset, uint8_t width, uint64_t* out) const {
    std::vector<uint8_t> bytes;
    Status st = read_at(offset, width, &bytes);
    if (!st.ok()) return st;
    *out = hdf5_detail::le_value(bytes.data(), width);
    return {};
}

}  // namespace kyr::io
