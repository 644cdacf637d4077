#include "task/ffmpeg_log.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/utf8_text.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

enum class Level { unknown, quiet, info, warning, error };

// Lines kept of each kind, and bytes of each line: a log of thousands of
// alike warnings says no more than its first few.
constexpr size_t kLinesKept = 32;
constexpr size_t kLineBytes = 400;
constexpr size_t kReasonBytes = 240;
constexpr size_t kCodecsListed = 8;
constexpr size_t kStreamsKept = 1024;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equals_ignoring_case(text.substr(at, word.size()), word)) return true;
    }
    return false;
}

// Takes the "[name @ 0x55f4c5b08a00] " prefixes ffmpeg puts before the
// lines of a demuxer, muxer or codec (a parent's first); `names` receives
// their names.
std::string_view strip_contexts(std::string_view line, std::vector<std::string_view>* names) {
    for (int i = 0; i < 4 && starts_with(line, "["); ++i) {
        const size_t close = line.find(']');
        if (close == std::string_view::npos) break;
        const size_t at = line.substr(0, close).find(" @ ");
        if (at == std::string_view::npos) break;
        if (close + 1 >= line.size() || line[close + 1] != ' ') break;
        names->push_back(line.substr(1, at - 1));
        line.remove_prefix(close + 2);
    }
    return line;
}

// Takes the level tag ("[warning] ") off the line; Level::unknown when it
// has none.
Level take_level(std::string_view* line) {
    struct Tag {
        std::string_view text;
        Level level;
    };
    static constexpr Tag kTags[] = {
        {"[info] ", Level::info},   {"[warning] ", Level::warning}, {"[error] ", Level::error},
        {"[fatal] ", Level::error}, {"[panic] ", Level::error},     {"[verbose] ", Level::quiet},
        {"[debug] ", Level::quiet}, {"[trace] ", Level::quiet},
    };
    for (const Tag& tag : kTags) {
        if (starts_with(*line, tag.text)) {
            line->remove_prefix(tag.text.size());
            return tag.level;
        }
    }
    return Level::unknown;
}

// Decimal digits at the front of `text` (at most nine) as a value; -1 when
// there are none.
long long take_digits(std::string_view* text) {
    long long value = 0;
    size_t n = 0;
    while (n < text->size() && n < 9 && (*text)[n] >= '0' && (*text)[n] <= '9') {
        value = value * 10 + ((*text)[n] - '0');
        ++n;
    }
    if (n == 0) return -1;
    text->remove_prefix(n);
    return value;
}

// A decimal number ("1.400000", "-0.005333") in ffmpeg's fixed notation;
// false when the text does not begin with one.
bool take_number(std::string_view* text, double* out) {
    std::string_view rest = *text;
    const bool negative = starts_with(rest, "-");
    if (negative) rest.remove_prefix(1);
    const long long whole = take_digits(&rest);
    if (whole < 0) return false;
    double value = static_cast<double>(whole);
    if (starts_with(rest, ".")) {
        rest.remove_prefix(1);
        double scale = 0.1;
        size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            if (n < 12) value += scale * (rest[n] - '0');
            scale *= 0.1;
            ++n;
        }
        rest.remove_prefix(n);
    }
    *out = negative ? -value : value;
    *text = rest;
    return true;
}

// "HH:MM:SS.ff" (any count of hour digits up to nine, any fraction) in
// seconds; -1 for anything else ("N/A").
double clock_seconds(std::string_view text) {
    const long long hours = take_digits(&text);
    if (hours < 0 || !starts_with(text, ":")) return -1.0;
    text.remove_prefix(1);
    const long long minutes = take_digits(&text);
    if (minutes < 0 || minutes > 59 || !starts_with(text, ":")) return -1.0;
    text.remove_prefix(1);
    double seconds = 0.0;
    if (!take_number(&text, &seconds) || seconds < 0.0 || seconds >= 61.0) return -1.0;
    return static_cast<double>(hours) * 3600.0 + static_cast<double>(minutes) * 60.0 + seconds;
}

