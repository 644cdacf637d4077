// Which file a name means, decided once and then held as descriptors.
//
// A conversion run as root in folders other users may write must not be
// led elsewhere by a name that changes while it runs.  Every name the run
// reads or writes is walked here once, one component at a time from a
// folder held open, the way the kernel walks it, and the walk's answer is
// held: the folder a written file goes in (with the names of the folders
// still to be made below it), what was at the name then, the file read.
// Every later step works on those descriptors, never on the path text.
//
// The walk treats links and files of other users as the kernel's default
// protection does (fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos), by itself and whether or not the running kernel
// enforces it, since it follows links itself: in a folder all may write
// that has the sticky bit (a shared /tmp), a symbolic link is followed
// only when it belongs to the user the process runs as or to the folder's
// owner, and a file that is there is written into or replaced only under
// the same condition.  Anywhere else links are followed as the system
// follows them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/folder_claim.h"

namespace kyr::fs_utf8 {

class MadeFolders;
struct MadeBelow;

// Why a walk stopped: 0 when it found its way, an errno value otherwise
// (ENOTDIR, ELOOP, EACCES, ...), with EPERM for a link or a file of
// another user that the rule above refuses; `path` then names it as
// walked and `words` say whose it is and why it is refused.
struct WalkFailure {
    int error = 0;
    std::string path;
    std::string words;  // " is a symbolic link of uid 1001 (bob) in a sticky folder ..."
    bool ok() const { return error == 0; }
    // `head`, the path and the words as one message of at most 255 bytes
    // (the path shown by its ends when the whole would not fit); for
    // another failure, `head`, `shown` and the system's reason.
    std::string message(const std::string& head, const std::string& shown) const;
};

// Where a held folder (or the file at a held name) is now, once it was
// opened: `moved` when it is no longer where its path was walked to; `now`
// is then its path as the system names the descriptor held
// (/proc/self/fd/N), checked to lead to it with no symbolic link on the
// way, or empty when that cannot be told (it was removed, or moved again
// meanwhile).
struct Whereabouts {
    bool moved = false;
    std::string now;
};

// A folder decided once: the deepest folder of its path that was there
// (held open), and the names below it still to be made ("new", or "M",
// "..", "U" for M/../U with M missing).  A folder of this user's on the way
// that runs still going on made and hold (FolderClaim) is held by this
// one too from the walk on, so that it stays while this one may use it and
// is removed by whichever run ends last; one that no run holds was there
// before them (the user's own) and is never removed.
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;

    // Walks the UTF-8 path of a folder, which need not be there yet.  A
    // link that leads nowhere (where a folder would have to be made under
    // it) stops the walk with EEXIST; a file that is no folder with
    // ENOTDIR.  After a failure open() fails with the walk's errno.
    WalkFailure hold(const std::string& utf8);

    // The folder, its missing folders made (with `make`; each noted in
    // `made` when given) or only looked up (without), one name at a time
    // below the folder held, never through a link: a folder that appeared
    // meanwhile is taken only when it is the process user's own (another
    // run's), and then noted in `made` as well, to be removed with the run
    // when empty.  Each is made, or taken, under its folder's FolderLock,
    // and held (FolderClaim) as soon as it is there.  With `made`, the
    // folders of other runs found on the way by the walk are noted there
    // too, and no longer this object's.  A folder that a held folder
    // sharing its made folders has made or taken (share_made_folders) is
    // reached through that descriptor, not by its name.  An O_PATH descriptor this object owns,
    // or -1 with errno set (ENOENT without `make`, EEXIST for a name that
    // is no folder of this user's).
    int open(MadeFolders* made, bool make = true) const;

    // Forgets the folder open() opened, so that the next open() makes the
    // missing folders again (another run removed them meanwhile).
    void reopen() const noexcept;

    // Whether the folder open() opened is still where its path was walked
    // to, and where it is when it is not: a folder on the way (or the
    // folder itself) renamed away meanwhile, another user's link put in its
    // place, say.  Not moved when open() was never called.
    Whereabouts whereabouts() const;

    bool held() const noexcept { return base_ >= 0; }
    // Whether its folders were all there when it was walked.
    bool whole() const noexcept { return rest_.empty(); }
    // The path as the caller named it (also when its walk failed).
    const std::string& shown() const noexcept { return shown_; }
    void release() noexcept;

private:
    friend class HeldName;
    friend void share_made_folders(const std::vector<HeldFolder*>& folders);
    // Notes where the folder lies as walked: the base's path now, and the
    // names below it.
    void note_place();

    int failed_ = 0;  // why the walk failed: what open() then says
    int base_ = -1;
    std::vector<std::string> rest_;
    std::string place_;        // its path as walked, as the system names it; empty when that cannot be told
    mutable int opened_ = -1;  // what open() made and opened, kept for the next call
    std::string shown_;
    // The folders made below the base for every held folder of the run
    // walked from it (share_made_folders), or none.
    std::shared_ptr<MadeBelow> below_;
    // The folders of other runs found on the way, held until open() hands
    // them to the run's MadeFolders, or left when this goes.
    mutable std::vector<FolderClaim> found_;
};

// Makes the held folders of one run that were walked from the same folder
// share the folders still to be made below it: a name one of them makes
// (or takes) is reached by the others through that folder's descriptor,
// never looked up by its name again.  So the files a run writes into one
// folder it made (the product, the metadata JSON, the task's own folder)
// all go into that folder, whatever its name leads to by then (renamed
// away, a link put in its place).  Called once the names are walked and
// before any is opened.
void share_made_folders(const std::vector<HeldFolder*>& folders);

// A written name decided once: the folder it lies in (HeldFolder; for a
// name that is a link written through, the folder of the file the link
// leads to), its name there, and what was at it when it was walked.
class HeldName {
public:
    enum class Found {
        nothing,
        regular,
        char_device,
        fifo,
        other,  // a folder, a socket, a block device
    };

