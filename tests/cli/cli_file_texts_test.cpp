// The built kyr_cli with HRTF inputs whose texts hold what a terminal or a
// line reader acts on: every text the tool reads from a file (the compiled
// HRTF cache's metadata values and keys, its member names and NPY headers,
// the personalized model's keys and strings, the kernel tables' member names
// and headers) reaches standard output, standard error, the report and the
// metadata JSON only escaped, in a dry run and in a run alike.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/npy_writer.h"
#include "hrtf/kernel_tables.h"
#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"
#include "tools/test_support.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::Child;

// A terminal's commands (ESC [2J clears the screen, BEL rings), the line
// breaks (CR, LF and U+2028, each followed by a line that would pass for
// the tool's own), TAB, the C1 control U+009B (a terminal's CSI), a
// right-to-left override (U+202E: "gnp.exe" after it reads "exe.png"), DEL
// and a byte that is no UTF-8.
const std::string kHostile =
    "<\x1B[2J\x07|\rFORGED|\nFORGED|\t|\xC2\x9B|\xE2\x80\xA8"
    "FORGED|\xE2\x80\xAEgnp.exe|\x7F|\xFF>";
// As messages show it.
const std::string kShown =
    R"(<\x1B[2J\x07|\rFORGED|\nFORGED|\t|\xC2\x9B|\xE2\x80\xA8FORGED|\xE2\x80\xAEgnp.exe|\x7F|\xFF>)";
// As messages show it read from a cache's metadata, a UTF-32 text: there
// the byte 0xFF is a code unit the loader turns into FF 80 80 80.
const std::string kShownFromUnits =
    R"(<\x1B[2J\x07|\rFORGED|\nFORGED|\t|\xC2\x9B|\xE2\x80\xA8FORGED|\xE2\x80\xAEgnp.exe|\x7F|\xFF\x80\x80\x80>)";

std::string hex_of(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
    }
    return out;
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

kyr::io::NpyMember zeros(const std::string& name, const std::string& descr, std::vector<uint64_t> shape,
                         size_t element_size) {
    size_t count = 1;
    for (const uint64_t d : shape) count *= d;
    return {name, descr, std::move(shape), std::vector<uint8_t>(count * element_size, 0)};
}

// A cache's five members, no more valid than its loader's checks up to
// the NPY headers need: a metadata text "{}", arrays of zeros.
std::vector<kyr::io::NpyMember> cache_members() {
    const std::vector<uint32_t> braces = {'{', '}'};
    return {{"metadata_json", "<U2", {}, bytes_of(braces)},
            zeros("band_center_frequencies_hz", "<f8", {77}, 8),
            zeros("coefficients", "<c16", {36, 2, 77}, 16),
            zeros("delay_coefficients", "<f8", {36, 2}, 8),
            zeros("delay_bounds", "<f8", {2, 2}, 8)};
}

// The built-in kernel tables as a kernel tables archive holds them.
std::vector<kyr::io::NpyMember> kernel_members() {
    const kyr::hrtf::Kernels& k = kyr::hrtf::builtin_kernels();
    const auto floats = [](const std::vector<double>& values) {
        return bytes_of(std::vector<float>(values.begin(), values.end()));
    };
    return {{"qmf_analysis_coefficients", "<f4", {64, 10}, floats(k.qmf_analysis_coefficients)},
            {"hybrid_analysis_low_kernel", "<f4", {3, 2, 13, 16, 2}, floats(k.hybrid_analysis_low_kernel)},
            {"hybrid_synthesis_indices", "<i2", {154, 4}, bytes_of(k.hybrid_synthesis_indices)},
            {"hybrid_synthesis_values", "<f4", {154}, floats(k.hybrid_synthesis_values)},
            {"qmf_synthesis_basis", "<f8", {64, 4, 128}, bytes_of(k.qmf_synthesis_basis)},
            {"qmf_synthesis_taps", "<f8", {64, 10, 4}, bytes_of(k.qmf_synthesis_taps)}};
}

void write_archive(const std::string& path, const std::vector<kyr::io::NpyMember>& members) {
    std::string error;
    if (!kyr::io::write_zip(path, members, &error)) kyr::test::fixture_failed("write " + path, error);
}

