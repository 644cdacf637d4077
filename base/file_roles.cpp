#include "base/file_roles.h"

#include "base/fs_utf8.h"

namespace kyr::file_roles {

namespace {

// A file the conversion reads, as a message names it.
struct Read {
    std::string path;
    const char* name;
};

// A file the conversion writes: the field that names it, how a message
// names it as the file being written and as a file written before another.
struct Write {
    std::string path;
    const char* field;
    const char* subject;
    const char* name;
};

// What `written` must not be: the first read file or earlier written file
// it names; empty when none.
std::string first_clash(const Write& written, const std::vector<Read>& reads, const std::vector<Write>& earlier) {
    for (const Read& read : reads) {
        if (fs_utf8::same_file(written.path, read.path)) return std::string("the same file as ") + read.name;
    }
    for (const Write& other : earlier) {
        if (fs_utf8::same_file(written.path, other.path)) return std::string("the same file as ") + other.name;
    }
    return std::string();
}

}  // namespace

std::string objects16_path(const std::string& output) {
    return output + ".objects16.f32le";
}

std::vector<Clash> clashes(const TaskFiles& f) {
    const std::vector<Read> reads = {
        {f.input, "the input"},
        {f.core_pcm, "the core PCM (bed_path)"},
        {f.compiled_hrtf, "the compiled HRTF cache (hrtf_path)"},
        {f.personalized_headphone, "the personalized headphone model (personalized_headphone_path)"},
        {f.kernels, "the kernel tables (kernels_path)"},
        {f.ffmpeg, "the ffmpeg program (ffmpeg_path)"},
    };
    const bool has_output = !f.output.empty();
    const std::string objects16 = has_output ? objects16_path(f.output) : std::string();
    const std::string default_report = has_output ? f.output + ".report.json" : std::string();
    const std::vector<Write> writes = {
        {f.output, "output_path", "the output path", "the output"},
        {f.keep_raw ? objects16 : std::string(), "output_path", "the objects16 intermediate (keep_raw)",
         "the objects16 intermediate"},
        {f.metadata_json, "metadata_json_path", "the metadata JSON path", "the metadata JSON"},
        {f.report, "report_json", "the report path", "the report"},
    };
    // Names beside the output that the conversion (or kyr_cli for it) may
    // write, kept free for them: the objects16 intermediate of keep_raw and
    // the default report.  The unfinished product and the spool take names
    // of their own, made exclusively, that nothing else can hold.
    const std::vector<std::string> siblings = {objects16, default_report};

    std::vector<Clash> found;
    std::vector<Write> earlier;
    for (size_t w = 0; w < writes.size(); ++w) {
        const Write& written = writes[w];
        if (written.path.empty()) continue;
        std::string what = first_clash(written, reads, earlier);
        // The metadata JSON and the report (the output and the objects16
        // intermediate are those documented names themselves).
        const bool beside = w >= 2;
        for (size_t i = 0; what.empty() && beside && i < siblings.size(); ++i) {
            const bool own_name = w == 3 && siblings[i] == default_report;
            if (!own_name && fs_utf8::same_file(written.path, siblings[i])) {
                what = "a file the task writes beside the output";
            }
        }
        if (!what.empty()) {
            found.push_back(
                {written.path, written.field, std::string(written.subject) + " is " + what + ": " + written.path});
        }
        earlier.push_back(written);
    }
    return found;
}

}  // namespace kyr::file_roles
