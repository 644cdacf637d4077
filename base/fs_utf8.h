// UTF-8 file-system helpers: the one place where a UTF-8 byte-string path
// becomes an operating-system path, a stdio stream or a file stream, and
// where the few questions about the file system are answered.
//
// On this platform the native path encoding is the byte string itself, so no
// text conversion happens here.  None of these helpers throws (allocation
// failure aside); each reports failure through a marker value, an error
// code, a null stream or a stream state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/held_path.h"

namespace kyr::fs_utf8 {

// The system's text for an errno value (an unknown failure reads as an
// input/output error).
std::string system_reason(int error);

// A path as every message, event, summary line and report shows it: one
// line of well-formed UTF-8 whatever bytes the path holds, escaped as every
// text from outside is (kyr::utf8::escaped).  A backslash is doubled; a
// line feed, a tab and a carriage return are shown as \n, \t and \r; any
// other control character (below 0x20, 0x7F, U+0080 to U+009F), the line
// and paragraph separators U+2028 and U+2029, the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and every
// byte that is no UTF-8 as \x and two upper-case hexadecimal digits per
// byte (the byte 0xFF as \xFF, U+202E as \xE2\x80\xAE).  Shown so, a path
// of up to 160 bytes is whole; a longer one keeps its first and last 72
// bytes around "...", cut between characters (never inside one, nor inside
// an escape), so that the words after it (the system's reason) still fit
// the task's records: kyr::utf8::shown_text.
std::string shown_path(const std::string& utf8);

// As shown_path(), within `width` bytes (at least 16): whole when it fits,
// else its first and last bytes around "...".  For a message that names two
// paths and must still fit a record.
std::string shown_path(const std::string& utf8, size_t width);

// A path whose native text is exactly the given bytes.
std::filesystem::path to_path(const std::string& utf8);

// The path's native text, byte for byte.
std::string from_path(const std::filesystem::path& path);

// std::fopen with the given mode; null on failure (errno set).
std::FILE* fopen(const std::string& utf8, const char* mode);

// fopen with mode "wb+": created or truncated, open for reading and writing.
std::FILE* fopen_spool(const std::string& utf8);

// Creates a new file beside `path`, named `path`, a dot, a random number
// and `suffix` ("out.wav.3141592653.partial"), exclusively (never an
// existing name or link) and open for reading and writing; `created`
// receives its name.  Null on failure (errno set).  Beside a regular file
// (following links) that it may replace, it is made readable and writable
// by its owner only, until replace() gives it that file's permissions;
// otherwise with the mode the umask leaves of 0666.
std::FILE* create_unique_beside(const std::string& utf8, const char* suffix, std::string* created);

// Asked about every 50 ms while a write waits for a FIFO's reader (or a
// device) to take more bytes; true ends the wait, and the write fails.
// kyr_cli asks whether a signal came, the task whether it was cancelled.
using StopCheck = std::function<bool()>;

// How writing a whole text ended.
struct TextWrite {
    int error = 0;       // 0 when all of it was written, else the errno of the failure
    std::string reason;  // the failure in words: the system's text, or what the path is
    bool ok() const { return error == 0; }
};

// The reason of a FIFO opened for writing while no process has it open for
// reading.
extern const char* const kFifoWithoutReader;

// Writes all of `text` to `fd` (blocking or not).  While the file takes no
// more, it waits in poll() and asks `stop` (may be empty: wait for ever)
// about every 50 ms; true ends the wait (ECANCELED).  A reader that has
// gone away fails the write (EPIPE) without a SIGPIPE for the process.
TextWrite write_text(int fd, const std::string& text, const StopCheck& stop);

// Folders this process made, each known by the folder it was made in
// (held open), by its own descriptor and by its device and inode, never by
// a path text: a path spelt with ".." names a folder the user had as well.
// Each is held for the run (FolderClaim) with the other runs that made it
// or took it, so that whichever ends last removes it.
class MadeFolders {
public:
    MadeFolders() = default;
    // Closes what it holds (its runs' locks go with it); removes nothing.
    ~MadeFolders();
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

