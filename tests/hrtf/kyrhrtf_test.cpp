// Compiled HRTF caches written by numpy (tests/tools/make_kyrhrtf_fixtures.py:
// savez, savez_compressed and hand-patched archives) through load_kyrhrtf,
// every check in the loader's order; and caches made by the fitting tool.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/mini_json.h"
#include "formats/npy.h"
#include "formats/zip_reader.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "tools/test_env.h"

namespace kyr::hrtf {
namespace {

using kyr::test::TempDir;

// A 64-character digest that the loaded source_sha256 of every accepted fixture is compared with,
// character for character.
const std::string kSource = "A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3A3";
// A 64-character digest compared with each loaded cache_key in the same way as kSource.
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Shares one temporary directory of generated caches across the whole suite, so the fixture script
// runs once rather than once per test.
class KyrhrtfFiles : public ::testing::Test {
protected:
    // Runs once before the suite's first test; every test reads fixtures from dir_, so none may
    // run before this has filled it.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // KYR_SOURCE_DIR joins the literal script path at compile time, and only the output
        // directory is quoted. fixture_step then runs the generator with that directory as its
        // argument.
        kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR "/tests/tools/make_kyrhrtf_fixtures.py " +
                                kyr::test::quoted(dir_->path().string()));
    }
    // Runs once after the suite's last test and clears the pointer so nothing later sees a freed
    // directory.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Maps a fixture name to its file in the shared directory, e.g. "ok" gives "<dir>/ok.kyrhrtf".
    static std::string cache(const std::string& name) { return dir_->file(name + ".kyrhrtf"); }
    static TempDir* dir_;
};
// The out-of-class definition of the static member. It stays null until SetUpTestSuite allocates
// the directory.
TempDir* KyrhrtfFiles::dir_ = nullptr;

