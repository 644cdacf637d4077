// The run helpers of kyr_cli: base directory, output path, HRTF input,
// the task record, event lines, report writing and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "cli/cli_streams.h"
#include "layouts/speaker_layouts.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::cli::Options;

Options parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "kyr_cli");
    Options o;
    kyr::cli::parse_args(args, o);
    return o;
}

std::string failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::string();
}

// The layout names the tool accepts are the library's twelve, in order.
TEST(CliRun, LayoutNamesAreTheLibrarysTwelve) {
    const auto& names = kyr::cli::speaker_layout_names();
    ASSERT_EQ(names.size(), kyr::speaker::kLayoutCount);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], kyr::speaker::kLayouts[i].name);
        kyr::speaker::LayoutInfo info;
        EXPECT_TRUE(kyr::speaker::layout_by_name(names[i].c_str(), &info)) << names[i];
    }
}

TEST(CliRun, BaseDirectory) {
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(kyr::cli::base_directory("/opt/kyr/bin/kyr_cli", "whatever"), "/opt/kyr/bin");
    EXPECT_EQ(kyr::cli::base_directory("", "bin/kyr_cli"), cwd + "/bin");
    EXPECT_EQ(kyr::cli::base_directory("", "kyr_cli"), cwd);
    EXPECT_EQ(kyr::cli::base_directory("", ""), ".");
    // An executable path without a parent falls back to the program name.
    EXPECT_EQ(kyr::cli::base_directory("kyr_cli", ""), ".");
}

TEST(CliRun, DefaultOutputPathsLieUnderTheProgramFolder) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"song.m4a"}, "/base/output/song.adm.wav"},
        {{"/music/song.m4a", "--speaker-layout", "5.1.4"}, "/base/output/song.5.1.4.wav"},
        {{"dir/song.ec3", "--binaural"}, "/base/output/song.binaural.wav"},
        {{"a.b.eac3"}, "/base/output/a.b.adm.wav"},
        {{"noext"}, "/base/output/noext.adm.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const Options o = parsed(c.args);
        EXPECT_EQ(kyr::cli::output_path(o, "/base"), c.expected);
    }
}

TEST(CliRun, ChosenOutputPathIsMadeAbsolute) {
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(kyr::cli::output_path(parsed({"in", "-o", "out.wav"}), "/base"), cwd + "/out.wav");
    EXPECT_EQ(kyr::cli::output_path(parsed({"in", "-o", "/tmp/out.wav"}), "/base"), "/tmp/out.wav");
    EXPECT_EQ(kyr::cli::output_path(parsed({"in", "--speaker-layout", "5.1", "--speaker-output", "/s.wav"}), "/b"),
              "/s.wav");
    EXPECT_EQ(kyr::cli::output_path(parsed({"in", "--binaural", "--binaural-output", "/b.wav"}), "/b"), "/b.wav");
}

TEST(CliRun, OperationWords) {
    EXPECT_STREQ(kyr::cli::operation_word(parsed({"in"})), "adm");
    EXPECT_STREQ(kyr::cli::operation_word(parsed({"in", "--speaker-layout", "2.0"})), "speaker");
    EXPECT_STREQ(kyr::cli::operation_word(parsed({"in", "--binaural"})), "binaural");
}

TEST(CliRun, CreatesTheParentFoldersOfAPath) {
    kyr::test::TempDir dir;
    EXPECT_TRUE(kyr::cli::create_parent_directories(dir.file("a/b/c/r.json")));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir.path() / "a/b/c/r.json"));
    // A file in the way: nothing is made, and the caller is told.
    kyr::test::write_file(dir.file("f"), {1});
    EXPECT_FALSE(kyr::cli::create_parent_directories(dir.file("f/x/r.json")));
}

