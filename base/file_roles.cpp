#include "base/file_roles.h"

#include <sys/stat.h>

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

// How a refusal names the written path, and what is written there.
const char* subject_of(Written role) {
    switch (role) {
        case Written::output: return "the output path";
        case Written::objects16: return "the objects16 intermediate (keep_raw)";
        case Written::metadata_json: return "the metadata JSON path";
        case Written::report: return "the report path";
    }
    return "the path";
}

const char* contents_of(Written role) {
    switch (role) {
        case Written::output: return "a product";
        case Written::objects16: return "the objects16 intermediate";
        case Written::metadata_json: return "the metadata JSON";
        case Written::report: return "the report";
    }
    return "a file";
}

}  // namespace

Kind kind_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return Kind::none;
    if (S_ISREG(st.st_mode)) return Kind::regular;
    if (S_ISDIR(st.st_mode)) return Kind::folder;
    if (S_ISFIFO(st.st_mode)) return Kind::fifo;
    if (S_ISSOCK(st.st_mode)) return Kind::socket;
    if (S_ISBLK(st.st_mode)) return Kind::block_device;
    if (S_ISCHR(st.st_mode)) return Kind::char_device;
    return Kind::none;
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::none: return "nothing";
        case Kind::regular: return "a regular file";
        case Kind::folder: return "a folder";
        case Kind::fifo: return "a FIFO (named pipe)";
        case Kind::socket: return "a socket";
        case Kind::block_device: return "a block device";
        case Kind::char_device: return "a character device";
    }
    return "nothing";
}

std::string refusal(Written role, const std::string& path) {
    const std::string is = std::string(subject_of(role)) + " is ";
    if (role == Written::objects16) {
        // Made exclusively at its documented name: whatever is there (a
        // link too, even a dangling one) is not the task's to write into.
        struct stat st {};
        if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::string();
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            return std::string(subject_of(role)) + " exists already and is never replaced: " + path;
        }
        return is + kind_name(kind_of(path)) + ": " + fs_utf8::shown_path(path) +
               "; it is made new beside the output, never written into anything already there";
    }
    const Kind kind = kind_of(path);
    // "out/" names a folder, whether or not one is there yet.
    if (kind == Kind::none && !path.empty() && path.back() == '/') {
        return std::string(subject_of(role)) + " names a folder: " + fs_utf8::shown_path(path) +
               "; it must name a file";
    }
    const std::string what = is + kind_name(kind) + ": " + fs_utf8::shown_path(path) + "; ";
    switch (kind) {
        case Kind::none:
        case Kind::regular:
        case Kind::char_device: return std::string();
        case Kind::folder: return what + "it must name a file";
        case Kind::block_device: return what + contents_of(role) + " is never written onto a disk device";
        case Kind::fifo:
        case Kind::socket:
            if (role == Written::output) {
                return what +
                       "a product's header is completed after its audio, so it must be a regular file or a device "
                       "that accepts seeks, such as /dev/null";
            }
            if (kind == Kind::fifo) return std::string();
            return what + contents_of(role) + " is written into a regular file, a FIFO or a character device";
    }
    return std::string();
}

std::string keep_raw_refusal(const std::string& output) {
    if (kind_of(output) != Kind::char_device) return std::string();
    return std::string(subject_of(Written::objects16)) +
           " would be made beside a device: " + fs_utf8::shown_path(objects16_path(output)) +
           "; keep_raw needs an output that is a file";
}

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
        // A device holds nothing that a write could destroy: the output,
        // the metadata JSON and the report may all be /dev/null.
        if (written.path.empty() || kind_of(written.path) == Kind::char_device) continue;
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
