// The built kyr_cli program run from an argument vector (no shell): exit
// status and the exact bytes of standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    const auto bytes = kyr::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs `program` with `args` (program name added), standard input empty,
// standard output and error captured in files of `scratch`.
Outcome run(const std::string& program, const std::vector<std::string>& args, const kyr::test::TempDir& scratch) {
    const std::string out_path = scratch.file("stdout.bin");
    const std::string err_path = scratch.file("stderr.bin");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome outcome;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return outcome;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) return outcome;
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

// The help text as the program prints it (64 lines).
const std::string& help() {
    static const std::string text = [] {
        kyr::test::TempDir scratch;
        return run(KYR_CLI_PROGRAM, {"--help"}, scratch).out;
    }();
    return text;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

TEST(CliProgram, HelpText) {
    const std::string& text = help();
    size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 64u);
    EXPECT_EQ(text.rfind("usage: kyr_cli [options] input\n  -h, --help            显示本帮助\n", 0), 0u);
    EXPECT_NE(
        text.find("\n                        可选值: 2.0 3.1 4.0 5.1 7.1 5.1.2 5.1.4 7.1.2 7.1.4 9.1.4 9.1.6 6.0\n"),
        std::string::npos);
    const std::string last = "  --quiet               只输出警告与错误\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(CliProgram, UsageTable) {
    kyr::test::TempDir dir;
    const std::string input = dir.file("in.eac3");
    kyr::test::write_file(input, {0x0b, 0x77, 0, 0});
    const std::string version = "kyr_cli 1.3.3 (kyr_core ABI 6)\n";
    const std::string kernels_road =
        "kyr_cli: error: --kernels 只作用于 --binaural 的编译 HRTF 缓存（.kyrhrtf）路径；个性化模型、扬声器与 ADM "
        "输出不使用滤波器组表\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 2, help(), ""},
        // A missing input is said in one line before the usage (a bare
        // kyr_cli only asks for the usage); an optional model path that
        // took the programme is named.
        {{""}, 2, help(), "kyr_cli: error: the following arguments are required: input\n"},
        {{"--binaural", "-o", "o.wav", "--personalized-headphone", "@IN@"},
         2,
         help(),
         "kyr_cli: error: the following arguments are required: input (--personalized-headphone took @IN@ as its "
         "model path)\n"},
        {{"--help"}, 0, help(), ""},
        {{"-h", "@DIR@/missing.eac3"}, 0, help(), ""},
        {{"--version"}, 0, version, ""},
        {{"--help", "--version"}, 0, version, ""},
        {{"--version", "@DIR@/missing.eac3", "--gain-db", "nan"}, 0, version, ""},
        {{"--version", "--bogus"}, 2, "", "kyr_cli: error: unrecognized argument: --bogus\n"},
        {{"--output=x", "@IN@"}, 2, "", "kyr_cli: error: unrecognized argument: --output=x\n"},
        {{"a.eac3", "b.eac3"}, 2, "", "kyr_cli: error: unrecognized extra arguments: b.eac3\n"},
        {{"a.eac3", "b.eac3", "c.eac3"}, 2, "", "kyr_cli: error: unrecognized extra arguments: b.eac3 ...\n"},
        {{"@IN@", "-o"}, 2, "", "kyr_cli: error: argument -o: expected one argument\n"},
        {{"--speaker-metadata-offset", "12x", "@IN@"},
         2,
         "",
         "kyr_cli: error: --speaker-metadata-offset: invalid int value: 12x\n"},
        {{"--progress-every", "4294967296", "@IN@"},
         2,
         "",
         "kyr_cli: error: --progress-every: invalid int value: 4294967296\n"},
        {{"--gain-db", "1e999", "@IN@"}, 2, "", "kyr_cli: error: --gain-db: invalid float value: 1e999\n"},
        {{"--clip-action", "x", "@IN@"},
         2,
         "",
         "kyr_cli: error: --clip-action: invalid choice: 'x' (choose from ask, continue, float32, abort)\n"},
        {{"--rosella-filterbank", "3", "--binaural", "@IN@"},
         2,
         "",
         "kyr_cli: error: --rosella-filterbank: invalid choice: 3 (choose from 1, 2)\n"},
        {{"@IN@", "--binaural-mode", "off", "--binaural"},
         2,
         "",
         "kyr_cli: error: --binaural-mode off 仅用于 ADM BWF 输出（关闭 DBMD 双耳提示）；直接双耳渲染请使用 "
         "near/mid/far\n"},
        {{"@IN@", "--kyrhrtf-room", "off"}, 2, "", "kyr_cli: error: SOFA/HRTF 选项仅与 --binaural 一起使用\n"},
        // An empty layout name is no layout, not the ADM master.
        {{"@IN@", "--speaker-layout", ""},
         2,
         "",
         "kyr_cli: error: --speaker-layout: invalid choice: '' (choose from 2.0, 3.1, 4.0, 5.1, 7.1, 5.1.2, 5.1.4, "
         "7.1.2, 7.1.4, 9.1.4, 9.1.6, 6.0)\n"},
        // Kernel tables on a road that reads none are refused, not dropped.
        {{"@IN@", "--kernels", "/dev/zero"}, 2, "", kernels_road},
        {{"@IN@", "--speaker-layout", "5.1", "--kernels", "@IN@"}, 2, "", kernels_road},
        {{"@IN@", "--duration", "nan"}, 2, "", "kyr_cli: error: duration 必须是有限值\n"},
        {{"@IN@", "--gain-db", "nan"}, 2, "", "kyr_cli: error: gain-db 超出支持范围\n"},
        {{"@IN@", "--metadata-dir", "d"},
         2,
         "",
         "kyr_cli: error: metadata sidecar 在本构建中不可用（始终直接扫描 EMDF）\n"},
        {{"@DIR@/missing.eac3", "--native-library", "x.so"},
         2,
         "",
         "[info] --native-library 在本构建中忽略（单一 kyr_core.dll）\n"
         "kyr_cli: error: 输入文件不存在: @DIR@/missing.eac3\n"},
    };
    const std::string dir_text = dir.path().string();
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(replaced(replaced(a, "@IN@", input), "@DIR@", dir_text));
        std::string trace;
        for (const std::string& a : args) trace += " [" + a + "]";
        SCOPED_TRACE(trace);
        const Outcome o = run(KYR_CLI_PROGRAM, args, dir);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, replaced(replaced(c.err, "@DIR@", dir_text), "@IN@", input));
    }
}

