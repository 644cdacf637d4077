// The task's work directory "kyr_task_<n>", where ffmpeg writes what it
// copies out of a container for the task, and the names by which its files
// are reached and shown.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/held_path.h"
#include "base/status.h"

namespace kyr::task {

// The task's work directory as its files are reached and as messages name
// it.  Every access to them, the task's and ffmpeg's, goes through the
// directory's open descriptor (/proc/<pid>/fd/<n>/<name>): in a folder
// others may write, its name may be renamed away and a link to another
// folder put in its place while the task runs, and a path through the
// descriptor still leads into the directory the task made.  Messages, and
// ffmpeg's log read for them, name it by its ordinary path.
struct WorkNames {
    std::string reached;   // "/proc/<pid>/fd/<n>"; empty without a work directory
    std::string shown;     // the work folder and "kyr_task_<n>", as messages name it
    std::string absolute;  // the same made absolute, as ffmpeg's file arguments spell a path
    // The input as ffmpeg is given it ("file:/dev/fd/<n>", the descriptor
    // the task holds) and as its file argument would spell its name.
    std::string input_reached;
    std::string input_named;
    // The same of the stream copied out of a container, which the task
    // holds open as ffmpeg's decode reads it.
    std::string stream_reached;
    std::string stream_named;

    // `text` (ffmpeg's log, or an argument it was given) with the directory
    // as reached spelt as its absolute ordinary path, and the input as
    // named: the words ffmpeg would have written had it been given the
    // ordinary paths.
    std::string shown_log(std::string text) const;
};

// A file of the task's work directory.
struct WorkFile {
    std::string path;   // through the directory's descriptor: what every access, ours and ffmpeg's, takes
    std::string shown;  // its ordinary path, as messages name it
};

// The task's work directory "kyr_task_<n>": made on first need,
// exclusively (a fresh name, never an existing directory or link) with
// owner-only permissions, in the work folder (its missing folders made and
// noted); removed with everything in it when the task ends, whatever the
// road out, through the descriptors it was made with.  Its files are
// reached only through its descriptor (WorkNames), never by its name looked
// up again, which others may have changed meanwhile in a folder they may
// write.
class WorkDirectory {
public:
    // `folder` is the work folder as validation walked it.
    WorkDirectory(fs_utf8::HeldFolder* folder, fs_utf8::MadeFolders* folders) : folder_(folder), folders_(folders) {}
    ~WorkDirectory() { remove(); }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    Status ensure() { return self_ < 0 ? create_temp_dir() : Status{}; }
    // A file of the directory; none (empty paths, which nothing opens)
    // before the directory is made.
    WorkFile file(const std::string& name) const;
    const WorkNames& names() const { return names_; }
    // The directory's own descriptor (-1 before it is made): what the
    // files ffmpeg writes in it are read through.
    int descriptor() const { return self_; }
    // The input held open as ffmpeg is to read a container: a link in the
    // directory, named "source" with the input's extension (which ffmpeg's
    // guess of a damaged container's format goes by), that leads to the
    // descriptor ("/proc/<pid>/fd/<n>"), never to the input's name; the
    // descriptor itself ("/dev/fd/<n>", handed to ffmpeg) when no such
    // link can be made.
    std::string source(const std::string& input_path, const fs_utf8::HeldInput& input) const;
    // Removes the directory with everything in it, when one was made.
    void remove();

private:
    Status create_temp_dir();
    // The work folder, its missing folders made below the folder that
    // validation held and noted: a descriptor of its own, or -1 (errno).
    int open_base();
    // The directory just made, named `shown`, through its descriptor in
    // this process's /proc: ffmpeg, a child of the same user, reaches it
    // there as well.  Without /proc no path leads to the directory alone,
    // and the task fails rather than name its files by a path that others
    // may redirect.
    Status reach(const std::string& shown);

    fs_utf8::HeldFolder* folder_;
    fs_utf8::MadeFolders* folders_;
    WorkNames names_;
    int base_ = -1;  // the folder it was made in
    int self_ = -1;  // the work directory
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kyr::task
