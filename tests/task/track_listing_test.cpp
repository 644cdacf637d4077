// ffmpeg's listing of a container's tracks (the header of "-f framecrc"):
// listings written by Debian's ffmpeg 5.1 for containers made by it, and
// hand-made ones that must not read as a listing; the track a conversion
// takes among the tracks listed; and the log's head and tail put together.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "task/ffmpeg_log.h"
#include "task/track_listing.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

// A Matroska file of a video, the JOC programme, SubRip subtitles and a
// font attachment.
constexpr const char* kMatroska = R"(#extradata 0:       47, 0xb515088f
#extradata 3:        9, 0x1268035b
#software: Lavf59.27.100
#tb 0: 1/1000
#media_type 0: video
#codec_id 0: mpeg4
#dimensions 0: 64x64
#sar 0: 1/1
#tb 1: 1/1000
#media_type 1: audio
#codec_id 1: eac3
#sample_rate 1: 48000
#channel_layout_name 1: 5.1(side)
#tb 2: 1/1000
#media_type 2: subtitle
#codec_id 2: subrip
#tb 3: 1/90000
#media_type 3: attachment
#codec_id 3: ttf
)";

// A QuickTime file of mono AAC and a video, whose first AAC packet (before
// the start) ffmpeg writes as well.
constexpr const char* kWithPacket = R"(#extradata 0:        5, 0x03460155
#extradata 1:       47, 0xc5dd094d
#software: Lavf59.27.100
#tb 0: 1/44100
#media_type 0: audio
#codec_id 0: aac
#sample_rate 0: 44100
#channel_layout_name 0: mono
#tb 1: 1/12800
#media_type 1: video
#codec_id 1: mpeg4
#dimensions 1: 320x240
#sar 1: 1/1
0,      -1024,      -1024,     1024,      258, 0x2c5b786a, F=0x5, S=1,       10
)";

// "kind codec described" of each track, in order.
std::vector<std::string> summary(const TrackListing& listing) {
    std::vector<std::string> out;
    for (size_t i = 0; i < listing.tracks.size(); ++i) {
        const ContainerStream& t = listing.tracks[i];
        EXPECT_EQ(t.index, static_cast<int>(i));
        out.push_back(t.kind + " " + t.codec + (t.described ? "" : " undescribed"));
    }
    return out;
}

TEST(TrackListing, ReadsFfmpegsListings) {
    TrackListing listing = parse_track_listing(kMatroska, true);
    ASSERT_TRUE(listing.complete) << listing.missing;
    EXPECT_EQ(summary(listing),
              (std::vector<std::string>{"Video mpeg4", "Audio eac3", "Subtitle subrip", "Attachment ttf"}));
    // A packet line ends the listing, whole or not.
    for (const bool whole : {true, false}) {
        listing = parse_track_listing(kWithPacket, whole);
        ASSERT_TRUE(listing.complete) << listing.missing;
        EXPECT_EQ(summary(listing), (std::vector<std::string>{"Audio aac", "Video mpeg4"}));
    }
    // A track ffmpeg lists without what describes it (hand-made: its muxer
    // refuses an audio track without a rate).
    listing = parse_track_listing(
        "#media_type 0: audio\n#codec_id 0: aac\n#sample_rate 0: 0\n#channel_layout_name 0: \n"
        "#media_type 1: audio\n#codec_id 1: none\n#sample_rate 1: 48000\n#channel_layout_name 1: stereo\n"
        "#media_type 2: data\n#codec_id 2: none\n#media_type 3: video\n#codec_id 3: none\n#media_type 4: (null)\n"
        "#codec_id 4: none\n",
        true);
    ASSERT_TRUE(listing.complete) << listing.missing;
    EXPECT_EQ(summary(listing), (std::vector<std::string>{"Audio aac undescribed", "Audio none undescribed",
                                                          "Data none", "Video none undescribed", "Unknown none"}));
}

