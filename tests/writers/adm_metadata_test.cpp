// ADM metadata chunks: time stamps, the chna table, dbmd segments and
// checksums, and the axml document's exact bytes and optional elements.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/oamd_types.h"
#include "tools/test_env.h"
#include "writers/adm_metadata.h"

namespace kyr::adm {
namespace {

// Reads byte i as an unsigned value, so comparisons with bytes such as 0xB1 hold whether char is
// signed or not. std::string::at throws on an index past the end, which makes the test fail
// instead of reading beyond the string.
uint8_t at(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s.at(i));
}

// ts writes hours, minutes, seconds and five decimals of a second after rounding. 59.999996 rounds
// to 60.00000 and carries into the minute, and hours are not limited to two digits: 362439 s is
// 100 h 40 min 39 s. A sample time such as 1504 / 48000 = 0.0313333 s is written 00:00:00.03133.
TEST(AdmTimestamp, Table) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00.00000"},
        {1.5, "00:00:01.50000"},
        {12.032, "00:00:12.03200"},
        {59.999996, "00:01:00.00000"},  // the fraction carries
        {3599.999999, "01:00:00.00000"},
        {362439.123456, "100:40:39.12346"},
        {0.000005, "00:00:00.00000"},  // ties to even
        {0.000015, "00:00:00.00002"},
        {0.000025, "00:00:00.00002"},
        {1504.0 / 48000.0, "00:00:00.03133"},
        {0.032, "00:00:00.03200"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(ts(seconds), text) << seconds;
}

// Only the four exact lower-case names are accepted. A rejected name leaves the output as it was,
// which the loop checks by expecting far, the mode of the last success.
TEST(BinauralModeNames, ExactNamesOnly) {
    BinauralMode m = BinauralMode::mid;
    EXPECT_TRUE(binaural_mode_from_name("unspecified", &m));
    EXPECT_EQ(m, BinauralMode::unspecified);
    EXPECT_TRUE(binaural_mode_from_name("off", &m));
    EXPECT_EQ(m, BinauralMode::off);
    EXPECT_TRUE(binaural_mode_from_name("near", &m));
    EXPECT_EQ(m, BinauralMode::near);
    EXPECT_TRUE(binaural_mode_from_name("far", &m));
    EXPECT_EQ(m, BinauralMode::far);
    for (const char* bad : {"Mid", "", "mid ", "MID"}) {
        EXPECT_FALSE(binaural_mode_from_name(bad, &m)) << bad;
        EXPECT_EQ(m, BinauralMode::far);
    }
    // A null name or a null output is refused rather than read or written.
    EXPECT_FALSE(binaural_mode_from_name(nullptr, &m));
    EXPECT_FALSE(binaural_mode_from_name("mid", nullptr));
}

// The table is a 4-byte header followed by 25 entries of 40 bytes, so 4 + 25 × 40 = 1004 bytes.
TEST(Chna, Layout) {
    const std::string c = build_chna();
    ASSERT_EQ(c.size(), 1004u);
    // The six bytes are the header and then entry 1's index, 1, as a little-endian 16-bit value.
    EXPECT_EQ(c.substr(0, 6), std::string("\x19\x00\x19\x00\x01\x00", 6));
    struct Entry {
        int i;
        const char* text;
    } entries[] = {
        {1, "ATU_00000001AT_00011001_01AP_00011001"},
        {10, "ATU_0000000aAT_0001100a_01AP_00011001"},
        {11, "ATU_0000000bAT_00031001_01AP_00031001"},
        {25, "ATU_00000019AT_0003100f_01AP_0003100f"},
    };
    for (const Entry& e : entries) {
        // Entry i starts at 4 + 40(i − 1) and holds a 16-bit little-endian index, 37 characters of
        // identifiers and a zero byte. The ATU number is i in hex (25 → 00000019). Entries 11 to
        // 25 refer to AT_0003100x, where x is i − 10 in hex.
        const size_t base = 4 + 40 * static_cast<size_t>(e.i - 1);
        EXPECT_EQ(at(c, base), e.i);
        EXPECT_EQ(at(c, base + 1), 0);
        EXPECT_EQ(c.substr(base + 2, 37), e.text);
        EXPECT_EQ(at(c, base + 39), 0);
    }
    // Entry 25 starts at 4 + 40 × 24 = 964, so these are its index bytes: 25 = 0x19.
    EXPECT_EQ(at(c, 964), 0x19);
    EXPECT_EQ(at(c, 965), 0x00);
}

// Offsets in the dbmd body for S slots.
constexpr size_t kSeg7 = 7, kSeg9 = 107, kSeg10 = 359;

// size + payload sum + checksum == 0 (mod 256) for each segment.
void expect_segments_balance(const std::string& d, uint32_t slots) {
    // Segment 10's payload is 267 fixed bytes plus one byte per slot, which is 292 for 25 slots.
    const size_t l10 = slots + 267;
    // Each segment is an id byte, a 16-bit little-endian length, the payload and a checksum byte,
    // and the next id follows. For example, 4 + 3 + 96 + 1 = 104 and 104 + 3 + 248 + 1 = 356.
    const struct {
        size_t id_at, payload, len;
        uint8_t id;
    } segs[] = {{4, kSeg7, 96, 7}, {104, kSeg9, 248, 9}, {356, kSeg10, l10, 10}};
    for (const auto& s : segs) {
        EXPECT_EQ(at(d, s.id_at), s.id);
        EXPECT_EQ(at(d, s.id_at + 1) | (at(d, s.id_at + 2) << 8), s.len);
        // The whole length value starts the sum before the reduction mod 256, so a length of 292
        // contributes 36.
        uint32_t sum = static_cast<uint32_t>(s.len);
        for (size_t i = 0; i < s.len; ++i) sum += at(d, s.payload + i);
        // The checksum byte sits right after the payload, at payload + len. That is 7 + 96 = 103
        // for segment 7 and 359 + 292 = 651 for segment 10 with 25 slots.
        sum += at(d, s.payload + s.len);
        EXPECT_EQ(sum % 256, 0u) << "segment " << int(s.id);
    }
}

// The mode is written into 15 bytes of segment 10 (offsets 177 to 191), so a change of one in its
// value moves the payload sum by 15. The expected checksums, 0x40, 0x31, 0x22, 0x13 and 0x04, are
// each 15 apart.
TEST(Dbmd, ChecksumsPerMode) {
    const std::pair<BinauralMode, uint8_t> cases[] = {
        {BinauralMode::off, 0x40}, {BinauralMode::near, 0x31},        {BinauralMode::far, 0x22},
        {BinauralMode::mid, 0x13}, {BinauralMode::unspecified, 0x04},
    };
    for (const auto& [mode, checksum] : cases) {
        std::string d;
        ASSERT_TRUE(build_dbmd(25, mode, &d, nullptr).ok());
        // 654 = 359 + 292 payload bytes + 1 checksum byte + the 2 trailing zero bytes at 652 and
        // 653.
        ASSERT_EQ(d.size(), 654u);
        EXPECT_EQ(d.substr(0, 4), std::string("\x06\x00\x00\x01", 4));
        EXPECT_EQ(at(d, 103), 0xB1);  // segment 7
        // Bytes 357 and 358 hold segment 10's length, 292 = 0x0124, in little-endian order.
        EXPECT_EQ(at(d, 357), 0x24);
        EXPECT_EQ(at(d, 358), 0x01);
        // Segment 10's checksum is at payload offset 292, just past its 25-slot payload.
        EXPECT_EQ(at(d, kSeg10 + 292), checksum);
        EXPECT_EQ(at(d, 652), 0);
        EXPECT_EQ(at(d, 653), 0);
        for (size_t k = 177; k <= 191; ++k) EXPECT_EQ(at(d, kSeg10 + k), static_cast<uint8_t>(mode)) << k;
        // Offsets 142 to 176 of segment 10 stay zero in every mode.
        for (size_t k = 142; k < 177; ++k) EXPECT_EQ(at(d, kSeg10 + k), 0) << k;
        // The last 25 payload bytes, offsets 267 to 291, are one byte per slot.
        for (size_t k = 267; k < 292; ++k) EXPECT_EQ(at(d, kSeg10 + k), 0x84) << k;
        // With no trim given, each of the nine 15-byte trim records that start at payload offset 7
        // begins with 0x01.
        for (int j = 0; j < 9; ++j) EXPECT_EQ(at(d, kSeg10 + 7 + 15 * static_cast<size_t>(j)), 0x01);
        // The fifth payload byte is the slot count, 25 = 0x19. ArgumentChecks finds 255 at the
        // same place.
        EXPECT_EQ(d.substr(kSeg10, 5), std::string("\xBD\x6F\x72\xF8\x19", 5));
        expect_segments_balance(d, 25);
    }
}

// Segments 7 and 9 do not change with the mode. All 96 bytes of segment 7 are checked and are zero
// except the four listed.
TEST(Dbmd, FixedSegments) {
    std::string d;
    ASSERT_TRUE(build_dbmd(25, BinauralMode::mid, &d, nullptr).ok());
    for (size_t i = 0; i < 96; ++i) {
        const uint8_t want = i == 1 ? 0x47 : i == 5 ? 0x60 : (i == 8 || i == 9) ? 0x24 : 0;
        EXPECT_EQ(at(d, kSeg7 + i), want) << i;
    }
    EXPECT_EQ(d.substr(kSeg9, 16), "Kyrwenholmstrand");
    EXPECT_EQ(d.substr(kSeg9 + 32, 16), "Kyrwenholmstrand");
    // Offsets are within segment 9's payload. Offset 152 is where TrimSettings finds the warp
    // mode.
    const std::pair<size_t, uint8_t> marks[] = {{96, 0x02},  {97, 0x01},  {103, 0x03}, {106, 0x01},
                                                {111, 0x22}, {112, 0xFF}, {152, 0x00}};
    for (const auto& [off, v] : marks) EXPECT_EQ(at(d, kSeg9 + off), v) << off;
}

// The trim kind selects what each 15-byte record holds. Kind 3 writes a flag of 0 and its values.
// Kind 2 writes zero flags and zero values. Kind 1 and configs left at their default kind write a
// flag of 0x01.
TEST(Dbmd, TrimSettings) {
    oamd::OamdTrim trim;
    trim.warp_mode = 7;
    trim.configs[0].kind = 3;
    trim.configs[0].centre_db = -3.0;
    trim.configs[0].surround_db = 1.5;
    trim.configs[0].height_db = -36.0;
    trim.configs[0].balance_overhead = -0.5;
    trim.configs[0].balance_listener = 0.0625;
    trim.configs[1].kind = 2;
    trim.configs[2].kind = 1;
    trim.configs[3].kind = 3;
    trim.configs[3].balance_overhead = 1.0;
    trim.configs[3].balance_listener = -1.0;
    std::string d;
    ASSERT_TRUE(build_dbmd(25, BinauralMode::near, &d, &trim).ok());
    // A warp mode of 7 is written as 3. A value of 2 passes unchanged, as the second build shows.
    EXPECT_EQ(at(d, kSeg9 + 152), 3);  // warp mode limited to 3
    const size_t b0 = kSeg10 + 7;
    EXPECT_EQ(at(d, b0), 0x00);
    // Trims are IEEE 754 single-precision floats in little-endian order: −3.0f is 0xC0400000.
    EXPECT_EQ(d.substr(b0 + 1, 4), std::string("\x00\x00\x40\xC0", 4));  // -3 dB
    EXPECT_EQ(d.substr(b0 + 5, 4), std::string("\x00\x00\xC0\x3F", 4));  // 1.5 dB
    EXPECT_EQ(d.substr(b0 + 9, 4), std::string("\x00\x00\x10\xC2", 4));  // -36 dB
    // The four balance bytes checked here are −0.5 → 0xC0, 0.0625 → 0x08, 1.0 → 0x7F and −1.0 →
    // 0xFF. They fit a sign bit above round(|v| × 127): 63.5 rounds to 64 = 0x40, and 7.9375
    // rounds to 8.
    EXPECT_EQ(at(d, b0 + 13), 0xC0);                                     // -0.5: 63.5 rounds to 64
    EXPECT_EQ(at(d, b0 + 14), 0x08);                                     // 0.0625
    const size_t b1 = kSeg10 + 7 + 15;                                   // disabled: flags 0, values 0
    EXPECT_EQ(at(d, b1), 0x00);
    EXPECT_EQ(d.substr(b1 + 1, 14), std::string(14, '\0'));
    // configs[2] has kind 1.
    EXPECT_EQ(at(d, kSeg10 + 7 + 30), 0x01);  // default trim
    const size_t b3 = kSeg10 + 7 + 45;
    EXPECT_EQ(at(d, b3 + 13), 0x7F);
    EXPECT_EQ(at(d, b3 + 14), 0xFF);
    // configs[4] keeps its default kind.
    EXPECT_EQ(at(d, kSeg10 + 7 + 60), 0x01);  // not transmitted
    expect_segments_balance(d, 25);

    // The same output string is built again. The call replaces its contents, and the segments
    // still balance.
    trim.warp_mode = 2;
    ASSERT_TRUE(build_dbmd(25, BinauralMode::near, &d, &trim).ok());
    EXPECT_EQ(at(d, kSeg9 + 152), 2);
    expect_segments_balance(d, 25);
}

// A refused call leaves the output string as it was. A null output is reported before a bad mode:
// mode 9 with a null output gives "null output".
TEST(Dbmd, ArgumentChecks) {
    std::string d = "untouched";
    Status st = build_dbmd(25, static_cast<BinauralMode>(5), &d, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "output");
    EXPECT_EQ(st.message, "invalid JOC binaural render mode");
    EXPECT_EQ(d, "untouched");
    st = build_dbmd(25, BinauralMode::off, nullptr, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null output");
    st = build_dbmd(25, static_cast<BinauralMode>(9), nullptr, nullptr);
    EXPECT_EQ(st.message, "null output");
    // The slot count is stored in one byte: larger counts are refused
    // instead of being written wrapped.
    st = build_dbmd(256, BinauralMode::off, &d, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "dbmd slot count 256 does not fit its 8-bit field");
    EXPECT_EQ(d, "untouched");
    // For 255 slots the size is 359 + 255 + 267 + 1 + 2 = 884 = 255 + 629. With 0 slots, only the
    // 629 fixed bytes remain.
    ASSERT_TRUE(build_dbmd(255, BinauralMode::mid, &d, nullptr).ok());
    EXPECT_EQ(d.size(), 255u + 629u);
    EXPECT_EQ(at(d, kSeg10 + 4), 255);
    expect_segments_balance(d, 255);
    ASSERT_TRUE(build_dbmd(0, BinauralMode::mid, &d, nullptr).ok());
    EXPECT_EQ(d.size(), 629u);
    expect_segments_balance(d, 0);
}

// --- axml ----------------------------------------------------------------

std::vector<Track> unit_tracks() {
    // Builds fifteen objects named JOC_Object_1 to JOC_Object_15, each with one block at the
    // origin from sample 0 lasting 1536 samples. At 48 kHz this is the 0.032 s passed as the
    // programme length by most tests below.
    std::vector<Track> tracks;
    for (int n = 1; n <= 15; ++n) {
        Track t;
        t.name = "JOC_Object_" + std::to_string(n);
        Keyframe k;
        k.rtime = 0;
        k.duration = 1536;
        k.x = k.y = k.z = 0;
        t.blocks.push_back(k);
        tracks.push_back(t);
    }
    return tracks;
}

// Hashes the text by writing it to a temporary file and running the sha256sum command. The first
// 64 characters of the command's output are the hex digest.
std::string sha256_hex(const std::string& text) {
    test::TempDir dir;
    const std::string path = dir.file("doc.xml");
    test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    const auto r = test::run_command("sha256sum " + test::quoted(path));
    return r.output.substr(0, 64);
}

// The worked document (39809 bytes) less the pack reference of each of the
// 25 stream formats (56 bytes each), with the LFE channel's 51-byte
// frequency element after its block.
TEST(Axml, ReferenceDocument) {
    const std::string doc = build_axml(unit_tracks(), 0.032, 48000, nullptr);
    // 39809 − 25 × 56 + 51 = 38460 bytes.
    EXPECT_EQ(doc.size(), 39809u - 25 * 56 + 51);
    EXPECT_EQ(sha256_hex(doc), "4c1553280246736824487f8dcad15057807e07391ea7ae81972ffc6a725c3b65");
    EXPECT_NE(doc.find("<speakerLabel>RC_LFE</speakerLabel></audioBlockFormat><frequency typeDefinition=\"lowPass\">"
                       "120</frequency></audioChannelFormat>"),
              std::string::npos);
    // A second search that starts just after the first "<frequency" finds nothing, so the LFE
    // channel holds the only frequency element.
    EXPECT_EQ(doc.find("<frequency", doc.find("<frequency") + 1), std::string::npos);  // the LFE only
    EXPECT_NE(doc.find("<audioStreamFormat audioStreamFormatID=\"AS_00011004\" audioStreamFormatName=\"PCM_"
                       "RoomCentricLFE\" formatDefinition=\"PCM\" formatLabel=\"0001\"><audioChannelFormatIDRef>"
                       "AC_00011004</audioChannelFormatIDRef><audioTrackFormatIDRef>AT_00011004_01"
                       "</audioTrackFormatIDRef></audioStreamFormat>"),
              std::string::npos);
    // rfind starting at position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><ebuCoreMain ", 0), 0u);
    EXPECT_NE(doc.find("<audioProgramme audioProgrammeID=\"APR_1001\" audioProgrammeName=\"EAC3JOC_Export\" "
                       "start=\"00:00:00.00000\" end=\"00:00:00.03200\">"),
              std::string::npos);
    EXPECT_NE(doc.find("<audioBlockFormat audioBlockFormatID=\"AB_00031001_00000001\" rtime=\"00:00:00.00000\" "
                       "duration=\"00:00:00.03200\"><cartesian>1</cartesian><position coordinate=\"X\">0.0000000000"
                       "</position><position coordinate=\"Y\">0.0000000000</position><jumpPosition "
                       "interpolationLength=\"0.00000\">1</jumpPosition></audioBlockFormat>"),
              std::string::npos);
    // Without trim the last stream format is followed by the closing tags.
    const std::string tail =
        "<audioTrackFormatIDRef>AT_0003100f_01</audioTrackFormatIDRef></audioStreamFormat></audioFormatExtended>"
        "</format></coreMetadata></ebuCoreMain>";
    // Keeps the substr below from throwing when the document is shorter than the tail.
    ASSERT_GE(doc.size(), tail.size());
    EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
    // The whole document is written on one line.
    EXPECT_EQ(doc.find('\n'), std::string::npos);
}

// Builds a one-second document in which track 1 has only k. Returns the text of that block from
// its opening tag up to, but not including, its closing tag.
std::string single_block_doc(const Keyframe& k) {
    std::vector<Track> tracks = unit_tracks();
    tracks[0].blocks = {k};
    const std::string doc = build_axml(tracks, 1.0, 48000, nullptr);
    const size_t start = doc.find("<audioBlockFormat audioBlockFormatID=\"AB_00031001_00000001\"");
    const size_t end = doc.find("</audioBlockFormat>", start);
    return doc.substr(start, end - start);
}

TEST(Axml, OptionalBlockElements) {
    Keyframe k;
    k.rtime = 1504;
    k.duration = 512;
    k.interpolation_length = 512;
    k.x = -1;
    k.y = 0.5;
    k.z = 0.3333333333;
    std::string b = single_block_doc(k);
    // The rtime of 1504 samples is 0.0313333 s, written 00:00:00.03133. The interpolation length
    // of 512 samples is 0.0106667 s, written 0.01067.
    EXPECT_NE(b.find("rtime=\"00:00:00.03133\""), std::string::npos);
    EXPECT_NE(b.find("<position coordinate=\"X\">-1.0000000000</position>"), std::string::npos);
    EXPECT_NE(b.find("<position coordinate=\"Z\">0.3333333333</position>"), std::string::npos);
    EXPECT_NE(b.find("<jumpPosition interpolationLength=\"0.01067\">1</jumpPosition>"), std::string::npos);
    // A zero width, a gain of exactly 1 and zero divergence each leave their element out.
    EXPECT_EQ(b.find("<width>"), std::string::npos);
    EXPECT_EQ(b.find("<gain"), std::string::npos);
    EXPECT_EQ(b.find("objectDivergence"), std::string::npos);

    k.z = -0.0;  // negative zero counts as 0
    k.width = 0.2;
    k.gain = 1.000000002;
    k.divergence = 0.25;
    b = single_block_doc(k);
    EXPECT_EQ(b.find("coordinate=\"Z\""), std::string::npos);
    // A non-zero width brings height and depth with it, even when they are zero.
    EXPECT_NE(b.find("<width>0.200000</width><height>0.000000</height><depth>0.000000</depth>"), std::string::npos);
    EXPECT_NE(b.find("<gain>1.000000</gain>"), std::string::npos);
    // Divergence goes just before jumpPosition. Its positionRange attribute holds the value, and
    // its content is 1.
    EXPECT_NE(b.find("<objectDivergence positionRange=\"0.250000\">1.000000</objectDivergence><jumpPosition"),
              std::string::npos);

    k.width = 0;
    // A gain 1e-10 above 1 counts as 1 and is left out. The earlier gain, 2e-9 above 1, was
    // written even though it prints as 1.000000.
    k.gain = 1.0000000001;
    k.divergence = 0;
    b = single_block_doc(k);
    EXPECT_EQ(b.find("<width>"), std::string::npos);
    EXPECT_EQ(b.find("<gain"), std::string::npos);
    EXPECT_EQ(b.find("objectDivergence"), std::string::npos);
    k.gain = 0.5;
    EXPECT_NE(single_block_doc(k).find("<gain>0.500000</gain>"), std::string::npos);
}

TEST(Axml, BlockSizesAndNumbering) {
    // The size of the reference document, used as the base for the size differences below.
    const size_t base = build_axml(unit_tracks(), 0.032, 48000, nullptr).size();
    std::vector<Track> tracks = unit_tracks();
    // Each of the nine copies adds 308 bytes. Since z is 0, each block writes X and Y positions
    // only.
    for (int j = 0; j < 9; ++j) tracks[9].blocks.push_back(tracks[9].blocks[0]);  // ten blocks on track 10
    const std::string doc = build_axml(tracks, 0.032, 48000, nullptr);
    EXPECT_EQ(doc.size(), base + 9 * 308);  // X and Y only
    EXPECT_NE(doc.find("audioChannelFormatID=\"AC_0003100a\""), std::string::npos);
    // Channel and block numbers are written in hex: object 10 is 3100a, and its tenth block is
    // 0000000a.
    EXPECT_NE(doc.find("audioBlockFormatID=\"AB_0003100a_0000000a\""), std::string::npos);

    tracks = unit_tracks();
    Keyframe full = tracks[0].blocks[0];
    full.z = 0.5;
    full.width = full.depth = full.height = 0.5;
    full.gain = 0.5;
    full.divergence = 0.5;
    tracks[0].blocks.push_back(full);
    // Track 1 ends up with two full blocks, one with Z, extents, gain and divergence. Removing the
    // copy and comparing sizes shows that such a block costs 518 bytes.
    tracks[0].blocks[0] = full;
    const size_t one_full = build_axml(tracks, 0.032, 48000, nullptr).size();
    tracks[0].blocks.pop_back();
    EXPECT_EQ(one_full - build_axml(tracks, 0.032, 48000, nullptr).size(), 518u);
}

// The written times of track 1's blocks: rtime, duration, interpolationLength.
std::vector<std::array<std::string, 3>> written_times(const std::string& doc) {
    // Collects the three times of each block of object 1, whose channel format is AC_00031001, up
    // to that format's closing tag. Each attribute is read from its first match after the block's
    // own ID.
    std::vector<std::array<std::string, 3>> out;
    const size_t end = doc.find("</audioChannelFormat>", doc.find("audioChannelFormatID=\"AC_00031001\""));
    for (size_t at = doc.find("audioBlockFormatID=\"AB_00031001_"); at < end;
         at = doc.find("audioBlockFormatID=\"AB_00031001_", at + 1)) {
        const auto value = [&](const std::string& key) {
            // Steps over the key, the '=' and the opening quote, which are key.size() + 2
            // characters.
            const size_t v = doc.find(key + "=\"", at) + key.size() + 2;
            return doc.substr(v, doc.find('"', v) - v);
        };
        out.push_back({value("rtime"), value("duration"), value("interpolationLength")});
    }
    return out;
}

// Each duration is the next block's rounded start (or the object's end)
// less the block's own rounded start, so that the blocks abut exactly as
// written.  At 48 kHz a sample is 2 1/12 units of 10 us: rounded on their
// own, the times of the blocks below would leave a gap, an overlap and a
// last block ending after its object.
TEST(Axml, BlockTimesAbutAsWritten) {
    struct Block {
        int64_t start, interpolation;
    };
    struct Case {
        const char* what;
        std::vector<Block> blocks;  // each lasts until the next, the last until 1536
        std::vector<std::array<std::string, 3>> written;
    };
    const Case cases[] = {
        // Starts 0, 16, 32, 64 are 0, 33.3, 66.7 and 133.3 units; 16 and 32
        // samples last 33.3 and 66.7 units.  On their own: 33 + 33 = 66
        // before 67 (a gap), 67 + 67 = 134 after 133 (an overlap).  The
        // third block's 32-sample interpolation, 0.00067 on its own, is
        // bounded by its written duration 0.00066.
        {"a gap and an overlap",
         {{0, 0}, {16, 16}, {32, 32}, {64, 512}},
         {{"00:00:00.00000", "00:00:00.00033", "0.00000"},
          {"00:00:00.00033", "00:00:00.00034", "0.00033"},
          {"00:00:00.00067", "00:00:00.00066", "0.00066"},
          {"00:00:00.00133", "00:00:00.03067", "0.01067"}}},
        // 102 samples are 212.5 units, 1434 samples 2987.5; in float64 both
        // lie a little above the half and round up: 213 + 2988 would end at
        // 3201, after the object's 3200.
        {"a last block past its object",
         {{0, 0}, {102, 1434}},
         {{"00:00:00.00000", "00:00:00.00213", "0.00000"}, {"00:00:00.00213", "00:00:00.02987", "0.02987"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Track> tracks = unit_tracks();
        tracks[0].blocks.clear();
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            Keyframe k;
            k.rtime = c.blocks[i].start;
            // Each block lasts until the next block's start, and the last until sample 1536 (0.032
            // s at 48 kHz).
            k.duration = (i + 1 < c.blocks.size() ? c.blocks[i + 1].start : 1536) - k.rtime;
            k.interpolation_length = c.blocks[i].interpolation;
            tracks[0].blocks.push_back(k);
        }
        const std::string doc = build_axml(tracks, 0.032, 48000, nullptr);
        EXPECT_EQ(written_times(doc), c.written);
        // The other tracks' single blocks are as before.
        EXPECT_NE(doc.find("AB_0003100f_00000001\" rtime=\"00:00:00.00000\" duration=\"00:00:00.03200\""),
                  std::string::npos);
    }
}

// Tracks read one at a time from a source give the document of the whole
// list; a source that fails, or a taker that stops, ends the document.
TEST(Axml, TracksFromASource) {
    const std::vector<Track> tracks = unit_tracks();
    // Hands out the tracks of a list one at a time. A track whose index equals failing returns a
    // failure before giving any block.
    struct Source final : TrackSource {
        const std::vector<Track>& tracks;
        size_t failing = SIZE_MAX;
        explicit Source(const std::vector<Track>& t) : tracks(t) {}
        size_t count() const override { return tracks.size(); }
        std::string name(size_t t) const override { return tracks[t].name; }
        Status blocks(size_t t, const KeyframeSink& put) const override {
            if (t == failing) return Status::fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "oamd", "track failed");
            for (const Keyframe& k : tracks[t].blocks) {
                // A refusal from the sink stops the blocks of this track, and the call still
                // reports success.
                if (!put(k)) break;
            }
            return Status{};
        }
    };
    Source source(tracks);
    std::string doc;
    const auto take = [&doc](std::string_view piece) {
        doc.append(piece);
        return true;
    };
    // Pieces appended in order give exactly the document that build_axml makes from the whole
    // list.
    ASSERT_TRUE(write_axml_from(source, 0.032, 48000, nullptr, take).ok());
    EXPECT_EQ(doc, build_axml(tracks, 0.032, 48000, nullptr));
    source.failing = 3;
    // The source's failure passes through with its code and message unchanged.
    const Status failed = write_axml_from(source, 0.032, 48000, nullptr, take);
    EXPECT_EQ(failed.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(failed.message, "track failed");
    source.failing = SIZE_MAX;
    // A taker that refuses its first piece makes the call fail with KYR_ERR_OUTPUT_WRITE.
    const Status stopped = write_axml_from(source, 0.032, 48000, nullptr, [](std::string_view) { return false; });
    EXPECT_EQ(stopped.code, KYR_ERR_OUTPUT_WRITE);
}

// Trim configs of kind 0 (indices 0 and 4 to 7) are left out. Kind 1 writes only its type, kind 2
// writes zeros whatever its values, and kind 3 writes its values. A record's type is its config
// index (1, 2, 3, 8). Warp mode 5 is written as 3 in both elements.
TEST(Axml, TrimSection) {
    oamd::OamdTrim trim;
    trim.warp_mode = 5;
    const uint8_t kinds[9] = {0, 1, 2, 3, 0, 0, 0, 0, 3};
    for (int i = 0; i < 9; ++i) trim.configs[i].kind = kinds[i];
    trim.configs[2].centre_db = -6;  // ignored: disabled
    trim.configs[3].centre_db = -3;
    trim.configs[3].surround_db = 1.5;
    trim.configs[3].height_db = -36;
    trim.configs[3].balance_overhead = -0.5;
    trim.configs[3].balance_listener = 0.25;
    trim.configs[8].centre_db = 6;
    const std::string doc = build_axml(unit_tracks(), 0.032, 48000, &trim);
    const std::string zeros =
        "<centerTrim>0.000000</centerTrim><surroundTrim>0.000000</surroundTrim><heightTrim>0.000000</heightTrim>"
        "<balanceOverhead>0.000000</balanceOverhead><balanceListener>0.000000</balanceListener>";
    const std::string expected =
        "</audioStreamFormat><ObjectMasterFile><MasterContentInfo><render_warp_mode>3</render_warp_mode>"
        "</MasterContentInfo><TrimModeSetup><records><type>1</type></records><records><type>2</type>" +
        zeros +
        "</records><records><type>3</type><centerTrim>-3.000000</centerTrim><surroundTrim>1.500000</surroundTrim>"
        "<heightTrim>-36.000000</heightTrim><balanceOverhead>-0.500000</balanceOverhead>"
        "<balanceListener>0.250000</balanceListener></records><records><type>8</type>"
        "<centerTrim>6.000000</centerTrim><surroundTrim>0.000000</surroundTrim><heightTrim>0.000000</heightTrim>"
        "<balanceOverhead>0.000000</balanceOverhead><balanceListener>0.000000</balanceListener></records>"
        "</TrimModeSetup><WarpMode>3</WarpMode></ObjectMasterFile></audioFormatExtended></format></coreMetadata>"
        "</ebuCoreMain>";
    ASSERT_GE(doc.size(), expected.size());
    // The trim section sits between the last stream format and the closing tags.
    EXPECT_EQ(doc.substr(doc.size() - expected.size()), expected);

    // A warp mode within range is written as given in both places.
    trim.warp_mode = 2;
    const std::string two = build_axml(unit_tracks(), 0.032, 48000, &trim);
    EXPECT_NE(two.find("<render_warp_mode>2</render_warp_mode>"), std::string::npos);
    EXPECT_NE(two.find("<WarpMode>2</WarpMode>"), std::string::npos);
}

}  // namespace
}  // namespace kyr::adm

namespace kyr::adm {
namespace {

// A long programme's document reaches the writer in pieces of about 1 MiB
// that together are the whole document, and a refusal stops it.
TEST(Axml, PiecesMakeTheWholeDocument) {
    // 3000 blocks of 1536 samples are 4,608,000 samples, or 96 s at 48 kHz, the programme length
    // passed below. Non-zero Z, alternating gains and ramps make each block long, so 15 such
    // tracks pass three pieces.
    std::vector<Track> tracks;
    for (int n = 1; n <= 15; ++n) {
        Track t;
        t.name = "JOC_Object_" + std::to_string(n);
        for (int b = 0; b < 3000; ++b) {
            Keyframe k;
            k.rtime = 1536 * b;
            k.duration = 1536;
            k.x = 0.001 * b - 1.0;
            k.y = 0.5;
            k.z = 0.25;
            k.gain = b % 2 == 0 ? 1.0 : 0.5;
            k.interpolation_length = 512;
            t.blocks.push_back(k);
        }
        tracks.push_back(t);
    }
    const std::string whole = build_axml(tracks, 96.0, 48000, nullptr);
    ASSERT_GT(whole.size(), 3 * kAxmlPiece);
    std::string joined;
    size_t pieces = 0;
    ASSERT_TRUE(write_axml(tracks, 96.0, 48000, nullptr, [&](std::string_view piece) {
        // A piece may run past kAxmlPiece, but by less than 4096 bytes.
        EXPECT_LT(piece.size(), kAxmlPiece + 4096);
        joined.append(piece);
        ++pieces;
        return true;
    }));
    EXPECT_EQ(joined, whole);
    EXPECT_GE(pieces, 3u);
    size_t calls = 0;
    // This taker accepts the first piece and refuses the second. write_axml then returns false and
    // makes no further call.
    EXPECT_FALSE(write_axml(tracks, 96.0, 48000, nullptr, [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace kyr::adm
