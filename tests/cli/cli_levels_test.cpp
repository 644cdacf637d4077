// The built kyr_cli on programmes that stay below full scale and that go
// beyond it: on every road the peak and the sample frames above full scale
// that the summary and the report give are those of the product, as numpy
// counts them (for the 24-bit ADM master: its samples before the
// conversion, the kept objects16 intermediate, and the rows it holds at full
// scale); a master that clips raises the clip notice, and the clip action
// abort refuses it while every other action keeps it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::names_in;
using kyr::test::Ran;
using kyr::test::read_text;

// What numpy counts of a product.
struct Levels {
    std::string peak;  // "%.9g"
    uint64_t over = 0;
    uint64_t full_scale_rows = 0;  // the ADM master's rows at +-8388607
};

// A 2 s programme and a compiled HRTF cache, made once for the program.
class CliLevels : public kyr::test::CliTest<CliLevels> {
protected:
    CliLevels() : CliTest({"tmp", "out"}, "out/product.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds 2");
        kyr::test::fixture_step(
            "/usr/bin/python3 " +
            kyr::test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py") + " " +
            kyr::test::quoted(gen + "/c.kyrhrtf"));
    }

    // The programme with its core, then `options`, into the output.
    Ran run(const std::vector<std::string>& options) {
        std::vector<std::string> args = {KYR_CLI_PROGRAM, shared("p.ec3"), "--bed", shared("p.core_f32le.raw")};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a : {std::string("-o"), output_, std::string("--quiet")}) args.push_back(a);
        return run_to_end(std::move(args), 300);
    }

    // product_levels.py on the product ("wav") or on the master and its
    // intermediate ("adm").
    static Levels counted(const std::string& kind, const std::string& product) {
        std::string command = "/usr/bin/python3 " +
                              kyr::test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/product_levels.py") + " " +
                              kind + " ";
        command += kind == "adm" ? kyr::test::quoted(product + ".objects16.f32le") + " " + kyr::test::quoted(product)
                                 : kyr::test::quoted(product);
        const kyr::test::CommandResult r = kyr::test::fixture_step(command);
        Levels levels;
        std::istringstream in(r.output);
        in >> levels.peak >> levels.over;
        if (kind == "adm") in >> levels.full_scale_rows;
        return levels;
    }
};

const char* const kNoticeStart = "[clip] int24 将发生削波：peak=";
const char* const kKeptLine = "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。\n";

// The summary's peak line and the report's two figures against numpy's
// count of the product, quiet and 20 dB louder, on each road.  The binaural
// tail is cut right after the programme here (no frame rises above a
// threshold of 1000), so frames of the rendered tail that went over full
// scale are not in the product; the int24 binaural case switches to
// float32, from the spool.
TEST_F(CliLevels, ReportedLevelsAreTheProducts) {
    const auto binaural = [](std::vector<std::string> more) {
        std::vector<std::string> options = {"--binaural", "--compiled-hrtf-cache", shared("c.kyrhrtf"),
                                            "--binaural-tail-threshold", "1000"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    };
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string kind;
        bool clips;
    };
    const std::vector<Case> cases = {
        {"adm", {"--keep-raw"}, "adm", false},
        {"adm 20 dB", {"--keep-raw", "--gain-db", "20"}, "adm", true},
        {"speaker 20 dB", {"--speaker-layout", "5.1", "--gain-db", "20"}, "wav", true},
        {"binaural", binaural({}), "wav", false},
        {"binaural 20 dB", binaural({"--gain-db", "20"}), "wav", true},
        {"binaural int24 to float32 20 dB",
         binaural({"--gain-db", "20", "--binaural-format", "int24", "--clip-action", "float32"}), "wav", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_dir_);
        fs::create_directories(out_dir_);
        const Ran ran = run(c.options);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        if (ran.status != 0) continue;
        const Levels want = counted(c.kind, output_);
        EXPECT_EQ(want.over > 0, c.clips) << want.peak;
        EXPECT_NE(ran.out.find("  peak          : " + want.peak + " (" + std::to_string(want.over) +
                               " sample(s) above full scale)\n"),
                  std::string::npos)
            << ran.out;
        const std::string report = read_text(output_ + ".report.json");
        EXPECT_NE(report.find("\"output_peak\": " + want.peak + ",\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\"output_over_unity_values\": " + std::to_string(want.over) + ",\n"), std::string::npos)
            << report;
        if (c.kind == "adm") {
            // The master holds each frame that went over at full scale.
            EXPECT_EQ(want.full_scale_rows, want.over);
            EXPECT_EQ(ran.err.find(kNoticeStart) != std::string::npos, c.clips) << ran.err;
        }
    }
}