// Spool files (under their unique names) left beside `output`.
std::string spool_files_beside(const std::string& output) {
    std::string found;
    for (const auto& e : fs::directory_iterator(fs::path(output).parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.find(".spool.f32") != std::string::npos) found += name + " ";
    }
    return found;
}

// The program and its library copied into a fresh tree, so that the
// defaults beside the program can be observed (a symbolic link would not do:
// /proc/self/exe names the real file).
class CliProgramTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(dir_.path());
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "lib");
        fs::create_directories(root_ / "work");
        fs::copy_file(KYR_CLI_PROGRAM, root_ / "bin" / "kyr_cli");
        fs::copy_file(KYR_CORE_LIBRARY, root_ / "lib" / fs::path(KYR_CORE_LIBRARY).filename());
        input_ = (root_ / "work" / "song.m4a").string();
        kyr::test::write_file(input_, {0, 0, 0, 0});
    }
    std::string program() const { return (root_ / "bin" / "kyr_cli").string(); }

    kyr::test::TempDir dir_;
    kyr::test::TempDir scratch_;
    fs::path root_;
    std::string input_;
};

// A dry run creates nothing: not the default output folder beside the
// program, not the folders of a chosen output (the product's writer makes
// them when a conversion runs).
TEST_F(CliProgramTree, DryRunCreatesNoDefaultOutputFolder) {
    const Outcome o = run(program(), {input_, "--dry-run"}, scratch_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("configuration accepted (", 0), 0u) << o.out;
    const std::string tail = " issue(s))\n";
    ASSERT_GE(o.out.size(), tail.size());
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    EXPECT_FALSE(fs::exists(root_ / "bin" / "output"));
    EXPECT_FALSE(fs::exists(root_ / "work" / "output"));
}