// "Duration: 00:00:20.00, start: 0.000000, bitrate: 662 kb/s".
void read_duration_line(std::string_view body, FfmpegLog* log) {
    body.remove_prefix(std::string_view("Duration: ").size());
    const size_t comma = body.find(',');
    log->declared_seconds = clock_seconds(trim(body.substr(0, comma)));
    const size_t start = body.find("start: ");
    if (start == std::string_view::npos) return;
    std::string_view rest = body.substr(start + std::string_view("start: ").size());
    double value = 0.0;
    if (take_number(&rest, &value) && std::isfinite(value)) log->start_seconds = value;
}

// Whether ffmpeg describes a track by what follows its kind ("eac3 (ec-3 /
// 0x332D6365), 48000 Hz, 5.1(side), ..."): a codec, and for audio a rate
// and channels.  A track of another kind whose codec ffmpeg does not know
// but whose tag it read ("none (tmcd / 0x64636D74)", a timecode) counts as
// described.
bool describes_track(std::string_view kind, std::string_view codec, std::string_view rest) {
    if (codec.empty()) return false;
    if (kind == "Audio") {
        return codec != "none" && rest.find(" Hz") != std::string_view::npos &&
               rest.find(" 0 channels") == std::string_view::npos;
    }
    return codec != "none" || (kind != "Video" && rest.find(" / 0x") != std::string_view::npos);
}

// "[0x101]" after a stream's number: its identifier in the container (at
// most eight hexadecimal digits); -1 when there is none.
int64_t take_stream_id(std::string_view* text) {
    if (!starts_with(*text, "[0x")) return -1;
    int64_t value = 0;
    size_t at = 3;
    for (; at < text->size() && at < 3 + 8; ++at) {
        const char c = (*text)[at];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) break;
        value = value * 16 + digit;
    }
    if (at == 3 || at >= text->size() || (*text)[at] != ']') return -1;
    text->remove_prefix(at + 1);
    return value;
}

// "Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), ...".
bool read_stream_line(std::string_view body, ContainerStream* stream) {
    body.remove_prefix(std::string_view("Stream #0:").size());
    const long long index = take_digits(&body);
    if (index < 0) return false;
    stream->id = take_stream_id(&body);
    const size_t colon = body.find(": ");
    if (colon == std::string_view::npos) return false;
    body.remove_prefix(colon + 2);
    const size_t kind_end = body.find(':');
    if (kind_end == std::string_view::npos || kind_end == 0) return false;
    stream->index = static_cast<int>(index);
    stream->kind = std::string(trim(body.substr(0, kind_end)));
    const std::string_view rest = trim(body.substr(kind_end + 1));
    const std::string_view codec = rest.substr(0, rest.find_first_of(" ,"));
    stream->codec = std::string(codec);
    stream->described = describes_track(stream->kind, codec, rest);
    return true;
}

// The input's dump, line by line.
class DumpReader {
public:
    explicit DumpReader(FfmpegLog* log) : log_(log) {}

    void line(std::string_view text) {
        const std::string_view body = trim(text);
        if (starts_with(body, "Input #")) {
            in_input_ = starts_with(body, "Input #0,") && !log_->dump_seen;
            if (in_input_) {
                log_->dump_seen = true;
                // "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/x.mp4':".
                std::string_view format = body.substr(std::string_view("Input #0,").size());
                const size_t from = format.find(", from '");
                if (from != std::string_view::npos) log_->input_format = std::string(trim(format.substr(0, from)));
            }
            return;
        }
        if (starts_with(body, "Output #") || starts_with(body, "Stream mapping:")) in_input_ = false;
        if (!in_input_) return;
        if (starts_with(body, "Duration: ")) {
            read_duration_line(body, log_);
        } else if (starts_with(body, "Stream #0:")) {
            ContainerStream stream;
            if (read_stream_line(body, &stream) && log_->streams.size() < kStreamsKept) log_->streams.push_back(stream);
        }
    }

private:
    FfmpegLog* log_;
    bool in_input_ = false;
};

