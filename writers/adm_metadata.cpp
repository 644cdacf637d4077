/*
 * Builds the metadata for a 25-track object audio file. A chna table binds track UIDs 1 to 10 to
 * one bed pack and 11 to 25 to fifteen object packs. A dbmd body of checksummed segments carries
 * trim values and a binaural render mode. An axml document describes the same bed, objects and
 * tracks. write_axml_from builds the XML in a buffer and hands it to the caller's sink in pieces
 * of about kAxmlPiece bytes, stopping at the first refusal; build_axml and write_axml run it over
 * a vector through TrackList. Each XML time goes through Stamp (whole seconds plus 10 us units),
 * so block times and durations add up exactly as written.
 */
#include "writers/adm_metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "writers/riff_bytes.h"

namespace kyr::adm {

namespace {

// Bed channels of tracks 1-10: channel names, speaker labels, positions.
constexpr const char* kBedNames[10] = {
    "RoomCentricLeft",
    "RoomCentricRight",
    "RoomCentricCenter",
    "RoomCentricLFE",
    "RoomCentricLeftSideSurround",
    "RoomCentricRightSideSurround",
    "RoomCentricLeftRearSurround",
    "RoomCentricRightRearSurround",
    "RoomCentricLeftTopSurround",
    "RoomCentricRightTopSurround",
};
// Speaker labels, in the order of kBedNames.
constexpr const char* kBedLabels[10] = {"RC_L",   "RC_R",   "RC_C",   "RC_LFE", "RC_Lss",
                                        "RC_Rss", "RC_Lrs", "RC_Rrs", "RC_Lts", "RC_Rts"};
// Cartesian X, Y, Z per bed channel, in the same order. A Z of 0 is left out of the XML, so only
// the LFE (Z -1) and the two top channels (Z 1) write one.
constexpr double kBedPos[10][3] = {
    {-1, 1, 0}, {1, 1, 0},   {0, 1, 0},  {-1, 1, -1}, {-1, 0, 0},
    {1, 0, 0},  {-1, -1, 0}, {1, -1, 0}, {-1, 0, 1},  {1, 0, 1},
};

// Object IDs, packs, track UIDs and the track and stream formats are always written for 15
// objects; only the object channel formats follow the track source's count.
constexpr int kObjects = 15;
constexpr int kBeds = 10;
// 1-based like the bed loop's b, so it picks kBedNames[3].
constexpr int kBedLfe = 4;  // RoomCentricLFE

// Lowercase hex of at least four digits: 0x1000 + 10 gives 100a.
std::string hex4(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// Lowercase hex of at least eight digits: 11 gives 0000000b.
std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// printf "%.*f" with a full stop whatever the locale (to_chars ignores it).
std::string fixed(double v, int precision) {
    char buf[512];
    // precision is the number of decimals: fixed(0.5, 6) is 0.500000 and fixed(-1, 10) is
    // -1.0000000000.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc{}) return "0";  // cannot happen for 512 bytes
    return std::string(buf, r.ptr);
}

using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes <name key="value" ...> with attributes in the order given. Keys and values are copied as
// they are, without escaping.
void open_tag(std::string& s, std::string_view name, Attrs attrs = {}) {
    s += '<';
    s += name;
    for (const auto& [key, value] : attrs) {
        s += ' ';
        s += key;
        s += "=\"";
        s += value;
        s += '"';
    }
    s += '>';
}

void close_tag(std::string& s, std::string_view name) {
    s += "</";
    s += name;
    s += '>';
}

// Opening tag, the text as given, then the closing tag, with nothing in between.
void element(std::string& s, std::string_view name, std::string_view text, Attrs attrs = {}) {
    open_tag(s, name, attrs);
    s += text;
    close_tag(s, name);
}

// Bed channel b (1 to 10) gets AC_0001 plus 0x1000 + b in hex, so b = 10 gives AC_0001100a. The
// bed track format and stream IDs below use the same number.
std::string bed_channel_id(int b) {
    return "AC_0001" + hex4(0x1000u + static_cast<uint32_t>(b));
}
std::string bed_track_format_id(int b) {
    return "AT_0001" + hex4(0x1000u + static_cast<uint32_t>(b)) + "_01";
}
std::string bed_stream_id(int b) {
    return "AS_0001" + hex4(0x1000u + static_cast<uint32_t>(b));
}
// Objects start at 0x100A + 1, so object 1 is AO_100b and object 15 is AO_1019, leaving AO_1001 to
// the bed object.
std::string object_id(int k) {
    return "AO_" + hex4(0x100Au + static_cast<uint32_t>(k));
}
std::string object_pack_id(int k) {
    return "AP_0003" + hex4(0x1000u + static_cast<uint32_t>(k));
}
// Numbered by track position t rather than object k; the two agree for the first 15 tracks.
std::string object_channel_id(int t) {
    return "AC_0003" + hex4(0x1000u + static_cast<uint32_t>(t));
}
std::string object_track_format_id(int k) {
    return "AT_0003" + hex4(0x1000u + static_cast<uint32_t>(k)) + "_01";
}
std::string object_stream_id(int k) {
    return "AS_0003" + hex4(0x1000u + static_cast<uint32_t>(k));
}
// Bed tracks take UIDs 1 to 10 and objects take 11 to 25, as in build_chna.
std::string track_uid(int n) {
    return "ATU_" + hex8(static_cast<uint32_t>(n));
}

// One pack shared by all ten bed channels and bed tracks.
constexpr const char* kBedPack = "AP_00011001";

// Writes the cartesian flag, then X and Y always and Z only when it is not 0, each with ten
// decimals.
void append_position(std::string& s, double x, double y, double z) {
    element(s, "cartesian", "1");
    element(s, "position", fixed(x, 10), {{"coordinate", "X"}});
    element(s, "position", fixed(y, 10), {{"coordinate", "Y"}});
    // NaN counts as not 0 (written); -0 counts as 0.
    if (!(z == 0.0)) element(s, "position", fixed(z, 10), {{"coordinate", "Z"}});
}

// Writes one record per config whose kind is not 0, typed by its index 0 to 8. Kind 1 gives a
// record with only its type, kind 3 gives the five stored values, and any other nonzero kind gives
// all five as 0.000000.
void append_trim_records(const oamd::OamdTrim& trim, std::string* out) {
    std::string& s = *out;
    open_tag(s, "TrimModeSetup");
    for (int i = 0; i < 9; ++i) {
        const oamd::TrimConfig& c = trim.configs[i];
        if (c.kind == 0) continue;
        open_tag(s, "records");
        element(s, "type", std::to_string(i));
        if (c.kind != 1) {
            const bool explicit_values = c.kind == 3;
            element(s, "centerTrim", fixed(explicit_values ? c.centre_db : 0.0, 6));
            element(s, "surroundTrim", fixed(explicit_values ? c.surround_db : 0.0, 6));
            element(s, "heightTrim", fixed(explicit_values ? c.height_db : 0.0, 6));
            element(s, "balanceOverhead", fixed(explicit_values ? c.balance_overhead : 0.0, 6));
            element(s, "balanceListener", fixed(explicit_values ? c.balance_listener : 0.0, 6));
        }
        close_tag(s, "records");
    }
    close_tag(s, "TrimModeSetup");
}

// dbmd helpers.

using io::put_u16;

// Overwrites four bytes at at, least significant first; out must already reach at + 4.
void put_u32_at(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Narrows to float and stores its bit pattern through put_u32_at, so the bytes are little-endian
// whatever the host order.
void put_f32_at(std::string& out, size_t at, double v) {
    const float f = static_cast<float>(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32_at(out, at, bits);
}

// Segment: id, uint16 size, payload, checksum with size + payload sum +
// checksum = 0 (mod 256); the size enters as an integer.
void append_segment(std::string& out, uint8_t id, const std::string& payload) {
    out.push_back(static_cast<char>(id));
    put_u16(out, static_cast<uint32_t>(payload.size()));
    out += payload;
    // The sum starts with the size as an integer and adds each payload byte, and the checksum
    // brings the low byte to 0. For a 2-byte payload 0x10, 0x20 the sum is 2 + 16 + 32 = 50, so
    // the checksum is 206.
    uint32_t sum = static_cast<uint32_t>(payload.size());
    for (char c : payload) sum += static_cast<uint8_t>(c);
    out.push_back(static_cast<char>((256u - (sum & 0xFFu)) & 0xFFu));
}

// Bit 7: negative; bits 0-6: min(round-half-even(|v| * 127), 127).
uint8_t balance_byte(double v) {
    // nearbyint rounds in the current mode, ties to even by default: -0.5 gives 63.5, rounded to
    // 64, then 0xC0 with the sign bit. 2.0 gives 254, held at 127. NaN gives 0, and because NaN <
    // 0 is false its sign bit stays clear.
    double r = std::nearbyint(std::fabs(v) * 127.0);
    if (std::isnan(r)) r = 0.0;
    r = std::min(r, 127.0);
    uint8_t b = static_cast<uint8_t>(r);
    if (v < 0) b = static_cast<uint8_t>(b | 0x80u);
    return b;
}

// Its 16 characters, without the terminating NUL, fill two 16-byte fields of segment 9.
constexpr char kProductName[] = "Kyrwenholmstrand";

// A time stamp: whole seconds and units of 10 us (its five decimals).
struct Stamp {
    // Whole seconds, truncated toward zero.
    long long seconds = 0;
    // The fraction in 10 us units, 0 to 99999 for non-negative times.
    long long units = 0;
};
constexpr long long kStampUnits = 100000;

// The seconds truncated, the fraction rounded to five decimals (ties to
// even), a fraction that rounds up to a whole second carried.  Values an
// int64 cannot hold (never produced by the conversion) are clamped so that
// the conversions stay defined; NaN reads as 0.
Stamp stamp(double seconds) {
    // For 2.999996 s the seconds are 2 and the fraction 0.999996 * 100000 = 99999.6 rounds to
    // 100000; the carry then makes it 3 s and 0 units. 1.234567 s gives 1 s and 23457 units.
    double x = seconds;
    if (std::isnan(x)) x = 0.0;
    x = std::clamp(x, -9.2e18, 9.2e18);
    Stamp t;
    t.seconds = static_cast<long long>(x);
    t.units = static_cast<long long>(std::nearbyint((x - static_cast<double>(t.seconds)) * 100000.0));
    if (t.units >= kStampUnits) {
        t.seconds += 1;
        t.units = 0;
    }
    return t;
}

// "hh:mm:ss.fffff" (hours take more digits above 99).
std::string stamp_text(const Stamp& t) {
    const long long s = t.seconds;
    char buf[96];
    // 3725.5 s, held as {3725, 50000}, gives 01:02:05.50000: 3725 / 3600 = 1 hour, 125 / 60 = 2
    // minutes and 5 seconds.
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%05lld", s / 3600, (s % 3600) / 60, s % 60, t.units);
    return buf;
}

// A time's stamp as one count of units, for arithmetic on times as written;
// times beyond about 2.9 million years are clamped so that it fits 64 bits.
long long stamp_units(double seconds) {
    // The clamp to ±9.2e13 s keeps seconds * 100000 within int64; for example, 1.5 s gives 150000.
    const Stamp t = stamp(std::isnan(seconds) ? 0.0 : std::clamp(seconds, -9.2e13, 9.2e13));
    return t.seconds * kStampUnits + t.units;
}

// Splits units back into seconds and fraction: 150000 gives 00:00:01.50000.
std::string units_text(long long units) {
    return stamp_text({units / kStampUnits, units % kStampUnits});
}

// A block's interpolation length in seconds with five decimals, never more
// than the block's duration as written (`duration_units`): a reader that
// takes the times exactly refuses an interpolation longer than its block,
// and a duration written as the difference of two rounded times can be one
// unit shorter than the interpolation length rounded on its own.
std::string interpolation_text(int64_t samples, double rate, long long duration_units) {
    // At 48000 Hz, 480 samples give 0.01000, which reads back as 1000 units; with a duration of
    // 999 units the text becomes 0.00999 instead. A negative text is returned as it is, and a text
    // whose digits fail to parse also falls back to the duration.
    std::string text = fixed(static_cast<double>(samples) / rate, 5);
    if (text.empty() || text[0] == '-') return text;
    std::string digits;
    for (char c : text) {
        if (c != '.') digits += c;
    }
    long long units = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), units);
    if (r.ec == std::errc{} && r.ptr == digits.data() + digits.size() && units <= duration_units) return text;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld.%05lld", duration_units / kStampUnits, duration_units % kStampUnits);
    return buf;
}

}  // namespace

// A time as hh:mm:ss.fffff through stamp, so NaN prints as zero and fractions carry into the
// seconds.
std::string ts(double seconds) {
    return stamp_text(stamp(seconds));
}

// Matches the exact lowercase names with strcmp. On no match or a null argument it returns false
// and leaves *out alone.
bool binaural_mode_from_name(const char* name, BinauralMode* out) {
    if (name == nullptr || out == nullptr) return false;
    static constexpr std::pair<const char*, BinauralMode> kNames[] = {
        {"off", BinauralMode::off},
        {"near", BinauralMode::near},
        {"far", BinauralMode::far},
        {"mid", BinauralMode::mid},
        {"unspecified", BinauralMode::unspecified},
    };
    for (const auto& [text, mode] : kNames) {
        if (std::strcmp(name, text) == 0) {
            *out = mode;
            return true;
        }
    }
    return false;
}

// Two 16-bit counts of 25, then for each track a 16-bit index, a 12-character UID, a 14-character
// track format ID, an 11-character pack ID and a NUL. That is 40 bytes each, so 4 + 25 * 40 =
// 1004, the size reserved.
std::string build_chna() {
    std::string out;
    out.reserve(1004);
    put_u16(out, 25);
    put_u16(out, 25);
    for (uint32_t i = 1; i <= 25; ++i) {
        put_u16(out, i);
        out += "ATU_" + hex8(i);
        if (i <= 10) {
            out += "AT_0001" + hex4(0x1000u + i) + "_01";
            out += kBedPack;
        } else {
            // Track i above 10 is object i - 10, named with the same IDs that
            // object_track_format_id and object_pack_id give in the XML.
            out += "AT_0003" + hex4(0x1000u + (i - 10)) + "_01";
            out += "AP_0003" + hex4(0x1000u + (i - 10));
        }
        out.push_back('\0');
    }
    return out;
}

// The mode must be among the first five values and the slot count must fit a byte. *out is cleared
// only after both checks pass, so a refused call leaves it as it was. On success it holds a 4-byte
// lead, segments 7, 9 and 10, and two zero bytes.
Status build_dbmd(uint32_t slots, BinauralMode mode, std::string* out, const oamd::OamdTrim* trim) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    const auto mode_value = static_cast<uint32_t>(mode);
    if (mode_value > 4) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "invalid JOC binaural render mode");
    // Segment 10 stores the slot count in one byte (and its size, S + 267,
    // in 16 bits): refuse counts that would be stored wrapped.
    if (slots > 0xFF) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output",
                            "dbmd slot count " + std::to_string(slots) + " does not fit its 8-bit field");
    }
    out->clear();
    out->append("\x06\x00\x00\x01", 4);

    std::string seg7(96, '\0');
    seg7[1] = '\x47';
    seg7[5] = '\x60';
    seg7[8] = '\x24';
    seg7[9] = '\x24';
    append_segment(*out, 7, seg7);

    std::string seg9(248, '\0');
    std::memcpy(seg9.data(), kProductName, 16);
    std::memcpy(seg9.data() + 32, kProductName, 16);
    seg9[96] = '\x02';
    seg9[97] = '\x01';
    seg9[103] = '\x03';
    seg9[106] = '\x01';
    seg9[111] = '\x22';
    seg9[112] = '\xFF';
    // With a trim, this byte of segment 9 holds the warp mode, held to at most 3 as in the XML
    // trim section.
    if (trim != nullptr) seg9[152] = static_cast<char>(std::min<uint32_t>(trim->warp_mode, 3));
    append_segment(*out, 9, seg9);

    // Segment 10 is 267 fixed bytes plus one per slot: 25 slots give 292, with bytes 267 to 291
    // filled with 0x84.
    const size_t len = size_t{slots} + 267;
    std::string seg10(len, '\0');
    for (size_t i = 267; i < len; ++i) seg10[i] = '\x84';
    put_u32_at(seg10, 0, 0xF8726FBDu);
    seg10[4] = static_cast<char>(slots);
    // Nine 15-byte trim blocks run from offset 7 up to 142, each a flag byte, three float32 trims
    // and two balance bytes. With no trim, or a kind other than 2 or 3, the flag is 1 and the rest
    // zero. Kind 2 clears the flag and keeps zero values, and kind 3 clears it and stores the
    // values.
    for (int j = 0; j < 9; ++j) {
        const size_t b = 7 + 15 * static_cast<size_t>(j);
        uint8_t flags = 0x01;
        double centre = 0.0, surround = 0.0, height = 0.0;
        uint8_t overhead = 0, listener = 0;
        if (trim != nullptr) {
            const oamd::TrimConfig& c = trim->configs[j];
            if (c.kind == 3) {
                flags = 0x00;
                centre = c.centre_db;
                surround = c.surround_db;
                height = c.height_db;
                overhead = balance_byte(c.balance_overhead);
                listener = balance_byte(c.balance_listener);
            } else if (c.kind == 2) {
                flags = 0x00;
            }
        }
        seg10[b] = static_cast<char>(flags);
        put_f32_at(seg10, b + 1, centre);
        put_f32_at(seg10, b + 5, surround);
        put_f32_at(seg10, b + 9, height);
        seg10[b + 13] = static_cast<char>(overhead);
        seg10[b + 14] = static_cast<char>(listener);
    }
    // Slots 10 up to 24 (fewer if slots is smaller) take the mode in the low three bits of byte
    // 142 + slots + k. With 25 slots these are bytes 177 to 191, inside the 292.
    const uint32_t last_slot = std::min<uint32_t>(slots, 25);
    for (uint32_t k = 10; k < last_slot; ++k) {
        const size_t at = 142 + size_t{slots} + k;
        if (at >= len) {
            append_segment(*out, 10, seg10);
            return Status::fail(KYR_ERR_INTERNAL, "output", "dbmd object slot out of range");
        }
        // The top five bits of the byte are kept.
        const auto old = static_cast<uint8_t>(seg10[at]);
        seg10[at] = static_cast<char>((old & 0xF8u) | (mode_value & 0x07u));
    }
    append_segment(*out, 10, seg10);
    out->append(2, '\0');
    return Status{};
}