TEST_F(CliProgramTree, DryRunCreatesNoParentsOfAChosenOutput) {
    const fs::path out = root_ / "elsewhere" / "deeper" / "out.wav";
    const Outcome o = run(program(), {input_, "--dry-run", "-o", out.string()}, scratch_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
    EXPECT_FALSE(fs::exists(root_ / "bin" / "output"));
}

TEST_F(CliProgramTree, BinauralDefaultsAreLookedUpBesideTheProgram) {
    const Outcome o = run(program(), {input_, "--binaural", "--dry-run"}, scratch_);
    const std::string bin = (root_ / "bin").string();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "kyr_cli: error: --binaural 未找到 HRTF 输入：默认 " + bin +
                         "/HRTF/binaural.personalized_headphone 与 " + bin +
                         "/output/hrtf-cache 下的 .kyrhrtf 都不存在，请用 --personalized-headphone PATH 或 "
                         "--compiled-hrtf-cache PATH 指定\n");
}

// An unknown layout is refused before any path is built: a name that climbs
// out of the output folder creates nothing.
TEST_F(CliProgramTree, UnknownLayoutCreatesNoFolder) {
    const Outcome o = run(program(), {input_, "--speaker-layout", "../../x/y", "--dry-run"}, scratch_);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err,
              "kyr_cli: error: --speaker-layout: invalid choice: '../../x/y' (choose from 2.0, 3.1, 4.0, 5.1, 7.1, "
              "5.1.2, 5.1.4, 7.1.2, 7.1.4, 9.1.4, 9.1.6, 6.0)\n");
    EXPECT_FALSE(fs::exists(root_ / "bin" / "output"));
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "song.../../x"));
    size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 6u);  // bin, bin/kyr_cli, lib, lib/libkyr_core.so, work, work/song.m4a
}

// A conversion that fails (the input holds no syncframe) prints the whole
// summary, then the error line, exits 1 and still writes the report.
TEST_F(CliProgramTree, FailedConversionStillWritesTheReport) {
    const std::string input = (root_ / "work" / "noise.eac3").string();
    std::vector<uint8_t> noise(4096);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 37u + 12u) % 251u);
    kyr::test::write_file(input, noise);
    const std::string output = (root_ / "out" / "noise.wav").string();
    const std::string report = output + ".report.json";

    const Outcome o = run(program(), {input, "-o", output, "--skip-sha256"}, scratch_);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.out.rfind("[cli] " + input + " -> " + output + " (adm)\n", 0), 0u) << o.out;
    const size_t summary = o.out.find("\nresult: KYR_ERR_");
    ASSERT_NE(summary, std::string::npos) << o.out;
    const std::vector<std::string> labels = {"  output        : " + output + "\n",
                                             "  frames        : ",
                                             "  output samples: ",
                                             "  output bytes  : ",
                                             "  format        : ",
                                             "  peak          : ",
                                             "  sha256        : ",
                                             "  report        : " + report + "\n",
                                             "  timings       : decode "};
    size_t at = summary;
    for (const std::string& label : labels) {
        const size_t next = o.out.find(label, at);
        EXPECT_NE(next, std::string::npos) << label;
        if (next != std::string::npos) at = next;
    }
    // The error line closes standard error (the message itself may span
    // lines: ffmpeg's own output is part of it).
    const size_t last = o.err.rfind("kyr_cli: error: ");
    ASSERT_NE(last, std::string::npos) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    // The report is JSON.
    ASSERT_TRUE(fs::exists(report));
    const Outcome json =
        run("/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))", report},
            scratch_);
    EXPECT_EQ(json.status, 0) << json.err;

    // --quiet drops the start line but keeps the summary and the error.
    const Outcome quiet = run(program(), {input, "-o", output, "--quiet"}, scratch_);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.find("[cli]"), std::string::npos);
    EXPECT_NE(quiet.out.find("\nresult: KYR_ERR_"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.err.find("kyr_cli: error: "), std::string::npos);
}

