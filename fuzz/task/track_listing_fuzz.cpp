// ffmpeg's listing of a container's tracks and the track a conversion takes
// among them, as arbitrary bytes: the listing read whole or cut at its
// size limit, the words of a listing ffmpeg refused, and the choice, where
// whether a track's start carries JOC objects is read from arbitrary stream
// bytes.  The first byte says whether the listing is whole and which tracks
// the stream bytes stand for; the next two give the listing's length; the
// rest are the stream bytes.  Seeds in fuzz/corpus/track_listing/ are
// listings of Debian's ffmpeg 5.1 (MP4 of many tracks, Matroska with a
// video, subtitles and an attachment, MPEG-TS, one with a packet line)
// before the first frames of a JOC programme, and a refused listing's log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "task/extraction.h"
#include "task/ffmpeg_log.h"
#include "task/stream_survey.h"
#include "task/track_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choice = data[0];
    const size_t length = std::min<size_t>(static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8, size - 3);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), length);
    const std::string_view stream(reinterpret_cast<const char*>(data + 3 + length), size - 3 - length);

    const kyr::task::TrackListing listing = kyr::task::parse_track_listing(text, (choice & 1) != 0);
    (void)kyr::task::listing_refusal(text);
    (void)kyr::task::kept_log_text(text, stream, length + stream.size() + (choice >> 4));
    if (!listing.complete) return 0;

    std::istringstream bytes{std::string(stream)};
    const kyr::task::JocCarriage told = kyr::task::joc_carriage(bytes);
    const unsigned parity = (choice >> 1) & 1u;
    const kyr::task::ContainerStream* chosen =
        kyr::task::choose_track(listing.tracks, [&](const kyr::task::ContainerStream& track) {
            return (static_cast<unsigned>(track.index) & 1u) == parity ? told : kyr::task::JocCarriage::absent;
        });
    kyr::task::FfmpegLog log;
    log.streams = listing.tracks;
    (void)kyr::task::audio_tracks_text(log);
    if (chosen != nullptr) (void)kyr::task::track_text(*chosen);
    return 0;
}
