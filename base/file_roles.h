// The files one conversion reads and the files it writes, and the one check
// that nothing it writes is a file it reads or a file it writes otherwise.
// The task's validation and kyr_cli (for its report) both ask it, so a path
// refused by one is refused by the other with the same words.
#pragma once

#include <string>
#include <vector>

namespace kyr::file_roles {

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
// as fs_utf8::same_file decides (symbolic and hard links included).
std::vector<Clash> clashes(const TaskFiles& files);

}  // namespace kyr::file_roles
