#include "base/file_roles.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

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
// thing found that is not a folder; EEXIST with a symbolic link that leads
// nowhere, where a folder would have to be made (mkdir refuses the name);
// another errno (EACCES, ELOOP) with the place where the look failed.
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
        if ((error == ENOENT || error == ENOTDIR) && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return EEXIST;
        }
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

// As two_paths(), with a third path before `tail`.
std::string three_paths(const std::string& head, const std::string& path, const std::string& middle,
                        const std::string& second, const std::string& between, const std::string& third,
                        const std::string& tail) {
    const size_t words = head.size() + middle.size() + between.size() + tail.size();
    std::string shown[3] = {fs_utf8::shown_path(path), fs_utf8::shown_path(second), fs_utf8::shown_path(third)};
    if (words + shown[0].size() + shown[1].size() + shown[2].size() > kMessageRoom) {
        const size_t room = words < kMessageRoom ? kMessageRoom - words : 0;
        shown[0] = fs_utf8::shown_path(path, room / 3);
        shown[1] = fs_utf8::shown_path(second, room / 3);
        shown[2] = fs_utf8::shown_path(third, room / 3);
    }
    return head + shown[0] + middle + shown[1] + between + shown[2] + tail;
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
    if (error == EEXIST) {
        // Where the link leads as it is read now: a name that is no link by
        // then, or one that leads somewhere by then (changed since the
        // look), is the walk's to judge.
        std::string target;
        struct stat st {};
        if (fs_utf8::link_target(found, &target) != 0 || target == found || ::lstat(target.c_str(), &st) == 0) {
            return std::string();
        }
        return three_paths(subject + " cannot be made: ", path, ": ", found,
                           " is a symbolic link that leads nowhere (to ", target, ")");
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

// Why no file can be made in the folder `folder` (one that is there), for
// `path`: it lies on a read-only file system, or in the kernel's /proc or
// /sys.  `head` starts the message, `tail` ends it.  Empty when neither
// holds, or when the file system cannot be asked.
std::string made_refusal(const std::string& head, const std::string& path, const std::string& folder,
                         const std::string& tail) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) == 0) {
        constexpr long kProc = 0x9fa0;     // PROC_SUPER_MAGIC
        constexpr long kSys = 0x62656572;  // SYSFS_MAGIC
        const long type = static_cast<long>(fs.f_type);
        if (type == kProc || type == kSys) {
            return two_paths(head, path, ": no file can be made in ", folder,
                             std::string(" (the kernel's ") + (type == kProc ? "/proc" : "/sys") + ")" + tail);
        }
    }
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
        return two_paths(head, path, ": " + fs_utf8::system_reason(EROFS) + " (", folder,
                         " is mounted read-only)" + tail);
    }
    return std::string();
}

// The refusal of the rule of shared folders for `path`, written as a file
// (through a link at its name unless `at_name`) or used as a folder: another
// user's link or file in a folder all may write with the sticky bit, at
// the name or on the way to it, named with its owner in the walk's words
// (after `head`), whatever a link of theirs leads to.  Empty otherwise.
// Asked before anything is judged by what the path leads to: the looks
// here follow links as the system does, and the system follows theirs or
// not as the kernel's fs.protected_symlinks says, so that one that leads
// nowhere, say, would be called so at 0 and refused by the rule at 1.
std::string shared_rule_refusal(const std::string& head, const std::string& path, bool folder, bool at_name) {
    fs_utf8::WalkFailure walked;
    if (folder) {
        fs_utf8::HeldFolder held;
        walked = held.hold(path);
    } else {
        fs_utf8::HeldName held;
        walked = held.hold(path, !at_name);
    }
    return walked.error == EPERM ? walked.message(head, path) : std::string();
}

