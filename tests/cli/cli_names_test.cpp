// The built kyr_cli with long and odd names: a path of thousands of bytes
// is shown by its ends in every line, never cut inside a character, with
// what follows it kept; bytes that are no UTF-8 and line breaks in names
// are shown escaped, so that every line is one line of UTF-8 and every JSON
// written parses.  Files that replace earlier ones keep their permissions
// (and, as root, their owner); the metadata JSON is in place only beside a
// run that succeeded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"
#include "tools/test_support.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::Child;
using kyr::test::names_in;
using kyr::test::read_text;

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The permission bits of a file (following links), 07777 when it is not
// there.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
}

// A 2 s generated programme with its decoded core, made once for the
// program.
class CliNames : public kyr::test::CliTest<CliNames> {
protected:
    CliNames() : CliTest({"user", "out", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 2");
    }

    void SetUp() override {
        CliTest::SetUp();
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        fs::copy_file(shared("gen/p.core_f32le.raw"), user("bed.raw"));
    }

    // kyr_cli with `args`, its standard error in logs/<log>.err, run under
    // the umask 022.
    Child start(std::vector<std::string> args, const std::string& log) {
        return CliTest::start(std::move(args), log, RLIM_INFINITY, [] {
            ::umask(022);
            return true;
        });
    }

    // What Python makes of the files: for each text, whether it is strict
    // UTF-8, how many of its lines begin with "FORGED" and how many
    // bidirectional controls it holds (which turn a line around); for each JSON,
    // json.loads' reading of it as JSON again (ASCII, sorted keys), or the
    // reason it is refused.
    std::string python_reading(const std::vector<std::string>& texts, const std::vector<std::string>& jsons) {
        std::vector<std::string> args;
        for (const std::string& t : texts) args.push_back("text:" + t);
        for (const std::string& j : jsons) args.push_back("json:" + j);
        return kyr::test::run_python(
            "import json, sys\n"
            "BIDI = set('\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069')\n"
            "for a in sys.argv[1:]:\n"
            "    kind, path = a.split(':', 1)\n"
            "    data = open(path, 'rb').read()\n"
            "    if kind == 'text':\n"
            "        try:\n"
            "            text = data.decode('utf-8')\n"
            "            print('utf-8', sum(l.startswith('FORGED') for l in text.split('\\n')),\n"
            "                  sum(c in BIDI for c in text))\n"
            "        except UnicodeDecodeError as e:\n"
            "            print('not utf-8:', e)\n"
            "    else:\n"
            "        try:\n"
            "            print(json.dumps(json.loads(data), sort_keys=True))\n"
            "        except ValueError as e:\n"
            "            print('refused:', e)\n",
            args);
    }
};

// A 3,700-byte output path ending in a Chinese name: every line that names
// it (or its report) shows its first 72 bytes and the whole characters of
// its last 72 around "...", and keeps what follows the path: the byte count
// and the digest of the written line, the operation of the first.
TEST_F(CliNames, ALongPathIsShownByItsEndsInEveryLine) {
    const std::string root = root_.string();
    for (const char c : root) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "a plain temporary folder";
    std::string folder = at("out");
    for (int i = 0; i < 14; ++i) folder += "/" + std::string(250, 'd');
    fs::create_directories(folder);
    const std::string ming = "\xE5\x90\x8D";  // 名, three bytes
    std::string name;
    for (int i = 0; i < 26; ++i) name += ming;
    const std::string output = folder + "/" + name + ".wav";  // the name: 78 + 4 bytes
    ASSERT_GT(output.size(), 3600u);
    // The last 72 bytes of the output begin 2 bytes into its 4th character
    // and those of the report 2 bytes into its 8th: the characters cut
    // there are left out.
    std::string tail22;
    std::string tail18;
    for (int i = 0; i < 22; ++i) tail22 += ming;
    for (int i = 0; i < 18; ++i) tail18 += ming;
    const std::string shown = output.substr(0, 72) + "..." + tail22 + ".wav";
    const std::string report_shown = output.substr(0, 72) + "..." + tail18 + ".wav.report.json";

    Child run = start({user("in.ec3"), "--bed", user("bed.raw"), "-o", output}, "long");
    ASSERT_EQ(run.finish(), 0) << run.err();
    const std::string sums = kyr::test::run_python(
        "import hashlib, os, sys\n"
        "print(os.stat(sys.argv[1]).st_size, hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()[:16])\n",
        {output});
    std::istringstream read_sums(sums);
    std::string size;
    std::string digest;
    read_sums >> size >> digest;

    const std::set<std::string> wanted = {
        "[cli] " + user("in.ec3") + " -> " + shown + " (adm)",
        "[output] output: " + shown + " (25-channel RF64 ADM BWF)",
        "[output] " + shown + " (" + size + " bytes, sha256 " + digest + ")",
        "  output        : " + shown,
        "  report        : " + report_shown,
    };
    std::set<std::string> found;
    for (const std::string& line : lines_of(run.out())) {
        EXPECT_LT(line.size(), 300u) << line;
        if (wanted.count(line) != 0) found.insert(line);
    }
    EXPECT_EQ(found, wanted) << run.out();
    EXPECT_EQ(python_reading({saved_out(run, "long"), at("logs/long.err")}, {}), "utf-8 0 0\nutf-8 0 0\n");
}

// Names holding bytes that are no UTF-8, line breaks and a right-to-left
// override: every line of standard output and error is UTF-8, none is
// forged by a name and none is turned around by one; every
// JSON written (the report of a failed run, the metadata JSON) parses, the
// names in it shown escaped.
TEST_F(CliNames, OddBytesAndLineBreaksInNamesAreShownEscaped) {
    // What follows the override would read backwards on a terminal.
    const std::string odd_input = user(
        "in\xFF\xFE\nFORGED \xE2\x80\xAE"
        "ce.tupni.ec3");
    fs::copy_file(user("in.ec3"), odd_input);
    const std::string odd_input_shown = user("in\\xFF\\xFE\\nFORGED \\xE2\\x80\\xAEce.tupni.ec3");
    ASSERT_EQ(::symlink("nothere\nFORGED line", at("out/dl").c_str()), 0);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> jsons;
        std::string out;  // the first line of standard output
        std::string err;  // a line of standard error
    };
    // A bed too short for the programme fails the run, which names it.
    const std::string short_bed = user("bed\xFF\xFE.raw");
    kyr::test::write_file(short_bed, std::vector<uint8_t>(4096, 0));
    const uint64_t frames = fs::file_size(user("bed.raw")) / (1536 * 6 * 4);
    const std::string short_bed_failure = "core PCM " + user("bed\\xFF\\xFE.raw") + " holds 4096 bytes, but " +
                                          std::to_string(frames) + " audio frames of 6-channel float32 PCM need " +
                                          std::to_string(frames * 1536 * 6 * 4) + " bytes";
    // As JSON writes the text \xFF.
    const std::string short_bed_json = "core PCM " + user("bed\\\\xFF\\\\xFE.raw") + " holds 4096 bytes";
    const std::vector<Case> cases = {
        {"a core PCM named with 0xFF 0xFE that is too short",
         {user("in.ec3"), "--bed", short_bed, "-o", at("out/a.wav")},
         1,
         {at("out/a.wav.report.json")},
         "[cli] " + user("in.ec3") + " -> " + at("out/a.wav") + " (adm)",
         "kyr_cli: error: bed_path: " + short_bed_failure},
        {"an input named with 0xFF 0xFE, a line break and U+202E",
         {odd_input, "--metadata-only", "--metadata-json", at("out/m.json"), "-o", at("out/b.wav")},
         0,
         {at("out/m.json")},
         "[cli] " + odd_input_shown + " -> " + at("out/m.json") + " (metadata only)",
         ""},
        {"an output link to a name with a line break",
         {user("in.ec3"), "--bed", user("bed.raw"), "-o", at("out/dl")},
         2,
         {},
         "",
         "[error] output_path: the output path is a symbolic link that leads nowhere: " + at("out/dl") + " leads to " +
             at("out/nothere\\nFORGED line") + ", which does not exist; a link is written through, never replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = std::to_string(&c - cases.data());
        Child run = start(c.args, log);
        ASSERT_EQ(run.finish(), c.status) << run.err();
        const std::vector<std::string> out = lines_of(run.out());
        EXPECT_EQ(out.empty() ? std::string() : out.front(), c.out) << run.out();
        if (!c.err.empty()) {
            const std::vector<std::string> err = lines_of(run.err());
            EXPECT_NE(std::find(err.begin(), err.end(), c.err), err.end()) << run.err();
        }
        EXPECT_EQ(python_reading({saved_out(run, log), at("logs/" + log + ".err")}, {}), "utf-8 0 0\nutf-8 0 0\n");
        for (const std::string& json : c.jsons) {
            const std::string reading = python_reading({}, {json});
            EXPECT_EQ(reading.rfind("{", 0), 0u) << reading;
            if (&c == &cases[0]) {
                EXPECT_NE(reading.find("\"error_message\": \"" + short_bed_json), std::string::npos) << reading;
            } else {
                EXPECT_NE(reading.find("\"input\": \"" +
                                       user("in\\\\xFF\\\\xFE\\\\nFORGED \\\\xE2\\\\x80\\\\xAEce.tupni.ec3") + "\""),
                          std::string::npos)
                    << reading;
            }
        }
    }
}

// What Python finds in the files of a run: for standard output and error
// (texts), the characters a terminal or a line reader acts on (Cc, Zl, Zp,
// the bidirectional controls)
// within the lines and how many lines (as splitlines() cuts them) begin
// with "FORGED"; the same of the report's error_message (json.loads), then
// the message itself on a line.  A file that is no UTF-8 fails the script.
std::string controls_in(const std::vector<std::string>& texts, const std::string& report) {
    std::vector<std::string> args;
    for (const std::string& t : texts) args.push_back("text:" + t);
    args.push_back("json:" + report);
    return kyr::test::run_python(
        "import json, sys, unicodedata\n"
        "BIDI = set('\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069')\n"
        "def odd(s):\n"
        "    return sum(unicodedata.category(c) in ('Cc', 'Zl', 'Zp') or c in BIDI for c in s)\n"
        "def forged(s):\n"
        "    return sum(l.startswith('FORGED') for l in s.splitlines())\n"
        "for a in sys.argv[1:]:\n"
        "    kind, path = a.split(':', 1)\n"
        "    text = open(path, 'rb').read().decode('utf-8')\n"
        "    if kind == 'text':\n"
        "        print(sum(odd(l) for l in text.split('\\n')), forged(text))\n"
        "    else:\n"
        "        m = json.loads(text)['error_message']\n"
        "        print(odd(m), forged(m))\n"
        "        print(m)\n",
        args);
}

// An ffmpeg whose standard error holds every kind of control a terminal or
// a line reader acts on (a wrapper that prints them and exits 1), on the
// decode of an elementary stream and on the extraction from a container:
// each is shown escaped in the error event, the error line and the report,
// so that no line is forged and the report's message is one clean line.
TEST_F(CliNames, FfmpegsWordsAreShownEscaped) {
    // `bytes` each followed by `after`, as octal escapes for printf(1).
    const auto each = [](std::vector<int> bytes, const std::string& after) {
        std::string text;
        for (const int b : bytes) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", b);
            text += octal + after;
        }
        return text;
    };
    const auto range = [](int from, int to) {
        std::vector<int> out;
        for (int b = from; b <= to; ++b) out.push_back(b);
        return out;
    };
    std::vector<int> c1_low;
    std::vector<int> c1_high;
    for (int b = 0x80; b <= 0x8F; ++b) c1_low.insert(c1_low.end(), {0xC2, b});
    for (int b = 0x90; b <= 0x9F; ++b) c1_high.insert(c1_high.end(), {0xC2, b});
    struct Case {
        std::string name;
        std::string printed;             // printf's format
        std::vector<std::string> shown;  // in the message
    };
    const std::vector<Case> cases = {
        {"backspace, VT, FF, DEL, NEL and the separators",
         "a\\010FORGED b\\013FORGED c\\014FORGED d\\177FORGED e\\302\\205FORGED f\\342\\200\\250FORGED "
         "g\\342\\200\\251FORGED",
         {"a\\x08FORGED b\\x0BFORGED c\\x0CFORGED d\\x7FFORGED e\\xC2\\x85FORGED f\\xE2\\x80\\xA8FORGED "
          "g\\xE2\\x80\\xA9FORGED"}},
        {"every C0 control", each(range(0x01, 0x1F), "|"), {"\\x01|\\x02|", "\\x08|\\t|", "\\x1E|\\x1F|"}},
        {"U+0080 to U+008F", each(c1_low, "") + "|", {"\\xC2\\x80\\xC2\\x81", "\\xC2\\x8F|"}},
        {"U+0090 to U+009F", each(c1_high, "") + "|", {"\\xC2\\x90\\xC2\\x91", "\\xC2\\x9F|"}},
        {"bytes that are no UTF-8", each({0x80, 0xC0, 0xFF}, "|"), {"\\x80|\\xC0|\\xFF|"}},
        {"the bidirectional controls",
         each({0xD8, 0x9C}, "") + "|" + each({0xE2, 0x80, 0x8E}, "") + each({0xE2, 0x80, 0x8F}, "") + "|" +
             each({0xE2, 0x80, 0xAA}, "") + each({0xE2, 0x80, 0xAE}, "") + "|" + each({0xE2, 0x81, 0xA6}, "") +
             each({0xE2, 0x81, 0xA9}, "") + "|",
         {"\\xD8\\x9C|", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F|", "\\xE2\\x80\\xAA\\xE2\\x80\\xAE|",
          "\\xE2\\x81\\xA6\\xE2\\x81\\xA9|"}},
    };
    fs::copy_file(user("in.ec3"), user("in.m4a"));
    struct Road {
        std::string input;
        std::string stage;
        std::string words;
    };
    const std::vector<Road> roads = {
        {user("in.ec3"), "decode", "ffmpeg could not decode the core PCM: "},
        {user("in.m4a"), "input", "ffmpeg could not extract E-AC-3: "},
    };
    for (const Case& c : cases) {
        const std::string ffmpeg =
            kyr::test::write_ffmpeg_script(at("ffmpeg-" + std::to_string(&c - cases.data())), at("ffmpeg.pids"),
                                           "printf '" + c.printed + "\\n' >&2\nexit 1");
        for (const Road& road : roads) {
            SCOPED_TRACE(c.name + ", " + road.stage);
            const std::string log = "ffmpeg" + std::to_string(&c - cases.data()) + road.stage;
            Child run = start({road.input, "--ffmpeg", ffmpeg, "-o", at("out/x.wav")}, log);
            ASSERT_EQ(run.finish(), 1) << run.err();
            const std::string found =
                controls_in({saved_out(run, log), at("logs/" + log + ".err")}, at("out/x.wav.report.json"));
            ASSERT_EQ(found.rfind("0 0\n0 0\n0 0\n", 0), 0u) << found;
            std::string message = found.substr(12);
            ASSERT_FALSE(message.empty());
            message.pop_back();  // its line feed
            EXPECT_EQ(message.rfind(road.words, 0), 0u) << message;
            for (const std::string& shown : c.shown) EXPECT_NE(message.find(shown), std::string::npos) << message;
            const std::vector<std::string> err = lines_of(run.err());
            EXPECT_NE(std::find(err.begin(), err.end(), "kyr_cli: error: " + road.stage + ": " + message), err.end())
                << run.err();
            fs::remove(at("out/x.wav.report.json"));
        }
    }
}

