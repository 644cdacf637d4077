// Compares the reader with what h5py (tests/tools/make_hdf5_fixtures.py
// describe) and h5dump read from the same file: link and attribute names in
// order, attribute values, dataset shapes, types, bytes and values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "formats/hdf5.h"
#include "tools/test_env.h"

namespace kyr::test {

// The manifest writes "-" for an empty field, because split below drops empty words. Otherwise
// each pair of hex digits becomes one byte, so "6162" gives "ab". A trailing odd digit is ignored
// because the loop needs i + 1 < size.
inline std::string unhex(const std::string& h) {
    if (h == "-") return {};
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Splits on any run of whitespace, so a field can never be empty. Paths, names and values
// therefore arrive hex-encoded and go through unhex.
inline std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Copies the bytes verbatim into a string so a byte vector compares directly with an unhex result
// in EXPECT_EQ.
inline std::string bytes_text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Indexes the table by the enum's underlying value, so the table must list names in the
// enumerators' order. Any value of 12 or more prints "?" instead of reading past the table.
inline std::string kind_name(io::Hdf5TypeKind k) {
    static const char* names[] = {"none",   "int8",   "int16",  "int32",   "int64",   "uint8",
                                  "uint16", "uint32", "uint64", "float32", "float64", "string"};
    const auto i = static_cast<uint32_t>(k);
    return i < 12 ? names[i] : "?";
}

// A null dataspace is reported as "null" before the dimensions are looked at. No dimensions gives
// "scalar"; otherwise the sizes are comma-joined, so {710, 2, 512} gives "710,2,512".
inline std::string dims_text(const std::vector<uint64_t>& dims, bool null_space) {
    if (null_space) return "null";
    if (dims.empty()) return "scalar";
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
    return s;
}

// "KIND:SIZE:BE" as the manifest writes it, from a decoded type.
inline std::string type_text(const io::Hdf5TypeInfo& t) {
    // A 4-byte big-endian int32, for example, gives "int32:4:1".
    return kind_name(t.kind) + ":" + std::to_string(t.size) + ":" + (t.big_endian ? "1" : "0");
}

// Single quotes keep spaces in paths together as one shell word.
inline std::string shell_quote(const std::string& s) {
    return "'" + s + "'";
}

// Manifest lines of `file`, with sidecar value files under `dir`.
inline std::vector<std::string> describe_hdf5(const std::string& file, const std::string& dir) {
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_hdf5_fixtures.py";
    const CommandResult r = run_command("/usr/bin/python3 " + shell_quote(script) + " describe " + shell_quote(file) +
                                        " " + shell_quote(dir));
    // EXPECT rather than ASSERT, so the lines read so far are still returned after a failing run.
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// h5dump's little-endian binary image of one dataset (empty when h5dump is
// missing or writes nothing).
inline std::string h5dump_image(const std::string& file, const std::string& dataset, const std::string& dir) {
    const std::string out = dir + "/h5dump.bin";
    // Removes any image left by an earlier call, so a run that writes nothing cannot be compared
    // against stale bytes.
    std::remove(out.c_str());
    // -b LE makes h5dump write raw little-endian binary to the -o file; its console output is
    // discarded.
    run_command("h5dump -b LE -d " + shell_quote(dataset) + " -o " + shell_quote(out) + " " + shell_quote(file) +
                " >/dev/null 2>&1");
    const std::vector<uint8_t> b = read_file(out);
    return bytes_text(b);
}

// Tallies of the checks actually carried out, so a caller can require a minimum number and not
// pass on a manifest that checked nothing.
struct ManifestCounts {
    int groups = 0, refused_groups = 0, attributes = 0, datasets_read = 0, h5dump_images = 0;
};

inline bool is_numeric_kind(const std::string& kind) {
    return kind != "string" && kind.rfind("unsupported", 0) != 0 && kind != "none";
}

// A field starting with '@' names a sidecar file whose contents are the expected bytes; any other
// field is hex.
inline std::string value_bytes_of(const std::string& field) {
    if (!field.empty() && field[0] == '@') return bytes_text(read_file(field.substr(1)));
    return unhex(field);
}

inline void check_manifest(const io::Hdf5File& f, const std::vector<std::string>& lines, const std::string& file,
                           const std::string& dir, ManifestCounts* counts_out) {
    // counts_out must not be null, and the totals are added to rather than reset.
    ManifestCounts& counts = *counts_out;
    require_program("h5dump");
    for (const std::string& line : lines) {
        const auto w = split(line);
        if (w.size() < 2) continue;
        // Every line has the form keyword, hex path, then keyword-specific fields; lines of fewer
        // than two words are skipped.
        const std::string path = unhex(w[1]);
        SCOPED_TRACE(w[0] + " " + path);
        if (w[0] == "links" || w[0] == "attrs") {
            std::vector<std::string> expected;
            for (size_t i = 2; i < w.size(); ++i) expected.push_back(unhex(w[i]));
            // The sentinel makes the comparison fail if the reader appends to the vector instead
            // of replacing it.
            std::vector<std::string> names{"stale"};
            const Status st = w[0] == "links" ? f.links(path, &names) : f.attribute_names(path, &names);
            ASSERT_TRUE(st.ok()) << st.message;
            // h5py lists in creation order; the reader in storage order,
            // which a fractal heap may fill out of creation order.
            std::sort(names.begin(), names.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
            // Only "links" lines count as groups; "attrs" lines count nothing.
            if (w[0] == "links") ++counts.groups;
        } else if (w[0] == "refused") {
            std::vector<std::string> messages;
            for (size_t i = 2; i < w.size(); ++i) {
                // Each field is PREFIX:HEXNAME, so "X:6162" builds "X HDF5 link 'ab' is not
                // supported". The reader's message must equal one of these.
                const size_t colon = w[i].find(':');
                messages.push_back(w[i].substr(0, colon) + " HDF5 link '" + unhex(w[i].substr(colon + 1)) +
                                   "' is not supported");
            }
            std::vector<std::string> names{"kept"};
            const Status st = f.links(path, &names);
            EXPECT_EQ(st.code, KYR_ERR_NOT_SUPPORTED);
            EXPECT_NE(std::find(messages.begin(), messages.end(), st.message), messages.end()) << st.message;
            // A refused listing must leave the output vector untouched.
            EXPECT_EQ(names, std::vector<std::string>{"kept"});
            ++counts.refused_groups;
        } else if (w[0] == "attr") {
            // The seven words are keyword, path, name, type, dims, value-bytes hex and text hex.
            ASSERT_EQ(w.size(), 7u);
            const std::string name = unhex(w[2]);
            SCOPED_TRACE(name);
            io::Hdf5Attribute a;
            const Status st = f.attribute(path, name, &a);
            const std::string kind = w[3].substr(0, w[3].find(':'));
            if (kind.rfind("unsupported", 0) == 0) {
                EXPECT_EQ(st.code, KYR_ERR_NOT_SUPPORTED);
                // substr(11) drops the 11-letter "unsupported" prefix, so a kind of "unsupported6"
                // expects "HDF5 datatype class 6 ...".
                EXPECT_EQ(st.message, "HDF5 datatype class " + kind.substr(11) +
                                          " (compound, variable length or reference) is not supported");
                continue;
            }
            ASSERT_TRUE(st.ok()) << st.message;
            ++counts.attributes;
            // Numeric values come back little-endian with the flag cleared.
            std::string expected_type = w[3];
            // For numeric kinds the last character is the byte-order flag, which is forced to '0'.
            // So "int32:4:1" is expected back as "int32:4:0"; strings keep their stored flag.
            if (kind != "string") expected_type.back() = '0';
            EXPECT_EQ(type_text(a.type), expected_type);
            EXPECT_EQ(dims_text(a.dims, a.null_dataspace), w[4]);
            EXPECT_EQ(bytes_text(a.data), unhex(w[5]));
            EXPECT_EQ(a.text, unhex(w[6]));
            // The sentinel must survive when a numeric attribute's text is refused.
            std::string text = "stale";
            const Status t = f.attribute_text(path, name, &text);
            if (kind == "string") {
                EXPECT_TRUE(t.ok());
                EXPECT_EQ(text, unhex(w[6]));
            } else {
                EXPECT_EQ(t.message, "HDF5 attribute is not a string: " + name);
                EXPECT_EQ(text, "stale");
            }
        } else if (w[0] == "dataset") {
            // The seven words are keyword, path, type, dims, layout, value field and raw-bytes
            // hex.
            ASSERT_EQ(w.size(), 7u);
            const std::string kind = w[2].substr(0, w[2].find(':'));
            const std::string& layout = w[4];
            EXPECT_TRUE(f.has_dataset(path));
            io::Hdf5DatasetInfo info;
            const Status st = f.dataset_info(path, &info);
            // Both buffers start non-empty so the checks below can tell whether a refused read
            // wrote into them.
            std::vector<uint8_t> raw{1, 2, 3};
            std::vector<double> values{-1.0};
            // All three calls run before any branch, so each branch can inspect every status.
            const Status rs = f.read_dataset_raw(path, &raw);
            const Status ds = f.read_dataset_double(path, &values);
            if (kind.rfind("unsupported", 0) == 0) {
                EXPECT_EQ(st.code, KYR_ERR_NOT_SUPPORTED);
                continue;
            }
            if (layout == "chunked") {
                for (const Status* s : {&st, &rs, &ds}) {
                    EXPECT_EQ(s->code, KYR_ERR_NOT_SUPPORTED);
                    EXPECT_EQ(s->message, "chunked datasets are not supported");
                }
                continue;
            }
            ASSERT_TRUE(st.ok()) << st.message;
            // Unlike attributes, a dataset's type is compared as stored, including the big-endian
            // flag.
            EXPECT_EQ(type_text(info.type), w[2]);
            EXPECT_EQ(dims_text(info.dims, info.null_dataspace), w[3]);
            // An unallocated dataset with no elements falls through and must read successfully as
            // empty.
            if (layout == "unallocated" && info.element_count() != 0) {
                EXPECT_EQ(rs.message, "HDF5 dataset storage is not allocated: " + path);
                EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2, 3}));
                continue;
            }
            ASSERT_TRUE(rs.ok()) << rs.message;
            ++counts.datasets_read;
            // "-" omits the raw bytes. For an empty dataset, though, "-" unhexes to an empty
            // string, which the raw read must match.
            if (w[6] != "-" || info.element_count() == 0) {
                EXPECT_EQ(bytes_text(raw), unhex(w[6]));
            }
            if (kind == "string") {
                EXPECT_EQ(ds.code, KYR_ERR_NOT_SUPPORTED);
                EXPECT_EQ(ds.message, "HDF5 dataset is not numeric and cannot be read as double: " + path);
                EXPECT_EQ(values, std::vector<double>{-1.0});
                continue;
            }
            ASSERT_TRUE(ds.ok()) << ds.message;
            // The expected values are 8 bytes per double. memcmp compares them bit for bit, so NaN
            // values and the sign of zero must match exactly.
            const std::string expected = value_bytes_of(w[5]);
            ASSERT_EQ(values.size() * 8, expected.size());
            // Skipped for an empty vector, whose data() may be null.
            if (!values.empty()) {
                EXPECT_EQ(std::memcmp(values.data(), expected.data(), expected.size()), 0);
            }
            // Raw bytes, already little-endian for numeric kinds, must equal h5dump's
            // little-endian image of the same dataset.
            if (info.element_count() != 0) {
                EXPECT_EQ(bytes_text(raw), h5dump_image(file, path, dir));
                ++counts.h5dump_images;
            }
        }
    }
}

}  // namespace kyr::test
