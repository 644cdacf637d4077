#include "base/held_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/folder_claim.h"
#include "base/fs_utf8.h"

namespace kyr::fs_utf8 {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;
// As many looks again at a folder on the way that the last run holding it
// has just removed (and another may make again) before the walk takes
// the name as it finds it.
constexpr int kMostLooks = 40;
constexpr long kProcMagic = 0x9fa0;  // PROC_SUPER_MAGIC

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// One name still to walk, and whether it came from a link's words (a
// missing one then means the link leads nowhere).
struct Step {
    std::string name;
    bool from_link = false;
};

void push_front_path(std::deque<Step>* todo, const std::string& path, bool from_link) {
    std::vector<Step> steps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (!name.empty() && name != ".") steps.push_back({std::move(name), from_link});
        start = slash + 1;
    }
    // A path that ends in a slash names a folder: "." keeps its last name
    // from being taken for a file's.
    if (!path.empty() && path.back() == '/' && !steps.empty()) steps.push_back({".", from_link});
    todo->insert(todo->begin(), steps.begin(), steps.end());
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The words of the link `name` in `dir`; empty with errno set on failure.
std::string link_words(int dir, const std::string& name, size_t size_hint) {
    std::string to(size_hint > 0 ? size_hint + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), to.data(), to.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < to.size()) {
            to.resize(static_cast<size_t>(n));
            if (to.empty()) errno = ENOENT;
            return to;
        }
        if (to.size() > (1u << 20)) {
            errno = ENAMETOOLONG;
            return std::string();
        }
        to.resize(to.size() * 2);
    }
}