// A master that clips under each clip action: the notice (on standard
// error, and the warning event's line on standard output, which --quiet
// keeps), then "ask" (not asked: standard
// input is no terminal), "continue" and "float32" keep the same master and
// say so, "abort" refuses it: exit status 1 with the clip-abort code, no
// master left, only the report.  A master that does not clip is written
// under "abort" without a word.
TEST_F(CliLevels, MasterClipActions) {
    struct Case {
        std::string action;  // empty: the default, ask
        std::vector<std::string> gain;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"", {"--gain-db", "20"}, true},
        {"continue", {"--gain-db", "20"}, true},
        {"float32", {"--gain-db", "20"}, true},
        {"abort", {"--gain-db", "20"}, false},
        {"abort", {}, true},
    };
    std::string clipped_sha;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + (c.gain.empty() ? " quiet" : " 20 dB"));
        std::vector<std::string> options = c.gain;
        if (!c.action.empty()) {
            options.push_back("--clip-action");
            options.push_back(c.action);
        }
        const Ran ran = run(options);
        const std::string report = read_text(output_ + ".report.json");
        const bool clips = !c.gain.empty();
        const size_t notice = ran.err.find(kNoticeStart);
        EXPECT_EQ(notice != std::string::npos, clips) << ran.err;
        if (clips && notice != std::string::npos) {
            const std::string line = ran.err.substr(notice, ran.err.find('\n', notice) - notice);
            EXPECT_NE(ran.out.find("[warning] " + line + "\n"), std::string::npos) << ran.out;
        }
        if (!c.kept) {
            EXPECT_EQ(ran.status, 1) << ran.out;
            EXPECT_NE(ran.err.find("kyr_cli: error: output: 用户因 int24 削波取消输出\n"), std::string::npos)
                << ran.err;
            EXPECT_NE(ran.out.find("\nresult: KYR_ERR_OUTPUT_CLIP_ABORT\n"), std::string::npos) << ran.out;
            EXPECT_NE(report.find("\"error_code\": 27,"), std::string::npos) << report;
            EXPECT_EQ(ran.out.find(kKeptLine), std::string::npos) << ran.out;
            EXPECT_EQ(names_in(out_dir_), std::set<std::string>{"product.wav.report.json"});
        } else {
            ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
            EXPECT_EQ(ran.out.find(kKeptLine) != std::string::npos, clips) << ran.out;
            EXPECT_EQ(names_in(out_dir_), (std::set<std::string>{"product.wav", "product.wav.report.json"}));
            const size_t sha = report.find("\"output_sha256\": \"");
            ASSERT_NE(sha, std::string::npos) << report;
            if (clips) {
                // The same master whatever the action that kept it.
                const std::string digest = report.substr(sha + 18, 64);
                if (clipped_sha.empty()) clipped_sha = digest;
                EXPECT_EQ(digest, clipped_sha);
            }
        }
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
        fs::remove_all(out_dir_);
        fs::create_directories(out_dir_);
    }
}