// The last words of a refusal of a written path that is a link that leads
// nowhere.
constexpr const char* kWrittenThrough = "; a link is written through, never replaced";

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
        // Where it leads is read after the look that found it leading
        // nowhere: a name that is no link by then (removed, or another file
        // put there), or one that leads somewhere by then, is the walk's to
        // judge as it finds it.
        if (*target == path || ::lstat(target->c_str(), &st) == 0) return std::string();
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
    // The intermediate is made at its own name, never through a link there.
    std::string refused = shared_rule_refusal(std::string(subject_of(role)) + " cannot be written: ", path, false,
                                              role == Written::objects16);
    if (!refused.empty()) return refused;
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
    std::string refused = link_refusal(subject, path, kWrittenThrough, &target);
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
        refused = made_refusal(subject + " cannot be made: ", path, folder, "");
        if (!refused.empty()) return refused;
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

std::string nowhere_refusal(Written role, const std::string& path, const fs_utf8::HeldName& held) {
    if (!held.leads_nowhere()) return std::string();
    const std::string subject = subject_of(role);
    std::string target;
    std::string refused = link_refusal(subject, path, kWrittenThrough, &target);
    if (!refused.empty()) return refused;
    // The link changed since the walk (removed, or its file made meanwhile):
    // the walk's answer holds, and is said of where it found the link to
    // lead.
    return two_paths(subject + " is a symbolic link that leads nowhere: ", path, " leads to ", held.target_shown(),
                     std::string(", which does not exist") + kWrittenThrough);
}