// The callback always accepts and the vector source never fails, so the whole document comes back
// in one string.
std::string build_axml(const std::vector<Track>& tracks, double duration_seconds, uint32_t sample_rate,
                       const oamd::OamdTrim* trim) {
    std::string all;
    all.reserve(65536);
    write_axml(tracks, duration_seconds, sample_rate, trim, [&all](std::string_view piece) {
        all.append(piece);
        return true;
    });
    return all;
}

namespace {

// Serves a vector of Track through TrackSource and keeps a reference, so the vector must outlive
// it. blocks stops at the first refused keyframe yet reports success, leaving write_axml_from to
// notice the stop through its own flag.
class TrackList final : public TrackSource {
public:
    explicit TrackList(const std::vector<Track>& tracks) : tracks_(tracks) {}
    size_t count() const override { return tracks_.size(); }
    std::string name(size_t track) const override { return tracks_[track].name; }
    Status blocks(size_t track, const KeyframeSink& put) const override {
        for (const Keyframe& k : tracks_[track].blocks) {
            if (!put(k)) break;
        }
        return Status{};
    }

private:
    const std::vector<Track>& tracks_;
};

}  // namespace

// Builds the same document through the vector adapter, with the status reduced to a bool.
bool write_axml(const std::vector<Track>& tracks, double duration_seconds, uint32_t sample_rate,
                const oamd::OamdTrim* trim, const AxmlPieces& put) {
    return write_axml_from(TrackList(tracks), duration_seconds, sample_rate, trim, put).ok();
}