bool on_proc(int dir) {
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path of the file open at `fd` as the system names it
// (/proc/self/fd/N); empty when it cannot be read.
std::string path_of(int fd) {
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(through.c_str(), path.data(), path.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        if (path.size() > (1u << 16)) return std::string();
        path.resize(path.size() * 2);
    }
}

// Whether the absolute `path` leads to the folder open at `fd`, one name
// at a time and through no symbolic link.
bool leads_to(const std::string& path, int fd) {
    struct stat held {};
    if (path.empty() || path.front() != '/' || ::fstat(fd, &held) != 0) return false;
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 1;
    while (at >= 0 && start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    struct stat found {};
    const bool same = at >= 0 && ::fstat(at, &found) == 0 && same_inode(found, held);
    if (at >= 0) ::close(at);
    return same;
}

// The refusal of `entry` at `path` in the shared folder whose status is
// `dir`: a link is not followed, a file not written.
WalkFailure untrusted(const std::string& path, const struct stat& dir, const struct stat& entry) {
    WalkFailure out;
    out.error = EPERM;
    out.path = path;
    const bool link = S_ISLNK(entry.st_mode);
    out.words = std::string(" is ") + kind_words(entry.st_mode) + " of " + owner_text(entry.st_uid) +
                " in a sticky folder all may write (owned by " + owner_text(dir.st_uid) + "): only this user's or " +
                "the folder owner's " + (link ? "links are followed there" : "files are written there");
    return out;
}

// What a walk reached at its end.
struct Reached {
    int folder = -1;                // the deepest folder that is there (O_PATH)
    std::string folder_shown;       // its path as walked
    std::vector<std::string> rest;  // names below it still to be made
    std::string name;               // the last name (files only)
    int entry = -1;                 // what is at the name (O_PATH), -1 for nothing
    struct stat status {};          // its status
    bool nowhere = false;           // nothing at the name, which a link's words gave
    // Folders on the way that runs still going on made and hold; left
    // again when the walk fails (or its holder does not take them).
    std::vector<FolderClaim> found;

    Reached() = default;
    ~Reached() { leave_all(&found); }
    Reached(const Reached&) = delete;
    Reached& operator=(const Reached&) = delete;
};

enum class Walking { folder, written, read };

// Walks `path` one name at a time.  `follow_last`: a link at the last name
// of a file is followed.  The folder a link lies in is the one its rule is
// judged by.
WalkFailure walk(const std::string& path, Walking mode, bool follow_last, Reached* out) {
    WalkFailure failure;
    if (path.empty()) {
        failure.error = ENOENT;
        return failure;
    }
    const bool absolute = path.front() == '/';
    int at = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        failure.error = errno;
        return failure;
    }
    std::string where = absolute ? "/" : "";
    std::deque<Step> todo;
    push_front_path(&todo, path, false);
    std::vector<std::string> missing;
    int links = 0;
    int looks = 0;
    const auto fail = [&](int error) {
        close_fd(at);
        failure.error = error;
        return failure;
    };
    while (!todo.empty()) {
        const Step step = todo.front();
        todo.pop_front();
        const bool last = todo.empty() && mode != Walking::folder;
        if (step.name == ".") continue;
        if (!missing.empty()) {
            if (step.from_link) return fail(EEXIST);  // a link that leads nowhere
            if (step.name == "..") {
                // The folder above one still to be made is the folder it
                // would be made in: "M/../U" with M missing is "U", and M
                // need not be made at all.
                missing.pop_back();
                continue;
            }
            if (last) {
                out->name = step.name;
                break;
            }
            missing.push_back(step.name);
            continue;
        }
        if (step.name == "..") {
            const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return fail(errno);
            close_fd(at);
            at = up;
            where = joined(where, "..");
            continue;
        }
        struct stat st {};
        if (::fstatat(at, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT) return fail(error);
            if (mode == Walking::read) return fail(ENOENT);
            // A link's file not there yet is made where it leads, as an
            // open would make it; a folder cannot be made under it.
            if (step.from_link && !last) return fail(EEXIST);
            if (last) {
                out->name = step.name;
                out->nowhere = step.from_link;
                break;
            }
            missing.push_back(step.name);
            continue;
        }
        const std::string here = joined(where, step.name);
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            struct stat dir {};
            if (::fstat(at, &dir) != 0) return fail(errno);
            if (!trusted_in(dir, st)) {
                close_fd(at);
                return untrusted(here, dir, st);
            }
            if (++links > kMostLinks) return fail(ELOOP);
            const std::string words = link_words(at, step.name, static_cast<size_t>(st.st_size));
            if (words.empty()) return fail(errno != 0 ? errno : ENOENT);
            if (on_proc(at)) {
                // The links of /proc name an open file in words of their
                // own (a pipe, a file removed since): followed as the
                // system follows them unless the words lead to that very
                // file, when they are walked as any link's.
                const int opened = ::openat(at, step.name.c_str(), O_PATH | O_CLOEXEC);
                if (opened < 0) return fail(errno);
                struct stat target {};
                if (::fstat(opened, &target) != 0) {
                    const int error = errno;
                    ::close(opened);
                    return fail(error);
                }
                struct stat named {};
                const bool plain =
                    words.front() == '/' && ::stat(words.c_str(), &named) == 0 && same_inode(named, target);
                if (!plain) {
                    if (S_ISDIR(target.st_mode)) {
                        close_fd(at);
                        at = opened;
                        where = here;
                        continue;
                    }
                    if (!last) {
                        ::close(opened);
                        return fail(ENOTDIR);
                    }
                    out->folder = at;
                    out->folder_shown = where;
                    out->name = step.name;
                    out->entry = opened;
                    out->status = target;
                    return failure;
                }
                ::close(opened);
            }
            if (words.front() == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(errno);
                close_fd(at);
                at = root;
                where = "/";
            }
            push_front_path(&todo, words, true);
            continue;
        }
        if (S_ISDIR(st.st_mode) && !last) {
            int next = -1;
            if (mode != Walking::read && st.st_uid == ::geteuid()) {
                // A folder of this user's on the way to a name written may
                // be one made for runs still going on: held with them, so
                // that whichever ends last removes it.  One the last of
                // them has just removed is looked at again, and missing.
                FolderClaim claim;
                if (!take_if_held(at, step.name, &claim) && ++looks <= kMostLooks) {
                    todo.push_front(step);
                    continue;
                }
                if (claim.held()) {
                    // A description of its own: the claim's lock goes
                    // with the claim alone.
                    next = ::openat(claim.descriptor(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
                    if (next < 0) return fail(errno);
                    out->found.push_back(std::move(claim));
                }
            }
            if (next < 0) next = ::openat(at, step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return fail(errno);
            close_fd(at);
            at = next;
            where = here;
            continue;
        }
        if (!last) return fail(ENOTDIR);
        out->name = step.name;
        const int entry = ::openat(at, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) return fail(errno);
        // What was opened counts, should the name have changed since the
        // look above.
        struct stat held {};
        if (::fstat(entry, &held) != 0) {
            const int error = errno;
            ::close(entry);
            return fail(error);
        }
        out->entry = entry;
        out->status = held;
        break;
    }
    if (mode != Walking::folder && out->name.empty()) {
        // "out/", "x/..": no file's name at the end.
        close_fd(out->entry);
        return fail(EISDIR);
    }
    out->folder = at;
    out->folder_shown = where.empty() ? std::string(".") : where;
    out->rest = std::move(missing);
    return failure;
}

}  // namespace

// The folders made (or taken) below one folder for the held folders of one
// run walked from it, by their names below it ("new", "new/deeper"), each
// held open: made once, then reached through its descriptor.
struct MadeBelow {
    MadeBelow() = default;
    ~MadeBelow() {
        for (auto& [names, fd] : opened) ::close(fd);
    }
    MadeBelow(const MadeBelow&) = delete;
    MadeBelow& operator=(const MadeBelow&) = delete;

    std::mutex lock;
    std::map<std::string, int> opened;
};

// ---- HeldFolder ---------------------------------------------------------------

HeldFolder::~HeldFolder() {
    release();
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : failed_(other.failed_),
      base_(other.base_),
      rest_(std::move(other.rest_)),
      place_(std::move(other.place_)),
      opened_(other.opened_),
      shown_(std::move(other.shown_)),
      below_(std::move(other.below_)),
      found_(std::move(other.found_)) {
    other.base_ = -1;
    other.opened_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        release();
        failed_ = other.failed_;
        base_ = other.base_;
        rest_ = std::move(other.rest_);
        place_ = std::move(other.place_);
        opened_ = other.opened_;
        shown_ = std::move(other.shown_);
        below_ = std::move(other.below_);
        found_ = std::move(other.found_);
        other.base_ = -1;
        other.opened_ = -1;
    }
    return *this;
}

void HeldFolder::release() noexcept {
    failed_ = 0;
    close_fd(opened_);
    close_fd(base_);
    rest_.clear();
    place_.clear();
    shown_.clear();
    below_.reset();
    leave_all(&found_);
}

void HeldFolder::note_place() {
    place_ = path_of(base_);
    if (place_.empty() || place_.front() != '/') {
        place_.clear();
        return;
    }
    for (const std::string& name : rest_) place_ = joined(place_, name);
}

WalkFailure HeldFolder::hold(const std::string& utf8) {
    release();
    Reached reached;
    WalkFailure walked = walk(utf8, Walking::folder, true, &reached);
    if (!walked.ok()) {
        // What a later open() says of it names the path.
        failed_ = walked.error;
        shown_ = utf8;
        return walked;
    }
    base_ = reached.folder;
    rest_ = std::move(reached.rest);
    found_ = std::move(reached.found);
    shown_ = utf8;
    note_place();
    return walked;
}

int HeldFolder::open(MadeFolders* made, bool make) const {
    // The folders of other runs found on the way count as made for this
    // run from now on, with the folders it makes.
    if (made != nullptr) {
        for (FolderClaim& claim : found_) made->take(std::move(claim));
        found_.clear();
    }
    if (opened_ >= 0) return opened_;
    if (base_ < 0) {
        errno = failed_ != 0 ? failed_ : EBADF;
        return -1;
    }
    std::unique_lock<std::mutex> sharing;
    if (below_) sharing = std::unique_lock<std::mutex>(below_->lock);
    int at = ::fcntl(base_, F_DUPFD_CLOEXEC, 0);
    std::string below;
    for (size_t i = 0; at >= 0 && i < rest_.size(); ++i) {
        const std::string& name = rest_[i];
        below = below.empty() ? name : below + "/" + name;
        if (below_) {
            const auto known = below_->opened.find(below);
            if (known != below_->opened.end()) {
                const int next = ::fcntl(known->second, F_DUPFD_CLOEXEC, 0);
                const int error = errno;
                ::close(at);
                at = next;
                errno = error;
                continue;
            }
        }
        // Made (or taken) and held one run at a time in this folder: no
        // other run finds it before this one holds it, nor removes it
        // meanwhile.  Looked up only (no `made` to note it in), it is not
        // held, and no lock is needed (-1).
        const FolderLock serial(make && made != nullptr ? at : -1, true);
        const bool ours = make && ::mkdirat(at, name.c_str(), 0777) == 0;
        int next = -1;
        if (ours || !make || errno == EEXIST) {
            next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) errno = EEXIST;  // something else took the name
        }
        struct stat st {};
        if (next >= 0 && ::fstat(next, &st) != 0) close_fd(next);
        if (next >= 0 && not_ours(at, st, ours)) {
            // Made meanwhile by another user, or the one just made renamed
            // away and theirs put in its place before it was opened: not
            // this run's to fill.
            close_fd(next);
            errno = EEXIST;
        }
        // A folder made meanwhile by another run of this user's is taken as
        // made for this one as well: whichever run ends last removes it
        // when it is empty.
        if (next >= 0 && made != nullptr && make) made->note(at, name, next);
        if (next >= 0 && below_) {
            const int kept = ::fcntl(next, F_DUPFD_CLOEXEC, 0);
            if (kept >= 0) below_->opened.emplace(below, kept);
        }
        const int error = errno;
        ::close(at);
        at = next;
        errno = error;
    }
    if (at < 0) return -1;
    opened_ = at;
    return opened_;
}

Whereabouts HeldFolder::whereabouts() const {
    Whereabouts where;
    if (opened_ < 0 || place_.empty()) return where;
    std::string now = path_of(opened_);
    if (now == place_) return where;
    where.moved = true;
    if (leads_to(now, opened_)) where.now = std::move(now);
    return where;
}

void HeldFolder::reopen() const noexcept {
    close_fd(opened_);
    if (!below_) return;
    // Made again below the base when opened next, for every folder that
    // shares them.
    const std::lock_guard<std::mutex> sharing(below_->lock);
    std::string below;
    for (const std::string& name : rest_) {
        below = below.empty() ? name : below + "/" + name;
        const auto known = below_->opened.find(below);
        if (known == below_->opened.end()) continue;
        ::close(known->second);
        below_->opened.erase(known);
    }
}

void share_made_folders(const std::vector<HeldFolder*>& folders) {
    std::vector<std::pair<struct stat, std::shared_ptr<MadeBelow>>> bases;
    for (HeldFolder* folder : folders) {
        if (folder == nullptr || folder->base_ < 0 || folder->rest_.empty()) continue;
        struct stat st {};
        if (::fstat(folder->base_, &st) != 0) continue;
        std::shared_ptr<MadeBelow> shared;
        for (const auto& [base, below] : bases) {
            if (same_inode(base, st)) shared = below;
        }
        if (!shared) {
            shared = std::make_shared<MadeBelow>();
            bases.emplace_back(st, shared);
        }
        folder->below_ = shared;
    }
}

// ---- HeldName -----------------------------------------------------------------

HeldName::~HeldName() {
    release();
}

HeldName::HeldName(HeldName&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      found_(other.found_),
      file_(other.file_),
      shown_(std::move(other.shown_)),
      target_shown_(std::move(other.target_shown_)),
      nowhere_(other.nowhere_) {
    other.file_ = -1;
}

HeldName& HeldName::operator=(HeldName&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        found_ = other.found_;
        file_ = other.file_;
        shown_ = std::move(other.shown_);
        target_shown_ = std::move(other.target_shown_);
        nowhere_ = other.nowhere_;
        other.file_ = -1;
    }
    return *this;
}

void HeldName::release() noexcept {
    folder_.release();
    close_fd(file_);
    name_.clear();
    shown_.clear();
    target_shown_.clear();
    found_ = Found::nothing;
    nowhere_ = false;
}

WalkFailure HeldName::hold(const std::string& utf8, bool follow) {
    release();
    Reached reached;
    WalkFailure walked = walk(utf8, Walking::written, follow, &reached);
    if (!walked.ok()) {
        // What a later write says of it names the path.
        folder_.failed_ = walked.error;
        shown_ = utf8;
        target_shown_ = utf8;
        return walked;
    }
    folder_.base_ = reached.folder;
    folder_.rest_ = std::move(reached.rest);
    folder_.found_ = std::move(reached.found);
    folder_.shown_ = reached.folder_shown;
    folder_.note_place();
    name_ = reached.name;
    file_ = reached.entry;
    shown_ = utf8;
    target_shown_ = utf8;
    nowhere_ = reached.nowhere;
    if (file_ < 0) {
        found_ = Found::nothing;
    } else {
        const mode_t mode = reached.status.st_mode;
        found_ = S_ISREG(mode)    ? Found::regular
                 : S_ISCHR(mode)  ? Found::char_device
                 : S_ISFIFO(mode) ? Found::fifo
                                  : Found::other;
        // A file there is written into or replaced only when it is this
        // user's or the folder owner's, in a folder all may write.
        struct stat dir {};
        if (found_ != Found::other && ::fstat(folder_.base_, &dir) == 0 && !trusted_in(dir, reached.status)) {
            const std::string at = joined(reached.folder_shown, name_);
            release();
            folder_.failed_ = EPERM;
            shown_ = utf8;
            target_shown_ = utf8;
            return untrusted(at, dir, reached.status);
        }
    }
    // Names made beside a link's file are shown beside the path it leads
    // to, as walked.
    if (!folder_.rest_.empty() || reached.folder_shown != ".") {
        std::string folder = reached.folder_shown;
        for (const std::string& r : folder_.rest_) folder = joined(folder, r);
        const std::string walked_path = joined(folder, name_);
        if (walked_path != utf8 && walked_path != "./" + utf8) target_shown_ = walked_path;
    }
    return walked;
}

Whereabouts HeldName::whereabouts() const {
    Whereabouts where = folder_.whereabouts();
    if (!where.now.empty()) where.now = joined(where.now, name_);
    return where;
}

int HeldName::open_in_place() const {
    if (file_ < 0) {
        errno = ENOENT;
        return -1;
    }
    const std::string through = "/proc/self/fd/" + std::to_string(file_);
    return ::open(through.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// ---- HeldInput ----------------------------------------------------------------

HeldInput::~HeldInput() {
    release();
}

HeldInput::HeldInput(HeldInput&& other) noexcept : fd_(other.fd_), size_(other.size_), shown_(std::move(other.shown_)) {
    other.fd_ = -1;
}

HeldInput& HeldInput::operator=(HeldInput&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        size_ = other.size_;
        shown_ = std::move(other.shown_);
        other.fd_ = -1;
    }
    return *this;
}

void HeldInput::release() noexcept {
    close_fd(fd_);
    size_ = 0;
    shown_.clear();
}

WalkFailure HeldInput::hold(const std::string& utf8) {
    release();
    Reached reached;
    WalkFailure walked = walk(utf8, Walking::read, true, &reached);
    if (!walked.ok()) return walked;
    int entry = reached.entry;
    if (entry < 0 || !S_ISREG(reached.status.st_mode)) {
        close_fd(entry);
        close_fd(reached.folder);
        walked.error = EINVAL;
        return walked;
    }
    // Opened as what the walk found, and only that: a name of /proc's is
    // opened through the descriptor found (a file removed since is still
    // the one read); any other in its folder without following a link,
    // and taken only when it is the very file found.  O_NONBLOCK keeps a
    // FIFO or a device put there meanwhile from holding the open.
    int fd = -1;
    if (on_proc(reached.folder)) {
        const std::string through = "/proc/self/fd/" + std::to_string(entry);
        fd = ::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } else {
        fd = ::openat(reached.folder, reached.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    close_fd(entry);
    close_fd(reached.folder);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_inode(st, reached.status)) {
        walked.error = fd < 0 ? error : EINVAL;
        if (fd >= 0) ::close(fd);
        return walked;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    shown_ = utf8;
    return walked;
}

std::string HeldInput::reached() const {
    return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_);
}

std::string HeldInput::for_child() const {
    return fd_ < 0 ? std::string() : "/dev/fd/" + std::to_string(fd_);
}

std::string HeldInput::unreachable(const std::string& subject) const {
    const std::string through = reached();
    struct stat opened {};
    struct stat named {};
    int reason = ::fstat(fd_, &opened) != 0 ? errno : 0;
    if (reason == 0 && ::stat(through.c_str(), &named) != 0) reason = errno;
    if (reason == 0 && !same_inode(named, opened)) reason = ENOENT;
    if (reason == 0) return std::string();
    return "cannot reach " + subject + " " + shown_path(shown_) + " through its descriptor at " + through +
           " (the system's /proc is needed): " + system_reason(reason);
}

WalkFailure rule_refusal(const std::string& utf8) {
    HeldInput probe;
    const WalkFailure walked = probe.hold(utf8);
    return walked.error == EPERM ? walked : WalkFailure{};
}

// ---- rules and words ----------------------------------------------------------

bool not_ours(int parent, const struct stat& folder, bool made) {
    if (folder.st_uid == ::geteuid()) return false;
    if (!made) return true;
    // Made by this process, a folder may still get another owner from its
    // file system (a FAT disk's, an export that maps root to nobody): only
    // where no one else may rename what is in its folder is it taken so.
    struct stat up {};
    if (::fstat(parent, &up) != 0) return true;
    return up.st_uid != ::geteuid() || (up.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string WalkFailure::message(const std::string& head, const std::string& shown) const {
    constexpr size_t kRoom = 255;
    if (error != EPERM) return head + shown_path(shown) + ": " + system_reason(error);
    const size_t used = head.size() + words.size();
    return head + shown_path(path, used < kRoom ? kRoom - used : 0) + words;
}

std::string moved_words(const Whereabouts& where) {
    if (!where.moved) return std::string();
    if (where.now.empty()) return "(its folder was moved while the task ran; where to cannot be told)";
    return shown_path(where.now) + " (its folder was moved there while the task ran)";
}

mode_t new_file_mode() {
    // Read from the process's status, which tells it without changing it
    // (umask() sets it, and another thread may make a file meanwhile).
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return static_cast<mode_t>(0666 & ~mask);
}

bool trusted_in(const struct stat& folder, const struct stat& entry) {
    if (!shared_sticky(folder)) return true;
    return entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid;
}

const char* kind_words(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a folder";
}

std::string owner_text(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        text += std::string(" (") + shown_path(found->pw_name, 32) + ")";
    }
    return text;
}

}  // namespace kyr::fs_utf8
