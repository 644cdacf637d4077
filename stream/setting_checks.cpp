/*
 * Implements the setting checks that both owners run on shared settings. These are range checks
 * that return a message or an empty string, a speaker-layout lookup, the building of the
 * personalized-headphone runtime options, and binaural_file_refusals. That last function inspects
 * each HRTF path and then loads and checks the file. The file-level check runs before any load, so
 * a load is attempted only on a path that exists, can be reached and is a regular file. Findings
 * are collected in a fixed order, and what was read reaches `loaded` only when there are no
 * findings.
 */
#include "stream/setting_checks.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "base/utf8_text.h"
#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "layouts/speaker_layouts.h"

namespace kyr::stream {

namespace {

// The words of one HRTF file read: what it is (`subject`), and how a
// refusal begins when it is not there (`missing`) or no regular file
// (`special`).
struct HrtfFile {
    // This is the configuration field name that each refusal for this file reports.
    const char* field;
    const char* subject;
    const char* missing;
    const char* special;
};

const HrtfFile kModelFile = {"personalized_headphone_path", "the personalized headphone model",
                             "personalized headphone model not found: ",
                             "the personalized headphone model (personalized_headphone_path) is not a regular file: "};
const HrtfFile kCacheFile = {"hrtf_path", "the compiled HRTF cache",
                             "HRTF cache not found: ", "the compiled HRTF cache (hrtf_path) is not a regular file: "};
const HrtfFile kKernelsFile = {"kernels_path", "the kernel tables", "kernel tables not found: ",
                               "the kernel tables (kernels_path) are not a regular file: "};

// The refusal of a file that is missing, that the system does not let this
// process reach (it may be there: the system's reason is said) or that is
// no regular file, if any.
Refusal file_refusal(const HrtfFile& file, const std::string& path) {
    // Zero is taken as reachable. ENOENT is kept apart from other errors, so a missing file gets
    // the plain "not found" text while other errors, such as a denied permission, carry the
    // system's reason.
    const int looked = fs_utf8::status_error(path);
    if (looked == ENOENT) return {file.field, KYR_ERR_HRTF_NOT_FOUND, file.missing + fs_utf8::shown_path(path)};
    if (looked != 0) return {file.field, KYR_ERR_HRTF_NOT_FOUND, fs_utf8::unreadable(file.subject, path, looked)};
    if (fs_utf8::is_special_file(path)) {
        return {file.field, KYR_ERR_HRTF_FORMAT, file.special + fs_utf8::shown_path(path)};
    }
    // A default Refusal carries KYR_OK, and callers test for that code before going on to load the
    // file.
    return {};
}

// The loader's or runtime's code and message are passed through unchanged, so the refusal uses the
// same words the runtime would.
Refusal load_refusal(const char* field, const Status& s) {
    return {field, s.code, s.message};
}

}  // namespace

std::string speaker_metadata_offset_refusal(uint32_t offset) {
    // Both 0 (the default) and kFrameSamples itself pass. A negative value from a signed field
    // arrives here as a large uint32 and fails.
    if (offset <= kFrameSamples) return std::string();
    return "speaker_metadata_offset must be at most " + std::to_string(kFrameSamples) +
           " samples, the frame length, and not negative";
}

std::string object_delay_refusal(uint32_t delay) {
    if (delay <= kMaxObjectDelay) return std::string();
    return "object_delay_samples must be at most " + std::to_string(kMaxObjectDelay) + " samples and not negative";
}

std::string gain_db_refusal(double gain_db) {
    // NaN and the infinities fail isfinite. Both bounds are inclusive, so exactly −200 and 200
    // pass.
    if (std::isfinite(gain_db) && gain_db >= -200.0 && gain_db <= 200.0) return std::string();
    return "gain_db must be a finite value in [-200, 200]";
}

std::string tail_seconds_refusal(double seconds) {
    // Zero passes here and is only later turned into the default by the caller.
    if (std::isfinite(seconds) && seconds >= 0.0 && seconds <= kMaxTailSeconds) return std::string();
    char limit[32];
    // %g prints 60.0 as "60", so the message reads "at most 60 seconds".
    std::snprintf(limit, sizeof(limit), "%g", kMaxTailSeconds);
    return std::string("binaural_tail_seconds must be a finite non-negative value of at most ") + limit + " seconds";
}

Refusal speaker_layout_refusal(const std::string& name) {
    // An empty name is refused separately from an unknown one and carries its own code,
    // KYR_ERR_INVALID_CONFIG.
    if (name.empty()) {
        return {"speaker_layout_name", KYR_ERR_INVALID_CONFIG,
                "a speaker layout is required for the speaker operation"};
    }
    speaker::LayoutInfo info;
    if (!speaker::layout_by_name(name.c_str(), &info)) {
        return {"speaker_layout_name", KYR_ERR_LAYOUT_UNSUPPORTED, "unknown speaker layout: " + utf8::shown_text(name)};
    }
    return {};
}

std::string rosella_filterbank_refusal(uint32_t filterbank, bool personalized) {
    // The values 0 and 1 always pass. Only 2 depends on whether a personalized model is given.
    if (filterbank > 2) return "rosella_filterbank must be 1 (public) or 2 (captured)";
    if (filterbank == 2 && !personalized) {
        return "rosella_filterbank 2 only applies to a Rosella .personalized_headphone input";
    }
    return std::string();
}

hrtf::RosellaRenderOptions rosella_options(uint32_t binaural_mode, uint32_t rosella_filterbank,
                                           int64_t object_delay_samples, double tail_seconds) {
    hrtf::RosellaRenderOptions options;
    options.mode = binaural::rosella_mode_for(binaural_mode);
    options.filterbank = binaural::rosella_filterbank_for(rosella_filterbank);
    options.object_delay_samples = object_delay_samples;
    options.tail_seconds = tail_seconds;
    // These values are fixed: unit output gain, 64-frame chunks and 4096 room impulse slots. The
    // caller's gain_db is not carried into these options.
    options.output_gain = 1.0;
    options.chunk_frames = 64;
    options.room_impulse_slots = 4096;
    return options;
}

namespace {

// The descriptor path is used for reading when one is given, and the plain path otherwise.
// Messages always name the plain path.
const std::string& read_path(const std::string& read, const std::string& path) {
    return read.empty() ? path : read;
}

}  // namespace

std::vector<Refusal> binaural_file_refusals(const BinauralFiles& files, LoadedHrtf* loaded) {
    std::vector<Refusal> found;
    LoadedHrtf read;
    // A personalized path takes precedence, and hrtf_path is then not examined at all.
    read.personalized = !files.personalized_headphone_path.empty();
    if (read.personalized) {
        const char* field = kModelFile.field;
        Refusal r = file_refusal(kModelFile, files.personalized_headphone_path);
        if (r.code == KYR_OK) {
            Status s = hrtf::load_personalized_headphone(
                read_path(files.personalized_headphone_read, files.personalized_headphone_path), &read.model,
                files.personalized_headphone_path);
            // The model is checked against the caller's Rosella options, so a model that is usable
            // only in another distance mode is refused here.
            if (s.ok()) s = hrtf::RosellaRuntime::check(read.model, files.rosella);
            // A model failure is reworded with the "binaural setup failed: " prefix. Cache and
            // kernel failures keep their loader's text.
            if (!s.ok()) r = {field, s.code, "binaural setup failed: " + s.message};
        }
        if (r.code != KYR_OK) found.push_back(std::move(r));
    } else if (files.hrtf_path.empty()) {
        found.push_back({"hrtf_path", KYR_ERR_INVALID_CONFIG,
                         "a Rosella model or a compiled HRTF (.kyrhrtf) is required for the binaural operation"});
    } else {
        Refusal r = file_refusal(kCacheFile, files.hrtf_path);
        if (r.code == KYR_OK) {
            Status s = hrtf::load_kyrhrtf(read_path(files.hrtf_read, files.hrtf_path), &read.field, files.hrtf_path);
            if (s.ok()) s = binaural::KyrhrtfRuntime::check_field(read.field);
            if (!s.ok()) r = load_refusal("hrtf_path", s);
        }
        if (r.code != KYR_OK) found.push_back(std::move(r));
    }
    // A model reads no kernel tables, but a path named and not there is
    // still a mistake worth saying.
    if (!files.kernels_path.empty()) {
        Refusal r = file_refusal(kKernelsFile, files.kernels_path);
        // When a model is given, the kernels file is only examined on disk and never loaded.
        if (r.code == KYR_OK && !read.personalized) {
            Status s = hrtf::load_kernels(read_path(files.kernels_read, files.kernels_path), &read.kernels,
                                          files.kernels_path);
            if (s.ok()) s = binaural::KyrhrtfRuntime::check_kernels(read.kernels);
            if (!s.ok()) r = load_refusal("kernels_path", s);
        }
        if (r.code != KYR_OK) found.push_back(std::move(r));
    }
    // If anything was refused, or if no `loaded` target was given, everything that was read is
    // discarded with `read`.
    if (!found.empty() || loaded == nullptr) return found;
    // The built-in tables are supplied only for the compiled-cache route, and only when no kernels
    // file was named.
    if (!read.personalized && files.kernels_path.empty()) read.kernels = hrtf::builtin_kernels();
    *loaded = std::move(read);
    return found;
}

}  // namespace kyr::stream