TEST(TrackListing, WhatDoesNotReadAsAListingIsNone) {
    const std::string matroska = kMatroska;
    struct Case {
        const char* name;
        std::string text;
        bool whole;
        std::string missing;
    };
    const std::string not_one = "ffmpeg's listing of them does not read as one";
    const std::vector<Case> cases = {
        {"cut inside its last line", matroska.substr(0, matroska.size() - 3), true,
         "ffmpeg's listing of them is cut short"},
        {"cut at a line's end, the file longer", matroska, false, "ffmpeg's listing of them is larger than 1 MiB"},
        {"no track", "#software: Lavf59.27.100\n", true, "ffmpeg's listing of them names no track"},
        {"empty", "", true, "ffmpeg's listing of them names no track"},
        {"a track skipped", "#media_type 0: audio\n#codec_id 0: eac3\n#media_type 2: audio\n#codec_id 2: aac\n", true,
         not_one},
        {"a codec for another track", "#media_type 0: audio\n#codec_id 1: eac3\n", true, not_one},
        {"a codec before any track", "#codec_id 0: eac3\n#media_type 0: audio\n", true, not_one},
        {"a track without a codec", "#media_type 0: audio\n#media_type 1: audio\n#codec_id 1: eac3\n", true, not_one},
        {"a number too long", "#media_type 0000000: audio\n#codec_id 0: eac3\n", true, not_one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackListing listing = parse_track_listing(c.text, c.whole);
        EXPECT_FALSE(listing.complete);
        EXPECT_TRUE(listing.tracks.empty());
        EXPECT_EQ(listing.missing, c.missing);
    }
}

TEST(TrackListing, ReadsTheFileWithinItsLimit) {
    test::TempDir dir;
    const std::string path = dir.file("tracks.txt");
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Read through the folder's descriptor, as the task reads it.
    const auto read_listing = [folder] {
        std::string refusal;
        TrackListing listing = read_track_listing(folder, "tracks.txt", &refusal);
        EXPECT_EQ(refusal, "");
        return listing;
    };
    EXPECT_EQ(read_listing().missing, "ffmpeg wrote no listing of them");
    test::write_file(path, {});
    EXPECT_EQ(read_listing().missing, "ffmpeg wrote no listing of them");
    const std::string matroska = kMatroska;
    test::write_file(path, std::vector<uint8_t>(matroska.begin(), matroska.end()));
    EXPECT_EQ(read_listing().tracks.size(), 4u);
    // A header over the limit is refused, packets after a header within it
    // are not read.
    std::string header;
    for (int i = 0; header.size() <= kTrackListingBytes; ++i) {
        header += "#media_type " + std::to_string(i) + ": audio\n#codec_id " + std::to_string(i) + ": eac3\n";
    }
    test::write_file(path, std::vector<uint8_t>(header.begin(), header.end()));
    EXPECT_EQ(read_listing().missing, "ffmpeg's listing of them is larger than 1 MiB");
    std::string packets = matroska;
    while (packets.size() <= 2 * kTrackListingBytes) packets += "0,          0,          0,       32,     2626, 0x0\n";
    test::write_file(path, std::vector<uint8_t>(packets.begin(), packets.end()));
    EXPECT_EQ(read_listing().tracks.size(), 4u);
    ::close(folder);
}

// The words ffmpeg gave where its listing muxer refused a track (a log of
// ffmpeg 5.1 listing an MPEG-TS whose second audio track has no packets),
// and none in a log without them.
TEST(TrackListing, TheWordsOfARefusedListing) {
    EXPECT_EQ(listing_refusal("[info]   Stream #0:1[0x101]: Audio: aac ([15][0][0][0] / 0x000F), 0 channels, fltp\n"
                              "[framecrc @ 0x55f7eecf31c0] [error] sample rate not set\n"
                              "[error] Could not write header for output file #0 (incorrect codec parameters ?): "
                              "Invalid argument\n"),
              "sample rate not set");
    EXPECT_EQ(listing_refusal("[framecrc @ 0x55f7eecf31c0] dimensions not set\r\nmore"), "dimensions not set");
    EXPECT_EQ(listing_refusal("[error] Could not write header for output file #0\n"), "");
    EXPECT_EQ(listing_refusal("[framecrc @ 0x1"), "");
}

// ffmpeg's words quote the input's bytes: they reach the message escaped,
// as every text from outside does, without its terminal codes, and cut
// between two escapes.
TEST(TrackListing, TheWordsOfARefusedListingAreEscaped) {
    struct Case {
        const char* name;
        std::string words;
        std::string shown;
    };
    std::string forty_escapes;
    for (int i = 0; i < 40; ++i) forty_escapes += "\\x02";
    const std::vector<Case> cases = {
        {"control bytes", "codec \x01\x7f\x1c not set", "codec \\x01\\x7F\\x1C not set"},
        {"bytes that are no UTF-8", "tag \xff\xc3 and \xe2\x82", "tag \\xFF\\xC3 and \\xE2\\x82"},
        {"a tab and a backslash", "a\tb\\c", "a\\tb\\\\c"},
        {"a C1 control and a line separator", "x\xc2\x85y\xe2\x80\xa8z", "x\\xC2\\x85y\\xE2\\x80\\xA8z"},
        {"UTF-8 kept", "pi\xc3\xb1o \xe2\x99\xaa", "pi\xc3\xb1o \xe2\x99\xaa"},
        {"colours dropped", "\x1b[1;31msample rate not set\x1b[0m", "sample rate not set"},
        {"cut before an escape", std::string(158, 'a') + "\x01tail", std::string(158, 'a') + "..."},
        {"cut between escapes", std::string(100, '\x02'), forty_escapes + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = "[info] Input #0\n[framecrc @ 0x55f7eecf31c0] [error] " + c.words + "\nmore\n";
        EXPECT_EQ(listing_refusal(log), c.shown);
    }
}

// The first E-AC-3 or AC-3 track whose start carries JOC objects is taken,
// never one after a track whose start told nothing: that one may be the
// first that carries them, and the first of them is taken as when none
// does.  A track coded at another rate than 48 kHz carries none and is
// passed over; it is taken only when every track asked is.
TEST(TrackListing, TheFirstTrackCarryingJocIsTaken) {
    const ContainerStream aac{0, "Audio", "aac"};
    const ContainerStream video{1, "Video", "h264"};
    const ContainerStream ac3{2, "Audio", "ac3"};
    const ContainerStream eac3{3, "Audio", "eac3"};
    const ContainerStream joc{4, "Audio", "eac3"};
    const ContainerStream subtitle{5, "Subtitle", "eac3"};
    const ContainerStream late_joc{6, "Audio", "eac3"};
    struct Case {
        const char* name;
        std::vector<ContainerStream> tracks;
        int unknown;                  // the track whose start tells nothing; -1: none
        std::vector<int> other_rate;  // tracks coded at another rate
        int chosen;                   // -1: none
        std::vector<int> asked;       // the tracks asked about, in order
    };
    const std::vector<Case> cases = {
        {"the JOC track after others", {aac, video, ac3, eac3, joc}, -1, {}, 4, {2, 3, 4}},
        {"the first carries JOC", {joc, ac3, eac3}, -1, {}, 4, {4}},
        {"none carries JOC: the first of them", {video, ac3, eac3, subtitle}, -1, {}, 2, {2, 3}},
        {"one E-AC-3 track: nothing asked", {aac, eac3}, -1, {}, 3, {}},
        {"no E-AC-3 or AC-3: the first audio track", {video, aac}, -1, {}, 0, {}},
        {"no audio track", {video, subtitle}, -1, {}, -1, {}},
        {"nothing listed", {}, -1, {}, -1, {}},
        {"an unknown start before the JOC track", {aac, ac3, eac3, joc}, 3, {}, 2, {2, 3}},
        {"the first start unknown", {ac3, joc}, 2, {}, 2, {2}},
        {"an unknown start after the JOC track", {ac3, joc, eac3}, 3, {}, 4, {2, 4}},
        {"the JOC track unknown, one after it carries", {ac3, joc, late_joc}, 4, {}, 2, {2, 4}},
        {"a track at another rate before the JOC track", {ac3, joc}, -1, {2}, 4, {2, 4}},
        {"none carries JOC: the first at 48 kHz", {ac3, eac3, late_joc}, -1, {2, 6}, 3, {2, 3, 6}},
        {"every track at another rate: the first", {ac3, eac3}, -1, {2, 3}, 2, {2, 3}},
        {"another rate, then an unknown start", {ac3, eac3, joc}, 3, {2}, 2, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> asked;
        const ContainerStream* chosen = choose_track(c.tracks, [&](const ContainerStream& track) {
            asked.push_back(track.index);
            if (track.index == c.unknown) return JocCarriage::unknown;
            if (std::find(c.other_rate.begin(), c.other_rate.end(), track.index) != c.other_rate.end())
                return JocCarriage::other_rate;
            return track.index == joc.index || track.index == late_joc.index ? JocCarriage::carried
                                                                             : JocCarriage::absent;
        });
        EXPECT_EQ(chosen != nullptr ? chosen->index : -1, c.chosen);
        EXPECT_EQ(asked, c.asked);
    }
}

// A log of which the head and the tail were kept reads as the whole log
// when they meet, and as their whole lines when lines between them are
// lost.
TEST(TrackListing, KeptLogText) {
    const std::string log = "one\ntwo\nthree\nfour\n";
    EXPECT_EQ(kept_log_text("", log, log.size()), log);
    EXPECT_EQ(kept_log_text(log, log.substr(10), log.size()), log);
    EXPECT_EQ(kept_log_text(log.substr(0, 10), log.substr(10), log.size()), log);
    EXPECT_EQ(kept_log_text(log.substr(0, 12), log.substr(8), log.size()), log);
    EXPECT_EQ(kept_log_text(log.substr(0, 6), log.substr(10), log.size()), "one\nfour\n");
    EXPECT_EQ(kept_log_text(log.substr(0, 8), log.substr(14), log.size() + 100), "one\ntwo\n");
}

}  // namespace
}  // namespace kyr::task