// The real ffmpeg quotes a damaged container's name as it is (but for a
// few bytes it turns into "?"): a name holding every C0 control comes out
// escaped, in ffmpeg's words as in the tool's own.
TEST_F(CliNames, ANameFfmpegQuotesIsShownEscaped) {
    std::string name = "c";
    for (int b = 0x01; b <= 0x1F; ++b) name.push_back(static_cast<char>(b));
    const std::string input = user(name + ".m4a");
    const std::string text = "not a container at all\n";
    kyr::test::write_file(input, std::vector<uint8_t>(text.begin(), text.end()));
    Child run = start({input, "-o", at("out/x.wav")}, "quoted");
    ASSERT_EQ(run.finish(), 1) << run.err();
    const std::string found =
        controls_in({saved_out(run, "quoted"), at("logs/quoted.err")}, at("out/x.wav.report.json"));
    ASSERT_EQ(found.rfind("0 0\n0 0\n0 0\n", 0), 0u) << found;
    const std::string message = found.substr(12);
    // ffmpeg's line, cut where it printed a line feed or a carriage
    // return, with the vertical tab and the form feed it printed as they
    // are.
    EXPECT_NE(message.find("\\x0B\\x0C"), std::string::npos) << message;
    EXPECT_NE(message.find("Invalid data found when processing input"), std::string::npos) << message;
}

