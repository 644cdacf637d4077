// What ffmpeg's log of one run says, read from the lines it writes at
// "-loglevel level+info" (each line tagged with its level): the input's
// dump (its duration, start and streams), its error lines in a few words,
// and its reports of an input that ends early or holds a broken packet.
// The log is outside input: whatever does not read as expected is left
// out, never guessed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyr::task {

// One stream of the input's dump ("Stream #0:1[0x2](und): Audio: eac3 ...").
struct ContainerStream {
    int index = -1;     // n of "#0:n"
    std::string kind;   // "Audio", "Video", "Subtitle", "Data", ...
    std::string codec;  // ffmpeg's codec name ("eac3", "aac"); may be empty
};

struct FfmpegLog {
    // The input's dump was read ("Input #0, ... from '...':").
    bool dump_seen = false;
    // "Duration:" and "start:" of the input; -1 and 0 when not given.  The
    // duration is where the input ends (its start included) for most
    // containers, its length for some (MPEG-TS).
    double declared_seconds = -1.0;
    double start_seconds = 0.0;
    std::vector<ContainerStream> streams;
    // An error line names the input: ffmpeg could not open or read it.
    bool input_unreadable = false;
    // Error and warning lines in ffmpeg's own words, without the tags, the
    // "[demuxer @ 0x...]" prefixes and the file names it was given; each
    // once, in the order written.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // Warnings and errors that say the input ended early or a packet of it
    // is broken ("File ended prematurely", "Packet corrupt (...)").
    std::vector<std::string> cut_reports;
};

// Reads ffmpeg's log text.  `input_name` and `output_name` are the file
// arguments ffmpeg was given ("file:/abs/in.mkv"): a line that begins with
// one of them and ": " loses that beginning.  With `first_line_partial`
// (the text is the tail of a longer log) the first line is skipped.
FfmpegLog parse_ffmpeg_log(std::string_view text, std::string_view input_name, std::string_view output_name,
                           bool first_line_partial = false);

// The first audio stream of the dump, and the first whose codec is E-AC-3
// or AC-3; null when there is none.
const ContainerStream* first_audio_stream(const FfmpegLog& log);
const ContainerStream* first_eac3_stream(const FfmpegLog& log);

// The audio streams' codecs in capitals, as a list ("AAC, MP2"), at most
// eight of them and "..." for more; empty without audio streams.
std::string audio_codecs_text(const FfmpegLog& log);

// ffmpeg's reason on one line: its errors (its warnings when it wrote no
// error) joined by "; ", cut to at most 240 bytes and "..." on a character
// boundary; empty when it wrote neither.  (With the words around it and a
// long path, the message still fits the task's records.)
std::string one_line_reason(const FfmpegLog& log);

// `text` cut to at most `bytes` bytes and "..." without splitting a UTF-8
// sequence; whole when it fits.
std::string cut_words(const std::string& text, size_t bytes);

}  // namespace kyr::task