    // Opens the folder at the UTF-8 path, walked once (HeldFolder) and its
    // missing folders made one name at a time below the deepest that was
    // there, and notes each folder made.  A descriptor of the folder
    // (O_PATH), which the caller closes, or -1 with errno set by the first
    // call that failed (EROFS, EACCES, ENOTDIR, EEXIST for a name that
    // leads nowhere, EPERM for another user's link in a shared folder),
    // nothing made after it.
    int open(const std::string& utf8);

    // Notes the folder open at `folder`, made as `name` in the folder
    // `parent`, as made by this process (both descriptors are copied), and
    // holds it for the run.  The caller holds `parent`'s FolderLock.
    void note(int parent, const std::string& name, int folder);

    // Notes a folder of other runs that this one holds too (found on the
    // way by a walk), as made for this run.
    void take(FolderClaim&& claim);

    // Removes the folders noted, the last made first, each only when it is
    // empty, no other run holds it (FolderClaim::leave: one that another
    // run holds is left to it, and no longer noted) and only the folder
    // made (the same device and inode, no link): under its name, or,
    // renamed away meanwhile, where it is now, found through its own
    // descriptor.  One that is not empty stays noted, and held.
    void remove_empty() noexcept;

    bool empty() const noexcept { return made_.empty(); }

private:
    std::vector<FolderClaim> made_;
};

// Removes the empty folder `self` (its device and inode), made as `name` in
// `parent`: under that name while it still leads there, else where it is
// now (renamed away), found through its own descriptor.  False only when
// it is not empty; true when it was removed or is no longer there to
// remove.
bool remove_empty_folder(int parent, const std::string& name, int self, dev_t device, ino_t inode) noexcept;

// A file this process made new in a folder it holds open (O_EXCL |
// O_NOFOLLOW: never an existing name or link), known by its device and
// inode.  It is written and read back through its descriptor, and its name
// is put in place of another file's or removed only after a look that the
// name still leads to it: in a folder that others may write, the name may
// have been replaced meanwhile (by a link to a file of someone else's).
class MadeFile {
public:
    MadeFile() = default;
    // Removes the file (remove()) unless it was kept or put in place.
    ~MadeFile();
    MadeFile(const MadeFile&) = delete;
    MadeFile& operator=(const MadeFile&) = delete;

    // Makes "<name>.<n><suffix>" ("out.wav.3141592653.partial") in the
    // folder of the held name, open for reading and writing, to take the
    // name's place (put_in_place()).  Beside a regular file that it may
    // replace, it is readable and writable by its owner only until then;
    // otherwise it gets the mode the umask leaves of 0666.  With
    // `folders`, the held folder's missing folders are made and noted
    // there.  0, or the errno of the failure (the folder's own when its
    // chain could not be made).  A file made earlier is removed first.
    int create_beside(const HeldName& name, const char* suffix, MadeFolders* folders = nullptr);
    // The same for a name walked now (HeldName::hold, EPERM for what the
    // rule of shared folders refuses).
    int create_beside(const std::string& utf8, const char* suffix, MadeFolders* folders = nullptr);

    // Makes "<folder>/<prefix><n><suffix>" with `mode` (less the umask),
    // as create_beside() does.
    int create_unique(const HeldFolder& folder, const std::string& prefix, const char* suffix, mode_t mode,
                      MadeFolders* folders = nullptr);
    int create_unique(const std::string& folder, const std::string& prefix, const char* suffix, mode_t mode,
                      MadeFolders* folders = nullptr);

    // Makes the file at the held name itself, with the mode the umask
    // leaves of 0666 (EEXIST when something is there already).
    int create_at(const HeldName& name);
    int create_at(const std::string& utf8);

    // Makes "<prefix><n><suffix>" in the folder open at `dir` (a copy of
    // the descriptor is kept), named `shown` in messages.
    int create_unique_in(int dir, const std::string& shown, const std::string& prefix, const char* suffix, mode_t mode);

    bool made() const noexcept { return fd_ >= 0; }
    // Its descriptor, open for reading and writing (this object's own).
    int descriptor() const noexcept { return fd_; }
    // The folder it is in (this object's own).
    int folder_descriptor() const noexcept { return dir_; }
    // A stream of the file on a descriptor of its own, which the caller
    // owns and closes; null on failure (errno set).
    std::FILE* stream() const;
    // Its path as made: the folder's path as given and its name.
    const std::string& path() const noexcept { return path_; }

