// Read-only reader for the subset of HDF5 that SOFA HRTF measurement files
// use: superblock version 0 or 1, version 2 object headers, groups whose
// links are link messages or live in a fractal heap, and datasets and
// attributes of integer, IEEE floating-point and fixed-length string types
// in compact or contiguous storage.
//
// Every failure carries the stage word "render".  Outputs are written only
// on success.  A reader serves one thread at a time: even the const queries
// move its file position and fill its caches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::io {

enum class Hdf5TypeKind : uint32_t {
    none = 0,
    int8 = 1,
    int16 = 2,
    int32 = 3,
    int64 = 4,
    uint8 = 5,
    uint16 = 6,
    uint32 = 7,
    uint64 = 8,
    float32 = 9,
    float64 = 10,
    string = 11,
};

struct Hdf5TypeInfo {
    Hdf5TypeKind kind = Hdf5TypeKind::none;
    uint32_t size = 0;        // element size in bytes (a string's fixed length)
    bool big_endian = false;  // as stored in the file
    bool is_signed = false;
};

struct Hdf5DatasetInfo {
    std::vector<uint64_t> dims;  // empty: scalar (or a null dataspace)
    Hdf5TypeInfo type;
    // A null dataspace holds no element at all, unlike a scalar.
    bool null_dataspace = false;

    // Product of the dimensions (1 for a scalar, 0 for a null dataspace),
    // saturating at UINT64_MAX instead of wrapping.
    uint64_t element_count() const;
};

struct Hdf5Attribute {
    Hdf5TypeInfo type;
    std::vector<uint64_t> dims;
    std::vector<uint8_t> data;  // numeric elements in little-endian order
    std::string text;           // strings: the value without trailing NUL bytes
    bool null_dataspace = false;
};

class Hdf5File {
public:
    Hdf5File();
    ~Hdf5File();
    Hdf5File(Hdf5File&& other) noexcept;
    Hdf5File& operator=(Hdf5File&& other) noexcept;
    Hdf5File(const Hdf5File&) = delete;
    Hdf5File& operator=(const Hdf5File&) = delete;

    Status open(const std::string& path);
    bool is_open() const;

    // Object paths are link names joined by slashes; "" and "/" name the
    // root group and a leading slash changes nothing.
    Status links(const std::string& group_path, std::vector<std::string>* names) const;

    bool has_dataset(const std::string& object_path) const;
    Status dataset_info(const std::string& object_path, Hdf5DatasetInfo* info) const;
    Status read_dataset_raw(const std::string& object_path, std::vector<uint8_t>* bytes) const;
    Status read_dataset_double(const std::string& object_path, std::vector<double>* values) const;

    Status attribute_names(const std::string& object_path, std::vector<std::string>* names) const;
    Status attribute(const std::string& object_path, const std::string& name, Hdf5Attribute* out) const;
    Status attribute_text(const std::string& object_path, const std::string& name, std::string* text) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kyr::io