// ffmpeg's words for an input that ends early or a broken packet of it.
bool reports_a_cut(std::string_view text) {
    static constexpr std::string_view kWords[] = {
        "ended prematurely", "partial file",     "packet corrupt", "corrupt input packet", "packet size mismatch",
        "truncat",           "incomplete frame", "unexpected end", "premature end",
    };
    for (std::string_view word : kWords) {
        if (contains_ignoring_case(text, word)) return true;
    }
    return false;
}

// Kept as messages show it: ffmpeg's words (and the names it quotes, as
// it quotes them) may hold any byte.
void keep_once(std::vector<std::string>* lines, std::string_view text) {
    if (lines->size() >= kLinesKept) return;
    const std::string line = utf8::escaped(text.substr(0, utf8::whole_prefix(text, kLineBytes)));
    for (const std::string& kept : *lines) {
        if (kept == line) return;
    }
    lines->push_back(line);
}

bool in_range(char c, char low, char high) {
    return c >= low && c <= high;
}

}  // namespace

std::string without_escape_codes(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] != '\x1b') {
            out.push_back(line[at++]);
            continue;
        }
        ++at;
        if (at < line.size() && line[at] == '[') {
            // A control sequence ("ESC [ 1 ; 31 m"): parameter bytes, then
            // intermediate bytes, then a final byte.
            ++at;
            while (at < line.size() && in_range(line[at], 0x30, 0x3F)) ++at;
            while (at < line.size() && in_range(line[at], 0x20, 0x2F)) ++at;
            if (at < line.size() && in_range(line[at], 0x40, 0x7E)) ++at;
        } else {
            // ESC, intermediate bytes and a final byte ("ESC ( B").
            while (at < line.size() && in_range(line[at], 0x20, 0x2F)) ++at;
            if (at < line.size() && in_range(line[at], 0x30, 0x7E)) ++at;
        }
    }
    return out;
}

FfmpegLog parse_ffmpeg_log(std::string_view text, std::string_view input_name, std::string_view output_name,
                           bool first_line_partial) {
    FfmpegLog log;
    DumpReader dump(&log);
    // A line without a tag continues the message of the line before it; a
    // line before any tag is not ffmpeg's (a stand-in's, or a crash's) and
    // counts as an error.
    Level previous = Level::unknown;
    bool skip = first_line_partial;
    std::string plain;
    std::vector<std::string_view> contexts;
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (skip) {
            skip = false;
            continue;
        }
        // ffmpeg's colours: a line's codes, and the reset that ends the
        // line before it.
        if (line.find('\x1b') != std::string_view::npos) {
            plain = without_escape_codes(line);
            line = plain;
        }
        contexts.clear();
        line = strip_contexts(line, &contexts);
        Level level = take_level(&line);
        const bool continued = level == Level::unknown;
        if (continued) level = previous;
        previous = level;
        if (level == Level::info) {
            dump.line(line);
            continue;
        }
        if (level == Level::quiet) continue;
        std::string_view words = trim(line);
        bool names_input = false;
        for (const std::string_view name : {input_name, output_name}) {
            if (!name.empty() && starts_with(words, name) && starts_with(words.substr(name.size()), ": ")) {
                words = trim(words.substr(name.size() + 2));
                names_input = name == input_name;
                if (names_input && level != Level::warning) log.input_unreadable = true;
                break;
            }
        }
        if (words.empty()) continue;
        const bool warning = level == Level::warning;
        keep_once(warning ? &log.warnings : &log.errors, words);
        if (reports_a_cut(words)) keep_once(&log.cut_reports, words);
        // The input's demuxer (or, before the dump, whatever opens and
        // probes the input) wrote the line, or it names the input.
        bool about_input = names_input;
        for (const std::string_view context : contexts) {
            if (!log.dump_seen || context == log.input_format) about_input = true;
        }
        if (about_input && !continued) keep_once(warning ? &log.input_warnings : &log.input_errors, words);
    }
    return log;
}