    // Whether its name still leads to it: a regular file of the same device
    // and inode, not a link.
    bool named() const;

    // Gives the file made by create_beside() the name it was made beside.
    // When the name still holds the very regular file that was there when
    // it was walked (the same device and inode), the new file first takes
    // that file's permission bits (and, when the process runs as root, its
    // owner and group) through the descriptor, as an editor's safe save
    // keeps them; then the two are exchanged and the earlier one removed,
    // so the name never lacks a whole file.  Whatever else is at the name
    // by then (a file or a link put there meanwhile) is never written
    // through nor copied: the new file takes its place by a rename, which
    // replaces a link itself, with this process's owner and the mode its
    // umask leaves.  An unfinished name that no longer leads to this file
    // (replaced or removed meanwhile) fails the call (ESTALE), and then
    // nothing of what is there is renamed, changed or removed.  After any
    // failure the file is removed as remove() does.
    TextWrite put_in_place();

    // Removes its name when that still leads to it, and closes it.
    void remove() noexcept;

    // Closes it and leaves it under its name.
    void keep() noexcept;

private:
    int make(int dir, const std::string& folder_shown, const std::string& name, mode_t mode);
    void close_all() noexcept;

    int dir_ = -1;          // the folder it is in
    int fd_ = -1;           // the file
    int earlier_ = -1;      // the regular file at the name when it was walked (O_PATH)
    bool private_ = false;  // made readable by its owner only
    std::string name_;      // its name in the folder
    std::string beside_;    // the name it takes the place of (create_beside)
    std::string path_;      // as shown
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Writes `text` as the whole file at the UTF-8 path, walked now
// (HeldName).  A regular file (or a path where nothing is yet) is written
// under a unique name beside it (MadeFile, ".partial") and put in place
// once complete; a symbolic link is written through: the unique name is
// made beside the file it leads to, which it replaces, and the link stays,
// so the path holds either what it held before or all of `text`, never
// part of it; the partial file is removed after a failure.  The text takes
// the place of an earlier file as MadeFile::put_in_place() puts it, with
// that file's permissions.  With `folders`, a missing folder chain is made
// and noted there.  A character device or a FIFO is written in place
// (write_text with `stop`): renaming would replace the device or the pipe
// itself.  A folder, a socket or a block device is never written.
TextWrite replace_file(const std::string& utf8, const std::string& text, const StopCheck& stop = nullptr,
                       MadeFolders* folders = nullptr);

// A whole text written now for a UTF-8 path, and put in place later, or
// never: replace_file() in two steps, for a file that is to be there only
// when what it belongs to has succeeded.
class PendingText {
public:
    PendingText() = default;
    // Removes a written text not put in place.
    ~PendingText();
    PendingText(const PendingText&) = delete;
    PendingText& operator=(const PendingText&) = delete;

    // Writes `text` for the held name (a text pending earlier is removed
    // first): a regular file's text, or that of a name where nothing was,
    // waits under its unique name beside the file (MadeFile::create_beside)
    // until commit(); the name keeps what it held.  A character device or
    // a FIFO found at the name is written in place at once, through the
    // descriptor held (write_text with `stop`), and nothing is left
    // pending.  Anything else is never written.
    TextWrite write(const HeldName& name, const std::string& text, const StopCheck& stop = nullptr,
                    MadeFolders* folders = nullptr);
    // The same for a UTF-8 path walked now.
    TextWrite write(const std::string& utf8, const std::string& text, const StopCheck& stop = nullptr,
                    MadeFolders* folders = nullptr);

    // Puts the pending text in place (MadeFile::put_in_place()); nothing
    // when none is pending.  After a failure the pending file is removed.
    TextWrite commit();

    // Removes the pending text; the path keeps what it held.
    void discard() noexcept;

