// The ADM master of every road of the built kyr_cli read as a strict reader
// of the audio definition model reads it (tests/tools/check_adm_conformance.py,
// written from the model's rules with Python's XML parser): from the core
// that ffmpeg decodes and from --bed, with and without a trim element, one
// frame long and long programmes with many blocks per object, whose block
// times the checker compares exactly as written.  The checker itself must
// refuse each fault such a reader refuses, shown on a master with one fault
// put in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "e2e/adm_file_reader.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

using kyr::test::quoted;

std::string checker() {
    return "/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/check_adm_conformance.py");
}

// Programmes made once for the program: NAME.ec3 (and containers) with
// their core PCM and expectations.
class AdmConformance : public kyr::test::CliTest<AdmConformance> {
protected:
    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string dir = shared_->path().string();
        // Long: 300 frames of six moving objects, two metadata blocks per
        // frame, a trim element (an ffmpeg-encoded 5.1 core).
        kyr::test::make_programme(dir, "long", "--frames 300 --objects 6 --blocks 2");
        // Long without trim, also in an .m4a, with a 5.1 bed.
        kyr::test::make_programme(dir, "plain", "--frames 200 --objects 4 --programme bed --no-trim --container m4a");
        // One frame: synthetic 7.1 cores (given with --bed) and
        // ffmpeg-encoded 5.1 ones to decode, each with and without trim.
        kyr::test::make_programme(dir, "one", "--frames 1 --config 1 --objects 3");
        kyr::test::make_programme(dir, "one_plain", "--frames 1 --config 2 --objects 2 --no-trim");
        kyr::test::make_programme(dir, "one_decoded", "--frames 1 --objects 5");
        kyr::test::make_programme(dir, "one_decoded_plain", "--frames 1 --objects 2 --no-trim");
        kyr::test::make_programme(dir, "fixed", "--frames 40 --config 3 --programme bed_only");
        // A minute and 20 s of six moving objects with two metadata blocks
        // per frame (synthetic 7.1 cores, given with --bed): thousands of
        // blocks per object whose written times must abut exactly.
        kyr::test::make_programme(dir, "minute", "--seconds 60 --config 1 --objects 6 --blocks 2");
        kyr::test::make_programme(dir, "twenty", "--seconds 20 --config 1 --objects 6 --blocks 2 --no-trim");
    }

    // The programme's frame count from its expectations.
    static int frames_of(const std::string& programme) {
        std::ifstream in(shared(programme + ".expect.txt"));
        std::string key;
        int frames = -1;
        while (in >> key) {
            if (key == "frames") {
                in >> frames;
                break;
            }
        }
        return frames;
    }

    // kyr_cli on INPUT (the core from --bed when `bed`), the master at
    // `output`; the test stops when it fails.
    static void convert(const std::string& programme, const std::string& suffix, bool bed, const std::string& options,
                        const std::string& output) {
        std::string command = quoted(KYR_CLI_PROGRAM) + " " + quoted(shared(programme + suffix)) + " -o " +
                              quoted(output) + " --quiet " + options;
        if (bed) command += " --bed " + quoted(shared(programme + ".core_f32le.raw"));
        const auto r = kyr::test::run_command(command + " 2>&1");
        ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
    }
};

struct Road {
    const char* name;
    const char* programme;
    const char* suffix;
    bool bed;
    const char* options;
    bool trim;
    size_t min_blocks;  // at least this many blocks in the document
};

