// The files one conversion reads and the files it writes: what kind of file
// each written path names and whether it may be written there, and the one
// check that nothing it writes is a file it reads or a file it writes
// otherwise.  The task's validation and kyr_cli (for its report) both ask
// them, so a path refused by one is refused by the other with the same
// words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/fs_utf8.h"

namespace kyr::file_roles {

// What a path leads to, following symbolic links.
enum class Kind {
    none,  // nothing there, or its status cannot be had (a dangling link, a parent that is no folder)
    regular,
    folder,
    fifo,
    socket,
    block_device,
    char_device,
};

Kind kind_of(const std::string& path);

// How a message names a kind: "a folder", "a FIFO (named pipe)", "a
// socket", "a block device", "a character device", "a regular file",
// "nothing".
const char* kind_name(Kind kind);

// A path the conversion writes, by what is written there.
enum class Written {
    output,         // the product: a regular file, or a character device written in place
    objects16,      // the kept intermediate: made new, never written into anything there
    metadata_json,  // a regular file, or a character device or FIFO written in place
    report,         // kyr_cli's report: as the metadata JSON
};

// Why `path` cannot be written as `role` (what it is and what the role
// needs), as a validation message; empty when it can.  First the rule of
// shared folders (fs_utf8::HeldName): another user's link or file in a
// folder all may write with the sticky bit, at the name or on the way to
// it, is refused naming its owner ("the output path cannot be written:
// /tmp/l is a symbolic link of uid 1001 (bob) in a sticky folder ..."),
// whatever a link of theirs leads to (nowhere, too) and whether or not the
// kernel follows it; asked before place_refusal() (as the task and kyr_cli
// ask them), it leaves nothing to judge what such a link leads to.  A
// missing path or a regular file is writable in every role but objects16,
// which must be missing; a character device is written in place by all but
// objects16; a FIFO only by the metadata JSON and the report; a folder (or
// a path that ends in a slash), a socket or a block device by none.
std::string refusal(Written role, const std::string& path);

// A name the conversion makes beside a written path while it writes there.
struct Beside {
    const char* shown;  // how a message names it: "<name>.<n>.partial"
    size_t added;       // the most bytes it adds to the path's file name
    bool at_target;     // made beside the file a link leads to, not beside the link
};

// The unfinished file, renamed into place when complete: "<path>.<n>.partial"
// beside the file the path leads to (n up to 10 digits).
extern const Beside kPartial;
// The PCM spool of a speaker or binaural product: "<output>.<n>.spool.f32"
// beside the file the output leads to.
extern const Beside kSpool;
// The kept objects16 intermediate: "<output>.objects16.f32le".
extern const Beside kObjects16;

// Why nothing can be written at `path` as `role`, asked before anything is
// made, with the path (shown by its ends), what is wrong and the system's
// reason: it leads through a file that is not a folder ("Not a directory");
// a name in it, or a name made beside it (`beside`, where a file is made:
// not for a device or a FIFO written in place), is longer than its file
// system takes, or the whole path longer than the system takes ("File name
// too long"); it is a symbolic link that leads nowhere (dangling, or a
// loop).  Empty when none of these holds: a missing folder chain is made
// when the file is written, and what cannot be known before (a full or
// read-only disk, permissions) the write says.
std::string place_refusal(Written role, const std::string& path, const std::vector<Beside>& beside);

// Why no file may be made at `path`, written as `role`, once walked to
// `held`: it is a symbolic link (or a chain of them) that leads nowhere
// (HeldName::leads_nowhere), and a file written through it would be made
// where it leads, as `cp` refuses to.  In place_refusal()'s words ("the
// report path is a symbolic link that leads nowhere: <path> leads to
// <where>, which does not exist; a link is written through, never
// replaced"), of the walk's answer even when the link changed since.  Empty
// when the name leads somewhere, or nothing is there.  The one rule of the
// task's validation and kyr_cli: no file is made through a link that leads
// nowhere.
std::string nowhere_refusal(Written role, const std::string& path, const fs_utf8::HeldName& held);

// Why `folder` cannot be the work folder the task makes its own folder in:
// another user's link in a folder all may write with the sticky bit, at
// it or on the way to it, refused by the rule of shared folders as
// refusal() refuses it ("the work folder (work_dir) cannot be used: ...");
// it is something other than a folder (a regular file, a FIFO, a device, a
// socket), a symbolic link that leads nowhere, or, when it is to be made,
// it leads through a file that is not a folder or a link that leads
// nowhere, or has a name too long for its file system.  Empty when it can.
std::string work_folder_refusal(const std::string& folder);

// Why no file can be made in `folder` (a folder, or one to be made with its
// missing parents), as a message that `subject` begins ("the work folder
// (work_dir)") and `tail` ends: the folder it would be made in lies on a
// read-only file system, or in the kernel's /proc or /sys.  Empty when
// neither holds.
std::string folder_write_refusal(const std::string& subject, const std::string& folder, const std::string& tail);

// Why the product cannot be written into the character device at `output`:
// it is a terminal, which takes no seeks (known by the device's number and
// the system's list of drivers, without opening it: opening a device may
// do something, as a serial line's does).  Empty for anything else: a
// device that turns out not to take seeks fails the run when it is opened,
// before a byte reaches it.
std::string device_refusal(const std::string& output);

// Whether a process reads the FIFO at `path`, written as `role` (the
// metadata JSON or the report): opened for writing without waiting.  The
// refusal when no process reads it; otherwise empty, and when `held` is
// given the open descriptor goes there (-1 when `path` is no FIFO, or when
// it could not be opened: `failure` says why), for the caller to hold and
// close; without `held` it is closed at once.  A reader sees a FIFO opened
// and closed as an empty text: a caller that writes later holds the FIFO
// meanwhile (HeldFifo).
std::string fifo_refusal(Written role, const std::string& path, int* held, fs_utf8::TextWrite* failure);
// The same for a name walked already: the FIFO it found is opened through
// the descriptor held.
std::string fifo_refusal(Written role, const fs_utf8::HeldName& name, int* held, fs_utf8::TextWrite* failure);

// A FIFO held open for writing (when `path` is one that a process reads),
// so that its reader sees no end while the FIFO is asked about (opened and
// closed) and until the text is written; nothing for any other path.
class HeldFifo {
public:
    HeldFifo() = default;
    explicit HeldFifo(const std::string& path);
    ~HeldFifo() { release(); }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;
    HeldFifo(HeldFifo&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldFifo& operator=(HeldFifo&& other) noexcept;
    void release();

private:
    int fd_ = -1;
};

// Whether the path `inner` is the path `outer` (1) or lies inside it (2),
// once both are absolute and the links of their existing parts resolved
// (fs_utf8::same_file for each folder of `inner`), or, spelt as it is
// (with ".."), leads through it (3: "od/out.wav/.." through
// "od/out.wav"); 0 otherwise.
int lies_inside(const std::string& inner, const std::string& outer);

// Why `path`, written as `role` by a writer that makes no folder (the
// metadata JSON), cannot be written: its folder is not there.  Empty when
// it is, or when that cannot be told.
std::string missing_folder_refusal(Written role, const std::string& path);

// The system's folder that `path` names a file through: "/dev" or "/proc"
// when its absolute, lexically normal spelling lies in one of them
// (/dev/stdout, /dev/fd/7, /proc/self/fd/7); null otherwise.
const char* system_folder_of(const std::string& path);

// Why the objects16 intermediate of `output` cannot be kept: the output is a
// device, and the intermediate would be made beside it, in its folder.
// Empty when it can.
std::string keep_raw_refusal(const std::string& output);

// The files of one conversion as the caller names them; an empty text
// stands for none.
struct TaskFiles {
    // Read.
    std::string input;
    std::string core_pcm;  // bed_path
    std::string compiled_hrtf;
    std::string personalized_headphone;
    std::string kernels;
    std::string ffmpeg;  // the program that will be started
    // Written.
    std::string output;
    bool keep_raw = false;  // the objects16 intermediate beside the output
    std::string metadata_json;
    std::string report;  // kyr_cli's report, written after the conversion
    // Made (when missing) to hold the task's own folder.
    std::string work_dir;
};

// A written path that the conversion must not write: the path, the
// configuration field that names it and the message.
struct Clash {
    std::string path;
    std::string field;
    std::string message;
};

// The objects16 intermediate of an output: "<output>.objects16.f32le".
std::string objects16_path(const std::string& output);

// One clash per written path that names a file the conversion reads, a file
// it writes before it, or (for the metadata JSON and the report) a file it
// writes beside the output under a documented name; in the order output,
// objects16 intermediate, metadata JSON, report.  Two paths name one file
// as fs_utf8::same_file decides (symbolic and hard links included).  A
// character device holds nothing: a written path that is one clashes with
// nothing (the output and the report may both be /dev/null).  Then one
// clash (field "work_dir", `path` the written path) per written path that
// the work folder is, lies inside or leads through: made as a folder, it
// would take the file's place.
std::vector<Clash> clashes(const TaskFiles& files);

}  // namespace kyr::file_roles