// Pulls every number out of a JSON-like text in order, skipping anything that is not a digit or a
// minus sign. For example, "[1.5, -2, 3e-1]" yields 1.5, -2 and 0.3. The tests compare these
// values exactly with loaded doubles, so the text must carry enough digits to round-trip.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    const char* p = text.c_str();
    while (*p != '\0') {
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
            char* end = nullptr;
            // strtod consumes the whole literal, including its fraction and exponent, and end
            // points past it. This keeps "3e-1" from being read again as 3 and then -1.
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7F out of toupper as negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ESC shown escaped, `n` times.
std::string escapes_1b(int n) {
    std::string out;
    // Each pass appends the four characters backslash, x, 1, B. For example, n = 2 gives an
    // eight-character string.
    for (int i = 0; i < n; ++i) out += "\\x1B";
    return out;
}

// The archive reader's own reason for a member, to check how the loader
// frames it.
std::string member_reason(const std::string& path, const std::string& member, bool parse) {
    // Rebuilds the exact error text the loader should wrap. The reader's error is returned if
    // reading the member fails; otherwise it is parse_npy's error.
    io::ZipArchive archive;
    std::string error;
    EXPECT_TRUE(archive.open(path, &error)) << error;
    std::vector<uint8_t> bytes;
    // For coefficients_crc the caller passes parse = false, because the reader itself is expected
    // to fail there.
    if (!archive.read_member(member, &bytes, &error)) return error;
    // Reaching this point means the member was read, which is only right for fixtures whose fault
    // lies in the .npy bytes.
    EXPECT_TRUE(parse);
    io::NpyArray array;
    // An empty vector's data() need not be a usable pointer, so a one-byte dummy is passed with
    // size 0 instead.
    const uint8_t nothing = 0;
    EXPECT_FALSE(io::parse_npy(bytes.empty() ? &nothing : bytes.data(), bytes.size(), &array, &error));
    return error;
}

TEST_F(KyrhrtfFiles, LoadsStoredAndDeflatedArchives) {
    // The fixture script writes the expected values beside the caches, so the test does not repeat
    // the numbers.
    const std::vector<uint8_t> raw = kyr::test::read_file(dir_->file("ok.expected.json"));
    std::vector<json::Member> members;
    ASSERT_TRUE(json::parse_object(std::string(raw.begin(), raw.end()), members));
    std::map<std::string, std::string> expected;
    // If a key appears twice, the later member overwrites the earlier one in the map.
    for (const auto& m : members) expected[m.key] = m.value;

    // All three archives must load to the same field, so member storage and member order cannot
    // change the result.
    for (const char* name : {"ok", "ok_deflated", "reordered_deflated"}) {
        SCOPED_TRACE(name);
        Field f;
        const Status s = load_kyrhrtf(cache(name), &f);
        ASSERT_TRUE(s.ok()) << s.message;
        // Even a successful status carries a stage, "none", and an empty message.
        EXPECT_EQ(s.stage, "none");
        EXPECT_EQ(s.message, "");
        // The digest computed by hashlib, stored in upper case.
        EXPECT_EQ(f.payload_sha256, upper(expected.at("payload_sha256")));
        EXPECT_EQ(f.coefficients, numbers(expected.at("coefficients")));
        EXPECT_EQ(f.delay_coefficients, numbers(expected.at("delay_coefficients")));
        EXPECT_EQ(f.delay_bounds, numbers(expected.at("delay_bounds")));
        EXPECT_EQ(f.band_center_frequencies_hz, numbers(expected.at("band_center_frequencies_hz")));
        // The coefficients are complex <c16(36, 2, 77)>, flattened as two doubles each: 36 × 2 ×
        // 77 = 5544 values, or 11088 doubles.
        EXPECT_EQ(f.coefficients.size(), 11088u);
        // 36 × 2 = 72 delay coefficients, matching the <f8(36, 2)> shape that the loader demands.
        EXPECT_EQ(f.delay_coefficients.size(), 72u);
        // The 2 × 2 delay bounds give four doubles.
        EXPECT_EQ(f.delay_bounds.size(), 4u);
        EXPECT_EQ(f.band_center_frequencies_hz.size(), 77u);
        EXPECT_EQ(f.metadata_json, expected.at("metadata_json"));
        EXPECT_EQ(f.source_sha256, kSource);
        EXPECT_EQ(f.cache_key, kKey);
        EXPECT_EQ(f.delay_source, "measured onsets");
        EXPECT_EQ(f.measurement_radius_m, 1.4);
        EXPECT_EQ(f.order, 5);
        EXPECT_EQ(f.compiler_version, "fixture 1");
        EXPECT_EQ(f.phase_policy_version, "p1");
        EXPECT_EQ(f.sh_convention, "ACN/N3D/CS");
        // The display name's UTF-8 bytes must come through unchanged rather than escaped.
        EXPECT_EQ(f.source_display_name, "K\xC3\xBCstenh\xC3\xB6he \xE5\x8C\x97 set");
        EXPECT_EQ(f.projection_ridge, 0.001);
        EXPECT_EQ(f.spherical_harmonic_ridge, 0.002);
        EXPECT_EQ(f.fit_report, "{\"rms\": 0.1}");
        EXPECT_EQ(f.filterbank, "hybrid 77");
    }
}

TEST_F(KyrhrtfFiles, AcceptedVariants) {
    // Each file must load without error, whatever else differs from the plain "ok" cache.
    for (const char* name :
         {"version_1_0", "source_upper", "order_6", "delay_3072000", "bounds_second_inverted", "metadata_65536"}) {
        SCOPED_TRACE(name);
        Field f;
        const Status s = load_kyrhrtf(cache(name), &f);
        EXPECT_TRUE(s.ok()) << s.message;
    }
    Field f;
    ASSERT_TRUE(load_kyrhrtf(cache("order_6"), &f).ok());
    EXPECT_EQ(f.order, 6);
    ASSERT_TRUE(load_kyrhrtf(cache("delay_3072000"), &f).ok());
    // The delay array is row-major (term, ear), so index 10 * 2 + 1 is term 10, ear 1.
    EXPECT_EQ(f.delay_coefficients[10 * 2 + 1], 3072000.0);
    ASSERT_TRUE(load_kyrhrtf(cache("metadata_65536"), &f).ok());
    // 65536 bytes of metadata is accepted while metadata_65537 fails as too large, so the limit is
    // inclusive at 65536.
    EXPECT_EQ(f.metadata_json.size(), 65536u);
}

// Optional keys of the wrong JSON kind are skipped rather than rejected, and the caller's earlier
// values survive.
TEST_F(KyrhrtfFiles, OptionalKeysOfTheWrongKindLeaveTheFieldAlone) {
    Field f;
    f.compiler_version = "keep";
    f.phase_policy_version = "keep";
    f.sh_convention = "keep";
    f.filterbank = "keep";
    f.projection_ridge = -7.0;
    f.spherical_harmonic_ridge = -8.0;
    const Status s = load_kyrhrtf(cache("optional_kinds"), &f);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(f.compiler_version, "keep");      // a number
    EXPECT_EQ(f.phase_policy_version, "keep");  // absent
    EXPECT_EQ(f.sh_convention, "keep");         // an array
    EXPECT_EQ(f.projection_ridge, -7.0);        // a string
    EXPECT_EQ(f.spherical_harmonic_ridge, -8.0);
    // fit_report is the exception: a string value is taken as its characters.
    EXPECT_EQ(f.fit_report, "plain");  // a string's characters
    EXPECT_EQ(f.filterbank, "keep");
    // The required fields of this fixture still load normally.
    EXPECT_EQ(f.source_display_name, "K\xC3\xBCstenh\xC3\xB6he \xE5\x8C\x97 set");
}

// Every check, in the loader's order, each on a cache with that one fault
// (and, where the order matters, a second fault that a later check would
// report).
TEST_F(KyrhrtfFiles, FailuresInOrder) {
    // Each case holds the fixture name, the expected code and the exact message.
    struct Case {
        const char* file;
        kyr_error code;
        std::string message;
    };
    // Format failures carry this prefix. Shape and version messages are compared without it.
    const std::string f = "compiled HRTF ";
    // The entries are listed in the loader's order, so a fixture that has two faults proves which
    // check comes first. For example, bounds_flat_bad_magic reports the shape and not the magic.
    const Case cases[] = {
        {"six_members", KYR_ERR_HRTF_FORMAT, f + "cache has an invalid member set (6 members)"},
        {"four_members", KYR_ERR_HRTF_FORMAT, f + "cache has an invalid member set (4 members)"},
        {"misnamed_bounds", KYR_ERR_HRTF_FORMAT, f + "cache is missing delay_bounds.npy"},
        {"misnamed_two", KYR_ERR_HRTF_FORMAT, f + "cache is missing metadata_json.npy"},
        {"metadata_garbage", KYR_ERR_HRTF_FORMAT,
         f + "member metadata_json.npy: " + member_reason(cache("metadata_garbage"), "metadata_json.npy", true)},
        {"metadata_empty", KYR_ERR_HRTF_FORMAT,
         f + "member metadata_json.npy: " + member_reason(cache("metadata_empty"), "metadata_json.npy", true)},
        {"metadata_fortran", KYR_ERR_HRTF_FORMAT, f + "member must be C-contiguous: metadata_json.npy"},
        {"metadata_vector", KYR_ERR_HRTF_FORMAT, f + "metadata: unicode .npy member must be a scalar"},
        {"metadata_float", KYR_ERR_HRTF_FORMAT, f + "metadata: not a unicode .npy member: <f8"},
        {"metadata_65537", KYR_ERR_HRTF_FORMAT, f + "metadata is too large"},
        {"band_native", KYR_ERR_HRTF_FORMAT, "band_center_frequencies_hz must be <f8(77,)"},
        {"band_f4", KYR_ERR_HRTF_FORMAT, "band_center_frequencies_hz must be <f8(77,)"},
        {"band_76", KYR_ERR_HRTF_FORMAT, "band_center_frequencies_hz must be <f8(77,)"},
        {"coefficients_crc", KYR_ERR_HRTF_FORMAT,
         f + "member coefficients.npy: " + member_reason(cache("coefficients_crc"), "coefficients.npy", false)},
        {"coefficients_fortran", KYR_ERR_HRTF_FORMAT, f + "member must be C-contiguous: coefficients.npy"},
        {"coefficients_f8", KYR_ERR_HRTF_FORMAT, "coefficients must be <c16(36, 2, 77)"},
        {"delays_transposed", KYR_ERR_HRTF_FORMAT, "delay_coefficients must be <f8(36, 2)"},
        {"bounds_flat", KYR_ERR_HRTF_FORMAT, "delay_bounds must be <f8(2, 2)"},
        {"bounds_flat_bad_magic", KYR_ERR_HRTF_FORMAT, "delay_bounds must be <f8(2, 2)"},
        {"json_array", KYR_ERR_HRTF_FORMAT, f + "metadata: metadata is not a JSON object"},
        {"json_duplicate", KYR_ERR_HRTF_FORMAT, f + "metadata: duplicate JSON key magic"},
        {"no_delay_source_bad_magic", KYR_ERR_HRTF_FORMAT, f + "metadata is missing delay_source"},
        {"magic_number", KYR_ERR_HRTF_FORMAT, f + "metadata is missing magic"},
        {"magic_wrong", KYR_ERR_HRTF_FORMAT, f + "magic mismatch: KYR-HRTF-CACHX"},
        {"schema_wrong", KYR_ERR_HRTF_FORMAT, f + "cache schema mismatch: kyr-compiled-hrtf-v2"},
        {"magic_controls", KYR_ERR_HRTF_FORMAT, f + R"(magic mismatch: A\x1B[2J\x07B\xC2\x9BC\xE2\x80\xA8D\x7FE)"},
        {"schema_long", KYR_ERR_HRTF_FORMAT,
         f + "cache schema mismatch: s" + escapes_1b(17) + "..." + escapes_1b(17) + "t"},
        {"version_missing", KYR_ERR_HRTF_FORMAT, f + "metadata is missing format_version"},
        {"version_string", KYR_ERR_HRTF_FORMAT, f + "metadata is missing format_version"},
        {"version_fraction", KYR_ERR_HRTF_FORMAT, f + "metadata is missing format_version"},
        {"version_huge", KYR_ERR_HRTF_FORMAT, f + "metadata is missing format_version"},
        {"version_2", KYR_ERR_HRTF_VERSION, "unsupported .kyrhrtf version 2; rebuild it from the source SOFA"},
        {"version_negative", KYR_ERR_HRTF_VERSION, "unsupported .kyrhrtf version -1; rebuild it from the source SOFA"},
        {"source_63", KYR_ERR_HRTF_FORMAT, f + "source_sha256 is not a 64-digit digest"},
        {"key_g", KYR_ERR_HRTF_FORMAT, f + "cache_key is not a 64-digit digest"},
        {"payload_short", KYR_ERR_HRTF_HASH, f + "payload hash mismatch"},
        {"payload_stale", KYR_ERR_HRTF_HASH, f + "payload hash mismatch"},
        {"coefficient_nan_stale", KYR_ERR_HRTF_HASH, f + "payload hash mismatch"},
        {"radius_zero", KYR_ERR_HRTF_FORMAT, f + "measurement_radius_m must be a positive number"},
        {"radius_negative", KYR_ERR_HRTF_FORMAT, f + "measurement_radius_m must be a positive number"},
        {"radius_string", KYR_ERR_HRTF_FORMAT, f + "measurement_radius_m must be a positive number"},
        {"radius_missing", KYR_ERR_HRTF_FORMAT, f + "measurement_radius_m must be a positive number"},
        {"order_0", KYR_ERR_HRTF_FORMAT, f + "order is out of range"},
        {"order_7", KYR_ERR_HRTF_FORMAT, f + "order is out of range"},
        {"order_fraction", KYR_ERR_HRTF_FORMAT, f + "order is out of range"},
        {"coefficient_nan", KYR_ERR_HRTF_FORMAT, f + "coefficients contain non-finite values"},
        {"coefficient_inf", KYR_ERR_HRTF_FORMAT, f + "coefficients contain non-finite values"},
        {"delay_over", KYR_ERR_HRTF_FORMAT, f + "delay coefficients are out of range"},
        {"delay_negative_over", KYR_ERR_HRTF_FORMAT, f + "delay coefficients are out of range"},
        {"delay_nan", KYR_ERR_HRTF_FORMAT, f + "delay coefficients are out of range"},
        {"bounds_inf", KYR_ERR_HRTF_FORMAT, f + "delay bounds contain non-finite values"},
        {"bounds_inverted", KYR_ERR_HRTF_FORMAT, f + "delay bounds are inverted"},
    };
    // Every failure, whatever its code, reports the "render" stage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Field field;
        const Status s = load_kyrhrtf(cache(c.file), &field);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
    }
}