// A 2 s programme in an M4A container and the hostile HRTF inputs, made
// once for the program: the text-level ones by make_hostile_texts.py, the
// archives whose member names and NPY headers are hostile here.
class CliFileTexts : public kyr::test::CliTest<CliFileTexts> {
protected:
    CliFileTexts() : CliTest({"user", "out", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 2 --container m4a");
        kyr::test::fixture_step("/usr/bin/python3 " +
                                kyr::test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_hostile_texts.py") +
                                " " + kyr::test::quoted(shared("texts")) + " " + hex_of(kHostile));
        const auto texts = [](const std::string& name) { return shared("texts/" + name); };

        std::vector<kyr::io::NpyMember> members = cache_members();
        members[2].descr = kHostile;
        write_archive(texts("cache_descr.kyrhrtf"), members);
        members = cache_members();
        members[0].descr = "<U" + kHostile;
        write_archive(texts("cache_unicode_descr.kyrhrtf"), members);
        members = cache_members();
        members[4].name = kHostile;
        write_archive(texts("cache_member_name.kyrhrtf"), members);
        members = cache_members();
        members.push_back({kHostile, "<f8", {1}, std::vector<uint8_t>(8, 0)});
        write_archive(texts("cache_sixth_member.kyrhrtf"), members);

        write_archive(texts("kernels_ok.npz"), kernel_members());
        members = kernel_members();
        members[0].descr = kHostile;
        write_archive(texts("kernels_descr.npz"), members);
        members = kernel_members();
        members[0].name = kHostile;
        write_archive(texts("kernels_member_name.npz"), members);
        members = kernel_members();
        members.push_back({kHostile, kHostile, {1}, std::vector<uint8_t>(8, 0)});
        write_archive(texts("kernels_texts.npz"), members);
    }

    // What Python finds in the files that exist of `files`, one line each:
    // for a text, the characters a terminal or a line reader acts on (Cc,
    // Zl, Zp, the bidirectional controls) within its lines and how many lines (as splitlines() cuts
    // them) begin with "FORGED"; for a JSON, the same over every key and
    // string it holds once decoded, then its "error_message" (or "-").  A
    // file that is no UTF-8 fails the script.
    static std::string audit(const std::vector<std::string>& files) {
        std::vector<std::string> args;
        for (const std::string& f : files) {
            if (fs::exists(f)) args.push_back(f);
        }
        return kyr::test::run_python(
            "import json, sys, unicodedata\n"
            "BIDI = set('\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069')\n"
            "def odd(s):\n"
            "    return sum(unicodedata.category(c) in ('Cc', 'Zl', 'Zp') or c in BIDI for c in s)\n"
            "def forged(s):\n"
            "    return sum(l.startswith('FORGED') for l in s.splitlines())\n"
            "def strings(v):\n"
            "    if isinstance(v, str):\n"
            "        yield v\n"
            "    elif isinstance(v, dict):\n"
            "        for k, x in v.items():\n"
            "            yield k\n"
            "            yield from strings(x)\n"
            "    elif isinstance(v, list):\n"
            "        for x in v:\n"
            "            yield from strings(x)\n"
            "for path in sys.argv[1:]:\n"
            "    text = open(path, 'rb').read().decode('utf-8')\n"
            "    if path.endswith('.json'):\n"
            "        found = list(strings(json.loads(text)))\n"
            "        print(sum(odd(s) for s in found), sum(forged(s) for s in found),\n"
            "              json.loads(text).get('error_message', '-'))\n"
            "    else:\n"
            "        print(sum(odd(l) for l in text.split('\\n')), forged(text))\n",
            args);
    }
};

// Every text of every file the tool reads, hostile, case by case: a file
// the loader refuses is named in the refusal of the dry run and of the
// run, whose validation is the one place the file is read (a file put in
// its place once the run is under way is never read); a file it takes
// shows its texts in the run's lines (the model's name and room) or
// nowhere.  No line of standard output or error, no text of the report or
// the metadata JSON holds one raw.
TEST_F(CliFileTexts, TextsReadFromFilesAreShownEscaped) {
    enum class Road { cache, model, kernels };
    struct Case {
        std::string file;  // in the hostile inputs
        Road road;
        std::string words;  // the refusal; empty for a file that loads
        std::string line;   // a line of the run's standard output, when it names the file's texts
    };
    const std::vector<Case> cases = {
        {"cache_magic.kyrhrtf", Road::cache, "compiled HRTF magic mismatch: " + kShownFromUnits, ""},
        {"cache_schema.kyrhrtf", Road::cache, "compiled HRTF cache schema mismatch: " + kShownFromUnits, ""},
        {"cache_key.kyrhrtf", Road::cache, "compiled HRTF metadata: duplicate JSON key " + kShownFromUnits, ""},
        {"cache_texts.kyrhrtf", Road::cache, "", "[render] compiled HRTF: A3A3A3A3A3A3A3A3"},
        {"cache_descr.kyrhrtf", Road::cache, "compiled HRTF member coefficients.npy: unsupported .npy dtype " + kShown,
         ""},
        {"cache_unicode_descr.kyrhrtf", Road::cache,
         "compiled HRTF member metadata_json.npy: malformed unicode .npy dtype <U" + kShown, ""},
        {"cache_member_name.kyrhrtf", Road::cache, "compiled HRTF cache is missing delay_bounds.npy", ""},
        {"cache_sixth_member.kyrhrtf", Road::cache, "compiled HRTF cache has an invalid member set (6 members)", ""},
        {"model_key_top.personalized_headphone", Road::model,
         "invalid personalized headphone JSON: duplicate JSON key " + kShown, ""},
        {"model_key_hrtf.personalized_headphone", Road::model,
         "invalid personalized_hrtf object: duplicate JSON key " + kShown, ""},
        {"model_key_virtualizer.personalized_headphone", Road::model,
         "invalid virtualizer_parameters: duplicate JSON key " + kShown, ""},
        {"model_coefficients.personalized_headphone", Road::model, "rosella_coefficients contains a non-integer value",
         ""},
        {"model_texts.personalized_headphone", Road::model, "",
         "[render] Rosella personalized_headphone '" + kShown + "' (" + kShown + "), 64 HQMF / 77 hybrid @ 48000 Hz"},
        {"model_capture_key.personalized_headphone", Road::model, "",
         "[render] Rosella personalized_headphone 'unnamed' (unknown room), 64 HQMF / 77 hybrid @ 48000 Hz"},
        {"kernels_descr.npz", Road::kernels,
         "kernel table member qmf_analysis_coefficients.npy: unsupported .npy dtype " + kShown, ""},
        {"kernels_member_name.npz", Road::kernels,
         "kernel table member qmf_analysis_coefficients.npy: member not found: qmf_analysis_coefficients.npy", ""},
        {"kernels_texts.npz", Road::kernels, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string hostile = shared("texts/" + c.file);
        const bool loads = c.words.empty();
        std::string given;
        std::vector<std::string> hrtf = {"--binaural"};
        switch (c.road) {
            case Road::cache:
                given = user("given.kyrhrtf");
                hrtf.insert(hrtf.end(), {"--compiled-hrtf-cache", given});
                break;
            case Road::model:
                given = user("given.personalized_headphone");
                hrtf.insert(hrtf.end(), {"--personalized-headphone", given});
                break;
            case Road::kernels:
                given = user("given.npz");
                hrtf.insert(hrtf.end(), {"--compiled-hrtf-cache", shared("texts/ok.kyrhrtf"), "--kernels", given});
                break;
        }
        const std::string log = std::to_string(&c - cases.data());
        const std::string report = at("out/b.wav.report.json");
        const std::string metadata = at("out/m.json");
        std::vector<std::string> args = {shared("gen/p.m4a"), "-o", at("out/b.wav"), "--metadata-json", metadata};
        args.insert(args.end(), hrtf.begin(), hrtf.end());
        fs::copy_file(hostile, given, fs::copy_options::overwrite_existing);

        // The dry run and the run: a file its loader refuses is refused by
        // the validation of both, the one place the file is read (exit 2,
        // no report); one that loads is rendered with, its texts in the
        // run's lines, report and metadata JSON.
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(dry ? "dry run" : "run");
            std::vector<std::string> given_args = args;
            if (dry) given_args.push_back("--dry-run");
            const std::string name = log + (dry ? "-dry" : "");
            Child run = start(given_args, name);
            ASSERT_EQ(run.finish(), loads ? 0 : 2) << run.err();
            const std::string err = run.err();
            if (!loads) {
                EXPECT_NE(err.find(": " + c.words + "\n"), std::string::npos) << err;
                EXPECT_FALSE(fs::exists(report));
            }
            if (!dry && !c.line.empty()) {
                EXPECT_NE(run.out().find("\n" + c.line + "\n"), std::string::npos) << run.out();
            }
            EXPECT_EQ(fs::exists(metadata), loads && !dry);
            // Standard output and error, and for a run that succeeded its
            // report and metadata JSON.
            std::vector<std::string> written = {saved_out(run, name), at("logs/" + name + ".err")};
            if (loads && !dry) written.insert(written.end(), {report, metadata});
            const std::string found = audit(written);
            const std::string wanted = loads && !dry ? "0 0\n0 0\n0 0 \n0 0 -\n" : "0 0\n0 0\n";
            EXPECT_EQ(found, wanted) << found;
            fs::remove_all(out_dir_);
            fs::create_directories(out_dir_);
        }
    }
}

}  // namespace