Status write_axml_from(const TrackSource& tracks, double duration_seconds, uint32_t sample_rate,
                       const oamd::OamdTrim* trim, const AxmlPieces& put) {
    // Returned whenever put has refused a piece.
    const Status stopped = Status::fail(KYR_ERR_OUTPUT_WRITE, "output", "the axml document was not taken whole");
    // The text is handed on in pieces of about kAxmlPiece bytes, so a long
    // programme's document (tens of megabytes) is never held whole.
    std::string s;
    s.reserve(kAxmlPiece + 65536);
    bool going = true;
    // Hands the buffer to put once it reaches kAxmlPiece, or at the end, then clears it. After the
    // first refusal going stays false and nothing more is handed on. The fixed opening parts are
    // only buffered, so the first hand-off happens inside a block or at the end.
    const auto spill = [&](bool last) {
        if (going && (last || s.size() >= kAxmlPiece)) {
            going = put(s);
            s.clear();
        }
        return going;
    };
    // The object's length, as text for the attributes and as units for clamping block ends.
    const std::string dur = ts(duration_seconds);
    const long long object_end = stamp_units(duration_seconds);
    const std::string zero = ts(0.0);
    const double rate = static_cast<double>(sample_rate);

    s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    open_tag(s, "ebuCoreMain",
             {{"xsi:schemaLocation", "urn:ebu:metadata-schema:ebuCore_2016 ebucore.xsd"},
              {"lang", "en"},
              {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
              {"xmlns", "urn:ebu:metadata-schema:ebuCore_2016"}});
    open_tag(s, "coreMetadata");
    open_tag(s, "format");
    open_tag(s, "audioFormatExtended");

    // Programme.
    open_tag(
        s, "audioProgramme",
        {{"audioProgrammeID", "APR_1001"}, {"audioProgrammeName", "EAC3JOC_Export"}, {"start", zero}, {"end", dur}});
    // The programme spans 0 to the duration and names both the bed content and the objects
    // content.
    element(s, "audioContentIDRef", "ACO_1001");
    element(s, "audioContentIDRef", "ACO_1002");
    close_tag(s, "audioProgramme");

    // Contents.
    open_tag(s, "audioContent", {{"audioContentID", "ACO_1001"}, {"audioContentName", "EAC3JOC_Master_Content"}});
    // The master content holds only the bed object.
    element(s, "audioObjectIDRef", "AO_1001");
    element(s, "dialogue", "2", {{"mixedContentKind", "0"}});
    close_tag(s, "audioContent");
    open_tag(s, "audioContent", {{"audioContentID", "ACO_1002"}, {"audioContentName", "Objects"}});
    for (int k = 1; k <= kObjects; ++k) element(s, "audioObjectIDRef", object_id(k));
    element(s, "dialogue", "2", {{"mixedContentKind", "0"}});
    close_tag(s, "audioContent");

    // Objects.
    open_tag(s, "audioObject",
             {{"audioObjectID", "AO_1001"}, {"audioObjectName", "Bed"}, {"start", zero}, {"duration", dur}});
    // The bed object points at the bed pack and track UIDs 1 to 10; each object k points at its
    // own pack and UID 10 + k.
    element(s, "audioPackFormatIDRef", kBedPack);
    for (int b = 1; b <= kBeds; ++b) element(s, "audioTrackUIDRef", track_uid(b));
    close_tag(s, "audioObject");
    for (int k = 1; k <= kObjects; ++k) {
        const std::string name = "Audio Object " + std::to_string(k);
        open_tag(s, "audioObject",
                 {{"audioObjectID", object_id(k)}, {"audioObjectName", name}, {"start", zero}, {"duration", dur}});
        element(s, "audioPackFormatIDRef", object_pack_id(k));
        element(s, "audioTrackUIDRef", track_uid(10 + k));
        close_tag(s, "audioObject");
    }

    // Packs.
    open_tag(s, "audioPackFormat",
             {{"audioPackFormatID", kBedPack},
              {"audioPackFormatName", "EAC3JOCBedPack"},
              {"typeDefinition", "DirectSpeakers"},
              {"typeLabel", "0001"}});
    // The bed pack lists all ten bed channel formats; each object pack lists one object channel
    // format.
    for (int b = 1; b <= kBeds; ++b) element(s, "audioChannelFormatIDRef", bed_channel_id(b));
    close_tag(s, "audioPackFormat");
    for (int k = 1; k <= kObjects; ++k) {
        const std::string name = "JOC_Object_" + std::to_string(k);
        open_tag(s, "audioPackFormat",
                 {{"audioPackFormatID", object_pack_id(k)},
                  {"audioPackFormatName", name},
                  {"typeDefinition", "Objects"},
                  {"typeLabel", "0003"}});
        element(s, "audioChannelFormatIDRef", object_channel_id(k));
        close_tag(s, "audioPackFormat");
    }

    // Bed channel formats.
    for (int b = 1; b <= kBeds; ++b) {
        // Each bed channel has one block with a fixed ID ending in 00000001, its position and its
        // speaker label.
        open_tag(s, "audioChannelFormat",
                 {{"audioChannelFormatID", bed_channel_id(b)},
                  {"audioChannelFormatName", kBedNames[b - 1]},
                  {"typeDefinition", "DirectSpeakers"},
                  {"typeLabel", "0001"}});
        open_tag(s, "audioBlockFormat",
                 {{"audioBlockFormatID", "AB_0001" + hex4(0x1000u + static_cast<uint32_t>(b)) + "_00000001"}});
        append_position(s, kBedPos[b - 1][0], kBedPos[b - 1][1], kBedPos[b - 1][2]);
        element(s, "speakerLabel", kBedLabels[b - 1]);
        close_tag(s, "audioBlockFormat");
        // The LFE channel is marked as such by its low-pass frequency.
        if (b == kBedLfe) element(s, "frequency", "120", {{"typeDefinition", "lowPass"}});
        close_tag(s, "audioChannelFormat");
    }

    // Object channel formats, one per Track, numbered by position.
    for (size_t ti = 0; ti < tracks.count(); ++ti) {
        const auto t = static_cast<uint32_t>(ti + 1);
        open_tag(s, "audioChannelFormat",
                 {{"audioChannelFormatID", object_channel_id(static_cast<int>(t))},
                  {"audioChannelFormatName", tracks.name(ti)},
                  {"typeDefinition", "Objects"},
                  {"typeLabel", "0003"}});
        // Block IDs are this prefix plus an eight-digit hex counter starting at 1.
        const std::string block_prefix = "AB_0003" + hex4(0x1000u + t) + "_";
        size_t j = 0;
        // Each block is written once the next one's start is known: its
        // duration is written as the difference of two rounded times (its
        // rounded end, or the next block's rounded start, or the object's
        // end, whichever comes first), so that the blocks abut exactly as
        // written and none ends after its object.  Rounding the duration on
        // its own would leave an overlap or a gap of 10 us where both
        // rounded the same way.
        const auto write_block = [&](const Keyframe& k, long long start, long long limit) {
            // At 48000 Hz, a block at rtime 0 lasting 48000 samples, followed by one at 24000,
            // ends at min(100000, 50000) units, so its duration is written as 0.5 s. Taking the
            // max with start keeps a duration from going negative.
            const double end_seconds = (static_cast<double>(k.rtime) + static_cast<double>(k.duration)) / rate;
            const long long end = std::max(start, std::min({stamp_units(end_seconds), limit, object_end}));
            open_tag(s, "audioBlockFormat",
                     {{"audioBlockFormatID", block_prefix + hex8(static_cast<uint32_t>(++j))},
                      {"rtime", units_text(start)},
                      {"duration", units_text(end - start)}});
            append_position(s, k.x, k.y, k.z);
            // Extent is written only when some dimension is positive, and then all three are
            // written.
            if (k.width > 0.0 || k.depth > 0.0 || k.height > 0.0) {
                element(s, "width", fixed(k.width, 6));
                element(s, "height", fixed(k.height, 6));
                element(s, "depth", fixed(k.depth, 6));
            }
            // A plain gain is linear in every version of the document
            // format; the unit attribute exists only from version 2 on.
            if (std::fabs(k.gain - 1.0) > 1e-9) element(s, "gain", fixed(k.gain, 6));
            // The divergence's amount is the element's value: all of the
            // object goes to the two positions positionRange to either side,
            // as the speaker renderer places a diverging object.
            if (k.divergence > 0.0) {
                element(s, "objectDivergence", "1.000000", {{"positionRange", fixed(k.divergence, 6)}});
            }
            // Every block jumps, with an interpolation length no longer than its written duration.
            element(s, "jumpPosition", "1",
                    {{"interpolationLength", interpolation_text(k.interpolation_length, rate, end - start)}});
            close_tag(s, "audioBlockFormat");
            return spill(false);
        };
        // The previous keyframe and its rounded start, held until the next keyframe's start sets
        // its limit.
        Keyframe held;
        long long held_start = 0;
        bool holding = false;
        // For each keyframe the held one is written, and the sink's answer decides whether the
        // source goes on; the first keyframe is only held.
        const Status listed = tracks.blocks(ti, [&](const Keyframe& k) {
            const long long start = stamp_units(static_cast<double>(k.rtime) / rate);
            const bool more = !holding || write_block(held, held_start, start);
            held = k;
            held_start = start;
            holding = true;
            return more;
        });
        // A failing source's status is returned as it is; text already handed on stays with the
        // caller.
        if (!listed.ok()) return listed;
        // The last block ends at the object's end at most.
        if (going && holding) write_block(held, held_start, object_end);
        if (!going) return stopped;
        close_tag(s, "audioChannelFormat");
    }

    // Track UIDs.
    for (int b = 1; b <= kBeds; ++b) {
        // The bit depth and sample rate attributes are constant text here.
        open_tag(s, "audioTrackUID", {{"UID", track_uid(b)}, {"bitDepth", "24"}, {"sampleRate", "48000"}});
        element(s, "audioTrackFormatIDRef", bed_track_format_id(b));
        element(s, "audioPackFormatIDRef", kBedPack);
        close_tag(s, "audioTrackUID");
    }
    for (int k = 1; k <= kObjects; ++k) {
        open_tag(s, "audioTrackUID", {{"UID", track_uid(10 + k)}, {"bitDepth", "24"}, {"sampleRate", "48000"}});
        element(s, "audioTrackFormatIDRef", object_track_format_id(k));
        element(s, "audioPackFormatIDRef", object_pack_id(k));
        close_tag(s, "audioTrackUID");
    }

    // Track formats.
    for (int b = 1; b <= kBeds; ++b) {
        // Each track format names its stream format, and its name is PCM_ plus the channel name.
        const std::string name = std::string("PCM_") + kBedNames[b - 1];
        open_tag(s, "audioTrackFormat",
                 {{"audioTrackFormatID", bed_track_format_id(b)},
                  {"audioTrackFormatName", name},
                  {"formatDefinition", "PCM"},
                  {"formatLabel", "0001"}});
        element(s, "audioStreamFormatIDRef", bed_stream_id(b));
        close_tag(s, "audioTrackFormat");
    }
    for (int k = 1; k <= kObjects; ++k) {
        const std::string name = "PCM_JOC_Object_" + std::to_string(k);
        open_tag(s, "audioTrackFormat",
                 {{"audioTrackFormatID", object_track_format_id(k)},
                  {"audioTrackFormatName", name},
                  {"formatDefinition", "PCM"},
                  {"formatLabel", "0001"}});
        element(s, "audioStreamFormatIDRef", object_stream_id(k));
        close_tag(s, "audioTrackFormat");
    }

    // Stream formats: a PCM stream names its channel format (a pack is
    // named by coded streams only).
    for (int b = 1; b <= kBeds; ++b) {
        const std::string name = std::string("PCM_") + kBedNames[b - 1];
        open_tag(s, "audioStreamFormat",
                 {{"audioStreamFormatID", bed_stream_id(b)},
                  {"audioStreamFormatName", name},
                  {"formatDefinition", "PCM"},
                  {"formatLabel", "0001"}});
        element(s, "audioChannelFormatIDRef", bed_channel_id(b));
        element(s, "audioTrackFormatIDRef", bed_track_format_id(b));
        close_tag(s, "audioStreamFormat");
    }
    for (int k = 1; k <= kObjects; ++k) {
        const std::string name = "PCM_JOC_Object_" + std::to_string(k);
        open_tag(s, "audioStreamFormat",
                 {{"audioStreamFormatID", object_stream_id(k)},
                  {"audioStreamFormatName", name},
                  {"formatDefinition", "PCM"},
                  {"formatLabel", "0001"}});
        element(s, "audioChannelFormatIDRef", object_channel_id(k));
        element(s, "audioTrackFormatIDRef", object_track_format_id(k));
        close_tag(s, "audioStreamFormat");
    }

    // Trim section.
    if (trim != nullptr) {
        // The warp mode, at most 3, is written twice, as render_warp_mode and as WarpMode.
        const std::string warp = std::to_string(std::min<uint32_t>(trim->warp_mode, 3));
        open_tag(s, "ObjectMasterFile");
        open_tag(s, "MasterContentInfo");
        element(s, "render_warp_mode", warp);
        close_tag(s, "MasterContentInfo");
        append_trim_records(*trim, &s);
        element(s, "WarpMode", warp);
        close_tag(s, "ObjectMasterFile");
    }

    close_tag(s, "audioFormatExtended");
    close_tag(s, "format");
    close_tag(s, "coreMetadata");
    close_tag(s, "ebuCoreMain");
    // The final piece is handed on even if small, and the document counts as taken only if every
    // piece was accepted.
    return spill(true) ? Status{} : stopped;
}

}  // namespace kyr::adm