// --duration as written to whole frames of 0.032 s, rounded up, counted by
// hand from the decimal digits (seconds * 31.25): the seconds written,
// exactly, not the double nearest them (8.8 gives 275, not 276), through
// the parser into the task record.
TEST(CliRun, DurationToFrames) {
    struct Case {
        const char* text;
        uint64_t frames;
    };
    const Case cases[] = {
        {"8.8", 275},                               // 275.0 (in doubles 275.00000000000006)
        {"17.6", 550},                              // 550.0
        {"0.5", 16},                                // 15.625
        {"1", 32},                                  // 31.25
        {"1.0", 32},                                //
        {"0.032", 1},                               // 1.0
        {"0.064", 2},                               // 2.0
        {"0.0321", 2},                              // 1.003125
        {"1.568", 49},                              // 49.0, what 49 frames hold
        {"1.57", 50},                               // 49.0625
        {"1e1", 313},                               // 312.5
        {"32E-3", 1},                               //
        {".032", 1},                                //
        {"+3.2e-2", 1},                             // a sign
        {"0.03200000000000000000000000000001", 2},  // a hair past one frame, beyond a double's digits
        {"0.0319999999999999999999999999", 1},
        {"1e-300", 1},  // very small: one frame
        {"0.000000000000000000001", 1},
        {"100000000000000000", 3125000000000000000},  // 1e17 s
        // 2^64 - 1 frames are 590295810358705651.68 s; a thousandth more
        // needs 2^64, which 64 bits do not count: no limit.
        {"590295810358705651.68", UINT64_MAX},
        {"590295810358705651.681", 0},
        {"1e19", 0},
        {"1e300", 0},
        {"inf", 0},
        {"nan", 0},
        {"0", 0},
        {"-1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kyr::cli::max_frames_for(c.text), c.frames);
        const Options o = parsed({"in.eac3", "--duration", c.text});
        kyr_task_config record{};
        kyr::cli::fill_task_config(o, "/o/x.wav", kyr::cli::HrtfInput{}, record);
        EXPECT_EQ(record.max_frames, c.frames);
    }
}

// --duration takes the decimal form alone, read exactly through its
// exponent: each text accepted with its frames (seconds * 31.25, rounded up,
// by hand) in the task record, or refused with the words of the parser or
// of the checks.  A value below one frame is one frame however small (even
// below the doubles), a count beyond 64 bits sets no limit (0) however long
// the exponent, and a blank before or after a number refuses it either way.
TEST(CliRun, DurationTexts) {
    kyr::test::TempDir dir;
    const std::string input = dir.file("in.eac3");
    kyr::test::write_file(input, {0x0b, 0x77});
    const std::string invalid = "--duration: invalid float value: ";
    const std::string above = "duration 必须大于 0";
    const std::string finite = "duration 必须是有限值";
    struct Case {
        std::string text;
        std::string refusal;  // empty: accepted
        uint64_t frames;
    };
    const std::vector<Case> cases = {
        // 8.8 s, 275 frames, in several spellings.
        {"8.8", "", 275},
        {"8.8e0", "", 275},
        {"88e-1", "", 275},
        {"0.0088e3", "", 275},
        {"880E-2", "", 275},
        {"+8.80000e+0", "", 275},
        {"5.", "", 157},                                 // 156.25
        {"5.e1", "", 1563},                              // 1562.5
        {".5", "", 16},                                  // 15.625
        {"1e9", "", 31250000000},                        // exactly
        {"1e" + std::string(1000, '0') + "1", "", 313},  // 10 s: 312.5
        // Below one frame: one frame.
        {"1e-9", "", 1},
        {"4.9e-324", "", 1},  // below the least normal double
        {"1e-400", "", 1},    // below every double
        {"1e-999999999", "", 1},
        {"0." + std::string(1000, '0') + "1", "", 1},
        // More frames than 64 bits count: no limit, quickly.
        {"1e999", "", 0},
        {"1e999999999", "", 0},
        {"1e99999999999999999999", "", 0},
        {"1" + std::string(30, '0'), "", 0},
        // Not above 0, however written.
        {"0", above, 0},
        {"-0", above, 0},
        {"0e999999999", above, 0},
        {"-1", above, 0},
        {"-1e-400", above, 0},
        {"-1e999", above, 0},
        // Not a finite number.
        {"inf", finite, 0},
        {"-Infinity", finite, 0},
        {"nan", finite, 0},
        // Not the decimal form: hexadecimal (0x1.199999999999ap+3 is the
        // double nearest 8.8), blanks before or after, anything else.
        {"0x10", invalid + "0x10", 0},
        {"0x1p3", invalid + "0x1p3", 0},
        {"0x1.199999999999ap+3", invalid + "0x1.199999999999ap+3", 0},
        {" 8.8", invalid + " 8.8", 0},
        {"8.8 ", invalid + "8.8 ", 0},
        {"\t8.8", invalid + "\\t8.8", 0},
        {" +3.2e-2", invalid + " +3.2e-2", 0},
        {" inf", invalid + " inf", 0},
        {"", invalid, 0},
        {".", invalid + ".", 0},
        {"1e", invalid + "1e", 0},
        {"1e+", invalid + "1e+", 0},
        {"e5", invalid + "e5", 0},
        {"1.2.3", invalid + "1.2.3", 0},
        {"+-1", invalid + "+-1", 0},
        {"1,5", invalid + "1,5", 0},
        {"8.8s", invalid + "8.8s", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
        Options o;
        std::string refusal;
        try {
            kyr::cli::parse_args({"kyr_cli", input, "--duration", c.text}, o);
            kyr::cli::check_options(o, nullptr);
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        if (!refusal.empty()) continue;
        kyr_task_config record{};
        kyr::cli::fill_task_config(o, "/o/x.wav", kyr::cli::HrtfInput{}, record);
        EXPECT_EQ(record.max_frames, c.frames);
    }
}

TEST(CliRun, TaskRecordFromDefaults) {
    const Options o = parsed({"in.eac3"});
    kyr_task_config c;
    std::memset(&c, 0xAB, sizeof c);
    const std::string output = "/o/in.adm.wav";
    kyr::cli::fill_task_config(o, output, kyr::cli::HrtfInput{}, c);
    EXPECT_EQ(c.struct_size, 208u);
    EXPECT_EQ(c.version, 4u);
    EXPECT_STREQ(c.input_path, "in.eac3");
    EXPECT_STREQ(c.output_path, "/o/in.adm.wav");
    for (const char* p : {c.ffmpeg_path, c.bed_path, c.work_dir, c.speaker_layout_name, c.hrtf_path, c.kernels_path,
                          c.metadata_json_path, c.personalized_headphone_path}) {
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(c.cancel_token, nullptr);
    EXPECT_EQ(c.eac3_drc_scale, 0.0);
    EXPECT_EQ(c.eac3_target_level, 0);
    EXPECT_EQ(c.operation, 0u);
    EXPECT_EQ(c.output_format, 0u);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.clip_action, 0u);
    EXPECT_EQ(c.speaker_metadata_offset, 1473u);
    EXPECT_EQ(c.binaural_mode, 3u);
    EXPECT_EQ(c.adm_binaural_mode, 3u);
    EXPECT_EQ(c.binaural_tail_seconds, 5.0);
    EXPECT_EQ(c.binaural_tail_threshold, 1e-8);
    EXPECT_EQ(c.binaural_chunk_frames, 64u);
    EXPECT_EQ(c.trajectory_mode, 0u);
    EXPECT_EQ(c.object_delay_samples, 1473u);
    EXPECT_EQ(c.gain_db, 0.0);
    EXPECT_EQ(c.max_frames, 0u);
    EXPECT_EQ(c.progress_every, 1000u);
    EXPECT_EQ(c.native_threads, 0u);
    EXPECT_EQ(c.print_metadata, 0u);
    EXPECT_EQ(c.rosella_filterbank, 1u);
    EXPECT_EQ(c.kyrhrtf_room, 1u);
}

TEST(CliRun, TaskRecordFromOptions) {
    const Options o = parsed({"in.eac3",
                              "--speaker-layout",
                              "7.1.4",
                              "--speaker-format",
                              "int24",
                              "--binaural-format",
                              "float32",
                              "--clip-action",
                              "float32",
                              "--speaker-metadata-offset",
                              "100",
                              "--binaural-mode",
                              "near",
                              "--ffmpeg",
                              "/ff",
                              "--bed",
                              "bed.raw",
                              "--work-dir",
                              "/w",
                              "--eac3-drc-scale",
                              "0.5",
                              "--eac3-target-level",
                              "-24",
                              "--trajectory-mode",
                              "dense64",
                              "--object-delay-samples",
                              "7",
                              "--gain-db",
                              "-3",
                              "--duration",
                              "0.5",
                              "--progress-every",
                              "10",
                              "--native-threads",
                              "3",
                              "--print-metadata",
                              "frames",
                              "--metadata-json",
                              "m.json",
                              "--skip-sha256",
                              "--keep-raw",
                              "--quiet",
                              "--metadata-only",
                              "--kernels",
                              "k.npz",
                              "--binaural-chunk-frames",
                              "5"});
    kyr_task_config c;
    const std::string output = "/o/x.wav";
    kyr::cli::HrtfInput hrtf;
    hrtf.compiled_hrtf = "c.kyrhrtf";
    kyr::cli::fill_task_config(o, output, hrtf, c);
    EXPECT_EQ(c.operation, 1u);
    EXPECT_STREQ(c.speaker_layout_name, "7.1.4");
    EXPECT_EQ(c.output_format, 1u);
    EXPECT_EQ(c.clip_action, 2u);
    EXPECT_EQ(c.speaker_metadata_offset, 100u);
    EXPECT_EQ(c.binaural_mode, 1u);
    EXPECT_EQ(c.adm_binaural_mode, 1u);
    EXPECT_STREQ(c.ffmpeg_path, "/ff");
    EXPECT_STREQ(c.bed_path, "bed.raw");
    EXPECT_STREQ(c.work_dir, "/w");
    EXPECT_EQ(c.eac3_drc_scale, 0.5);
    EXPECT_EQ(c.eac3_target_level, -24);
    EXPECT_EQ(c.trajectory_mode, 1u);
    EXPECT_EQ(c.object_delay_samples, 7u);
    EXPECT_EQ(c.gain_db, -3.0);
    EXPECT_EQ(c.max_frames, 16u);
    EXPECT_EQ(c.progress_every, 10u);
    EXPECT_EQ(c.native_threads, 3u);
    EXPECT_EQ(c.print_metadata, 2u);
    EXPECT_STREQ(c.metadata_json_path, "m.json");
    EXPECT_EQ(c.flags, 1u | 2u | 4u | 8u);
    EXPECT_EQ(c.binaural_chunk_frames, 5u);
    // HRTF and kernel paths reach the record for binaural conversions only.
    EXPECT_EQ(c.hrtf_path, nullptr);
    EXPECT_EQ(c.kernels_path, nullptr);
    EXPECT_EQ(c.personalized_headphone_path, nullptr);
}

TEST(CliRun, TaskRecordOfABinauralConversion) {
    const Options o = parsed({"in.eac3", "--binaural", "--binaural-format", "int24", "--speaker-format", "float32",
                              "--kernels", "k.npz", "--kyrhrtf-room", "off", "--rosella-filterbank", "2",
                              "--clip-action", "continue", "--print-metadata", "summary"});
    kyr_task_config c;
    const std::string output = "/o/x.wav";
    kyr::cli::HrtfInput hrtf;
    hrtf.personalized_headphone = "m.personalized_headphone";
    kyr::cli::fill_task_config(o, output, hrtf, c);
    EXPECT_EQ(c.operation, 2u);
    EXPECT_EQ(c.output_format, 1u);
    EXPECT_EQ(c.speaker_layout_name, nullptr);
    EXPECT_STREQ(c.kernels_path, "k.npz");
    EXPECT_STREQ(c.personalized_headphone_path, "m.personalized_headphone");
    EXPECT_EQ(c.hrtf_path, nullptr);
    EXPECT_EQ(c.kyrhrtf_room, 0u);
    EXPECT_EQ(c.rosella_filterbank, 2u);
    EXPECT_EQ(c.clip_action, 1u);
    EXPECT_EQ(c.print_metadata, 1u);

    // The ADM operation takes its format from --speaker-format; off is 0.
    const Options adm = parsed({"in.eac3", "--speaker-format", "int24", "--binaural-format", "float32",
                                "--binaural-mode", "off", "--clip-action", "abort"});
    kyr::cli::fill_task_config(adm, output, kyr::cli::HrtfInput{}, c);
    EXPECT_EQ(c.operation, 0u);
    EXPECT_EQ(c.output_format, 1u);
    EXPECT_EQ(c.binaural_mode, 0u);
    EXPECT_EQ(c.adm_binaural_mode, 0u);
    EXPECT_EQ(c.clip_action, 3u);
}

// ---------------------------------------------------------------------------
// HRTF input of binaural conversions

class CliHrtf : public ::testing::Test {
protected:
    std::string base() const { return dir_.path().string(); }
    std::string model() const { return dir_.file("HRTF/binaural.personalized_headphone"); }
    std::string cache() const { return dir_.file("output/hrtf-cache"); }
    void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        kyr::test::write_file(path, {1, 2, 3});
    }
    kyr::cli::HrtfInput resolve(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"in.eac3", "--binaural"};
        all.insert(all.end(), args.begin(), args.end());
        return kyr::cli::resolve_hrtf_input(parsed(all), base());
    }
    std::string resolve_failure(const std::vector<std::string>& args) {
        return failure_of([&] { resolve(args); });
    }

    kyr::test::TempDir dir_;
};

TEST_F(CliHrtf, NothingAnywhereNamesBothDefaults) {
    EXPECT_EQ(resolve_failure({}), "--binaural 未找到 HRTF 输入：默认 " + model() + " 与 " + cache() +
                                       " 下的 .kyrhrtf 都不存在，请用 --personalized-headphone PATH 或 "
                                       "--compiled-hrtf-cache PATH 指定");
}

TEST_F(CliHrtf, DefaultModelIsTheLastResort) {
    touch(model());
    const auto in = resolve({});
    EXPECT_EQ(in.personalized_headphone, model());
    EXPECT_EQ(in.compiled_hrtf, "");
}

TEST_F(CliHrtf, SingleCacheInTheFolderWinsOverTheDefaultModel) {
    touch(model());
    touch(cache() + "/a.kyrhrtf");
    touch(cache() + "/X.KYRHRTF");
    touch(cache() + "/.kyrhrtf");
    touch(cache() + "/notes.kyrhrtf.txt");
    fs::create_directories(cache() + "/y.kyrhrtf");
    const auto in = resolve({});
    EXPECT_EQ(in.compiled_hrtf, cache() + "/a.kyrhrtf");
    EXPECT_EQ(in.personalized_headphone, "");
}

TEST_F(CliHrtf, SymbolicLinkToAFileCounts) {
    touch(dir_.file("elsewhere/real.kyrhrtf"));
    fs::create_directories(cache());
    fs::create_symlink(dir_.file("elsewhere/real.kyrhrtf"), cache() + "/link.kyrhrtf");
    fs::create_symlink(dir_.file("nowhere.kyrhrtf"), cache() + "/dangling.kyrhrtf");
    EXPECT_EQ(kyr::cli::resolve_compiled_hrtf(parsed({"in"}), base()), cache() + "/link.kyrhrtf");
}

TEST_F(CliHrtf, TwoCachesAreAmbiguous) {
    touch(cache() + "/a.kyrhrtf");
    touch(cache() + "/b.kyrhrtf");
    EXPECT_EQ(resolve_failure({}),
              cache() + " 下有多个 .kyrhrtf 缓存，无法自动选择；请用 --compiled-hrtf-cache PATH 显式指定");
    // An explicit cache is used as written without looking at the folder.
    EXPECT_EQ(resolve({"--compiled-hrtf-cache", "given.kyrhrtf"}).compiled_hrtf, "given.kyrhrtf");
}

TEST_F(CliHrtf, ModelWinsOverAGivenCache) {
    const std::string m = dir_.file("m.personalized_headphone");
    touch(m);
    const auto in = resolve({"--personalized-headphone", m, "--compiled-hrtf-cache", "c.kyrhrtf"});
    EXPECT_EQ(in.personalized_headphone, m);
    EXPECT_EQ(in.compiled_hrtf, "");
    // Without a path the default model is meant.
    EXPECT_EQ(resolve_failure({"--personalized-headphone"}), "双耳模型不存在: " + model());
    touch(model());
    EXPECT_EQ(resolve({"--personalized-headphone"}).personalized_headphone, model());
    EXPECT_EQ(resolve_failure({"--personalized-headphone", dir_.file("none")}), "双耳模型不存在: " + dir_.file("none"));
}

TEST_F(CliHrtf, KernelsAndRosellaFilterbank) {
    touch(cache() + "/a.kyrhrtf");
    EXPECT_EQ(resolve_failure({"--kernels", dir_.file("missing.npz")}),
              "--kernels 指向的文件不存在: " + dir_.file("missing.npz"));
    touch(dir_.file("k.npz"));
    EXPECT_EQ(resolve_failure({"--kernels", dir_.file("k.npz")}), "");
    EXPECT_EQ(resolve_failure({"--rosella-filterbank", "2"}),
              "--rosella-filterbank 只作用于 Rosella .personalized_headphone 输入；当前 .kyrhrtf 路径不使用该滤波器组");
    touch(model());
    EXPECT_EQ(resolve_failure({"--rosella-filterbank", "2", "--personalized-headphone"}), "");
    // A personalized model reads no kernel tables: refused, not dropped.
    const std::string road =
        "--kernels 只作用于 --binaural 的编译 HRTF 缓存（.kyrhrtf）路径；个性化模型、扬声器与 ADM 输出不使用滤波器组表";
    EXPECT_EQ(resolve_failure({"--kernels", dir_.file("k.npz"), "--personalized-headphone"}), road);
    EXPECT_EQ(resolve_failure({"--kernels", "/dev/zero", "--personalized-headphone", model()}), road);
}

// HRTF inputs the system gives no answer about (a link that leads to
// itself, as a folder that may not be searched for another user) may be
// there: the model and the kernel tables given are refused with the
// system's reason, never said not to exist; the default cache folder so is
// said to be unreadable, and the default model so is taken, for the
// validation to say why it cannot be read.
TEST_F(CliHrtf, InputsOutOfReachAreNotCalledMissing) {
    const std::string loop = dir_.file("loop");
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    const std::string reason = ": Too many levels of symbolic links";
    EXPECT_EQ(resolve_failure({"--personalized-headphone", loop}), "无法读取双耳模型: " + loop + reason);
    touch(dir_.file("c.kyrhrtf"));
    EXPECT_EQ(resolve_failure({"--compiled-hrtf-cache", dir_.file("c.kyrhrtf"), "--kernels", loop}),
              "无法读取 --kernels 指向的文件: " + loop + reason);
    fs::create_directories(fs::path(model()).parent_path());
    ASSERT_EQ(::symlink("binaural.personalized_headphone", model().c_str()), 0);
    EXPECT_EQ(resolve({}).personalized_headphone, model());
    fs::create_directories(dir_.file("output"));
    ASSERT_EQ(::symlink("hrtf-cache", cache().c_str()), 0);
    EXPECT_EQ(resolve_failure({}), "无法读取默认 HRTF 缓存目录 " + cache() + "：Too many levels of symbolic links");
}

// Entries whose type cannot be learnt (a loop of links) are skipped like a
// dangling link; the one cache beside them is found.
TEST_F(CliHrtf, EntriesThatCannotBeQueriedAreSkipped) {
    touch(cache() + "/real.kyrhrtf");
    fs::create_symlink(cache() + "/loop-b.kyrhrtf", cache() + "/loop-a.kyrhrtf");
    fs::create_symlink(cache() + "/loop-a.kyrhrtf", cache() + "/loop-b.kyrhrtf");
    fs::create_symlink(cache() + "/self.kyrhrtf", cache() + "/self.kyrhrtf");
    EXPECT_EQ(kyr::cli::resolve_compiled_hrtf(parsed({"in"}), base()), cache() + "/real.kyrhrtf");
}

// A cache folder that cannot be listed (searchable, not readable) is said
// in the tool's own words.  Root reads any folder, so the look-up runs in a
// child that has given up root first.
TEST_F(CliHrtf, AFolderThatCannotBeListedIsSaidInTheToolsWords) {
    touch(cache() + "/real.kyrhrtf");
    for (const fs::path& p : {fs::path(base()), fs::path(base()) / "output"}) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    fs::permissions(cache(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string message;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            message = "cannot give up root";
        } else {
            message = failure_of([&] { kyr::cli::resolve_compiled_hrtf(parsed({"in"}), base()); });
        }
        (void)!::write(fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    fs::permissions(cache(), fs::perms::owner_all);
    EXPECT_EQ(message, "无法读取默认 HRTF 缓存目录 " + cache() + "：Permission denied");
}

// ---------------------------------------------------------------------------
// Report, events and summary

// The tool writes a report only in place: into its FIFO (opened before the
// run, closed once written) or into the character device at its path.  Any
// other report is the task's to write, through the folders it holds
// (kyr_task_execute_reported, tested with the task).
TEST(CliReport, WrittenInPlaceOnly) {
    kyr::test::TempDir dir;
    const std::string fifo = dir.file("f");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    kyr::cli::ReportTarget piped;
    piped.path = fifo;
    piped.fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(piped.fd, 0);
    EXPECT_TRUE(piped.in_place());
    std::string why;
    ASSERT_TRUE(kyr::cli::write_report("{\"a\": 1}", piped, nullptr, why)) << why;
    EXPECT_EQ(piped.fd, -1);
    char got[32] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 9);
    EXPECT_STREQ(got, "{\"a\": 1}\n");
    ::close(reader);

    kyr::cli::ReportTarget device;
    device.path = "/dev/null";
    ASSERT_TRUE(device.held.hold(device.path).ok());
    EXPECT_TRUE(device.in_place());
    EXPECT_TRUE(kyr::cli::write_report("{}", device, nullptr, why)) << why;

    kyr::cli::ReportTarget file;
    file.path = dir.file("r.json");
    ASSERT_TRUE(file.held.hold(file.path).ok());
    EXPECT_FALSE(file.in_place());
    EXPECT_FALSE(kyr::cli::write_report("{}", file, nullptr, why));
    EXPECT_FALSE(fs::exists(file.path));
}

TEST(CliReport, DefaultPath) {
    EXPECT_EQ(kyr::cli::report_path(parsed({"in"}), "/o/a.adm.wav"), "/o/a.adm.wav.report.json");
    EXPECT_EQ(kyr::cli::report_path(parsed({"in", "--report-json", "r.json"}), "/o/a.wav"), "r.json");
    EXPECT_EQ(kyr::cli::report_path(parsed({"in", "--report-json", ""}), "/o/a.wav"), "");
}

kyr_event make_event(uint32_t type, const char* stage, const char* message) {
    kyr_event e;
    std::memset(&e, 0, sizeof e);
    e.struct_size = 408;
    e.type = type;
    std::snprintf(e.stage_name, sizeof e.stage_name, "%s", stage);
    std::snprintf(e.message, sizeof e.message, "%s", message);
    return e;
}

TEST(CliEvents, EtaText) {
    EXPECT_EQ(kyr::cli::eta_text(0.25, 10.0), "30s");
    EXPECT_EQ(kyr::cli::eta_text(0.0, 10.0), "--");
    EXPECT_EQ(kyr::cli::eta_text(-1.0, 10.0), "--");
    EXPECT_EQ(kyr::cli::eta_text(1.0, 10.0), "0s");
    EXPECT_EQ(kyr::cli::eta_text(0.5, 86400.0), "86400s");
    EXPECT_EQ(kyr::cli::eta_text(0.5, 86401.0), "--");
    EXPECT_EQ(kyr::cli::eta_text(NAN, 10.0), "--");
    EXPECT_EQ(kyr::cli::eta_text(2.0, 10.0), "--");  // a negative estimate
}

TEST(CliEvents, Lines) {
    kyr_event progress = make_event(0x201, "render", "ignored");
    progress.frames_done = 25;
    progress.frames_total = 100;
    progress.fraction = 0.25;
    progress.elapsed_seconds = 10.0;
    progress.speed = 3.25;
    kyr_event unknown_total = progress;
    unknown_total.fraction = -1.0;
    kyr_event warning = make_event(0x502, "render", "clipped");
    kyr_event error = make_event(0x503, "output", "disk full");
    error.code = 26;
    kyr_event info = make_event(0x303, "metadata", "note");
    info.level = 2;
    kyr_event debug = info;
    debug.level = 1;
    kyr_event silent = make_event(0x303, "metadata", "");
    silent.level = 5;
    kyr_event flushed = make_event(0x501, "input", "flushed");
    flushed.level = 4;
    // A file put in place whose folder was moved: the product's, or the
    // metadata JSON's, told by the stage.
    kyr_event product_moved =
        make_event(0x404, "output", "/s/moved/out.wav (its folder was moved there while the task ran)");
    product_moved.stage = KYR_STAGE_OUTPUT;
    product_moved.level = KYR_LEVEL_WARNING;
    kyr_event json_moved =
        make_event(0x404, "metadata", "/s/moved/m.json (its folder was moved there while the task ran)");
    json_moved.stage = KYR_STAGE_METADATA;
    json_moved.level = KYR_LEVEL_WARNING;

    struct Case {
        const kyr_event* event;
        bool quiet;
        const char* text;
        bool to_stderr;
        bool flush;
    };
    const std::vector<Case> cases = {
        {&progress, false, "[render] 25/100  3.2x realtime  ETA 30s\n", false, true},
        {&unknown_total, false, "[render] 25/100  3.2x realtime  ETA --\n", false, true},
        {&progress, true, "", false, false},
        {&warning, false, "[warning] clipped\n", false, false},
        {&warning, true, "[warning] clipped\n", false, false},
        {&error, true, "[error] disk full (KYR_ERR_OUTPUT_WRITE)\n", true, false},
        {&info, false, "[metadata] note\n", false, false},
        {&info, true, "", false, false},
        {&debug, false, "", false, false},
        {&silent, false, "", false, false},
        {&flushed, false, "[input] flushed\n", false, true},
        {&product_moved, true, "[warning] output: /s/moved/out.wav (its folder was moved there while the task ran)\n",
         false, false},
        {&json_moved, true,
         "[warning] metadata JSON: /s/moved/m.json (its folder was moved there while the task ran)\n", false, false},
        {nullptr, false, "", false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const kyr::cli::EventLine line = kyr::cli::event_line(cases[i].event, cases[i].quiet);
        EXPECT_EQ(line.text, cases[i].text);
        if (!line.text.empty()) {
            EXPECT_EQ(line.to_stderr, cases[i].to_stderr);
        }
        EXPECT_EQ(line.flush, cases[i].flush);
    }
}

TEST(CliEvents, TextsWithoutTerminatorStayInsideTheRecord) {
    kyr_event e = make_event(0x303, "", "");
    e.level = 2;
    std::memset(e.stage_name, 'S', sizeof e.stage_name);
    std::memset(e.message, 'M', sizeof e.message);
    const kyr::cli::EventLine line = kyr::cli::event_line(&e, false);
    EXPECT_EQ(line.text, "[" + std::string(32, 'S') + "] " + std::string(256, 'M') + "\n");
}

std::vector<pthread_t> stream_writers() {
    std::vector<pthread_t> out;
    kyr::cli::for_each_stream_writer([&](pthread_t t) { out.push_back(t); });
    return out;
}

// A library thread printing an event line into a standard output nobody
// drains is listed as a writer while its write waits; once the descriptor
// points elsewhere, a no-op signal without SA_RESTART sent to the listed
// thread ends the wait (what kyr_cli's signal watcher does), and the thread
// leaves the list.  Nothing is checked while standard output is redirected:
// a failure printed then would wait as well.
TEST(CliEvents, EventWriterStuckOnStandardOutputIsListedAndInterrupted) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[0], F_SETPIPE_SZ, 4096);
    const std::string filler(static_cast<size_t>(::fcntl(ends[0], F_GETPIPE_SZ)), '#');
    ASSERT_EQ(::write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGURG, &action, &previous), 0);
    const kyr_event warning = make_event(0x502, "render", "a line nobody reads");

    ASSERT_GE(::dup2(ends[1], STDOUT_FILENO), 0);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        kyr::cli::on_event(nullptr, &warning);
        returned = true;
    });
    const pthread_t handle = writer.native_handle();
    // The writer is listed and waits inside write(2) on standard output for
    // real, however late a busy machine runs it.
    std::vector<pthread_t> listed;
    bool in_write = false;
    kyr::test::wait_until([&] {
        listed = stream_writers();
        const kyr::test::WaitingCall call = kyr::test::waiting_call(::getpid(), tid.load());
        in_write = tid.load() != 0 && (call.number == SYS_write || call.number == SYS_writev) &&
                   call.first_argument == STDOUT_FILENO;
        return !listed.empty() && in_write;
    });
    const bool waited = !returned;
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    pthread_kill(handle, SIGURG);
    // A bound on a hang only.
    const bool interrupted = kyr::test::wait_until([&] { return returned.load(); }, 60);
    if (!interrupted) {
        // Let it go rather than hang the program: drain the pipe.
        char buffer[4096];
        while (!returned && ::read(ends[0], buffer, sizeof buffer) > 0) {}
    }
    writer.join();
    const std::vector<pthread_t> after = stream_writers();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[0]);
    ::close(ends[1]);
    std::clearerr(stdout);
    __fpurge(stdout);
    sigaction(SIGURG, &previous, nullptr);

    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(pthread_equal(listed[0], handle), 0);
    EXPECT_TRUE(in_write);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(after.empty());
}