// A conversion that fails before its product's format is decided (the input
// holds no syncframe) gives, in its summary and its report, the format the
// product would have had: int24 for the ADM master, which is 24-bit only,
// whatever --speaker-format says; the format asked for a speaker or binaural
// WAV; none for a metadata-only run, which makes no product (its report's
// field keeps 0, the field's value when nothing set it).
TEST_F(CliProgramTree, FailedRunsGiveTheFormatTheirProductWouldHave) {
    const std::string input = (root_ / "work" / "noise.eac3").string();
    std::vector<uint8_t> noise(4096);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 37u + 12u) % 251u);
    kyr::test::write_file(input, noise);
    const std::string cache = (root_ / "work" / "room.kyrhrtf").string();
    ASSERT_EQ(run("/usr/bin/python3",
                  {std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py", cache}, scratch_)
                  .status,
              0);
    struct Case {
        std::vector<std::string> args;
        std::string shown;
        int field;
    };
    const std::vector<Case> cases = {
        {{}, "int24", 1},
        {{"--speaker-format", "float32"}, "int24", 1},
        {{"--speaker-layout", "2.0"}, "float32", 0},
        {{"--speaker-layout", "2.0", "--speaker-format", "int24"}, "int24", 1},
        {{"--binaural", "--compiled-hrtf-cache", cache}, "float32", 0},
        {{"--binaural", "--compiled-hrtf-cache", cache, "--binaural-format", "int24"}, "int24", 1},
        {{"--metadata-only"}, "(none)", 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string output = (root_ / "out" / ("noise" + std::to_string(i) + ".wav")).string();
        SCOPED_TRACE(output);
        std::vector<std::string> args = {input, "-o", output};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run(program(), args, scratch_);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE(o.out.find("\nresult: KYR_ERR_"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("  format        : " + c.shown + "\n"), std::string::npos) << o.out;
        const std::string report = slurp(output + ".report.json");
        EXPECT_NE(report.find("\"status\": 1,\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\"output_format_actual\": " + std::to_string(c.field) + ",\n"), std::string::npos)
            << report;
    }
}

// A report that would replace the input or the output file is refused
// before the conversion starts (exit 2); nothing is written.
TEST_F(CliProgramTree, ReportIsNotWrittenOverTheInputOrTheOutput) {
    const std::string input = (root_ / "work" / "noise.eac3").string();
    kyr::test::write_file(input, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string output = (root_ / "out" / "noise.wav").string();
    const std::vector<std::pair<std::string, std::string>> cases = {{input, "the input"}, {output, "the output"}};
    for (const auto& [target, what] : cases) {
        SCOPED_TRACE(target);
        const Outcome o = run(program(), {input, "-o", output, "--report-json", target}, scratch_);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "kyr_cli: error: the report path is the same file as " + what + ": " + target + "\n");
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(kyr::test::read_file(input), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(fs::exists(output));
}

// Validation issues: errors always reach standard error and reject the
// record (exit 2); warnings are dropped under --quiet.
TEST_F(CliProgramTree, ValidationIssues) {
    const std::string input = (root_ / "work" / "in.eac3").string();
    kyr::test::write_file(input, {0x0b, 0x77});
    const std::string output = (root_ / "out" / "in.wav").string();

    Outcome o = run(program(), {input, "-o", output, "--ffmpeg", (root_ / "no-ffmpeg").string()}, scratch_);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("[error] ffmpeg_path: ", 0), 0u) << o.err;
    const std::string rejected = "kyr_cli: error: configuration rejected (1 issue(s))\n";
    ASSERT_GE(o.err.size(), rejected.size());
    EXPECT_EQ(o.err.substr(o.err.size() - rejected.size()), rejected);
    EXPECT_FALSE(fs::exists(root_ / "out"));  // a rejected record creates nothing

    o = run(program(), {input, "-o", output, "--native-threads", "16", "--dry-run"}, scratch_);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "configuration accepted (1 issue(s))\n");
    EXPECT_EQ(o.err.rfind("[warning] native_threads: ", 0), 0u) << o.err;

    o = run(program(), {input, "-o", output, "--native-threads", "16", "--dry-run", "--quiet"}, scratch_);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "configuration accepted (1 issue(s))\n");
    EXPECT_EQ(o.err, "");
}

// Without -o the output goes to output/<stem>.<kind>.wav beside the
// program, whatever the current folder, and the report next to it.  The
// inputs here hold no audio, so each conversion fails after the start line
// (the binaural one with a cache that validation accepts).
TEST_F(CliProgramTree, DefaultOutputNames) {
    const std::string bin = (root_ / "bin").string();
    fs::create_directories(root_ / "bin" / "output" / "hrtf-cache");
    ASSERT_EQ(run("/usr/bin/python3",
                  {std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py",
                   (root_ / "bin" / "output" / "hrtf-cache" / "room.kyrhrtf").string()},
                  scratch_)
                  .status,
              0);
    const std::string dotted = (root_ / "work" / "a.b.eac3").string();
    kyr::test::write_file(dotted, {1, 2, 3});
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string output;
        const char* word;
    };
    const std::vector<Case> cases = {
        {{input_}, input_, bin + "/output/song.adm.wav", "adm"},
        {{input_, "--speaker-layout", "5.1.4"}, input_, bin + "/output/song.5.1.4.wav", "speaker"},
        {{input_, "--binaural"}, input_, bin + "/output/song.binaural.wav", "binaural"},
        {{dotted}, dotted, bin + "/output/a.b.adm.wav", "adm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome o = run(program(), c.args, scratch_);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.out.rfind("[cli] " + c.input + " -> " + c.output + " (" + c.word + ")\n", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("  report        : " + c.output + ".report.json\n"), std::string::npos) << o.out;
        EXPECT_TRUE(fs::exists(c.output + ".report.json"));
    }
}

// A real conversion of a generated E-AC-3 JOC stream: the ADM master, the
// start line, progress lines at the chosen cadence, the summary and the
// report, checked against Python's json, hashlib and numpy (the peak within
// one step of the master's largest sample) and against ffprobe.
TEST_F(CliProgramTree, ConvertsAGeneratedStream) {
    kyr::test::require_program("ffmpeg");
    kyr::test::require_program("ffprobe");
    const std::string gen_dir = (root_ / "gen").string();
    const Outcome gen = run("/usr/bin/python3",
                            {std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py", "--out-dir", gen_dir,
                             "--name", "prog", "--frames", "40"},
                            scratch_);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const std::string input = gen_dir + "/prog.ec3";
    const std::string output = (root_ / "out" / "prog.adm.wav").string();
    const std::string report = output + ".report.json";

    const Outcome o = run(program(), {input, "-o", output, "--progress-every", "10"}, scratch_);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("[cli] " + input + " -> " + output + " (adm)\n", 0), 0u) << o.out;

    // Progress every 10 frames of 40, in order, before the summary.
    size_t at = 0;
    for (const char* done : {"] 10/40  ", "] 20/40  ", "] 30/40  ", "] 40/40  "}) {
        const size_t next = o.out.find(done, at);
        ASSERT_NE(next, std::string::npos) << done << "\n" << o.out;
        const size_t line_end = o.out.find('\n', next);
        const std::string line = o.out.substr(next, line_end - next);
        EXPECT_NE(line.find("x realtime  ETA "), std::string::npos) << line;
        at = next;
    }

    // The file as ffprobe and Python see it.
    const Outcome probe = run("/usr/bin/ffprobe",
                              {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate,duration_ts",
                               "-of", "default=nw=1", output},
                              scratch_);
    EXPECT_EQ(probe.out, "codec_name=pcm_s24le\nsample_rate=48000\nchannels=25\nduration_ts=61440\n") << probe.err;
    const Outcome facts =
        run("/usr/bin/python3",
            {"-c",
             "import hashlib,json,os,sys\n"
             "import numpy as np\n"
             "out, rep = sys.argv[1], sys.argv[2]\n"
             "text = open(rep, encoding='utf-8').read()\n"
             "r = json.loads(text)\n"
             "h = hashlib.sha256(open(out, 'rb').read()).hexdigest()\n"
             "# The peak lies within one step of the largest 24-bit sample (80 header bytes).\n"
             "b = np.fromfile(out, np.uint8, count=61440 * 75, offset=80).reshape(-1, 3).astype(np.int64)\n"
             "v = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16\n"
             "top = int(np.abs(np.where(v >= 1 << 23, v - (1 << 24), v)).max())\n"
             "peak = r['output_peak']\n"
             "print(h, os.path.getsize(out), r['output_sha256'] == h, r['output_file_bytes'] == os.path.getsize(out),\n"
             "      r['status'], r['error_code'], r['input_frames'], r['output_samples'], r['output_format_actual'],\n"
             "      text.endswith('}\\n'), top > 0 and top <= peak * 8388607 < top + 1,\n"
             "      r['output_over_unity_values'], '%.9g' % peak)\n",
             output, report},
            scratch_);
    ASSERT_EQ(facts.status, 0) << facts.err;
    const size_t blank = facts.out.find(' ');
    ASSERT_NE(blank, std::string::npos) << facts.out;
    const std::string sha = facts.out.substr(0, blank);
    const std::string size = facts.out.substr(blank + 1, facts.out.find(' ', blank + 1) - blank - 1);
    const size_t last_blank = facts.out.rfind(' ');
    const std::string peak = facts.out.substr(last_blank + 1, facts.out.size() - last_blank - 2);
    EXPECT_EQ(facts.out, sha + " " + size + " True True 0 0 40 61440 1 True True 0 " + peak + "\n");

    // The summary closes standard output.
    const std::string summary =
        "\nresult: ok\n"
        "  output        : " +
        output +
        "\n"
        "  frames        : 40 (1.28 s)\n"
        "  output samples: 61440\n"
        "  output bytes  : " +
        size +
        "\n"
        "  format        : int24\n"
        "  peak          : " +
        peak +
        " (0 sample(s) above full scale)\n"
        "  sha256        : " +
        sha +
        "\n"
        "  report        : " +
        report +
        "\n"
        "  timings       : decode ";
    const size_t s = o.out.find(summary);
    ASSERT_NE(s, std::string::npos) << o.out;
    EXPECT_GT(s, at);
    const std::string tail = o.out.substr(s + summary.size());
    EXPECT_NE(tail.find("s (stage times, concurrent), total "), std::string::npos) << tail;
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << tail;
    EXPECT_EQ(tail.back(), '\n');
}

// A metadata-only run writes no product: its summary says so where the
// output's line stands (nothing appears at the default output path it
// would name) and names the run's product, the metadata JSON, on the next
// line, or says that --metadata-json gives it a place; the other lines keep
// their order.
TEST_F(CliProgramTree, AMetadataOnlyRunNamesItsJsonAndNoProduct) {
    const std::string gen_dir = (root_ / "gen").string();
    const Outcome gen = run("/usr/bin/python3",
                            {std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py", "--out-dir", gen_dir,
                             "--name", "prog", "--frames", "20"},
                            scratch_);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const std::string input = gen_dir + "/prog.ec3";
    const std::string json = (root_ / "work" / "m.json").string();
    const std::string report = (root_ / "work" / "r.json").string();
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "with --metadata-json" : "without --metadata-json");
        std::vector<std::string> args = {input, "--metadata-only", "--report-json", report};
        if (named) args.insert(args.end(), {"--metadata-json", json});
        const Outcome o = run(program(), args, scratch_);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(
            o.out.rfind("[cli] " + input + " -> " + (named ? json : std::string("(no product)")) + " (metadata only)\n",
                        0),
            0u)
            << o.out;
        const std::string lines =
            "\nresult: ok\n"
            "  output        : (none: a metadata-only run makes no product)\n"
            "  metadata JSON : " +
            (named ? json : std::string("(none: no --metadata-json given)")) +
            "\n"
            "  frames        : 20 (0.64 s)\n"
            "  output samples: 0\n"
            "  output bytes  : 0\n"
            "  format        : (none)\n";
        EXPECT_NE(o.out.find(lines), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\n  report        : " + report + "\n  timings       : "), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("prog.adm.wav\n"), std::string::npos) << o.out;
        EXPECT_FALSE(fs::exists(root_ / "output"));
        EXPECT_EQ(fs::exists(json), named);
        if (named) {
            EXPECT_NE(slurp(json).find("\"frames\": 20"), std::string::npos) << slurp(json);
        }
        fs::remove(json);
    }
}