// A product, report or metadata JSON that replaces a regular file takes its
// permission bits, written directly or as a link's target (the product
// written as it is rendered and the one copied from the spool alike); a
// new file gets the umask's.
TEST_F(CliNames, ReplacedFilesKeepTheirMode) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, unsigned>> files;  // (relative path, mode before; 0: none)
    };
    const std::vector<Case> cases = {
        {"a master, its report and its metadata JSON",
         {"-o", at("out/a.wav"), "--metadata-json", at("out/a.json")},
         {{"out/a.wav", 0600}, {"out/a.wav.report.json", 0640}, {"out/a.json", 0600}}},
        {"a master through a link, a report through a link",
         {"-o", at("out/link.wav"), "--report-json", at("out/link.json")},
         {{"out/real.wav", 0600}, {"out/real.json", 0604}}},
        {"a speaker product copied from its spool",
         {"--speaker-layout", "2.0", "--speaker-output", at("out/s.wav")},
         {{"out/s.wav", 0600}, {"out/s.wav.report.json", 0600}}},
        {"new files", {"-o", at("out/new.wav")}, {{"out/new.wav", 0}, {"out/new.wav.report.json", 0}}},
    };
    ASSERT_EQ(::symlink("real.wav", at("out/link.wav").c_str()), 0);
    ASSERT_EQ(::symlink("real.json", at("out/link.json").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [file, mode] : c.files) {
            if (mode == 0) continue;
            kyr::test::write_file(at(file), {'o', 'l', 'd'});
            ASSERT_EQ(::chmod(at(file).c_str(), mode), 0);
        }
        std::vector<std::string> args = {user("in.ec3"), "--bed", user("bed.raw"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child run = start(args, "modes");
        ASSERT_EQ(run.finish(), 0) << run.err();
        for (const auto& [file, mode] : c.files) {
            EXPECT_NE(read_text(at(file)), "old") << file;
            EXPECT_EQ(mode_of(at(file)), mode == 0 ? 0644u : mode) << file;
        }
    }
    EXPECT_TRUE(fs::is_symlink(at("out/link.wav")));
    EXPECT_TRUE(fs::is_symlink(at("out/link.json")));
}

// As root, what replaces a file keeps its owner and group too.
TEST_F(CliNames, ReplacedFilesKeepTheirOwnerAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    const std::vector<std::string> files = {"out/a.wav", "out/a.wav.report.json", "out/a.json"};
    for (const std::string& file : files) {
        kyr::test::write_file(at(file), {'o', 'l', 'd'});
        ASSERT_EQ(::chown(at(file).c_str(), 65534, 65533), 0);
        ASSERT_EQ(::chmod(at(file).c_str(), 0640), 0);
    }
    Child run = start({user("in.ec3"), "--bed", user("bed.raw"), "--quiet", "-o", at("out/a.wav"), "--metadata-json",
                       at("out/a.json")},
                      "owners");
    ASSERT_EQ(run.finish(), 0) << run.err();
    for (const std::string& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(at(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, 65534u) << file;
        EXPECT_EQ(st.st_gid, 65533u) << file;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
        EXPECT_NE(read_text(at(file)), "old") << file;
    }
}

// The metadata JSON is in place only beside a run that succeeded: a run
// cancelled by a signal once the JSON was written (ffmpeg's decode hanging
// meanwhile) and a run that fails (an int24 product that would clip, with
// the clip action abort) leave the earlier file as it was and nothing
// beside it but the run's report.
TEST_F(CliNames, MetadataJsonOnlyBesideASucceededRun) {
    const std::string json = at("out/m.json");
    const std::string pids = at("ffmpeg.pids");
    const std::string hanging = kyr::test::write_ffmpeg_script(at("hanging-ffmpeg"), pids, "exec sleep 600");
    const std::vector<std::string> clipping = {
        "--bed",         user("bed.raw"), "--speaker-layout", "2.0", "--speaker-format", "int24",
        "--clip-action", "abort",         "--gain-db",        "40",  "--speaker-output", at("out/x.wav")};

    // Cancelled: the signal goes out once the line after the JSON's write
    // is shown.
    kyr::test::write_file(json, {'o', 'l', 'd'});
    {
        Child run =
            start({user("in.ec3"), "--ffmpeg", hanging, "--metadata-json", json, "-o", at("out/x.wav")}, "cancelled");
        ASSERT_TRUE(run.wait_for_line([](const std::string& line) {
            return line.rfind("[metadata] metadata: ", 0) == 0;
        })) << run.out()
            << run.err();
        ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
        EXPECT_EQ(run.finish(), 128 + SIGINT) << run.err();
    }
    EXPECT_EQ(read_text(json), "old");
    EXPECT_EQ(names_in(root_ / "out"), (std::set<std::string>{"m.json", "x.wav.report.json"}));
    for (const pid_t pid : kyr::test::pids_in(pids)) EXPECT_FALSE(kyr::test::process_running(pid)) << pid;

    // Failed: KYR_ERR_OUTPUT_CLIP_ABORT.
    fs::remove(at("out/x.wav.report.json"));
    {
        std::vector<std::string> args = {user("in.ec3"), "--metadata-json", json};
        args.insert(args.end(), clipping.begin(), clipping.end());
        Child run = start(args, "failed");
        EXPECT_EQ(run.finish(), 1) << run.err();
        EXPECT_NE(run.err().find("(KYR_ERR_OUTPUT_CLIP_ABORT)"), std::string::npos) << run.err();
    }
    EXPECT_EQ(read_text(json), "old");
    EXPECT_EQ(names_in(root_ / "out"), (std::set<std::string>{"m.json", "x.wav.report.json"}));

    // Succeeded: the same run without the gain.
    {
        std::vector<std::string> args = {user("in.ec3"), "--metadata-json", json};
        args.insert(args.end(), clipping.begin(), clipping.end() - 4);
        args.insert(args.end(), {"--speaker-output", at("out/x.wav")});
        Child run = start(args, "succeeded");
        EXPECT_EQ(run.finish(), 0) << run.err();
    }
    EXPECT_EQ(read_text(json).rfind("{\n  \"input\": ", 0), 0u);
    EXPECT_EQ(names_in(root_ / "out"), (std::set<std::string>{"m.json", "x.wav", "x.wav.report.json"}));
}

}  // namespace