TEST(CliSummary, Lines) {
    kyr_task_result r;
    std::memset(&r, 0, sizeof r);
    r.input_frames = 100;
    r.duration_sec = 3.2;
    r.output_samples = 153600;
    r.output_file_bytes = 123456;
    r.output_format_actual = 1;
    r.output_peak = 0.5;
    r.output_over_unity_values = 3;
    std::snprintf(r.output_sha256, sizeof r.output_sha256, "%s", "ab12");
    r.t_decode_bed = 1.0;
    r.t_render = 2.0;
    r.t_render_dsp = 0.5;
    r.t_write_file = 0.25;
    r.t_total = 4.125;
    EXPECT_EQ(kyr::cli::summary_text(0, "/o/x.wav", r, "/o/x.wav.report.json", false),
              "\nresult: ok\n"
              "  output        : /o/x.wav\n"
              "  frames        : 100 (3.20 s)\n"
              "  output samples: 153600\n"
              "  output bytes  : 123456\n"
              "  format        : int24\n"
              "  peak          : 0.5 (3 sample(s) above full scale)\n"
              "  sha256        : ab12\n"
              "  report        : /o/x.wav.report.json\n"
              "  timings       : decode 1.00s, joc 2.00s, dsp 0.50s, write 0.25s (stage times, concurrent), "
              "total 4.12s\n");
    std::memset(&r, 0, sizeof r);
    r.output_peak = 1.0000001192092896;
    const std::string failed = kyr::cli::summary_text(4, "/o/x.wav", r, "(not written)", false);
    EXPECT_EQ(failed.rfind("\nresult: KYR_ERR_IO\n", 0), 0u);
    EXPECT_NE(failed.find("  format        : float32\n"), std::string::npos);
    EXPECT_NE(failed.find("  peak          : 1.00000012 (0 sample(s) above full scale)\n"), std::string::npos);
    EXPECT_NE(failed.find("  sha256        : (skipped)\n"), std::string::npos);
    EXPECT_NE(failed.find("  report        : (not written)\n"), std::string::npos);
    // A metadata-only run makes no product: no format is said.
    r.output_format_actual = 1;
    EXPECT_NE(kyr::cli::summary_text(0, "/o/x.wav", r, "/o/x.wav.report.json", true).find("  format        : (none)\n"),
              std::string::npos);
}