// A failed load still leaves the fields that were written before the failing check. The delay
// source and the arrays are assigned only when the load succeeds.
TEST_F(KyrhrtfFiles, DigestsAreKeptBeforeTheirChecksAndTheArraysOnlyAtTheEnd) {
    Field f;
    f.delay_source = "old";
    // key_g fails the cache_key digest check after both digests have already been stored.
    EXPECT_FALSE(load_kyrhrtf(cache("key_g"), &f).ok());
    EXPECT_EQ(f.source_sha256, kSource);
    // Starts the first-character check (the rejected key is kept as read, so it still begins with
    // 'G').
    EXPECT_EQ(f.cache_key.substr(0, 1), "G");
    EXPECT_FALSE(load_kyrhrtf(cache("bounds_inverted"), &f).ok());
    // Order 5 comes from the bounds_inverted cache, because its order is checked before the delay
    // bounds.
    EXPECT_EQ(f.order, 5);
    EXPECT_EQ(f.delay_source, "old");
    // The field started empty, and neither failed load assigned the arrays.
    EXPECT_TRUE(f.coefficients.empty());
}

TEST_F(KyrhrtfFiles, PathsAndFileKinds) {
    // A null field is refused with an argument error before the path is looked at.
    Status s = load_kyrhrtf(cache("ok"), nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "null field");

    Field f;
    const std::string missing = cache("missing");
    s = load_kyrhrtf(missing, &f);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
    EXPECT_EQ(s.stage, "render");
    // rfind(prefix, 0) == 0 is a starts-with test. The text after the colon comes from the OS and
    // is not pinned.
    EXPECT_EQ(s.message.rfind("cannot read compiled HRTF " + missing + ": ", 0), 0u) << s.message;

    // The archive reader's own reason is fetched so that the loader's message can be matched
    // exactly.
    io::ZipArchive archive;
    std::string reason;
    EXPECT_FALSE(archive.open(cache("not_zip"), &reason));
    s = load_kyrhrtf(cache("not_zip"), &f);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
    EXPECT_EQ(s.message, "cannot read compiled HRTF " + cache("not_zip") + ": " + reason);

    // Refused before anything is read: a FIFO (its open would block), a
    // directory, a device without end, a file beyond the cap.
    const std::string fifo = dir_->file("cache.fifo");
    // Creates the FIFO with owner-only access. Opening it for reading would wait for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO, the directory itself and /dev/zero are each refused with the same "not a regular
    // file" text.
    for (const std::string& path : {fifo, dir_->path().string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        s = load_kyrhrtf(path, &f);
        EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
        EXPECT_EQ(s.message, "cannot read compiled HRTF " + path + ": not a regular file");
    }
    const std::string big = dir_->file("big.kyrhrtf");
    kyr::test::write_file(big, {'P', 'K'});
    // truncate extends the two-byte file to one byte past the cap, so the size check must reject
    // it without reading.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kCacheFileCap + 1)), 0);
    s = load_kyrhrtf(big, &f);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
    EXPECT_EQ(s.message, "cannot read compiled HRTF " + big + ": file is larger than 16 MiB");
}

// Caches made by the fitting tool: from the measured set when the package
// can be fetched, and from the spherical-head model.
TEST(KyrhrtfTool, FittedCachesLoad) {
    // A per-test directory, independent of the shared fixtures.
    TempDir dir;
    const std::string tool = "/usr/bin/python3 " KYR_SOURCE_DIR "/scripts/make_hrtf_cache.py ";
    const std::string analytic = dir.file("analytic.kyrhrtf");
    // 2>&1 sends the tool's errors into the captured output. Only status 0 counts as success.
    ASSERT_EQ(kyr::test::run_command(tool + kyr::test::quoted(analytic) + " --analytic 2>&1").status, 0);
    Field f;
    Status s = load_kyrhrtf(analytic, &f);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(f.source_display_name, "analytic spherical head");
    EXPECT_EQ(f.order, 5);
    // A source on the left reaches the left ear first.  Term 1 (ACN) is the
    // left-right dipole, negative on the left with the Condon-Shortley
    // phase, so the left ear's delay grows with it and the right ear's falls.
    EXPECT_GT(f.delay_coefficients[2 * 1 + 0], 0.0);
    // Index 2 * t + e is term t, ear e, so these two checks read term 1 for ear 0 and ear 1.
    EXPECT_LT(f.delay_coefficients[2 * 1 + 1], 0.0);
    // Checks that the lower bound does not exceed the upper.
    EXPECT_LE(f.delay_bounds[0], f.delay_bounds[1]);

    const std::string measured = dir.file("measured.kyrhrtf");
    const auto run =
        kyr::test::run_command(tool + kyr::test::quoted(measured) + " --require-measured --no-apt-update 2>&1");
    // Status 3 from the tool means the download failed, and only that case skips. Any other
    // non-zero status fails below.
    if (run.status == 3) GTEST_SKIP() << "the measured HRTF set could not be fetched: " << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    Field m;
    s = load_kyrhrtf(measured, &m);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_NE(m.source_display_name.find("KEMAR"), std::string::npos) << m.source_display_name;
    // EXPECT_NEAR is used rather than equality, allowing for a radius that passed through
    // arithmetic in the tool.
    EXPECT_NEAR(m.measurement_radius_m, 1.4, 1e-9);
    EXPECT_GE(m.delay_bounds[0], 0.0);
    EXPECT_LT(m.delay_bounds[1], 64.0);  // interaural differences, not the travel time
}

// Decompression bombs (tests/tools/make_zip_bombs.py): archives of about
// 1.5 MB whose one deflated member inflates to 1 or 1.5 GiB.  Every member
// has a known shape, so each load fails at once with that member's own
// message, and the process's memory never comes near the bomb's size.
TEST(ArchiveBombs, FailAtOnceWithTheShapesMessage) {
    TempDir dir;
    const std::string cmd =
        "/usr/bin/python3 " KYR_SOURCE_DIR "/tests/tools/make_zip_bombs.py " + kyr::test::quoted(dir.path().string());
    // Every bomb and the valid ok.kyrhrtf come from this one script run.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    struct Case {
        std::string file;
        std::string message;
    };
    // The declared and undeclared coefficient bombs both fail on the shape check, so neither
    // member is inflated in full.
    const std::vector<Case> caches = {
        {"bomb_coefficients.kyrhrtf", "coefficients must be <c16(36, 2, 77)"},
        {"bomb_undeclared.kyrhrtf", "coefficients must be <c16(36, 2, 77)"},
        {"bomb_metadata.kyrhrtf", "compiled HRTF metadata is too large"},
    };
    // ru_maxrss is the peak resident size in kilobytes on Linux, a high-water mark that never
    // falls.
    const auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    // The peak before the loop is the baseline. Growth must stay under 256 × 1024 KiB, which is
    // 256 MiB.
    const long before = peak_kib();
    for (const Case& c : caches) {
        SCOPED_TRACE(c.file);
        Field field;
        const Status s = load_kyrhrtf(dir.file(c.file), &field);
        EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
    }
    // The kernel tables beside a valid cache.
    Field field;
    // A valid cache from the same script must still load, which shows the bomb failures come from
    // the members themselves.
    ASSERT_TRUE(load_kyrhrtf(dir.file("ok.kyrhrtf"), &field).ok());
    Kernels kernels;
    // The kernel-table loader must also reject its bomb member by dtype and shape.
    const Status s = load_kernels(dir.file("bomb_kernels.npz"), &kernels);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
    EXPECT_EQ(s.message, "kernel table member qmf_synthesis_basis.npy has an unexpected dtype/shape");
    // Well below the smallest bomb (1 GiB).
    EXPECT_LT(peak_kib() - before, 256L * 1024);
}

}  // namespace
}  // namespace kyr::hrtf