    // A written text waits to be put in place.
    bool pending() const noexcept { return partial_.made(); }

private:
    MadeFile partial_;  // where it waits, beside the end of the path's links
};

// Writes `text` as the whole file at the held name (PendingText, written
// and committed at once), so the name holds either what it held before or
// all of `text`, never part of it.
TextWrite replace_file(const HeldName& name, const std::string& text, const StopCheck& stop = nullptr,
                       MadeFolders* folders = nullptr);

// Where a write to the UTF-8 path lands: the path itself, or, when it is a
// symbolic link, the path at the end of its chain of links (a relative
// link's target taken from the link's folder, left as it is spelt).  0 with
// `target` set, also when nothing is there (a missing path, or a dangling
// link: the path it leads to); ELOOP after 40 links, or the errno of a look
// that failed otherwise.  A link whose words lead elsewhere than the system
// goes (the links of /proc, such as /dev/stdout) gives the path itself.
int link_target(const std::string& utf8, std::string* target);

// Makes the folder at the UTF-8 path with its missing parents, as mkdir -p
// does.  0 when it is a folder afterwards (following links), else the errno
// of the first call that failed (EROFS, EACCES, ENOTDIR, ...), not of what
// would then fail after it.
int make_folders(const std::string& utf8);

// Renames `from` to `to`, replacing what `to` names: 0 on success, non-zero
// on failure (errno set).
int rename(const std::string& from, const std::string& to);

// As rename(), for a finished file taking the place of an earlier one: when
// `to` is a regular file, `from` first takes its permission bits (and, when
// the process runs as root, its owner and group), as an editor's safe save
// keeps them; then the two are exchanged and the earlier one (now at
// `from`) is removed.  The name `to` never lacks a whole file, and the
// file system is spared what it does for a file renamed over another (ext4
// writes such a file out at once, seconds for a long master).  A new file
// keeps the mode it was made with.  `from` is opened without following a
// link and changed only through that descriptor; it is renamed only while
// its name still leads to what was opened (MadeFile::put_in_place()).
int replace(const std::string& from, const std::string& to);

// std::remove: 0 on success, non-zero on failure (errno set).
int remove(const std::string& utf8);

// True when a status query (following symbolic links) finds a file of any
// kind; false when nothing is there or the query fails.
bool exists(const std::string& utf8);

// How a status query (following symbolic links) of a file to be read ends:
// 0 when it finds a file of any kind; ENOENT when nothing is there (also
// when a name on the way is a file that is no folder, ENOTDIR, or the path
// is empty); otherwise the errno of the query (EACCES for a folder on the
// way that may not be searched, ELOOP, ENAMETOOLONG, EIO, ...): the file
// may well be there, and a message says the system's reason, never that
// it does not exist.
int status_error(const std::string& utf8);

// Why a file read at the UTF-8 path cannot be reached (`error`, of
// status_error() or of a walk), in the words every reader of the task's
// files gives, as a walk that stopped says it (WalkFailure::message):
// "<subject> cannot be read: <path>: <the system's reason>".
std::string unreadable(const std::string& subject, const std::string& utf8, int error);

// True when both paths name one file: two existing names of it (the same
// device and inode, through symbolic or hard links), or, when either does
// not exist yet, the same absolute path once the symbolic links of its
// existing parts are resolved.  False when either path is empty.
bool same_file(const std::string& a, const std::string& b);

// True when the status (following symbolic links) is a directory.
bool is_directory(const std::string& utf8);

// True when the path leads (following symbolic links) to something other
// than a regular file: a folder, a FIFO, a device, a socket.  False when it
// leads nowhere.  A FIFO would keep a reader waiting for a writer, a device
// would be read for ever.
bool is_special_file(const std::string& utf8);

// Size of the regular file the path leads to, with `ec` cleared; otherwise
// UINT64_MAX with `ec` set (query failure, directory, or any other
// non-regular file).
uint64_t file_size(const std::string& utf8, std::error_code& ec);

// The system temporary directory: TMPDIR (and the other variables the
// standard library consults), else "/tmp"; "." when there is none.
std::string temp_directory();

// Target of /proc/self/exe (at most 4095 bytes), or empty.
std::string executable_path();

// No effect on this platform.
void configure_console();

// Every program argument, program name first, copied byte for byte.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Where `program` would be run from (a name with a slash is taken as a path;
// otherwise PATH is searched, an empty element meaning "."), or empty.
std::string find_executable(const std::string& program);

// Binary input stream; in the failed state when the file cannot be opened.
std::ifstream open_input(const std::string& utf8);

// Binary output stream, truncating; in the failed state when it cannot be
// opened.
std::ofstream open_output(const std::string& utf8);

}  // namespace kyr::fs_utf8