    HeldName() = default;
    ~HeldName();
    HeldName(const HeldName&) = delete;
    HeldName& operator=(const HeldName&) = delete;
    HeldName(HeldName&& other) noexcept;
    HeldName& operator=(HeldName&& other) noexcept;

    // Walks the UTF-8 path of a file to be written.  A link at the name is
    // followed (written through) when `follow` says so, and then the file
    // it leads to is the one held; one whose file is not there is held as
    // where that file would be made, as an open would make it
    // (leads_nowhere()), and one under which a folder would have to be
    // made stops the walk (EEXIST).  Without `follow` a link at the name is
    // what is found (Found::other).
    WalkFailure hold(const std::string& utf8, bool follow = true);

    HeldFolder& folder() noexcept { return folder_; }
    const HeldFolder& folder() const noexcept { return folder_; }
    // Its name in its folder.
    const std::string& name() const noexcept { return name_; }
    Found found() const noexcept { return found_; }
    // What was found (O_PATH, not following a link), -1 for nothing.
    int found_descriptor() const noexcept { return file_; }
    // The path as the caller named it (also when its walk failed).
    const std::string& shown() const noexcept { return shown_; }
    // The path of the file written, as messages name a name made beside it:
    // the caller's path, or, for a link written through, the path it leads
    // to as the link spells it.
    const std::string& target_shown() const noexcept { return target_shown_; }
    bool held() const noexcept { return folder_.held(); }
    // Whether the name is a symbolic link (or a chain of them) that leads
    // nowhere: nothing is at the end of its words, where a write through it
    // would make a file (target_shown()).
    bool leads_nowhere() const noexcept { return nowhere_; }

    // Where the file at the name is now, once its folder was opened:
    // HeldFolder::whereabouts() with the name joined to `now`.
    Whereabouts whereabouts() const;

    // Opens what was found, a FIFO or a character device written in place,
    // for writing without waiting (O_NONBLOCK) and never as the
    // controlling terminal, through the descriptor held: -1 with errno set
    // (ENXIO for a FIFO that no process reads).
    int open_in_place() const;

    void release() noexcept;

private:
    HeldFolder folder_;
    std::string name_;
    Found found_ = Found::nothing;
    int file_ = -1;
    std::string shown_;
    std::string target_shown_;
    bool nowhere_ = false;
};

// A file read, opened once (read-only) when its name is walked.
class HeldInput {
public:
    HeldInput() = default;
    ~HeldInput();
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    HeldInput(HeldInput&& other) noexcept;
    HeldInput& operator=(HeldInput&& other) noexcept;

    // Walks the UTF-8 path and opens what it leads to for reading: a
    // regular file only (anything else is not opened: EINVAL, with
    // `kind` telling what it is).  A name of one of this process's open
    // files (/dev/stdin, /dev/fd/N, /proc/self/fd/N) is that file.
    WalkFailure hold(const std::string& utf8);

    int descriptor() const noexcept { return fd_; }
    bool held() const noexcept { return fd_ >= 0; }
    // The size it had when opened.
    uint64_t size() const noexcept { return size_; }
    // How this process opens it again, through the descriptor
    // ("/proc/self/fd/N": the same file, whatever its name has become).
    std::string reached() const;
    // How a program this process starts names it: "/dev/fd/N", the
    // descriptor the program inherits (io::run_process hands it on).
    std::string for_child() const;
    const std::string& shown() const noexcept { return shown_; }
    // Why this process cannot reach the file through reached() (without
    // the system's /proc no path leads to a descriptor): "cannot reach
    // <subject> <path> through its descriptor at /proc/self/fd/N (the
    // system's /proc is needed): <reason>"; empty when it can.
    std::string unreachable(const std::string& subject) const;
    void release() noexcept;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string shown_;
};

// The refusal of the rule above when the walk of a file read at the UTF-8
// path stops at another user's link (or a link on the way to it) in a
// folder all may write with the sticky bit: EPERM, with the words; no
// failure otherwise, also when the path leads nowhere.  Asked for a name
// that a status query does not find, since the kernel's own protection
// (fs.protected_symlinks) refuses to follow such a link at all: the name
// is then refused as the link it is, naming its owner, not called missing.
WalkFailure rule_refusal(const std::string& utf8);

// How the place of a file whose folder was moved is told (to follow the
// file's name where a path would be): "<its path now, shown> (its folder
// was moved there while the task ran)", or "(its folder was moved while the
// task ran; where to cannot be told)"; empty when it was not moved.
std::string moved_words(const Whereabouts& where);

// The mode a new file gets when made with 0666: what the process's umask
// leaves of it.
mode_t new_file_mode();

// Whether the folder whose status is `folder` is one all may write that has
// the sticky bit.
inline bool shared_sticky(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Whether `entry` (a link, a file) in the folder `folder` may be followed
// or written by this process, as the kernel's protection decides it.
bool trusted_in(const struct stat& folder, const struct stat& entry);

// Whether the folder whose status is `folder`, found at a name in the
// folder open at `parent` just after this process made it there (`made`)
// or looked for it there, is another user's: not the process user's, and,
// for one it made, in a folder that others may write too (where someone
// may have renamed it away and put theirs at its name before it was
// opened).  Such a folder is never filled.
bool not_ours(int parent, const struct stat& folder, bool made);

// What a file of `mode` is, as messages name it: "a symbolic link", "a
// FIFO (named pipe)", "a character device", "a folder", ...
const char* kind_words(mode_t mode);

// A user's number and name as messages give them: "uid 1001 (bob)".
std::string owner_text(uid_t uid);

}  // namespace kyr::fs_utf8