const ContainerStream* first_audio_stream(const FfmpegLog& log) {
    for (const ContainerStream& stream : log.streams) {
        if (stream.kind == "Audio") return &stream;
    }
    return nullptr;
}

namespace {

// An E-AC-3 or AC-3 audio track not known to be empty.
bool eac3_track(const ContainerStream& stream) {
    return stream.kind == "Audio" && (stream.codec == "eac3" || stream.codec == "ac3") && !stream.empty;
}

}  // namespace

const ContainerStream* first_eac3_stream(const FfmpegLog& log) {
    for (const ContainerStream& stream : log.streams) {
        if (eac3_track(stream)) return &stream;
    }
    return nullptr;
}

std::vector<const ContainerStream*> eac3_streams(const FfmpegLog& log) {
    std::vector<const ContainerStream*> out;
    for (const ContainerStream& stream : log.streams) {
        if (eac3_track(stream)) out.push_back(&stream);
    }
    return out;
}

size_t audio_stream_count(const FfmpegLog& log) {
    size_t n = 0;
    for (const ContainerStream& stream : log.streams) n += stream.kind == "Audio" ? 1 : 0;
    return n;
}

std::string codec_label(const std::string& codec) {
    if (codec == "eac3") return "E-AC-3";
    if (codec == "ac3") return "AC-3";
    std::string text = codec.empty() ? "unknown" : codec.substr(0, 32);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return utf8::escaped(text);
}

std::string audio_codecs_text(const FfmpegLog& log) {
    std::string text;
    size_t listed = 0;
    for (const ContainerStream& stream : log.streams) {
        if (stream.kind != "Audio") continue;
        if (listed == kCodecsListed) return text + ", ...";
        if (listed++ != 0) text += ", ";
        text += codec_label(stream.codec);
        if (stream.empty) text += " (empty)";
    }
    return text;
}

namespace {

std::string joined_reason(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "; ";
        text += line;
        if (text.size() > kReasonBytes) break;
    }
    return cut_words(text, kReasonBytes);
}

}  // namespace

std::string one_line_reason(const FfmpegLog& log) {
    return joined_reason(log.errors.empty() ? log.warnings : log.errors);
}

std::string input_reason(const FfmpegLog& log) {
    return joined_reason(log.input_errors.empty() ? log.input_warnings : log.input_errors);
}

namespace {

// How an ffmpeg run ended, when not with status 0; empty otherwise.
std::string exit_text(const io::ProcessResult& ran) {
    if (ran.term_signal == SIGXFSZ) return "ffmpeg was ended by SIGXFSZ";
    switch (ran.exit_code) {
        case 0: return std::string();
        case 127: return "ffmpeg could not be started";
        case 128: return "ffmpeg was ended by a signal";
        default: return fmt("ffmpeg exited with status %d", ran.exit_code);
    }
}

}  // namespace

std::string with_exit(const std::string& words, const io::ProcessResult& ran) {
    const std::string exit = exit_text(ran);
    return exit.empty() ? words : words + " (" + exit + ")";
}

std::string cut_words(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    return text.substr(0, utf8::whole_units_prefix(text, bytes)) + "...";
}

std::string kept_log_text(std::string_view head, std::string_view tail, uint64_t total) {
    if (head.empty()) return std::string(tail);
    if (head.size() + tail.size() >= total) {
        const uint64_t overlap = head.size() + tail.size() - total;
        return std::string(head) +
               std::string(tail.substr(static_cast<size_t>(std::min<uint64_t>(overlap, tail.size()))));
    }
    const size_t head_end = head.find_last_of("\r\n");
    const size_t tail_start = tail.find_first_of("\r\n");
    std::string text(head.substr(0, head_end == std::string_view::npos ? 0 : head_end + 1));
    if (tail_start != std::string_view::npos) text += tail.substr(tail_start + 1);
    return text;
}

}  // namespace kyr::task
