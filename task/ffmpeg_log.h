// What ffmpeg's log of one run says, read from the lines it writes at
// "-loglevel level+info" (each line tagged with its level): the input's
// dump (its duration, start and streams), its error lines in a few words,
// which of them concern the input, and its reports of an input that ends
// early or holds a broken packet.  A log without tags (a run at "-loglevel
// error") reads as error lines.  Terminal escape codes (ffmpeg's colours)
// are dropped wherever they stand.  The log is outside input: whatever
// does not read as expected is left out, never guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "task/process.h"

namespace kyr::task {

// One stream of the input's dump ("Stream #0:1[0x2](und): Audio: eac3 ...").
struct ContainerStream {
    int index = -1;     // n of "#0:n"
    std::string kind;   // "Audio", "Video", "Subtitle", "Data", ...
    std::string codec;  // ffmpeg's codec name ("eac3", "aac"); may be empty
    // ffmpeg describes the track: it names its codec (not "none") and, for
    // audio, its sample rate and channels.  A track it cannot describe is
    // one whose header it could not read (a cut index).
    bool described = true;
    // Of a track ffmpeg did not describe even when it looked further: it
    // read the whole container and found no packet of it (a track that a
    // programme table lists and nothing fills), or found it later than it
    // looks for a track's start.  Neither is known otherwise.
    bool empty = false;
    bool late = false;
    // Of an E-AC-3 or AC-3 track whose first syncframe the tool's reader
    // found coded at another rate than 48 kHz (it cannot carry what a
    // conversion reads): that rate, 0 for the reserved sample-rate code.
    bool other_rate = false;
    uint32_t rate = 0;
    // Its identifier in the container as the dump gives it ("[0x101]", an
    // MPEG-TS track's packet identifier); -1 when it gives none.
    int64_t id = -1;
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
    // once, in the order written.  The kept lines of every list below are
    // escaped as messages show texts from outside (kyr::utf8::escaped).
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // Warnings and errors that say the input ended early or a packet of it
    // is broken ("File ended prematurely", "Packet corrupt (...)").
    std::vector<std::string> cut_reports;
    // The input's format as the dump names it ("mov,mp4,m4a,3gp,3g2,mj2").
    std::string input_format;
    // Errors and warnings about the input: those its demuxer wrote (lines
    // of the input's format, and every line of a demuxer or parser before
    // the dump) and those that name the input file; not the lines a
    // message continues on (ffmpeg's advice, such as "Consider increasing
    // the value for the 'analyzeduration'").  Each once, in the order
    // written.
    std::vector<std::string> input_errors;
    std::vector<std::string> input_warnings;
};

// Reads ffmpeg's log text.  `input_name` and `output_name` are the file
// arguments ffmpeg was given ("file:/abs/in.mkv"): a line that begins with
// one of them and ": " loses that beginning.  With `first_line_partial`
// (the text is the tail of a longer log) the first line is skipped.
FfmpegLog parse_ffmpeg_log(std::string_view text, std::string_view input_name, std::string_view output_name,
                           bool first_line_partial = false);

// The first audio stream of the dump, and the first whose codec is E-AC-3
// or AC-3 and that is not empty; null when there is none.
const ContainerStream* first_audio_stream(const FfmpegLog& log);
const ContainerStream* first_eac3_stream(const FfmpegLog& log);

// The audio streams whose codec is E-AC-3 or AC-3 and that are not empty,
// in the dump's order, and the count of audio streams of any codec.
std::vector<const ContainerStream*> eac3_streams(const FfmpegLog& log);
size_t audio_stream_count(const FfmpegLog& log);

// "E-AC-3", "AC-3", or ffmpeg's codec name in capitals, escaped as texts
// from outside are shown (kyr::utf8::escaped).
std::string codec_label(const std::string& codec);

// The audio streams' codecs as codec_label names them, as a list ("AAC, MP2"; an empty
// one "AC-3 (empty)"), at most eight of them and "..." for more, each
// escaped; empty without audio streams.
std::string audio_codecs_text(const FfmpegLog& log);

// ffmpeg's reason on one line: its errors (its warnings when it wrote no
// error) joined by "; ", cut to at most 240 bytes and "..." on a character
// boundary; empty when it wrote neither.  (With the words around it and a
// long path, the message still fits the task's records.)
std::string one_line_reason(const FfmpegLog& log);

// ffmpeg's words about the input on one line, as one_line_reason: its
// input errors, or its input warnings when it wrote no input error; empty
// when it wrote neither.
std::string input_reason(const FfmpegLog& log);

// `line` without terminal escape codes: control sequences (ESC "[",
// parameters, a final byte, as in "\x1b[1;31m") and the shorter escape
// sequences (ESC, intermediates, a final byte).  A sequence cut short by
// the line's end is dropped with it.
std::string without_escape_codes(std::string_view line);

// `text` (escaped, as the kept lines are) cut to at most `bytes` bytes and
// "..." without splitting a character or an escape; whole when it fits.
std::string cut_words(const std::string& text, size_t bytes);

// The text of a log of `total` bytes of which its `head` and its `tail` were
// kept: the whole log when they meet (an empty head: the tail is all of
// it); otherwise the head's whole lines, then the tail's, without the line
// each part cuts (the lines between them are lost).
std::string kept_log_text(std::string_view head, std::string_view tail, uint64_t total);

// `words` followed by how an ffmpeg run ended, in brackets, when it did not
// end with status 0 ("no output (ffmpeg exited with status 1)").
std::string with_exit(const std::string& words, const io::ProcessResult& ran);

}  // namespace kyr::task
