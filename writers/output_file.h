// Where the bytes of a product go: the one place that decides it for the
// ADM master, the speaker and binaural WAV files written as they are
// rendered and the WAV file copied from the PCM spool.
//
// A path that leads (through symbolic links) to a character device, such as
// /dev/null, is written in place: the device is opened for writing as it is
// (never created, truncated, renamed or removed), and it must accept a seek,
// which the writers need, before any byte goes to it.  Any other path gets a
// new file of this product's own beside it ("<path>.<n>.partial", made
// exclusively, with the path's missing folder chain made when the first
// attempt fails), which commit() renames into place and discard() removes,
// each only while the partial name still leads to the file written (a
// name replaced meanwhile, in a folder others may write, is left as it is
// and fails the commit).  The folders made for it are removed again when
// the product is discarded, when nothing else is in them.
// A symbolic link is written through: the new file is made beside the file
// at the end of its chain of links and takes that file's place; the link
// stays.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/fs_utf8.h"
#include "base/status.h"

namespace kyr::io {

class OutputFile {
public:
    OutputFile() = default;
    // Discards what was not committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the product for the held name (dropping an earlier one not
    // committed) and hands its stream to *stream, which the caller owns and
    // closes: a partial file open for reading and writing, made in the
    // folder the name was found to lie in, or the device found there, open
    // for writing through the descriptor held.  Failures (stage "output",
    // code 25): "cannot open <path>: <reason>", and "cannot write the
    // product into <path>: the device cannot seek (<reason>)" for a device
    // that refuses a seek.
    Status open(const fs_utf8::HeldName& name, std::FILE** stream);
    // The same for a path walked now.
    Status open(const std::string& path, std::FILE** stream);

    // Gives the finished partial file the output's name, replacing what is
    // there (the earlier file stays whole until then, and gives it its
    // permissions: fs_utf8::MadeFile::put_in_place()); nothing for a
    // device.  Failure (stage "output", code 26): "cannot put the finished
    // file in place at <path>: <reason>", the partial file removed (when
    // its name still leads to it).  The caller has closed the stream
    // first.
    Status commit();

    // Removes a partial file that was not committed (when its name still
    // leads to it), then the folders made for the product that are empty
    // (unless their owner was given to open()); a device is never touched.
    // The caller has closed the stream first.
    void discard() noexcept;

    // From now on the folders made for the product (and for files made
    // beside it) are noted in `folders` and left to their owner, who
    // removes them when empty once nothing else of its run is to go into
    // them (a task's report of its result); null: the product's own again,
    // which discard() removes.
    void leave_folders_to(fs_utf8::MadeFolders* folders) noexcept {
        folders_ = folders != nullptr ? folders : &own_folders_;
    }

    // The folders made for the product; files made beside it (the PCM
    // spool) note theirs here too, so that a discarded product takes them
    // along.
    fs_utf8::MadeFolders& folders() noexcept { return *folders_; }

    bool is_open() const { return !written_.empty(); }
    // The product is a character device written in place.
    bool device() const { return device_; }
    // The output's path.
    const std::string& path() const { return path_; }
    // Where the bytes are: the partial file until commit(), else the path.
    const std::string& written_path() const { return written_; }
    // A descriptor of the partial file until commit(), open for reading
    // (this object's own); -1 for a device.
    int descriptor() const { return partial_.descriptor(); }
    // The folder the partial file is in (this object's own), -1 for a
    // device: where files that go with the product are made.
    int folder_descriptor() const { return partial_.folder_descriptor(); }
    // That folder's path as messages name it.
    std::string folder_shown() const;

private:
    std::string path_;
    std::string written_;
    fs_utf8::MadeFile partial_;
    fs_utf8::MadeFolders own_folders_;
    fs_utf8::MadeFolders* folders_ = &own_folders_;  // own_folders_, or those of the run given to open()
    bool device_ = false;
    bool committed_ = false;
};

}  // namespace kyr::io
