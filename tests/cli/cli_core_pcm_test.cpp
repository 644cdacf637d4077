// The built kyr_cli on core PCM that holds a NaN or an infinity, supplied
// with --bed or decoded by ffmpeg (a stand-in that writes edited PCM): on
// every road (ADM master, kept objects16, speaker layouts, binaural) the
// run fails with the input-format code at the audio frame that holds it,
// naming the PCM, the frame, the channel and the sample, and leaves no
// product behind, only its report.  And on --bed files of other lengths:
// one that holds the frames the run converts (with --duration, of an
// elementary stream or a container) converts them, also when it runs on;
// one that ends before them is refused up front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::names_in;
using kyr::test::Ran;
using kyr::test::read_text;

constexpr uint32_t kNaN = 0x7fc00000u;
constexpr uint32_t kPlusInf = 0x7f800000u;
constexpr uint32_t kMinusInf = 0xff800000u;

// Where a bad sample goes, and the name the message must give its channel
// (the core's channels in speaker-mask order: L R C LFE Ls Rs for 5.1, L R
// C LFE Lrs Rrs Ls Rs for the 7.1 core of configuration 1).
struct Place {
    uint64_t frame;
    uint32_t sample;
    uint32_t channel;
    std::string name;
};

// A 4 s programme with a 5.1 core, a 40-frame one with a 7.1 core and a
// compiled HRTF cache, made once for the program.
class CliCorePcm : public kyr::test::CliTest<CliCorePcm> {
protected:
    CliCorePcm() : CliTest({"tmp", "out"}, "out/product.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds 4 --container m4a --container mkv");
        kyr::test::make_programme(gen, "q", "--config 1 --frames 40");
        kyr::test::fixture_step(
            "/usr/bin/python3 " +
            kyr::test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py") + " " +
            kyr::test::quoted(gen + "/c.kyrhrtf"));
    }

    // The options of each road after the input and the core.
    static std::vector<std::string> road(const std::string& name) {
        if (name == "adm") return {};
        if (name == "keep-raw") return {"--keep-raw"};
        if (name == "binaural") return {"--binaural", "--compiled-hrtf-cache", shared("c.kyrhrtf")};
        return {"--speaker-layout", name};
    }

    // Programme `programme`'s core with `bits` written at `at`, as a file
    // of this test.
    std::string edited_core(const std::string& programme, int channels, const Place& at, uint32_t bits) const {
        std::vector<uint8_t> bytes = kyr::test::read_file(shared(programme + ".core_f32le.raw"));
        const uint64_t index = (at.frame * 1536 + at.sample) * static_cast<uint64_t>(channels) + at.channel;
        std::memcpy(&bytes[index * 4], &bits, 4);
        const std::string path = (root_ / "core.raw").string();
        kyr::test::write_file(path, bytes);
        return path;
    }

    Ran run(std::vector<std::string> args) { return run_into(output_, std::move(args)); }

    Ran run_into(const std::string& output, std::vector<std::string> args) {
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        for (const std::string& a : {std::string("-o"), output, std::string("--quiet")}) args.push_back(a);
        return run_to_end(std::move(args), 300);
    }

    // Exit status 1, the one error (as the event line and the program's
    // own line), its code in the summary and the report, and nothing left
    // but the report: no product, no kept objects16, nothing in the
    // temporary folder.
    void expect_refused(const Ran& ran, const std::string& stage, const std::string& message) {
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT", stage + ": " + message);
        const std::string report = read_text(output_ + ".report.json");
        EXPECT_NE(report.find("\"error_code\": 8,"), std::string::npos) << report;
        EXPECT_NE(report.find("\"error_stage\": \"" + stage + "\","), std::string::npos) << report;
        EXPECT_EQ(names_in(out_dir_), std::set<std::string>{"product.wav.report.json"});
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
        fs::remove(output_ + ".report.json");
    }

    static std::string words(const std::string& what, const std::string& kind, const Place& at) {
        return "frame " + std::to_string(at.frame) + ": " + what + " holds " + kind + " in channel " +
               std::to_string(at.channel) + " (" + at.name + ") at sample " + std::to_string(at.sample) +
               " of the frame; every sample must be a finite number";
    }
};

// One bad sample in --bed, on every road; frame 65 sample 160 channel 0 is
// float 600,000 of the 5.1 core.
TEST_F(CliCorePcm, BedWithOneNonFiniteSample) {
    struct Case {
        std::string road;
        std::string programme;
        int channels;
        Place at;
        uint32_t bits;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"adm", "p", 6, {65, 160, 0, "L"}, kNaN, "NaN"},       {"keep-raw", "p", 6, {0, 0, 2, "C"}, kNaN, "NaN"},
        {"5.1.4", "p", 6, {10, 5, 3, "LFE"}, kNaN, "NaN"},     {"binaural", "p", 6, {100, 1535, 5, "Rs"}, kNaN, "NaN"},
        {"adm", "p", 6, {30, 700, 4, "Ls"}, kPlusInf, "+Inf"}, {"adm", "p", 6, {124, 1000, 1, "R"}, kMinusInf, "-Inf"},
        {"7.1.4", "q", 8, {20, 64, 4, "Lrs"}, kNaN, "NaN"},    {"binaural", "q", 8, {39, 3, 6, "Ls"}, kPlusInf, "+Inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road + " " + c.kind + " in frame " + std::to_string(c.at.frame));
        const std::string core = edited_core(c.programme, c.channels, c.at, c.bits);
        std::vector<std::string> args = {shared(c.programme + ".ec3"), "--bed", core};
        for (const std::string& a : road(c.road)) args.push_back(a);
        const Ran ran = run(args);
        expect_refused(ran, "bed_path", words("core PCM " + core, c.kind, c.at));
    }
}

