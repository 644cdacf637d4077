#include "task/track_listing.h"

#include "base/utf8_text.h"
#include "task/ffmpeg_files.h"

namespace kyr::task {

namespace {

static_assert(kTrackListingBytes == 1048576, "the messages say 1 MiB");
constexpr size_t kKindBytes = 32;
constexpr size_t kCodecBytes = 64;
// Bytes of ffmpeg's words quoted in a message.
constexpr size_t kRefusalBytes = 160;

// A header line "#<key> <n>: <value>": its key, number and value; false
// for any other line ("#software: Lavf59.27.100" has no number).
bool split_line(std::string_view line, std::string_view* key, size_t* number, std::string_view* value) {
    if (line.empty() || line.front() != '#') return false;
    line.remove_prefix(1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) return false;
    *key = line.substr(0, blank);
    line.remove_prefix(blank + 1);
    size_t digits = 0;
    size_t n = 0;
    while (digits < line.size() && digits < 7 && line[digits] >= '0' && line[digits] <= '9') {
        n = n * 10 + static_cast<size_t>(line[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits == 7 || line.size() < digits + 1 || line[digits] != ':') return false;
    line.remove_prefix(digits + 1);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    *number = n;
    *value = line;
    return true;
}

// ffmpeg's media type as its dump names the kind of a track.
std::string kind_of(std::string_view type) {
    if (type == "audio") return "Audio";
    if (type == "video") return "Video";
    if (type == "subtitle") return "Subtitle";
    if (type == "data") return "Data";
    if (type == "attachment") return "Attachment";
    return "Unknown";
}

struct Facts {
    ContainerStream stream;
    bool rate = false;    // a sample rate above 0
    bool layout = false;  // a channel layout with a name
};

// As ffmpeg's dump: an audio track is described by its codec, sample rate
// and channels, a video track by its codec.
bool described(const Facts& f) {
    if (f.stream.codec.empty() || f.stream.codec == "none") return f.stream.kind != "Audio" && f.stream.kind != "Video";
    return f.stream.kind != "Audio" || (f.rate && f.layout);
}

TrackListing missing(const std::string& why) {
    TrackListing out;
    out.missing = why;
    return out;
}

}  // namespace

TrackListing parse_track_listing(std::string_view text, bool whole) {
    std::vector<Facts> facts;
    // The header ends where a line without '#' (a packet's) begins, or with
    // a whole file's last line break.
    bool ended = whole && text.empty();
    while (!ended && !text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() != '#') {
            ended = true;
            break;
        }
        // A header line without its line break is cut.
        if (end == std::string_view::npos) break;
        if (whole && text.empty()) ended = true;
        std::string_view key;
        std::string_view value;
        size_t number = 0;
        if (!split_line(line, &key, &number, &value)) continue;
        // A track begins with its media type; the facts after it are its
        // own, in the order of the tracks' numbers.
        if (key == "media_type") {
            if (number != facts.size()) return missing("ffmpeg's listing of them does not read as one");
            Facts f;
            f.stream.index = static_cast<int>(number);
            f.stream.kind = kind_of(value.substr(0, kKindBytes));
            facts.push_back(f);
            continue;
        }
        const bool own = key == "codec_id" || key == "sample_rate" || key == "channel_layout_name";
        if (!own) continue;
        if (facts.empty() || number != facts.size() - 1) {
            return missing("ffmpeg's listing of them does not read as one");
        }
        Facts& f = facts.back();
        if (key == "codec_id") {
            f.stream.codec = std::string(value.substr(0, kCodecBytes));
        } else if (key == "sample_rate") {
            f.rate = !value.empty() && value != "0" && value.front() != '-';
        } else {
            f.layout = !value.empty();
        }
    }
    if (!ended) {
        return missing(whole ? "ffmpeg's listing of them is cut short"
                             : "ffmpeg's listing of them is larger than 1 MiB");
    }
    if (facts.empty()) return missing("ffmpeg's listing of them names no track");
    TrackListing out;
    for (const Facts& f : facts) {
        if (f.stream.codec.empty()) return missing("ffmpeg's listing of them does not read as one");
        out.tracks.push_back(f.stream);
        out.tracks.back().described = described(f);
    }
    out.complete = true;
    return out;
}

TrackListing read_track_listing(int dir, const std::string& name, std::string* refusal) {
    refusal->clear();
    FfmpegFile file;
    // Only its head is read, whatever its size.
    const FfmpegFileOpening opening = open_ffmpeg_file(dir, name, UINT64_MAX, &file);
    if (!opening.refusal.empty()) {
        *refusal = opening.refusal;
        return missing("ffmpeg's listing of them " + opening.refusal);
    }
    if (!file.held()) return missing("ffmpeg wrote no listing of them");
    // A byte past the limit tells a listing larger than it.
    std::string text;
    FfmpegFilePieces pieces(file, UINT64_MAX, io::CancelCheck{});
    std::string_view piece;
    while (text.size() <= kTrackListingBytes && pieces.next(&piece)) {
        text.append(piece.substr(0, kTrackListingBytes + 1 - text.size()));
    }
    if (!pieces.refusal().empty()) {
        *refusal = pieces.refusal();
        return missing("ffmpeg's listing of them " + *refusal);
    }
    if (text.empty()) return missing("ffmpeg wrote no listing of them");
    const bool whole = text.size() <= kTrackListingBytes;
    if (!whole) text.resize(kTrackListingBytes);
    return parse_track_listing(text, whole);
}

std::string listing_refusal(std::string_view log) {
    constexpr std::string_view kMuxer = "[framecrc @ ";
    const size_t at = log.find(kMuxer);
    if (at == std::string_view::npos) return std::string();
    std::string_view line = log.substr(at, log.substr(at).find_first_of("\r\n"));
    const size_t close = line.find("] ");
    if (close == std::string_view::npos) return std::string();
    line.remove_prefix(close + 2);
    // The level tag ("[error] "), when the log carries them.
    if (!line.empty() && line.front() == '[') {
        const size_t end = line.find("] ");
        if (end != std::string_view::npos) line.remove_prefix(end + 2);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // ffmpeg's words may quote any byte of the input (a track's tag, a
    // codec's name): shown as every text from outside is.
    return cut_words(utf8::escaped(without_escape_codes(line)), kRefusalBytes);
}

const ContainerStream* choose_track(const std::vector<ContainerStream>& tracks,
                                    const std::function<JocCarriage(const ContainerStream&)>& carriage) {
    const ContainerStream* first_audio = nullptr;
    std::vector<const ContainerStream*> candidates;
    for (const ContainerStream& track : tracks) {
        if (track.kind != "Audio" || track.empty) continue;
        if (first_audio == nullptr) first_audio = &track;
        if ((track.codec == "eac3" || track.codec == "ac3") && !track.empty) candidates.push_back(&track);
    }
    if (candidates.empty()) return first_audio;
    if (candidates.size() == 1) return candidates.front();
    // Else the first known to be read at 48 kHz: one coded at another rate
    // is taken (and refused as such) only when no other is known.
    const ContainerStream* fallback = nullptr;
    for (const ContainerStream* candidate : candidates) {
        const JocCarriage answer = carriage(*candidate);
        if (answer == JocCarriage::carried) return candidate;
        if (answer == JocCarriage::absent && fallback == nullptr) fallback = candidate;
        if (answer == JocCarriage::unknown) break;
    }
    return fallback != nullptr ? fallback : candidates.front();
}

}  // namespace kyr::task
