#include "base/file_roles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The room a validation issue has for its message.
constexpr size_t kMessageRoom = 255;

// `head`, the path and `tail` as one message: the path shown by its ends,
// narrower when the whole would not fit a validation issue, so that the
// words after it are never cut off.
std::string one_path(const std::string& head, const std::string& path, const std::string& tail) {
    std::string shown = fs_utf8::shown_path(path);
    const size_t words = head.size() + tail.size();
    if (words + shown.size() > kMessageRoom) {
        shown = fs_utf8::shown_path(path, words < kMessageRoom ? kMessageRoom - words : 0);
    }
    return head + shown + tail;
}

// The longest path the system takes (PATH_MAX less its NUL).
constexpr size_t kLongestPath = 4095;
// The longest name a file system takes when it cannot be asked.
constexpr long kCommonNameMax = 255;

// The folder part of a path as written ("a/b/x" gives "a/b", "x" gives
// ".", "/x" gives "/").
std::string folder_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// The last name of a path as written.
std::string name_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The longest file name the file system of `folder` takes.
size_t name_max(const std::string& folder) {
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return static_cast<size_t>(n > 0 ? n : kCommonNameMax);
}

// The nearest of `start` and the folders above it (as written) that is
// there, following links: 0 with it in `found`; ENOTDIR with the first
// thing found that is not a folder; another errno (EACCES, ELOOP) with the
// place where the look failed.
int nearest_folder(const std::string& start, std::string* found) {
    std::string at = start;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            *found = at;
            return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        }
        const int error = errno;
        *found = at;
        if (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG) return error;
        if (at == "." || at == "/") return error;
        at = folder_of(at);
    }
}

// The longest name of `path` below the folder `found` (one of its folders
// as written).
std::string longest_name_below(const std::string& path, const std::string& found) {
    std::string rest = path;
    if (found != "." && path.compare(0, found.size(), found) == 0) {
        rest = path.substr(found.size());
    } else if (found == "." && path.compare(0, 2, "./") == 0) {
        rest = path.substr(2);
    }
    std::string longest;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        if (slash - start > longest.size()) longest = rest.substr(start, slash - start);
        start = slash + 1;
    }
    return longest;
}

// `head`, the path, `middle`, a second path and `tail` as one message:
// both paths shown by their ends, narrower when the whole would not fit a
// validation issue, so that the words after them are never cut off.
std::string two_paths(const std::string& head, const std::string& path, const std::string& middle,
                      const std::string& second, const std::string& tail) {
    const size_t words = head.size() + middle.size() + tail.size();
    std::string first = fs_utf8::shown_path(path);
    std::string other = fs_utf8::shown_path(second);
    if (words + first.size() + other.size() > kMessageRoom) {
        const size_t room = words < kMessageRoom ? kMessageRoom - words : 0;
        const size_t for_other = other.size() < room / 2 ? other.size() : room / 2;
        first = fs_utf8::shown_path(path, room - for_other);
        other = fs_utf8::shown_path(second, room > first.size() ? room - first.size() : 0);
    }
    return head + first + middle + other + tail;
}

std::string too_long(const std::string& subject, const std::string& what, const std::string& path) {
    return one_path(subject + " " + what + ": ", path, ": " + fs_utf8::system_reason(ENAMETOOLONG));
}

// What the folders of `path` from `start` up (`start` is the path's folder,
// or the path itself when it is a folder to be made) and the names to be
// made in them refuse: a file that is not a folder, a look that loops, a
// name or a whole path too long.  `reserve` is what the task adds to the
// path's end at most.
std::string folders_refusal(const std::string& subject, const std::string& path, const std::string& start,
                            size_t reserve) {
    if (path.size() + reserve > kLongestPath) {
        const std::string what =
            reserve == 0 ? "is longer than the system takes (" : "is too long for the paths made in it (up to ";
        return too_long(subject,
                        what + std::to_string(path.size() + reserve) + " bytes; the system takes at most " +
                            std::to_string(kLongestPath) + ")",
                        path);
    }
    std::string found;
    const int error = nearest_folder(start, &found);
    if (error == ENOTDIR) {
        return two_paths(subject + " cannot be made: ", path, ": " + fs_utf8::system_reason(ENOTDIR) + " (", found,
                         std::string(" is ") + kind_name(kind_of(found)) + ")");
    }
    if (error == ELOOP) return one_path(subject + " cannot be made: ", path, ": " + fs_utf8::system_reason(ELOOP));
    if (error != 0) return std::string();  // not to be known before the write
    const std::string longest = longest_name_below(path, found);
    const size_t most = name_max(found);
    if (longest.size() > most) {
        return too_long(subject,
                        "has a name of " + std::to_string(longest.size()) +
                            " bytes, longer than its file system takes (at most " + std::to_string(most) + ")",
                        path);
    }
    return std::string();
}

