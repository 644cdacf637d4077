#include "task/work_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "base/fs_utf8.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

// `text` with `from` as a whole name ("/dev/fd/5" is not in "/dev/fd/51")
// spelt `to`.
void rename_whole(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
        const size_t end = at + from.size();
        if (end < text->size() && (*text)[end] >= '0' && (*text)[end] <= '9') {
            at = end;
            continue;
        }
        text->replace(at, from.size(), to);
        at += to.size();
    }
}

// Removes everything in the folder open at `dir`, through descriptors:
// nothing is looked up again by a path that a name swapped meanwhile could
// lead elsewhere, and links are removed, never followed.
void remove_contents(int dir) {
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* list = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (list == nullptr) {
        if (listed >= 0) ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(list);
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        remove_contents(inner);
        ::close(inner);
        (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::string WorkNames::shown_log(std::string text) const {
    // The input and the copy, before the work directory they may lie in.
    rename_whole(&text, input_reached, input_named);
    rename_whole(&text, stream_reached, stream_named);
    if (!reached.empty()) {
        // Only the directory as a whole path's start ("/proc/<pid>/fd/5" is
        // not in "/proc/<pid>/fd/51"): followed by a file's name.
        const std::string from = reached + "/";
        const std::string to = absolute + "/";
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

WorkFile WorkDirectory::file(const std::string& name) const {
    if (names_.reached.empty()) return WorkFile{};
    return {names_.reached + "/" + name, fs_utf8::from_path(fs_utf8::to_path(names_.shown) / name)};
}

std::string WorkDirectory::source(const std::string& input_path, const fs_utf8::HeldInput& input) const {
    const std::string extension = fs_utf8::from_path(fs_utf8::to_path(input_path).extension());
    const std::string name = "source" + extension;
    const std::string through = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(input.descriptor());
    if (self_ < 0 || ::symlinkat(through.c_str(), self_, name.c_str()) != 0) return input.for_child();
    return file(name).path;
}

void WorkDirectory::remove() {
    if (self_ >= 0) {
        remove_contents(self_);
        // Only the folder made: under the name it was made with, or,
        // renamed away meanwhile, where it is now.
        (void)fs_utf8::remove_empty_folder(base_, name_, self_, device_, inode_);
        ::close(self_);
    }
    if (base_ >= 0) ::close(base_);
    self_ = -1;
    base_ = -1;
    names_ = WorkNames{};
}

Status WorkDirectory::create_temp_dir() {
    const std::string& base = folder_->shown();
    // A folder chain that cannot be made says why (a read-only disk, a
    // folder that cannot be written), not the missing folder after it.
    base_ = open_base();
    int reason = base_ < 0 ? errno : EEXIST;
    std::random_device random;
    for (int attempt = 0; base_ >= 0 && attempt < 16; ++attempt) {
        const std::string name = fmt("kyr_task_%u", static_cast<unsigned>(random()));
        if (::mkdirat(base_, name.c_str(), 0700) == 0) {
            self_ = ::openat(base_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            const bool opened = self_ >= 0 && ::fstat(self_, &st) == 0;
            if (opened && fs_utf8::not_ours(base_, st, true)) {
                // Where others may rename what is in the work folder,
                // the folder just made was renamed away and one of
                // theirs put at its name before it was opened: theirs
                // is left alone, and another name tried.
                ::close(self_);
                self_ = -1;
                reason = EEXIST;
                continue;
            }
            if (opened) {
                name_ = name;
                device_ = st.st_dev;
                inode_ = st.st_ino;
                const std::string shown = fs_utf8::from_path(fs_utf8::to_path(base) / name);
                const Status reached = reach(shown);
                if (reached.ok()) return reached;
                remove();
                return reached;
            }
            reason = errno;
            if (self_ >= 0) ::close(self_);
            self_ = -1;
            (void)::unlinkat(base_, name.c_str(), AT_REMOVEDIR);
            break;
        }
        reason = errno;
        // Another task that had made the folder for its work has just
        // removed it again: made anew.
        if (reason == ENOENT) {
            ::close(base_);
            folder_->reopen();
            base_ = open_base();
            if (base_ < 0) reason = errno;
            continue;
        }
        if (reason != EEXIST) break;
    }
    if (base_ >= 0) ::close(base_);
    base_ = -1;
    return Status::fail(
        KYR_ERR_IO, "input",
        "cannot create a work directory in " + fs_utf8::shown_path(base) + ": " + fs_utf8::system_reason(reason));
}

int WorkDirectory::open_base() {
    const int folder = folder_->open(folders_);
    return folder < 0 ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
}

Status WorkDirectory::reach(const std::string& shown) {
    const std::string reached = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(self_);
    struct stat st {};
    int reason = 0;
    if (::stat(reached.c_str(), &st) != 0) {
        reason = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) {
        reason = ENOENT;
    }
    if (reason != 0) {
        return Status::fail(KYR_ERR_IO, "input",
                            "cannot reach the work directory " + fs_utf8::shown_path(shown) +
                                " through its descriptor at " + reached +
                                " (the system's /proc is needed): " + fs_utf8::system_reason(reason));
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(fs_utf8::to_path(shown), ec);
    names_.reached = reached;
    names_.shown = shown;
    names_.absolute = ec ? shown : fs_utf8::from_path(absolute);
    return Status{};
}

}  // namespace kyr::task