// A product the clip action refused (a master under abort, a speaker WAV
// in int24 under abort, a binaural WAV in int24 under ask with no terminal
// to ask at) leaves only its report: it and the summary give the format the
// product would have had (int24) and the peak and frames above full scale
// that refused it, which numpy counts of the same run kept (the master
// under continue, through its intermediate; the WAVs in float32), as the
// clip notice on standard error says them.
TEST_F(CliLevels, RefusedProductsReportWhatRefusedThem) {
    const std::vector<std::string> binaural = {"--binaural", "--compiled-hrtf-cache", shared("c.kyrhrtf"),
                                               "--binaural-tail-threshold", "1000"};
    struct Case {
        std::string name;
        std::vector<std::string> options;  // the product, 20 dB louder
        std::vector<std::string> refused;  // the options that refuse it
        std::vector<std::string> kept;     // those that keep it, counted by numpy
        std::string kind;
    };
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"adm", {"--gain-db", "20"}, {"--clip-action", "abort"}, {"--clip-action", "continue", "--keep-raw"}, "adm"},
        {"speaker",
         {"--speaker-layout", "5.1", "--gain-db", "20"},
         {"--speaker-format", "int24", "--clip-action", "abort"},
         {"--speaker-format", "float32"},
         "wav"},
        {"binaural",
         with(binaural, {"--gain-db", "20"}),
         {"--binaural-format", "int24", "--clip-action", "ask"},
         {"--binaural-format", "float32"},
         "wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_dir_);
        fs::create_directories(out_dir_);
        const Ran kept = run(with(c.options, c.kept));
        ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
        const Levels want = counted(c.kind, output_);
        ASSERT_GT(want.over, 0u) << want.peak;
        fs::remove_all(out_dir_);
        fs::create_directories(out_dir_);

        const Ran refused = run(with(c.options, c.refused));
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_NE(
            refused.err.find(kNoticeStart + want.peak + "，超出 [-1,1] 的样本值=" + std::to_string(want.over) + "\n"),
            std::string::npos)
            << refused.err;
        EXPECT_NE(refused.out.find("\nresult: KYR_ERR_OUTPUT_CLIP_ABORT\n"), std::string::npos) << refused.out;
        EXPECT_NE(refused.out.find("  format        : int24\n"), std::string::npos) << refused.out;
        EXPECT_NE(refused.out.find("  peak          : " + want.peak + " (" + std::to_string(want.over) +
                                   " sample(s) above full scale)\n"),
                  std::string::npos)
            << refused.out;
        EXPECT_NE(refused.out.find("  output bytes  : 0\n"), std::string::npos) << refused.out;
        const std::string report = read_text(output_ + ".report.json");
        EXPECT_NE(report.find("\"output_format_actual\": 1,\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\"output_peak\": " + want.peak + ",\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\"output_over_unity_values\": " + std::to_string(want.over) + ",\n"), std::string::npos)
            << report;
        EXPECT_EQ(names_in(out_dir_), std::set<std::string>{"product.wav.report.json"});
    }
}

// A rendered sample that is not a finite number fails the run at the frame
// that carries it, whatever the product's sample format and whether it is
// written as it is rendered or spooled: a personalized model whose every
// value is in range but whose output overflows single precision 40 dB up
// (make_rosella_runtime_fixtures.py, loud_fields).  Exit status 1 with the
// words that place the sample, no product, only the report.  The runtime
// renders in chunks of 64 frames: the first reaches the product at frame 63
// of a 3 s programme, and a 2 s programme's only in the tail.
TEST_F(CliLevels, RenderedSamplesThatAreNotFiniteFailTheRun) {
    if (!fs::exists(shared("q.ec3"))) {
        kyr::test::make_programme(shared_->path().string(), "q", "--seconds 3");
        kyr::test::fixture_step(
            "/usr/bin/python3 " +
            kyr::test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_rosella_runtime_fixtures.py") + " " +
            kyr::test::quoted(shared("models")));
    }
    struct Case {
        std::string name;
        std::string programme;
        std::vector<std::string> format;
        std::string words;  // how the error begins
    };
    const std::string not_finite = ": the rendered output is not finite: ";
    const std::vector<Case> cases = {
        {"float32", "q", {}, "frame 63" + not_finite},
        {"int24, spooled", "q", {"--binaural-format", "int24", "--clip-action", "float32"}, "frame 63" + not_finite},
        {"int24, clipped", "q", {"--binaural-format", "int24", "--clip-action", "continue"}, "frame 63" + not_finite},
        {"in the tail", "p", {}, "tail" + not_finite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_dir_);
        fs::create_directories(out_dir_);
        std::vector<std::string> args = {KYR_CLI_PROGRAM,
                                         shared(c.programme + ".ec3"),
                                         "--bed",
                                         shared(c.programme + ".core_f32le.raw"),
                                         "--binaural",
                                         "--personalized-headphone",
                                         shared("models/loud_fields.personalized_headphone"),
                                         "--gain-db",
                                         "40",
                                         "-o",
                                         output_};
        args.insert(args.end(), c.format.begin(), c.format.end());
        const Ran ran = run_to_end(std::move(args), 300);
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        const std::string error = kyr::test::error_of(ran);
        EXPECT_EQ(error.rfind("render: " + c.words, 0), 0u) << error;
        EXPECT_NE(ran.out.find("\nresult: KYR_ERR_RENDER_FAILED\n"), std::string::npos) << ran.out;
        const std::string report = read_text(output_ + ".report.json");
        EXPECT_NE(report.find("\"error_code\": 24,"), std::string::npos) << report;
        EXPECT_EQ(names_in(out_dir_), std::set<std::string>{"product.wav.report.json"});
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

}  // namespace