// A bed of random bytes: the first sample that is not a finite number, as
// the test finds it, is the one named.
TEST_F(CliCorePcm, BedOfRandomBytes) {
    std::vector<uint8_t> bytes(fs::file_size(shared("p.core_f32le.raw")));
    std::mt19937 random(47);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const std::string core = (root_ / "random.raw").string();
    kyr::test::write_file(core, bytes);
    size_t index = 0;
    float value = 0.0f;
    for (;; ++index) {
        std::memcpy(&value, &bytes[index * 4], 4);
        if (!std::isfinite(value)) break;
    }
    const char* names[6] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    const Place at{index / 6 / 1536, static_cast<uint32_t>(index / 6 % 1536), static_cast<uint32_t>(index % 6),
                   names[index % 6]};
    const std::string kind = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    std::vector<std::string> args = {shared("p.ec3"), "--bed", core};
    for (const std::string& a : road("binaural")) args.push_back(a);
    expect_refused(run(args), "bed_path", words("core PCM " + core, kind, at));
}

// ffmpeg's decode holding a NaN or an infinity (a stand-in writes the
// edited core where ffmpeg would write its decode): the same refusal,
// naming the decode of the input.
TEST_F(CliCorePcm, DecodeWithOneNonFiniteSample) {
    struct Case {
        std::string road;
        Place at;
        uint32_t bits;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"adm", {50, 77, 3, "LFE"}, kNaN, "NaN"},
        {"9.1.6", {2, 1200, 1, "R"}, kMinusInf, "-Inf"},
        {"binaural", {90, 0, 0, "L"}, kPlusInf, "+Inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road + " " + c.kind);
        const std::string core = edited_core("p", 6, c.at, c.bits);
        const std::string pids = (root_ / "ffmpeg.pids").string();
        const std::string ffmpeg =
            kyr::test::write_ffmpeg_script((root_ / "ffmpeg").string(), pids, "exec cat " + kyr::test::quoted(core));
        std::vector<std::string> args = {shared("p.ec3"), "--ffmpeg", ffmpeg};
        for (const std::string& a : road(c.road)) args.push_back(a);
        const Ran ran = run(args);
        expect_refused(ran, "decode", words("the core PCM ffmpeg decoded from " + shared("p.ec3"), c.kind, c.at));
        EXPECT_EQ(kyr::test::pids_in(pids).size(), 1u) << "the stand-in decoded";
        fs::remove(pids);
    }
}

// --bed files of other lengths than the programme's (125 audio frames of
// 6 channels, 36864 bytes each): what a run reads is the first frames, as
// many as it converts (--duration 1 s: 32, 2 s: 63), so a bed that holds
// them converts the same product as the whole core, on an elementary
// stream and on the containers (whose stream is extracted only as far as
// the frames converted, and a little more); a bed that ends before them is
// refused before anything is converted.
TEST_F(CliCorePcm, BedHoldsTheFramesConverted) {
    const std::vector<uint8_t> core = kyr::test::read_file(shared("p.core_f32le.raw"));
    constexpr size_t kFrameBytes = 1536 * 6 * 4;
    ASSERT_EQ(core.size(), 125 * kFrameBytes);
    struct Case {
        std::string input;  // the programme's file
        size_t bed_frames;
        std::vector<std::string> options;
        std::string refused;  // the frames the refusal names; empty: converted
    };
    const std::vector<std::string> second = {"--duration", "1"};
    const std::vector<std::string> two_seconds = {"--duration", "2", "--speaker-layout", "2.0"};
    const std::vector<Case> cases = {
        {"p.ec3", 40, second, ""}, {"p.ec3", 32, second, ""},       {"p.ec3", 31, second, "32"},
        {"p.ec3", 126, {}, ""},  // a frame past the programme is not read
        {"p.ec3", 124, {}, "125"}, {"p.m4a", 125, two_seconds, ""}, {"p.mkv", 125, {"--duration", "2"}, ""},
        {"p.m4a", 40, second, ""}, {"p.mkv", 31, second, "32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " with a bed of " + std::to_string(c.bed_frames) + " frames");
        std::vector<uint8_t> bytes(c.bed_frames * kFrameBytes, 0);
        std::copy(core.begin(), core.begin() + static_cast<long>(std::min(bytes.size(), core.size())), bytes.begin());
        const std::string bed = (root_ / "bed.raw").string();
        kyr::test::write_file(bed, bytes);
        std::vector<std::string> args = {shared(c.input), "--bed", bed};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran ran = run(args);
        if (!c.refused.empty()) {
            const size_t frames = std::stoul(c.refused);
            expect_refused(ran, "bed_path",
                           "core PCM " + bed + " holds " + std::to_string(bytes.size()) + " bytes, but " + c.refused +
                               " audio frames of 6-channel float32 PCM need " + std::to_string(frames * kFrameBytes) +
                               " bytes");
            continue;
        }
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        if (ran.status != 0) continue;
        // The same product as the elementary stream with the whole core.
        const std::string reference = (root_ / "reference.wav").string();
        std::vector<std::string> whole = {shared("p.ec3"), "--bed", shared("p.core_f32le.raw")};
        whole.insert(whole.end(), c.options.begin(), c.options.end());
        const Ran ref = run_into(reference, whole);
        ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
        EXPECT_EQ(kyr::test::read_file(output_), kyr::test::read_file(reference));
        for (const fs::path& f : {fs::path(output_), fs::path(reference)}) {
            fs::remove(f);
            fs::remove(f.string() + ".report.json");
        }
    }
}

}  // namespace