// The speaker road: the default output beside the program named after the
// layout, progress and the summary of a float32 product, the report, and
// the file as ffprobe sees it.
TEST_F(CliProgramTree, RendersAGeneratedStreamToASpeakerLayout) {
    kyr::test::require_program("ffmpeg");
    kyr::test::require_program("ffprobe");
    const std::string gen_dir = (root_ / "gen").string();
    const Outcome gen = run("/usr/bin/python3",
                            {std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py", "--out-dir", gen_dir,
                             "--name", "prog", "--frames", "40"},
                            scratch_);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const std::string input = gen_dir + "/prog.ec3";
    const std::string output = (root_ / "bin" / "output" / "prog.5.1.4.wav").string();

    const Outcome o = run(program(),
                          {input, "--speaker-layout", "5.1.4", "--bed", gen_dir + "/prog.core_f32le.raw",
                           "--progress-every", "20", "--work-dir", (root_ / "work").string()},
                          scratch_);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("[cli] " + input + " -> " + output + " (speaker)\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("[render] speaker renderer: 5.1.4, 10 channels\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("[output] float32\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("] 20/40  "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  output samples: 61440\n  output bytes  : " + std::to_string(fs::file_size(output)) +
                         "\n  format        : float32\n"),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(fs::exists(output + ".report.json"));
    EXPECT_EQ(spool_files_beside(output), "");

    const Outcome probe = run("/usr/bin/ffprobe",
                              {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate,duration_ts",
                               "-of", "default=nw=1", output},
                              scratch_);
    EXPECT_EQ(probe.out, "codec_name=pcm_f32le\nsample_rate=48000\nchannels=10\nduration_ts=61440\n") << probe.err;

    // An offset past the frame is refused by the library's validation.
    const Outcome refused =
        run(program(), {input, "--speaker-layout", "5.1", "--speaker-metadata-offset", "1537", "--dry-run"}, scratch_);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("[error] speaker_metadata_offset: "), std::string::npos) << refused.err;
}

}  // namespace

