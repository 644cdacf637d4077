// ffmpeg's listing of a container's tracks and the track a conversion takes
// among them, as arbitrary bytes: the listing read whole or cut at its
// size limit, the words of a listing ffmpeg refused, and the choice, where
// what a track's start tells of JOC objects is read from arbitrary stream
// bytes.  The first byte says whether the listing is whole, which E-AC-3 or
// AC-3 track the stream bytes stand for and what the others answer; the
// next two give the listing's length; the rest are the stream bytes.  Seeds
// in fuzz/corpus/track_listing/ are listings of Debian's ffmpeg 5.1 (MP4 of
// many tracks, Matroska with a video, subtitles and an attachment, Matroska
// of AC-3 and two E-AC-3 tracks, MPEG-TS, one with a packet line) before
// the first frames of a JOC programme, and a refused listing's log.
//
// The words of a refused listing are shown as every text from outside is:
// one line of UTF-8 without a raw control byte, cut to 160 bytes and "...".
//
// A container's first bytes are told an MPEG-TS or program stream only
// where one begins.  A listing read is checked: its tracks are numbered from 0 without a gap;
// text after its end (a packet line, then anything) changes nothing; a
// track is chosen exactly when one is audio, an E-AC-3 or AC-3 one when
// there is one, and a later one than the first of them only when its start
// carries JOC objects and the start of every one before it carries none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/shown_text.h"
#include "task/extraction.h"
#include "task/ffmpeg_log.h"
#include "task/stream_survey.h"
#include "task/track_listing.h"

namespace {

using kyr::task::ContainerStream;
using kyr::task::JocCarriage;
using kyr::task::TrackListing;

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool same_tracks(const TrackListing& a, const TrackListing& b) {
    if (a.complete != b.complete || a.tracks.size() != b.tracks.size()) return false;
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const ContainerStream& x = a.tracks[i];
        const ContainerStream& y = b.tracks[i];
        if (x.index != y.index || x.kind != y.kind || x.codec != y.codec || x.described != y.described) return false;
    }
    return true;
}

bool is_candidate(const ContainerStream& track) {
    return track.kind == "Audio" && (track.codec == "eac3" || track.codec == "ac3");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choice = data[0];
    const size_t length = std::min<size_t>(static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8, size - 3);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), length);
    const std::string_view stream(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length);

    // The stream bytes as a container's first bytes: told an MPEG-TS or
    // program stream only by a sync byte or a pack header where it begins.
    if (kyr::task::packets_describe_tracks(stream)) {
        const auto at = [&](size_t i) { return i < stream.size() ? static_cast<uint8_t>(stream[i]) : 0u; };
        check(at(0) == 0x47 || at(4) == 0x47 || (at(0) == 0 && at(1) == 0 && at(2) == 1 && at(3) == 0xBA));
    }
    const bool whole = (choice & 1) != 0;
    const TrackListing listing = kyr::task::parse_track_listing(text, whole);
    const std::string refusal = kyr::task::listing_refusal(text);
    check(kyr::fuzz::shown_plainly(refusal) && refusal.size() <= 163);
    (void)kyr::task::kept_log_text(text, stream, length + stream.size() + (choice >> 4));
    if (!listing.complete) {
        check(listing.tracks.empty() && !listing.missing.empty());
        return 0;
    }
    check(!listing.tracks.empty() && listing.missing.empty());
    for (size_t i = 0; i < listing.tracks.size(); ++i) check(listing.tracks[i].index == static_cast<int>(i));
    // The listing ends with its header: a packet line after it, and
    // whatever follows that, read whole or not, leave it as it was.
    const std::string after =
        std::string(text) + "0,          0,          0,       32,     2626, 0x0\n" + std::string(stream);
    check(same_tracks(kyr::task::parse_track_listing(after, false), listing));
    check(same_tracks(kyr::task::parse_track_listing(after, true), listing));

    // One E-AC-3 or AC-3 track's start is the stream bytes; the others
    // answer in turn that they carry none, tell nothing, carry JOC objects.
    std::istringstream bytes{std::string(stream)};
    const JocCarriage told = kyr::task::joc_carriage(bytes);
    const size_t read_one = (choice >> 1) & 3u;
    constexpr JocCarriage kTurns[3] = {JocCarriage::absent, JocCarriage::unknown, JocCarriage::carried};
    std::vector<std::pair<int, JocCarriage>> asked;
    const ContainerStream* chosen = kyr::task::choose_track(listing.tracks, [&](const ContainerStream& track) {
        const auto at = static_cast<size_t>(
            std::count_if(listing.tracks.begin(), listing.tracks.begin() + track.index, is_candidate));
        const JocCarriage answer = at == read_one ? told : kTurns[(at + (choice >> 3)) % 3];
        asked.emplace_back(track.index, answer);
        return answer;
    });
    const auto audio = std::find_if(listing.tracks.begin(), listing.tracks.end(),
                                    [](const ContainerStream& t) { return t.kind == "Audio"; });
    const auto first = std::find_if(listing.tracks.begin(), listing.tracks.end(), is_candidate);
    check((chosen != nullptr) == (audio != listing.tracks.end()));
    if (chosen != nullptr) {
        check(chosen >= listing.tracks.data() && chosen < listing.tracks.data() + listing.tracks.size());
        check(chosen->kind == "Audio");
        check(first == listing.tracks.end() || is_candidate(*chosen));
        (void)kyr::task::track_text(*chosen);
    }
    for (const auto& [index, answer] : asked) check(is_candidate(listing.tracks[static_cast<size_t>(index)]));
    if (chosen != nullptr && first != listing.tracks.end() && chosen != &*first) {
        // Asked last, as carrying JOC objects, after tracks that carry none.
        check(!asked.empty() && asked.back() == std::make_pair(chosen->index, JocCarriage::carried));
        for (size_t i = 0; i + 1 < asked.size(); ++i) check(asked[i].second == JocCarriage::absent);
    }
    kyr::task::FfmpegLog log;
    log.streams = listing.tracks;
    (void)kyr::task::audio_tracks_text(log);
    return 0;
}
