/*
 * Loads a personalized headphone model in stages. It reads a bounded regular file and parses its
 * JSON down through personalized_hrtf and virtualizer_parameters to rosella_coefficients. It then
 * turns that array into integer lanes, hashes them and unpacks them into a RosellaModel.
 * load_personalized_headphone does the file checks and hands the text to
 * parse_personalized_headphone, which can also be called directly on text in memory. The record is
 * built locally and moved into the caller's only after every check passes, so a failure leaves the
 * destination untouched.
 */
#include "hrtf/rosella_model.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/fs_utf8.h"
#include "base/mini_json.h"
#include "base/sha256.h"
#include "base/utf8_text.h"
#include "hrtf/rosella_sequence.h"

namespace kyr::hrtf {

namespace {

// The four JSON whitespace characters.
bool is_blank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// A missing key leaves *out as it was, so a fresh record keeps that field empty.
void copy_string(const std::vector<json::Member>& members, const char* key, std::string* out) {
    const json::Member* m = json::find(members, key);
    if (m != nullptr) json::as_string(*m, out);
}

// Parses the value text of `key` among `members` as an object.
Status nested_object(const std::vector<json::Member>& members, const char* key, const std::string& missing,
                     const std::string& invalid, std::vector<json::Member>* out) {
    // A missing key and a value that does not parse as an object give different messages; the
    // second appends the parser's error text to `invalid`.
    const json::Member* m = json::find(members, key);
    if (m == nullptr) return model_fail(KYR_ERR_HRTF_FORMAT, missing);
    std::string error;
    if (!json::parse_object(m->value, *out, &error)) return model_fail(KYR_ERR_HRTF_FORMAT, invalid + error);
    return Status{};
}

// Reads the whole model file (named `named` in messages).  Only a regular file of at most
// kModelFileCap bytes is read: a FIFO or a device would otherwise block or
// never end.  The read itself is bounded too, in case the file grows.
Status read_model_file(const std::string& path, std::string* text, const std::string& named) {
    std::error_code ec;
    const uint64_t size = fs_utf8::file_size(path, ec);
    // These two error codes are treated as a path that is not a regular file; any other error is
    // reported as a failure to open, with its message.
    if (ec == std::errc::is_a_directory || ec == std::errc::not_supported)
        return model_fail(KYR_ERR_IO,
                          "personalized headphone model is not a regular file: " + fs_utf8::shown_path(named));
    if (ec) return model_fail(KYR_ERR_IO, "cannot open " + fs_utf8::shown_path(named) + ": " + ec.message());
    if (size > kModelFileCap)
        return model_fail(KYR_ERR_HRTF_FORMAT,
                          "personalized headphone model is too large: " + fs_utf8::shown_path(named));
    // Cleared so that a failed open reports this call's cause rather than a stale errno.
    errno = 0;
    std::ifstream in = fs_utf8::open_input(path);
    if (!in)
        return model_fail(KYR_ERR_IO,
                          "cannot open " + fs_utf8::shown_path(named) + ": " + fs_utf8::system_reason(errno));
    // One byte more than the measured size is requested, so a file that grew since it was measured
    // is refused rather than silently cut. For a size of 1000, 1001 bytes are asked for, and
    // getting all 1001 means the file grew.
    text->resize(static_cast<size_t>(size) + 1);
    errno = 0;
    in.read(text->data(), static_cast<std::streamsize>(text->size()));
    const auto got = static_cast<size_t>(in.gcount());
    // Reaching end of file sets eof and fail but not bad, so the expected short read passes here
    // and the text is cut to what arrived.
    if (in.bad())
        return model_fail(KYR_ERR_IO,
                          "cannot read " + fs_utf8::shown_path(named) + ": " + fs_utf8::system_reason(errno));
    if (got > size)
        return model_fail(KYR_ERR_HRTF_FORMAT,
                          "personalized headphone model is too large: " + fs_utf8::shown_path(named));
    text->resize(got);
    return Status{};
}

// Each lane is hashed as its 32-bit pattern, lowest byte first: lane -2 becomes FE FF FF FF.
std::string lanes_sha256(const std::vector<int32_t>& lanes) {
    crypto::Sha256 sha;
    sha.reset();
    for (const int32_t lane : lanes) {
        const auto u = static_cast<uint32_t>(lane);
        const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                                  static_cast<uint8_t>(u >> 24)};
        sha.update(bytes, 4);
    }
    return sha.finish_hex();
}

bool all_finite(const std::vector<float>& values) {
    for (const float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The exponents of table B are unbounded, so scaled values may overflow to
// infinity (or give 0 x infinity); such a model would render noise or
// silence, so it is refused like a cache with non-finite coefficients.
bool model_is_finite(const RosellaModel& m) {
    // The float tables of the record; the integer words and flags are not tested.
    for (const auto* v : {&m.a_pair_values, &m.a_grid_16, &m.a_grid_8, &m.a_values_16, &m.a_grid_4, &m.a_item_grids,
                          &m.a_item_values, &m.b_matrix_0, &m.b_matrix_1, &m.ear_terms_0, &m.ear_terms_1, &m.field_0,
                          &m.field_1, &m.hybrid_values, &m.b_values_5, &m.b_values_8}) {
        if (!all_finite(*v)) return false;
    }
    // The profiles are fixed arrays inside a struct, so they are walked separately.
    for (const auto& profile : m.distance_profiles) {
        for (const float v : profile.values) {
            if (!std::isfinite(v)) return false;
        }
    }
    // The three float scalars that sit outside the tables.
    return std::isfinite(m.a_mode_value) && std::isfinite(m.b_scalar_0) && std::isfinite(m.b_scalar_1);
}

}  // namespace

// An empty name or room is shown as a placeholder rather than as empty quotes.
std::string RosellaModel::summary() const {
    // The model's own texts are shown escaped, as any text read from a file.
    return "Rosella personalized_headphone '" + (name.empty() ? std::string("unnamed") : utf8::shown_text(name)) +
           "' (" + (room_model.empty() ? std::string("unknown room") : utf8::shown_text(room_model)) + "), " +
           std::to_string(static_cast<int64_t>(qmf_channels)) + " HQMF / 77 hybrid @ " +
           std::to_string(static_cast<int64_t>(sample_rate)) + " Hz";
}

Status load_personalized_headphone(const std::string& path, RosellaModel* model, const std::string& shown) {
    // Checked before anything touches the file system.
    if (model == nullptr) return model_fail(KYR_ERR_INVALID_ARGUMENT, "null Rosella model destination");
    // When given, `shown` also becomes the record's source_path, because
    // parse_personalized_headphone receives it as the path.
    const std::string& named = shown.empty() ? path : shown;
    // One the system does not let this process reach may be there: the
    // reading below says why it cannot be opened.
    if (fs_utf8::status_error(path) == ENOENT) {
        return model_fail(KYR_ERR_HRTF_NOT_FOUND,
                          "personalized headphone model not found: " + fs_utf8::shown_path(named));
    }
    std::string text;
    // Read errors are returned unchanged.
    const Status status = read_model_file(path, &text, named);
    if (!status.ok()) return status;
    return parse_personalized_headphone(text, named, model);
}

Status parse_personalized_headphone(const std::string& text, const std::string& path, RosellaModel* model) {
    if (model == nullptr) return model_fail(KYR_ERR_INVALID_ARGUMENT, "null Rosella model destination");
    // Empty text is a format error. Text that is all blanks, or whose first non-blank is anything
    // but '{', is taken as a raw sequence and reported unsupported.
    if (text.empty())
        return model_fail(KYR_ERR_HRTF_FORMAT, "empty personalized headphone model: " + fs_utf8::shown_path(path));
    size_t first = 0;
    while (first < text.size() && is_blank(text[first])) ++first;
    if (first == text.size() || text[first] != '{') {
        return model_fail(KYR_ERR_NOT_SUPPORTED, "raw rp models are not supported; use a .personalized_headphone JSON");
    }

    std::vector<json::Member> top;
    std::string error;
    Status status;
    if (!json::parse_object(text, top, &error)) {
        return model_fail(KYR_ERR_HRTF_FORMAT, "invalid personalized headphone JSON: " + error);
    }
    std::vector<json::Member> hrtf;
    // The coefficients sit two objects deep. Each level is parsed from its member's value text,
    // and a missing level stops with its own message.
    status = nested_object(top, "personalized_hrtf", "personalized_hrtf is missing",
                           "invalid personalized_hrtf object: ", &hrtf);
    if (!status.ok()) return status;
    std::vector<json::Member> virtualizer;
    status = nested_object(hrtf, "virtualizer_parameters", "virtualizer_parameters is missing",
                           "invalid virtualizer_parameters: ", &virtualizer);
    if (!status.ok()) return status;
    const json::Member* coefficients = json::find(virtualizer, "rosella_coefficients");
    if (coefficients == nullptr) return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients is missing");

    // Built locally so the caller's model changes only on success.
    RosellaModel loaded;
    loaded.source_path = path;
    copy_string(virtualizer, "rosella_coefficients_version", &loaded.rosella_coefficients_version);
    copy_string(virtualizer, "room_model", &loaded.room_model);
    if (const json::Member* capture = json::find(hrtf, "phrtf_capture_metadata")) {
        // Capture metadata that does not parse is skipped: it is descriptive.
        std::vector<json::Member> fields;
        // A null error pointer, since the parse failure text is not used.
        if (json::parse_object(capture->value, fields, nullptr)) {
            copy_string(fields, "capture_submission_date", &loaded.capture_submission_date);
            copy_string(fields, "capture_type", &loaded.capture_type);
            copy_string(fields, "label", &loaded.label);
            copy_string(fields, "name", &loaded.name);
            copy_string(fields, "phrtf_algorithm_version", &loaded.phrtf_algorithm_version);
            copy_string(fields, "phrtf_creation_date", &loaded.phrtf_creation_date);
            copy_string(fields, "uuid", &loaded.uuid);
            copy_string(fields, "version", &loaded.version);
        }
    }

    std::vector<int32_t> lanes;
    status = scan_rp_array(coefficients->value, &lanes);
    if (!status.ok()) return status;
    // The hash is taken from the exact lanes read, before unpacking.
    loaded.coefficients_sha256 = lanes_sha256(lanes);
    status = unpack_rp(lanes, &loaded);
    if (!status.ok()) return status;
    // Runs after unpacking, because the table B exponents can push scaled values out of range.
    if (!model_is_finite(loaded)) {
        return model_fail(KYR_ERR_HRTF_FORMAT, "Rosella coefficients contain non-finite values");
    }
    // Checked last. The stored word is doubled during unpacking, so 48000 means the word was
    // 24000.
    if (loaded.sample_rate != 48000) {
        return model_fail(KYR_ERR_HRTF_FORMAT,
                          "Rosella model sample rate must be 48000, got " + std::to_string(loaded.sample_rate));
    }
    *model = std::move(loaded);
    return Status{};
}

}  // namespace kyr::hrtf