// A metadata-only run writes no product: its summary never names the
// output path (where nothing is written) but says there is none, and names
// its product, the metadata JSON, on a line after the output's (or says
// that --metadata-json gives it a place); every other line stays where it
// is.  A conversion's summary names the metadata JSON only when its folder
// was moved while the task ran, where it is.
TEST(CliSummary, AMetadataOnlyRunNamesItsJsonAndNoProduct) {
    kyr_task_result r;
    std::memset(&r, 0, sizeof r);
    r.input_frames = 100;
    r.duration_sec = 3.2;
    const std::string tail =
        "  frames        : 100 (3.20 s)\n"
        "  output samples: 0\n"
        "  output bytes  : 0\n"
        "  format        : (none)\n"
        "  peak          : 0 (0 sample(s) above full scale)\n"
        "  sha256        : (skipped)\n"
        "  report        : /o/x.adm.wav.report.json\n"
        "  timings       : decode 0.00s, joc 0.00s, dsp 0.00s, write 0.00s (stage times, concurrent), total 0.00s\n";
    const std::string none = "  output        : (none: a metadata-only run makes no product)\n";
    const std::string moved = "/s/moved/m\\n.json (its folder was moved there while the task ran)";
    struct Case {
        const char* name;
        std::string json;
        std::string json_moved;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"with --metadata-json", "/o/m\n.json", "", "  metadata JSON : /o/m\\n.json\n"},
        {"without --metadata-json", "", "", "  metadata JSON : (none: no --metadata-json given)\n"},
        {"its folder moved", "/o/m\n.json", moved, "  metadata JSON : " + moved + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            kyr::cli::summary_text(0, "/o/x.adm.wav", r, "/o/x.adm.wav.report.json", true, "", c.json, c.json_moved);
        EXPECT_EQ(text, "\nresult: ok\n" + none + c.line + tail);
        EXPECT_EQ(text.find("x.adm.wav\n"), std::string::npos) << text;
    }
    // A failed metadata-only run names no product either.
    EXPECT_NE(kyr::cli::summary_text(4, "/o/x.adm.wav", r, "(not written)", true, "", "/o/m.json").find(none),
              std::string::npos);

    // A conversion: the summary of old, and a line for the metadata JSON
    // whose folder was moved.
    r.output_file_bytes = 123;
    const std::string plain = kyr::cli::summary_text(0, "/o/x.wav", r, "/o/r.json", false);
    EXPECT_EQ(kyr::cli::summary_text(0, "/o/x.wav", r, "/o/r.json", false, "", "/o/m.json"), plain);
    EXPECT_EQ(plain.find("metadata JSON"), std::string::npos);
    EXPECT_NE(plain.find("\n  output        : /o/x.wav\n  frames        : "), std::string::npos) << plain;
    const std::string converted = kyr::cli::summary_text(0, "/o/x.wav", r, "/o/r.json", false, "", "/o/m.json", moved);
    EXPECT_NE(converted.find("\n  output        : /o/x.wav\n  metadata JSON : " + moved + "\n  frames        : "),
              std::string::npos)
        << converted;
}

}  // namespace

