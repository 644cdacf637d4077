/*
 * Loads a compiled HRTF cache: a zip of exactly five NPY members, one a NumPy unicode array
 * holding a JSON metadata object, the others float64 or complex128 arrays of fixed shapes.
 * load_kyrhrtf checks the file's kind and size, opens the archive and hands it to
 * load_kyrhrtf_archive. That function reads each member under a byte bound derived from its shape,
 * then parses and checks the metadata's magic, schema, version and digests. It recomputes a
 * SHA-256 over the arrays, compares it with payload_sha256, and range-checks the arrays. The
 * digests, radius and order are written into the Field as they pass, while the arrays and metadata
 * text are moved in only after every check, so a failure can leave some members of the Field
 * updated.
 */
#include "hrtf/kyrhrtf.h"

#include <bit>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/fs_utf8.h"
#include "base/mini_json.h"
#include "base/sha256.h"
#include "base/utf8_text.h"
#include "formats/npy.h"
#include "formats/zip_reader.h"

namespace kyr::hrtf {

namespace {

// The digest is taken over the in-memory bytes of doubles and compared with the "<f8"/"<c16"
// little-endian layout named in it, so only a little-endian host produces the stored hash.
static_assert(std::endian::native == std::endian::little, "the payload digest hashes doubles as stored");

// Index 0 is the metadata; 1 to 4 are the arrays in the order they are read and hashed.
constexpr const char* kMembers[5] = {"metadata_json.npy", "band_center_frequencies_hz.npy", "coefficients.npy",
                                     "delay_coefficients.npy", "delay_bounds.npy"};
constexpr size_t kMetadataLimit = 65536;
constexpr double kDelayLimit = 3072000.0;

// ASCII only, so hex digests compare without regard to case; every other byte passes through
// unchanged.
std::string to_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

Status hrtf_fail(std::string message) {
    return Status::fail(KYR_ERR_HRTF_FORMAT, "render", std::move(message));
}

// SHA-256 over the marker and, per array, its name, dtype text and shape
// text (each ended by a zero byte) and its values as stored.
std::string payload_sha256(const std::vector<double>& band_centres, const std::vector<double>& coefficients,
                           const std::vector<double>& delay_coefficients, const std::vector<double>& delay_bounds) {
    struct Part {
        const char* name;
        const char* dtype;
        const char* shape;
        const std::vector<double>* values;
    };
    // The order and texts of these parts are part of the hash: reordering them or changing one
    // character changes every digest.
    const Part parts[] = {{"band_center_frequencies_hz", "<f8", "[77]", &band_centres},
                          {"coefficients", "<c16", "[36, 2, 77]", &coefficients},
                          {"delay_coefficients", "<f8", "[36, 2]", &delay_coefficients},
                          {"delay_bounds", "<f8", "[2, 2]", &delay_bounds}};
    const std::string prefix = "KYR-HRTF-CACHE-PAYLOAD-V1";
    crypto::Sha256 sha;
    sha.reset();
    // The size + 1 takes in the terminating zero byte, so "[77]" contributes five bytes.
    sha.update(prefix.c_str(), prefix.size() + 1);
    for (const Part& p : parts) {
        for (const std::string text : {p.name, p.dtype, p.shape}) sha.update(text.c_str(), text.size() + 1);
        // The doubles as converted, complex values as their component doubles, byte for byte as
        // they sit in memory.
        sha.update(p.values->data(), p.values->size() * sizeof(double));
    }
    return sha.finish_hex();
}

// One member's bytes and its NPY view into them.
struct NpyMember {
    // `array` is parsed from these bytes, so both are kept in one object for as long as the view
    // is read.
    std::vector<uint8_t> bytes;
    io::NpyArray array;
};

// Reads a member of at most `payload_bytes` element bytes (the most its
// shape allows); a bigger member fails with `too_large` before it is
// inflated, whatever it declares.
Status read_npy_member(const io::ZipArchive& archive, const std::string& name, uint64_t payload_bytes,
                       const std::string& too_large, NpyMember* out) {
    std::string error;
    bool oversized = false;
    if (!archive.read_member(name, &out->bytes, &error, io::npy_image_bound(payload_bytes), &oversized)) {
        if (oversized) return hrtf_fail(too_large);
        return hrtf_fail("compiled HRTF member " + name + ": " + error);
    }
    // An empty member still goes to the parser (as a zero-length image) so
    // that its own message names the fault.
    static const uint8_t kNothing = 0;
    // An empty vector's data() may be null, so a one-byte static stands in as the pointer while
    // the size passed stays zero.
    const uint8_t* data = out->bytes.empty() ? &kNothing : out->bytes.data();
    if (!io::parse_npy(data, out->bytes.size(), &out->array, &error)) {
        return hrtf_fail("compiled HRTF member " + name + ": " + error);
    }
    // Fortran order is refused rather than reordered, so every array reaches the digest in
    // row-major order.
    if (out->array.fortran_order) return hrtf_fail("compiled HRTF member must be C-contiguous: " + name);
    return Status{};
}

// A float64 or complex128 member of exactly `descr` and `shape`, converted.
Status read_doubles(const io::ZipArchive& archive, const std::string& name, const char* descr,
                    const std::vector<int64_t>& shape, const char* wrong_shape, std::vector<double>* out) {
    // Example: coefficients allow 16 * 36 * 2 * 77 = 88704 bytes and band centres 8 * 77 = 616
    // bytes.
    uint64_t payload = std::string(descr) == "<c16" ? 16 : 8;
    for (const int64_t d : shape) payload *= static_cast<uint64_t>(d);
    NpyMember member;
    Status status = read_npy_member(archive, name, payload, wrong_shape, &member);
    if (!status.ok()) return status;
    // An exact match, so a big-endian or single-precision member fails with the caller's shape
    // message.
    if (member.array.descr != descr || !io::npy_shape_is(member.array, shape)) return hrtf_fail(wrong_shape);
    std::string error;
    if (!io::npy_to_double(member.array, out, &error)) {
        return hrtf_fail("compiled HRTF member " + name + ": " + error);
    }
    return Status{};
}

// Only upper-case hex passes; callers upper-case first, so lower-case digests are accepted.
bool is_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool all_finite(const std::vector<double>& values) {
    for (const double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

Status load_kyrhrtf(const std::string& path, Field* field, const std::string& shown) {
    const std::string& named = shown.empty() ? path : shown;
    if (field == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "null field");
    // Only a regular file of a sane size is read: a FIFO would block and a
    // device might never end.  A missing file is left to the archive
    // reader, whose message says so.
    std::error_code ec;
    const uint64_t size = fs_utf8::file_size(path, ec);
    // A failed size query on an existing path is taken to mean the path is not a regular file; a
    // missing path goes on to the archive reader, whose message says it is missing.
    if (ec && fs_utf8::exists(path)) {
        return Status::fail(KYR_ERR_HRTF_NOT_FOUND, "render",
                            "cannot read compiled HRTF " + fs_utf8::shown_path(named) + ": not a regular file");
    }
    if (!ec && size > kCacheFileCap) {
        return Status::fail(KYR_ERR_HRTF_NOT_FOUND, "render",
                            "cannot read compiled HRTF " + fs_utf8::shown_path(named) + ": file is larger than 16 MiB");
    }
    io::ZipArchive archive;
    std::string error;
    if (!archive.open(path, &error, named)) {
        return Status::fail(KYR_ERR_HRTF_NOT_FOUND, "render",
                            "cannot read compiled HRTF " + fs_utf8::shown_path(named) + ": " + error);
    }
    return load_kyrhrtf_archive(archive, field);
}

Status load_kyrhrtf_archive(const io::ZipArchive& archive, Field* field) {
    if (field == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "null field");
    // Together with the name checks below, an extra or unknown member changes the count and is
    // refused.
    if (archive.entries.size() != 5) {
        return hrtf_fail("compiled HRTF cache has an invalid member set (" + std::to_string(archive.entries.size()) +
                         " members)");
    }
    for (const char* name : kMembers) {
        if (archive.find(name) == nullptr) return hrtf_fail(std::string("compiled HRTF cache is missing ") + name);
    }

    std::string metadata;
    {
        // A text of at most kMetadataLimit UTF-8 bytes has at most as many
        // code points, each stored as four bytes.
        NpyMember member;
        // The bound is 4 * 65536 = 262144 bytes of UCS-4 text; the UTF-8 result is checked against
        // kMetadataLimit again after conversion.
        Status status =
            read_npy_member(archive, kMembers[0], 4 * kMetadataLimit, "compiled HRTF metadata is too large", &member);
        if (!status.ok()) return status;
        std::string error;
        if (!io::npy_unicode_to_utf8(member.array, &metadata, &error)) {
            return hrtf_fail("compiled HRTF metadata: " + error);
        }
        if (metadata.size() > kMetadataLimit) return hrtf_fail("compiled HRTF metadata is too large");
    }
    std::vector<double> band_centres, coefficients, delay_coefficients, delay_bounds;
    Status status =
        read_doubles(archive, kMembers[1], "<f8", {77}, "band_center_frequencies_hz must be <f8(77,)", &band_centres);
    if (!status.ok()) return status;
    status =
        read_doubles(archive, kMembers[2], "<c16", {36, 2, 77}, "coefficients must be <c16(36, 2, 77)", &coefficients);
    if (!status.ok()) return status;
    status = read_doubles(archive, kMembers[3], "<f8", {36, 2}, "delay_coefficients must be <f8(36, 2)",
                          &delay_coefficients);
    if (!status.ok()) return status;
    status = read_doubles(archive, kMembers[4], "<f8", {2, 2}, "delay_bounds must be <f8(2, 2)", &delay_bounds);
    if (!status.ok()) return status;

    std::vector<json::Member> members;
    std::string error;
    // The arrays are all read before the JSON is parsed, so a bad member is reported ahead of bad
    // metadata.
    if (!json::parse_object(metadata, members, &error)) return hrtf_fail("compiled HRTF metadata: " + error);
    const char* const required[] = {"magic",     "cache_schema",   "source_sha256",
                                    "cache_key", "payload_sha256", "delay_source"};
    // values[i] holds the string for required[i]; the indices used below follow that order.
    std::string values[6];
    for (size_t i = 0; i < 6; ++i) {
        const json::Member* m = json::find(members, required[i]);
        if (m == nullptr || !json::as_string(*m, &values[i])) {
            return hrtf_fail(std::string("compiled HRTF metadata is missing ") + required[i]);
        }
    }
    const std::string& magic = values[0];
    const std::string& schema = values[1];
    // The values read are shown as every text from a file is: escaped, a
    // long one by its ends.
    if (magic != "KYR-HRTF-CACHE") return hrtf_fail("compiled HRTF magic mismatch: " + utf8::shown_text(magic));
    if (schema != "kyr-compiled-hrtf-v1") {
        return hrtf_fail("compiled HRTF cache schema mismatch: " + utf8::shown_text(schema));
    }
    int64_t format_version = 0;
    const json::Member* version = json::find(members, "format_version");
    if (version == nullptr || !json::as_integer(*version, &format_version)) {
        return hrtf_fail("compiled HRTF metadata is missing format_version");
    }
    if (format_version != 1) {
        // A version other than 1 gets its own code, which callers can tell apart from format
        // faults.
        return Status::fail(
            KYR_ERR_HRTF_VERSION, "render",
            "unsupported .kyrhrtf version " + std::to_string(format_version) + "; rebuild it from the source SOFA");
    }
    // Upper-cased before the digit check, and written into the field even if a later check fails.
    field->source_sha256 = to_upper(values[2]);
    field->cache_key = to_upper(values[3]);
    if (!is_digest(field->source_sha256)) return hrtf_fail("compiled HRTF source_sha256 is not a 64-digit digest");
    if (!is_digest(field->cache_key)) return hrtf_fail("compiled HRTF cache_key is not a 64-digit digest");
    // Recomputed from the decoded arrays; a mismatch gets the hash code rather than the format
    // code.
    const std::string payload = to_upper(payload_sha256(band_centres, coefficients, delay_coefficients, delay_bounds));
    if (payload != to_upper(values[4])) {
        return Status::fail(KYR_ERR_HRTF_HASH, "render", "compiled HRTF payload hash mismatch");
    }
    field->payload_sha256 = payload;

    double radius = 0.0;
    const json::Member* radius_member = json::find(members, "measurement_radius_m");
    // !(radius > 0.0) also refuses NaN.
    if (radius_member == nullptr || !json::as_number(*radius_member, &radius) || !(radius > 0.0)) {
        return hrtf_fail("compiled HRTF measurement_radius_m must be a positive number");
    }
    field->measurement_radius_m = radius;
    int64_t order = 0;
    const json::Member* order_member = json::find(members, "order");
    // Accepts orders 1 to 6 inclusive.
    if (order_member == nullptr || !json::as_integer(*order_member, &order) || order < 1 || order > 6) {
        return hrtf_fail("compiled HRTF order is out of range");
    }
    field->order = order;

    // The hash proves only that the bytes match, so a non-finite value carrying a correct hash is
    // still refused here.
    if (!all_finite(coefficients)) return hrtf_fail("compiled HRTF coefficients contain non-finite values");
    for (const double d : delay_coefficients) {
        // Each delay coefficient must be finite and within ±kDelayLimit.
        if (!std::isfinite(d) || std::fabs(d) > kDelayLimit) {
            return hrtf_fail("compiled HRTF delay coefficients are out of range");
        }
    }
    if (!all_finite(delay_bounds)) return hrtf_fail("compiled HRTF delay bounds contain non-finite values");
    // Compares the first two stored values, row 0 of the row-major [2, 2] array.
    if (delay_bounds[0] > delay_bounds[1]) return hrtf_fail("compiled HRTF delay bounds are inverted");

    // Optional keys: a missing key or a value of the wrong kind leaves the
    // member as it was.
    const std::pair<const char*, std::string*> strings[] = {{"compiler_version", &field->compiler_version},
                                                            {"phase_policy_version", &field->phase_policy_version},
                                                            {"sh_convention", &field->sh_convention},
                                                            {"source_display_name", &field->source_display_name}};
    for (const auto& [key, out] : strings) {
        if (const json::Member* m = json::find(members, key)) json::as_string(*m, out);
    }
    const std::pair<const char*, double*> numbers[] = {{"projection_ridge", &field->projection_ridge},
                                                       {"spherical_harmonic_ridge", &field->spherical_harmonic_ridge}};
    for (const auto& [key, out] : numbers) {
        if (const json::Member* m = json::find(members, key)) json::as_number(*m, out);
    }
    const std::pair<const char*, std::string*> texts[] = {{"fit_report", &field->fit_report},
                                                          {"filterbank", &field->filterbank}};
    for (const auto& [key, out] : texts) {
        // Takes the member's value as it stands, with none of the kind checks the two loops above
        // apply.
        if (const json::Member* m = json::find(members, key)) *out = m->value;
    }

    // The arrays and metadata are moved in only here, after every check has passed.
    field->delay_source = values[5];
    field->metadata_json = std::move(metadata);
    field->coefficients = std::move(coefficients);
    field->delay_coefficients = std::move(delay_coefficients);
    field->delay_bounds = std::move(delay_bounds);
    field->band_center_frequencies_hz = std::move(band_centres);
    return Status{};
}

}  // namespace kyr::hrtf