// Where the symbolic link at `path` leads, when it leads nowhere: a
// refusal (dangling, or a loop), whose last words are `after`; empty for
// any other path.  `target` receives where it leads.
std::string link_refusal(const std::string& subject, const std::string& path, const std::string& after,
                         std::string* target) {
    *target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    const int error = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    (void)fs_utf8::link_target(path, target);
    if (error == 0) return std::string();
    if (error == ENOENT || error == ENOTDIR) {
        return two_paths(subject + " is a symbolic link that leads nowhere: ", path, " leads to ", *target,
                         ", which does not exist" + after);
    }
    if (error == ELOOP || error == ENAMETOOLONG) {
        return one_path(subject + " cannot be followed: ", path, ": " + fs_utf8::system_reason(error));
    }
    return std::string();  // not to be known before the write
}

}  // namespace

const Beside kPartial{"<name>.<n>.partial", 19, true};
const Beside kSpool{"<name>.<n>.spool.f32", 21, true};
const Beside kObjects16{"<name>.objects16.f32le", 16, false};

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
            return one_path(std::string(subject_of(role)) + " exists already and is never replaced: ", path, "");
        }
        return one_path(is + kind_name(kind_of(path)) + ": ", path,
                        "; it is made new beside the output, never written into anything already there");
    }
    const Kind kind = kind_of(path);
    // "out/" names a folder, whether or not one is there yet.
    if (kind == Kind::none && !path.empty() && path.back() == '/') {
        return one_path(std::string(subject_of(role)) + " names a folder: ", path, "; it must name a file");
    }
    const auto what = [&](const std::string& why) { return one_path(is + kind_name(kind) + ": ", path, "; " + why); };
    switch (kind) {
        case Kind::none:
        case Kind::regular:
        case Kind::char_device: return std::string();
        case Kind::folder: return what("it must name a file");
        case Kind::block_device: return what(std::string(contents_of(role)) + " is never written onto a disk device");
        case Kind::fifo:
        case Kind::socket:
            if (role == Written::output) {
                return what(
                    "a product's header is completed after its audio, so it must be a regular file or a device "
                    "that accepts seeks, such as /dev/null");
            }
            if (kind == Kind::fifo) return std::string();
            return what(std::string(contents_of(role)) +
                        " is written into a regular file, a FIFO or a character device");
    }
    return std::string();
}

std::string place_refusal(Written role, const std::string& path, const std::vector<Beside>& beside) {
    const std::string subject = subject_of(role);
    if (path.empty()) return std::string();
    std::string target;
    std::string refused = link_refusal(subject, path, "; a link is written through, never replaced", &target);
    if (!refused.empty()) return refused;
    refused = folders_refusal(subject, path, folder_of(path), 0);
    // A device or a FIFO is written in place: nothing is made beside it.
    const Kind kind = kind_of(path);
    if (!refused.empty() || kind == Kind::char_device || kind == Kind::fifo) return refused;
    for (const Beside& b : beside) {
        const std::string& base = b.at_target ? target : path;
        const std::string made = std::string("is too long for the name ") + b.shown + " made beside it (";
        if (base.size() + b.added > kLongestPath) {
            return too_long(subject,
                            made + "a path of up to " + std::to_string(base.size() + b.added) +
                                " bytes; the system takes at most " + std::to_string(kLongestPath) + ")",
                            path);
        }
        std::string folder;
        if (nearest_folder(folder_of(base), &folder) != 0) continue;
        const size_t longest = name_of(base).size() + b.added;
        const size_t most = name_max(folder);
        if (longest > most) {
            return too_long(subject,
                            made + "up to " + std::to_string(longest) + " bytes; its file system takes at most " +
                                std::to_string(most) + ")",
                            path);
        }
    }
    return std::string();
}

std::string work_folder_refusal(const std::string& named) {
    const std::string subject = "the work folder (work_dir)";
    std::string folder = named;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return std::string();
    std::string target;
    const std::string refused = link_refusal(subject, folder, "", &target);
    if (!refused.empty()) return refused;
    const Kind kind = kind_of(folder);
    if (kind == Kind::folder) return std::string();
    if (kind != Kind::none) {
        return one_path(subject + " is " + kind_name(kind) + ": ", folder,
                        "; it must be a folder (" + fs_utf8::system_reason(ENOTDIR) + ")");
    }
    // To be made: the task's own folder and its files go in it
    // ("/kyr_task_<n>/core_f32le.raw").
    constexpr size_t kInside = 35;
    return folders_refusal(subject, folder, folder, kInside);
}

std::string keep_raw_refusal(const std::string& output) {
    if (kind_of(output) != Kind::char_device) return std::string();
    return one_path(std::string(subject_of(Written::objects16)) + " would be made beside a device: ",
                    objects16_path(output), "; keep_raw needs an output that is a file");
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
            found.push_back({written.path, written.field,
                             one_path(std::string(written.subject) + " is " + what + ": ", written.path, "")});
        }
        earlier.push_back(written);
    }
    return found;
}

}  // namespace kyr::file_roles
