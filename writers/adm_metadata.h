// ADM metadata of the 25-channel master: the axml document, the chna track
// UID table and the dbmd segments, with the time-stamp formatter and the
// binaural render mode names.
//
// Tracks 1-10 carry the bed channels L, R, C, LFE, Lss, Rss, Lrs, Rrs, Lts,
// Rts and tracks 11-25 the JOC objects 1-15; track n has the UID "ATU_"
// followed by n in eight lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"
#include "writers/adm_tracks.h"

namespace kyr::adm {

// Binaural render mode recorded per object in dbmd segment 10.
enum class BinauralMode : uint32_t {
    off = 0,
    near = 1,
    far = 2,
    mid = 3,
    unspecified = 4,
};

// The chna body: 25 tracks, 25 UIDs, 40-byte entries (1004 bytes).
std::string build_chna();

// The dbmd body for `slots` object slots (the master uses 25): version word,
// segments 7, 9 and 10, two closing zero bytes.  `trim` may be null.
Status build_dbmd(uint32_t slots, BinauralMode mode, std::string* out, const oamd::OamdTrim* trim);

// The axml document (one line, EBU Core 2016), in the audio definition
// model of ITU-R BS.2076-1 (no version declared).  `trim` may be null.
// An object block's duration is written as the next block's rounded start
// (the object's end for the last) less its own, so that the blocks abut
// exactly as written; its interpolation length never exceeds that.
std::string build_axml(const std::vector<Track>& tracks, double duration_seconds, uint32_t sample_rate,
                       const oamd::OamdTrim* trim);

// The same text handed to `put` in consecutive pieces of about kAxmlPiece
// bytes; `put` answers false to stop, and then so does write_axml.
inline constexpr size_t kAxmlPiece = size_t{1} << 20;
using AxmlPieces = std::function<bool(std::string_view)>;
bool write_axml(const std::vector<Track>& tracks, double duration_seconds, uint32_t sample_rate,
                const oamd::OamdTrim* trim, const AxmlPieces& put);

// The object tracks of the document, read one after the other: their
// count, the name of track t (from 0) and its blocks in order.
class TrackSource {
public:
    virtual ~TrackSource() = default;
    virtual size_t count() const = 0;
    virtual std::string name(size_t track) const = 0;
    // A stop by `put` is a success.
    virtual Status blocks(size_t track, const KeyframeSink& put) const = 0;
};

// As write_axml, with the tracks from `tracks`, so that no track is held
// whole: the source's failure, or KYR_ERR_OUTPUT_WRITE when `put` stopped.
Status write_axml_from(const TrackSource& tracks, double duration_seconds, uint32_t sample_rate,
                       const oamd::OamdTrim* trim, const AxmlPieces& put);

// ADM time stamp "hh:mm:ss.fffff" of a time in seconds.
std::string ts(double seconds);

// "off", "near", "far", "mid", "unspecified" -> 0..4; false (output
// unchanged) for anything else or a null argument.
bool binaural_mode_from_name(const char* name, BinauralMode* out);

}  // namespace kyr::adm