std::string work_folder_refusal(const std::string& named) {
    const std::string subject = "the work folder (work_dir)";
    std::string folder = named;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return std::string();
    std::string refused = shared_rule_refusal(subject + " cannot be used: ", folder, true, false);
    if (!refused.empty()) return refused;
    std::string target;
    refused = link_refusal(subject, folder, "", &target);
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

std::string folder_write_refusal(const std::string& subject, const std::string& folder, const std::string& tail) {
    if (folder.empty()) return std::string();
    std::string found;
    if (nearest_folder(folder, &found) != 0) return std::string();
    return made_refusal(subject + (found == folder ? " cannot be written: " : " cannot be made: "), folder, found,
                        tail);
}

namespace {

// Whether the character devices of `major` are terminals, as the system's
// list of drivers (/proc/devices) names them: "tty", "ttyS", "pts", "ptm",
// "/dev/tty", "/dev/console", "/dev/vc/0", ...  False when the list cannot
// be read.
bool is_terminal_major(unsigned major) {
    std::FILE* list = std::fopen("/proc/devices", "re");
    if (list == nullptr) return false;
    bool terminal = false;
    bool characters = false;
    char line[256];
    while (!terminal && std::fgets(line, sizeof line, list) != nullptr) {
        const std::string text(line);
        if (text.rfind("Character devices:", 0) == 0) {
            characters = true;
            continue;
        }
        if (text.rfind("Block devices:", 0) == 0) break;
        unsigned number = 0;
        char name[200] = {};
        if (!characters || std::sscanf(line, "%u %199s", &number, name) != 2 || number != major) continue;
        const std::string driver(name);
        for (const char* prefix : {"tty", "pts", "ptm", "/dev/tty", "/dev/console", "/dev/ptmx", "/dev/vc/"}) {
            if (driver.rfind(prefix, 0) == 0) terminal = true;
        }
    }
    std::fclose(list);
    return terminal;
}

}  // namespace

std::string device_refusal(const std::string& output) {
    struct stat st {};
    if (output.empty() || ::stat(output.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::string();
    if (!is_terminal_major(major(st.st_rdev))) return std::string();
    return one_path(std::string(subject_of(Written::output)) + " is a terminal: ", output,
                    "; a product's header is completed after its audio, so it must be a regular file or a device "
                    "that accepts seeks, such as /dev/null");
}

std::string fifo_refusal(Written role, const std::string& path, int* held, fs_utf8::TextWrite* failure) {
    if (held != nullptr) *held = -1;
    if (kind_of(path) != Kind::fifo) return std::string();
    fs_utf8::HeldName name;
    if (!name.hold(path).ok()) return std::string();  // the walk's own refusal is validation's
    return fifo_refusal(role, name, held, failure);
}

std::string fifo_refusal(Written role, const fs_utf8::HeldName& name, int* held, fs_utf8::TextWrite* failure) {
    if (held != nullptr) *held = -1;
    if (name.found() != fs_utf8::HeldName::Found::fifo) return std::string();
    const int fd = name.open_in_place();
    fs_utf8::TextWrite opened;
    if (fd < 0) {
        opened.error = errno;
        opened.reason = opened.error == ENXIO ? fs_utf8::kFifoWithoutReader : fs_utf8::system_reason(opened.error);
    }
    if (failure != nullptr) *failure = opened;
    if (fd < 0) {
        if (opened.error == ENXIO) {
            return one_path(
                std::string(subject_of(role)) + " is a FIFO (named pipe) that no process reads: ", name.shown(), "");
        }
        return std::string();
    }
    if (held != nullptr) {
        *held = fd;
    } else {
        ::close(fd);
    }
    return std::string();
}

HeldFifo::HeldFifo(const std::string& path) {
    (void)fifo_refusal(Written::metadata_json, path, &fd_, nullptr);
}

HeldFifo& HeldFifo::operator=(HeldFifo&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void HeldFifo::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// `path` made absolute (from the current folder) and lexically normal: no
// "." or "..", no doubled slash; links are not followed.
std::string normal_absolute(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(fs_utf8::to_path(path), ec);
    if (ec) p = fs_utf8::to_path(path);
    return fs_utf8::from_path(p.lexically_normal());
}

}  // namespace

const char* system_folder_of(const std::string& path) {
    if (path.empty()) return nullptr;
    const std::string normal = normal_absolute(path);
    for (const char* folder : {"/dev", "/proc"}) {
        const std::string f = folder;
        if (normal == f || normal.compare(0, f.size() + 1, f + "/") == 0) return folder;
    }
    return nullptr;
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
    // The work folder is made with its missing parents: a written path
    // that it is, or lies inside, would become a folder.
    if (!f.work_dir.empty()) {
        for (const Write& written : writes) {
            if (written.path.empty() || kind_of(written.path) == Kind::char_device) continue;
            const int inside = lies_inside(f.work_dir, written.path);
            if (inside == 0) continue;
            found.push_back({written.path, "work_dir",
                             two_paths("the work folder (work_dir) cannot be made: ", f.work_dir,
                                       inside == 1   ? ": it is "
                                       : inside == 2 ? ": it lies inside "
                                                     : ": it leads through ",
                                       written.path, std::string(", ") + written.name)});
        }
    }
    return found;
}

int lies_inside(const std::string& inner, const std::string& outer) {
    if (inner.empty() || outer.empty()) return 0;
    std::error_code ec;
    std::filesystem::path written = std::filesystem::absolute(fs_utf8::to_path(inner), ec);
    if (ec) written = fs_utf8::to_path(inner);
    std::filesystem::path path = written;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    path = ec ? path.lexically_normal() : canonical;
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        if (fs_utf8::same_file(fs_utf8::from_path(at), outer)) return at == path ? 1 : 2;
        if (at == at.parent_path()) break;
    }
    // Spelt with "..", the path leads through folders that its normal
    // spelling skips ("od/out.wav/.." is "od"): made one name at a time,
    // each of them would be made, a written path's among them.
    std::filesystem::path walked;
    for (const std::filesystem::path& name : written) {
        walked /= name;
        if (name == "." || name == ".." || name.empty() || walked == walked.root_path()) continue;
        if (fs_utf8::same_file(fs_utf8::from_path(walked), outer)) return 3;
    }
    return 0;
}

std::string missing_folder_refusal(Written role, const std::string& path) {
    if (path.empty()) return std::string();
    const std::string folder = folder_of(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT) return std::string();
    return two_paths(std::string(subject_of(role)) + " cannot be made: ", path,
                     ": " + fs_utf8::system_reason(ENOENT) + " (", folder, " is not there; no folder is made for it)");
}

}  // namespace kyr::file_roles