TEST_F(AdmConformance, EveryRoadWritesAMasterTheModelAccepts) {
    const Road roads[] = {
        {"decoded, long, trim", "long", ".ec3", false, "", true, 6 * 250},
        {"--bed, long, trim, dense64", "long", ".ec3", true, "--trajectory-mode dense64", true, 6 * 2000},
        {"decoded from .m4a, long, no trim", "plain", ".m4a", false, "", false, 4 * 150},
        {"--bed, long, no trim", "plain", ".ec3", true, "", false, 4 * 150},
        {"--bed, one frame, trim", "one", ".ec3", true, "", true, 25},
        {"--bed, one frame, no trim", "one_plain", ".ec3", true, "", false, 25},
        {"decoded, one frame, trim", "one_decoded", ".ec3", false, "", true, 25},
        {"decoded, one frame, no trim", "one_decoded_plain", ".ec3", false, "", false, 25},
        {"decoded, objects pinned to the bed", "fixed", ".ec3", false, "", true, 25},
        {"--bed, a minute, trim", "minute", ".ec3", true, "", true, 6 * 1875},
        {"--bed, 20 s, no trim, dense64", "twenty", ".ec3", true, "--trajectory-mode dense64", false, 6 * 10000},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string master = dir_.file("master.wav");
        convert(road.programme, road.suffix, road.bed, road.options, master);
        const auto r = kyr::test::run_command(checker() + " " + quoted(master) + " --trim " +
                                              (road.trim ? "present" : "absent") + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        unsigned version = 0;
        unsigned uids = 0;
        unsigned rows = 0;
        unsigned channels = 0;
        size_t blocks = 0;
        unsigned long long samples = 0;
        unsigned problems = 1;
        const char* summary = std::strstr(r.output.c_str(), "checked version");
        ASSERT_NE(summary, nullptr) << r.output;
        ASSERT_EQ(std::sscanf(summary,
                              "checked version %u: %u track UIDs, %u chna rows, %u channel formats, %zu blocks, %llu "
                              "samples; %u problems",
                              &version, &uids, &rows, &channels, &blocks, &samples, &problems),
                  7)
            << r.output;
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(uids, 25u);
        EXPECT_EQ(rows, 25u);
        EXPECT_EQ(channels, 25u);
        EXPECT_GE(blocks, road.min_blocks);
        EXPECT_EQ(samples, 1536ull * static_cast<unsigned>(frames_of(road.programme)));
        EXPECT_EQ(problems, 0u);
    }
}

// A master with one fault put into its axml or chna chunk (the audio and
// the other chunks as written).
void write_with(const std::string& from, const std::string& to, const std::string& axml, const std::string& chna) {
    const std::vector<uint8_t> bytes = kyr::test::read_file(from);
    const kyr::test::RiffFile riff = kyr::test::read_riff(bytes);
    ASSERT_TRUE(riff.ok);
    std::vector<uint8_t> out(bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(riff.data_offset + riff.data_size));
    const std::pair<const char*, const std::string*> chunks[] = {
        {"axml", &axml}, {"chna", &chna}, {"dbmd", &riff.chunks.at("dbmd")}};
    for (const auto& [id, body] : chunks) {
        out.insert(out.end(), id, id + 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(body->size() >> (8 * i)));
        out.insert(out.end(), body->begin(), body->end());
        if (body->size() % 2 != 0) out.push_back(0);
    }
    const uint64_t riff_size = out.size() - 8;
    for (int i = 0; i < 8; ++i) out[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(riff_size >> (8 * i));
    kyr::test::write_file(to, out);
}

TEST_F(AdmConformance, TheCheckerRefusesWhatAStrictReaderRefuses) {
    const std::string master = dir_.file("master.wav");
    convert("one", ".ec3", true, "", master);
    const kyr::test::RiffFile riff = kyr::test::read_riff(kyr::test::read_file(master));
    ASSERT_TRUE(riff.ok);
    const std::string& axml = riff.chunks.at("axml");
    const std::string& chna = riff.chunks.at("chna");

    struct Fault {
        const char* what;
        bool in_chna;
        std::string anchor;
        std::string replacement;
        const char* message;
    };
    const std::string one_block = "rtime=\"00:00:00.00000\" duration=\"00:00:00.03200\"";
    // Object 1's only block, and the same block cut into several with the
    // times given (rtime, duration): each its rounded length on its own,
    // as a reader that takes times exactly refuses them.
    const size_t first = axml.find("<audioBlockFormat audioBlockFormatID=\"AB_00031001_00000001\"");
    ASSERT_NE(first, std::string::npos);
    const std::string block = axml.substr(first, axml.find("</audioBlockFormat>", first) + 19 - first);
    const auto cut = [&](std::initializer_list<std::pair<const char*, const char*>> times) {
        std::string out;
        int j = 0;
        for (const auto& [rtime, duration] : times) {
            std::string b = block;
            b.replace(b.find("_00000001"), 9, "_0000000" + std::to_string(++j));
            b.replace(b.find(one_block), one_block.size(),
                      std::string("rtime=\"") + rtime + "\" duration=\"" + duration + "\"");
            out += b;
        }
        return out;
    };
    const Fault faults[] = {
        {"a gain unit in a version 1 document", false, "<jumpPosition",
         "<gain gainUnit=\"linear\">0.500000</gain><jumpPosition", "gainUnit is a version 2 feature"},
        {"a PCM stream format naming its pack", false,
         "</audioChannelFormatIDRef><audioTrackFormatIDRef>AT_00031001_01",
         "</audioChannelFormatIDRef><audioPackFormatIDRef>AP_00031001</audioPackFormatIDRef>"
         "<audioTrackFormatIDRef>AT_00031001_01",
         "AS_00031001: a PCM stream format names its channel format, not the pack AP_00031001"},
        {"an LFE without its low-pass", false, "<frequency typeDefinition=\"lowPass\">120</frequency>", "",
         "AC_00011004: speaker label RC_LFE, but no lowPass frequency"},
        {"a low-pass on another channel", false, "<speakerLabel>RC_C</speakerLabel></audioBlockFormat>",
         "<speakerLabel>RC_C</speakerLabel></audioBlockFormat><frequency typeDefinition=\"lowPass\">120</frequency>",
         "AC_00011003: a lowPass frequency on a channel that is not the LFE"},
        {"a divergence without its amount", false, "<jumpPosition",
         "<objectDivergence positionRange=\"0.250000\"/><jumpPosition", "objectDivergence: carries no value"},
        {"a reference to nothing", false, "<audioObjectIDRef>AO_100b<", "<audioObjectIDRef>AO_10ff<",
         "audioObjectIDRef 'AO_10ff' names no audioObject"},
        {"a time of three decimals", false, "end=\"00:00:00.03200\"", "end=\"00:00:00.032\"",
         "end: time '00:00:00.032' is not hh:mm:ss.fffff"},
        {"a time between samples", false, one_block, "rtime=\"00:00:00.00000\" duration=\"00:00:00.03199\"",
         "time '00:00:00.03199' lies between samples"},
        {"a block past its object's end", false, one_block, "rtime=\"00:00:00.00000\" duration=\"00:00:00.03300\"",
         "AB_00031001_00000001: ends at 00:00:00.03300, after its object AO_100b (00:00:00.03200)"},
        {"a last block short of its object's end", false, one_block,
         "rtime=\"00:00:00.00000\" duration=\"00:00:00.03100\"",
         "AB_00031001_00000001: the last block ends at 00:00:00.03100, before its object AO_100b (00:00:00.03200)"},
        // Samples 0, 32, 64 and 1536 are 0, 66.7, 133.3 and 3200 units of
        // 10 us: 67 + 67 ends one unit after the third block's 133.
        {"blocks overlapping by 10 us", false, block,
         cut({{"00:00:00.00000", "00:00:00.00067"},
              {"00:00:00.00067", "00:00:00.00067"},
              {"00:00:00.00133", "00:00:00.03067"}}),
         "AB_00031001_00000003: starts at 00:00:00.00133, the block before ends at 00:00:00.00134 (an overlap of "
         "10 us)"},
        // Samples 16 and 32 are 33.3 and 66.7 units: 33 + 33 ends one unit
        // before the third block's 67.
        {"blocks 10 us apart", false, block,
         cut({{"00:00:00.00000", "00:00:00.00033"},
              {"00:00:00.00033", "00:00:00.00033"},
              {"00:00:00.00067", "00:00:00.03133"}}),
         "AB_00031001_00000003: starts at 00:00:00.00067, the block before ends at 00:00:00.00066 (a gap of 10 us)"},
        {"a block lasting no time", false, block,
         cut({{"00:00:00.00000", "00:00:00.00000"}, {"00:00:00.00000", "00:00:00.03200"}}),
         "AB_00031001_00000001: lasts no time"},
        // 0.03201 s is sample 1536.48: counted on samples it would pass.
        {"an interpolation 10 us longer than its block", false, "interpolationLength=\"0.00000\"",
         "interpolationLength=\"0.03201\"",
         "AB_00031001_00000001: interpolation over 0.03201 s, longer than the block's duration 00:00:00.03200"},
        {"a block named after another channel", false, "audioBlockFormatID=\"AB_00031002_00000001\"",
         "audioBlockFormatID=\"AB_00031003_00000001\"",
         "block identifier 'AB_00031003_00000001' does not carry its channel's digits"},
        {"an object identifier of five digits", false, "audioObjectID=\"AO_1001\"", "audioObjectID=\"AO_01001\"",
         "audioObjectID 'AO_01001' is not of the form"},
        {"a pack without its name", false, " audioPackFormatName=\"EAC3JOCBedPack\"", "",
         "AP_00011001: required attribute audioPackFormatName missing"},
        {"trim records out of order", false, "<type>2</type>", "<type>1</type>", "trim record type '1' after 1"},
        {"a chna row naming another pack", true, "ATU_0000000bAT_00031001_01AP_00031001",
         "ATU_0000000bAT_00031001_01AP_00031002",
         "chna row of ATU_0000000b names AT_00031001_01 and AP_00031002, the axml AT_00031001_01 and AP_00031001"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        std::string a = axml;
        std::string c = chna;
        std::string& text = f.in_chna ? c : a;
        const size_t at = text.find(f.anchor);
        ASSERT_NE(at, std::string::npos) << f.anchor;
        text.replace(at, f.anchor.size(), f.replacement);
        const std::string broken = dir_.file("broken.wav");
        write_with(master, broken, a, c);
        const auto r = kyr::test::run_command(checker() + " " + quoted(broken) + " 2>&1");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(f.message), std::string::npos) << r.output;
    }
    // The master itself, rewritten unchanged, passes.
    const std::string same = dir_.file("same.wav");
    write_with(master, same, axml, chna);
    EXPECT_EQ(kyr::test::read_file(same), kyr::test::read_file(master));
    EXPECT_EQ(kyr::test::run_command(checker() + " " + quoted(same) + " --trim present").status, 0);
}

}  // namespace