// The binaural road with no HRTF option: the one cache in output/hrtf-cache
// beside the program is used (as the set-up scripts place it), the product
// is a stereo WAV and nothing unfinished stays behind; a --kernels file
// that does not exist is refused before any work.
TEST_F(CliProgramTree, RendersBinauralWithTheCacheBesideTheProgram) {
    kyr::test::require_program("ffprobe");
    const std::string gen_dir = (root_ / "gen").string();
    const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
    const fs::path cache_dir = root_ / "bin" / "output" / "hrtf-cache";
    fs::create_directories(cache_dir);
    ASSERT_EQ(run("/usr/bin/python3",
                  {tools + "make_kyrhrtf_lateral_cache.py", (cache_dir / "lateral.kyrhrtf").string()}, scratch_)
                  .status,
              0);
    const Outcome gen =
        run("/usr/bin/python3",
            {tools + "make_joc_programme.py", "--out-dir", gen_dir, "--name", "prog", "--frames", "40"}, scratch_);
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    const std::string input = gen_dir + "/prog.ec3";
    const std::string output = (root_ / "bin" / "output" / "prog.binaural.wav").string();

    const Outcome o = run(program(), {input, "--binaural", "--bed", gen_dir + "/prog.core_f32le.raw"}, scratch_);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out.rfind("[cli] " + input + " -> " + output + " (binaural)\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("[render] binaural runtime ready"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("tail trimmed: "), std::string::npos) << o.out;
    EXPECT_EQ(spool_files_beside(output), "");
    const Outcome probe =
        run("/usr/bin/ffprobe",
            {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of", "default=nw=1", output},
            scratch_);
    EXPECT_EQ(probe.out, "codec_name=pcm_f32le\nsample_rate=48000\nchannels=2\n") << probe.err;

    const std::string missing = (root_ / "work" / "missing.npz").string();
    const Outcome refused = run(program(), {input, "--binaural", "--kernels", missing, "--dry-run"}, scratch_);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kyr_cli: error: --kernels 指向的文件不存在: " + missing + "\n");
}