// A report path that would overwrite a file the conversion reads (the
// core PCM, the HRTF files, through any name), the metadata JSON or a file
// written beside the output is refused before the run.
TEST(CliReport, PathClashesFoundBeforeTheRun) {
    kyr::test::TempDir dir;
    const std::string bed = dir.file("core.raw");
    const std::string cache = dir.file("c.kyrhrtf");
    const std::string kernels = dir.file("k.npz");
    for (const std::string& f : {bed, cache, kernels}) kyr::test::write_file(f, {1});
    fs::create_symlink(cache, dir.file("cache-link"));
    ASSERT_EQ(::link(kernels.c_str(), dir.file("kernels-hard").c_str()), 0);
    const std::string out = dir.file("out.wav");
    const Options o =
        parsed({"in.ec3", "--bed", bed, "--metadata-json", dir.file("meta.json"), "--binaural", "--kernels", kernels});
    kyr::cli::HrtfInput hrtf;
    hrtf.compiled_hrtf = cache;
    kyr_task_config config;
    kyr::cli::fill_task_config(o, out, hrtf, config);
    struct Case {
        std::string report;
        std::string message;
    };
    const std::vector<Case> cases = {
        {bed, "the report path is the same file as the core PCM (bed_path): " + bed},
        {dir.file("cache-link"),
         "the report path is the same file as the compiled HRTF cache (hrtf_path): " + dir.file("cache-link")},
        {dir.file("kernels-hard"),
         "the report path is the same file as the kernel tables (kernels_path): " + dir.file("kernels-hard")},
        {dir.file("sub/../out.wav"), "the report path is the same file as the output: " + dir.file("sub/../out.wav")},
        {dir.file("./meta.json"), "the report path is the same file as the metadata JSON: " + dir.file("./meta.json")},
        {out + ".objects16.f32le",
         "the report path is a file the task writes beside the output: " + out + ".objects16.f32le"},
        {out + ".report.json", ""},
        {out + ".spool.f32", ""},  // the spool takes a name of its own
        {dir.file("elsewhere.json"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kyr::cli::report_path_clash(config, c.report), c.message) << c.report;
}
