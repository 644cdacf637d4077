// Personalized headphone models: files written by the Python model writer
// (tests/tools/make_rosella_fixtures.py) and by hand, loaded through
// load_personalized_headphone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mini_json.h"
#include "hrtf/rosella_model.h"
#include "tools/test_env.h"

namespace kyr::hrtf {
namespace {

using kyr::test::TempDir;

// The whole suite shares one temporary directory. SetUpTestSuite creates it once and runs the
// Python writer into it, and TearDownTestSuite deletes it. Every fixture() and write_text() call
// therefore needs SetUpTestSuite to have run first.
class RosellaModelFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // KYR_SOURCE_DIR joins the adjacent literals at compile time. The directory path is passed
        // through quoted() so the command stays one argument whatever characters the path holds.
        kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR "/tests/tools/make_rosella_fixtures.py " +
                                kyr::test::quoted(dir_->path().string()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Callers give the bare fixture name, and the model suffix is appended here, so "layout" names
    // layout.personalized_headphone in the shared directory.
    static std::string fixture(const std::string& name) { return dir_->file(name + ".personalized_headphone"); }
    // Hand-written cases go through here. The text is written byte for byte, including empty text
    // and bytes that are not valid UTF-8, and the full path is returned for the load call.
    static std::string write_text(const std::string& name, const std::string& text) {
        const std::string path = dir_->file(name);
        kyr::test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
        return path;
    }
    static TempDir* dir_;
};
TempDir* RosellaModelFiles::dir_ = nullptr;

// Numbers of a JSON array text, in order.
std::vector<double> numbers(const std::string& text) {
    // Any '-' or digit starts a strtod parse, and every other character (brackets, commas, spaces)
    // is skipped one at a time. For example, "[1, -2.5]" yields 1 and -2.5.
    std::vector<double> out;
    const char* p = text.c_str();
    while (*p != '\0') {
        if (*p == '-' || (*p >= '0' && *p <= '9')) {
            char* end = nullptr;
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            ++p;
        }
    }
    return out;
}

// Each key maps to its value's raw JSON text, and the numbers are pulled out later by numbers(). A
// parse failure is recorded with EXPECT, so the test goes on with whatever members were read.
std::map<std::string, std::string> expected_record(const std::string& path) {
    const std::vector<uint8_t> bytes = kyr::test::read_file(path);
    std::vector<json::Member> members;
    EXPECT_TRUE(json::parse_object(std::string(bytes.begin(), bytes.end()), members));
    std::map<std::string, std::string> out;
    for (const auto& m : members) out[m.key] = m.value;
    return out;
}

// The check is exact after widening each element to double: the count must match, then every
// element. The first mismatch ends this helper through ASSERT, and SCOPED_TRACE tags it with the
// field name.
template <typename T>
void expect_values(const std::map<std::string, std::string>& expected, const std::string& name,
                   const std::vector<T>& got) {
    SCOPED_TRACE(name);
    ASSERT_EQ(expected.count(name), 1u);
    const std::vector<double> want = numbers(expected.at(name));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(static_cast<double>(got[i]), want[i]) << "index " << i;
}

// std::array fields are copied into a vector so they share the vector comparison above.
template <typename T, size_t N>
void expect_values(const std::map<std::string, std::string>& expected, const std::string& name,
                   const std::array<T, N>& got) {
    expect_values(expected, name, std::vector<T>(got.begin(), got.end()));
}

// A scalar field's record must hold exactly one number, and it is compared exactly with the loaded
// value.
void expect_scalar(const std::map<std::string, std::string>& expected, const std::string& name, double got) {
    SCOPED_TRACE(name);
    ASSERT_EQ(expected.count(name), 1u);
    const std::vector<double> want = numbers(expected.at(name));
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(got, want[0]);
}

// Every field of a model whose lanes are all distinct, against the values
// the writer started from.
TEST_F(RosellaModelFiles, LayoutOfTheAcceptedConfiguration) {
    RosellaModel m;
    const std::string path = fixture("layout");
    // The status stage reads "none" on success, while every failure in the tests below reports
    // "render".
    const Status s = load_personalized_headphone(path, &m);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(s.stage, "none");
    const auto e = expected_record(dir_->file("layout.expected.json"));

    EXPECT_EQ(m.source_path, path);
    // The expected digest is read from the writer's record rather than computed in this test.
    EXPECT_EQ(m.coefficients_sha256, e.at("coefficients_sha256"));
    EXPECT_EQ(m.rosella_coefficients_version, "rp-3");
    EXPECT_EQ(m.room_model, "studio");
    EXPECT_EQ(m.capture_submission_date, "2024-01-02");
    EXPECT_EQ(m.capture_type, "ear scan");
    EXPECT_EQ(m.label, "L");
    EXPECT_EQ(m.name, "Ana");
    EXPECT_EQ(m.phrtf_algorithm_version, "7.1");
    EXPECT_EQ(m.phrtf_creation_date, "2024-01-03");
    EXPECT_EQ(m.uuid, "u-1");
    EXPECT_EQ(m.version, "v2");

    // Each scalar is widened to double in the pair list, so integer and float fields share one
    // comparison path, and the field name doubles as the record key.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, double>>{{"qmf_channels", m.qmf_channels},
                                                     {"a_pair_count", m.a_pair_count},
                                                     {"a_item_count", m.a_item_count},
                                                     {"a_word_8", m.a_word_8},
                                                     {"a_word_9", m.a_word_9},
                                                     {"field_exponent", m.field_exponent},
                                                     {"field_exponent_word", m.field_exponent_word},
                                                     {"a_mode_value", m.a_mode_value},
                                                     {"a_word_1049", m.a_word_1049},
                                                     {"sample_rate", m.sample_rate},
                                                     {"b_exponent", m.b_exponent},
                                                     {"b_scalar_0", m.b_scalar_0},
                                                     {"b_scalar_1", m.b_scalar_1},
                                                     {"b_word_0", m.b_word_0},
                                                     {"b_word_1", m.b_word_1}}) {
        expect_scalar(e, name, value);
    }
    expect_values(e, "a_pair_words", m.a_pair_words);
    expect_values(e, "a_pair_values", m.a_pair_values);
    expect_values(e, "a_grid_16", m.a_grid_16);
    expect_values(e, "a_length_words", m.a_length_words);
    expect_values(e, "a_grid_8", m.a_grid_8);
    expect_values(e, "a_values_16", m.a_values_16);
    expect_values(e, "a_grid_4", m.a_grid_4);
    expect_values(e, "a_item_words", m.a_item_words);
    expect_values(e, "a_item_grids", m.a_item_grids);
    expect_values(e, "a_item_values", m.a_item_values);
    expect_values(e, "b_matrix_0", m.b_matrix_0);
    expect_values(e, "b_matrix_1", m.b_matrix_1);
    expect_values(e, "ear_terms_0", m.ear_terms_0);
    expect_values(e, "ear_terms_1", m.ear_terms_1);
    expect_values(e, "field_0", m.field_0);
    expect_values(e, "field_1", m.field_1);
    expect_values(e, "hybrid_group_flags", m.hybrid_group_flags);
    expect_values(e, "hybrid_values", m.hybrid_values);
    expect_values(e, "b_values_5", m.b_values_5);
    std::vector<float> profiles;
    // The distance profiles are flattened in order into one vector, because the expected record
    // stores them as a single array.
    for (const auto& p : m.distance_profiles) profiles.insert(profiles.end(), p.values.begin(), p.values.end());
    expect_values(e, "distance_profiles", profiles);
    expect_values(e, "b_values_8", m.b_values_8);
    expect_values(e, "b_ints", m.b_ints);
    EXPECT_FALSE(m.field_0_real);
    EXPECT_EQ(m.summary(), "Rosella personalized_headphone 'Ana' (studio), 64 HQMF / 77 hybrid @ 48000 Hz");
}

TEST_F(RosellaModelFiles, DemoModelLoads) {
    RosellaModel m;
    const Status s = load_personalized_headphone(fixture("demo"), &m);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(m.summary(),
              "Rosella personalized_headphone 'KYR synthetic spherical head' (small room), 64 HQMF / 77 hybrid @ "
              "48000 Hz");
    EXPECT_LT(m.a_mode_value, 0.5f);
    EXPECT_EQ(m.a_item_count, m.a_item_words.size());
    // The field has 80 bands of 72 values, so 80 × 72 = 5760; the field unpacking test shows that
    // layout.
    EXPECT_EQ(m.field_0.size(), 5760u);
}

// Both fixtures hold the same lanes as "layout" but with metadata the loader does not take. The
// text fields stay empty, and summary() falls back to 'unnamed' and 'unknown room'.
TEST_F(RosellaModelFiles, MetadataOfOtherKindsIsIgnored) {
    RosellaModel layout;
    ASSERT_TRUE(load_personalized_headphone(fixture("layout"), &layout).ok());
    for (const char* name : {"layout_other_meta", "layout_capture_string"}) {
        SCOPED_TRACE(name);
        RosellaModel m;
        const Status s = load_personalized_headphone(fixture(name), &m);
        ASSERT_TRUE(s.ok()) << s.message;
        // The digest covers the lanes only.
        EXPECT_EQ(m.coefficients_sha256, layout.coefficients_sha256);
        EXPECT_EQ(m.name, "");
        EXPECT_EQ(m.capture_type, "");
        EXPECT_EQ(m.version, "");
        EXPECT_EQ(m.room_model, "");
        EXPECT_EQ(m.field_0, layout.field_0);
        EXPECT_EQ(m.summary(),
                  "Rosella personalized_headphone 'unnamed' (unknown room), 64 HQMF / 77 hybrid @ 48000 Hz");
    }
}

// The model's name and room are shown as every text read from a file:
// escaped, a long one by its ends.
TEST(RosellaModel, SummaryShowsTheModelsTextsEscaped) {
    // Control bytes, CR and LF, and bytes 0x7F and above in the name each come out as a backslash
    // escape, while printable characters stay as they are. The 100-tab room is cut to 36 escaped
    // tabs at each end, joined by "...".
    RosellaModel m;
    m.qmf_channels = 64;
    m.sample_rate = 48000;
    m.name =
        "A\x1B[2J\x07"
        "B\r\nFORGED\xC2\x9B\xE2\x80\xA8\x7F\xFF";
    m.room_model = std::string(100, '\t');
    std::string tabs;
    for (int i = 0; i < 36; ++i) tabs += "\\t";
    // A raw string literal is used so that every backslash in the expected summary is a literal
    // character, not a C++ escape.
    EXPECT_EQ(m.summary(), R"(Rosella personalized_headphone 'A\x1B[2J\x07B\r\nFORGED\xC2\x9B\xE2\x80\xA8\x7F\xFF' ()" +
                               tabs + "..." + tabs + "), 64 HQMF / 77 hybrid @ 48000 Hz");
}

// The two fixtures differ only in upper bits of one data lane. The check value reads only low 16
// bits, so both load, and exactly one grid value differs. The digest still changes, so it covers
// those upper bits.
TEST_F(RosellaModelFiles, UpperBitsOfADataLaneAreOutsideTheCheck) {
    RosellaModel layout, flipped;
    ASSERT_TRUE(load_personalized_headphone(fixture("layout"), &layout).ok());
    ASSERT_TRUE(load_personalized_headphone(fixture("flip_high"), &flipped).ok());
    // Lane 500 lies in the first grid; only that one value changes.
    size_t differing = 0;
    for (size_t i = 0; i < layout.a_grid_16.size(); ++i) differing += layout.a_grid_16[i] != flipped.a_grid_16[i];
    EXPECT_EQ(differing, 1u);
    EXPECT_NE(layout.coefficients_sha256, flipped.coefficients_sha256);
}

TEST_F(RosellaModelFiles, EdgeConfigurationsLoad) {
    RosellaModel m;
    // n0_b0 has an item count of zero, so the item grids are empty. Its hybrid group flag of 2
    // takes no value, so no hybrid values are read.
    Status s = load_personalized_headphone(fixture("n0_b0"), &m);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(m.a_item_count, 0u);
    EXPECT_TRUE(m.a_item_grids.empty());
    EXPECT_TRUE(m.hybrid_values.empty());  // flags of 2 carry no value
    EXPECT_EQ(m.hybrid_group_flags[1], 2);

    s = load_personalized_headphone(fixture("b_zero"), &m);
    ASSERT_TRUE(s.ok()) << s.message;
    // With the "b_zero" fixture, the loaded B matrix must be all zeros.
    for (const float v : m.b_matrix_0) ASSERT_EQ(v, 0.0f);
}

TEST_F(RosellaModelFiles, SequenceFailures) {
    struct Case {
        const char* file;
        kyr_error code;
        const char* message;
    };
    // The failures fall into three groups. A bad sequence gets a format error, a layout the
    // renderer does not handle gets NOT_SUPPORTED, and a wrong rate or non-finite values get a
    // format error with their own message.
    const Case cases[] = {
        {"extra_lane", KYR_ERR_HRTF_FORMAT, "invalid or non-active Rosella rp coefficient sequence"},
        {"flip_low", KYR_ERR_HRTF_FORMAT, "invalid or non-active Rosella rp coefficient sequence"},
        {"qmf32", KYR_ERR_NOT_SUPPORTED, "the renderer requires the observed 64-channel HQMF layout"},
        {"pairs4", KYR_ERR_NOT_SUPPORTED, "the renderer requires the observed 64-channel HQMF layout"},
        {"groups21", KYR_ERR_NOT_SUPPORTED, "the renderer requires 20 hybrid groups and 36 direction terms"},
        {"terms35", KYR_ERR_NOT_SUPPORTED, "the renderer requires 20 hybrid groups and 36 direction terms"},
        {"hybrid_count", KYR_ERR_HRTF_FORMAT, "hybrid value count does not match the header"},
        {"rate44100", KYR_ERR_HRTF_FORMAT, "Rosella model sample rate must be 48000, got 44100"},
        {"field_inf", KYR_ERR_HRTF_FORMAT, "Rosella coefficients contain non-finite values"},
        {"profile_inf", KYR_ERR_HRTF_FORMAT, "Rosella coefficients contain non-finite values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RosellaModel m;
        const Status s = load_personalized_headphone(fixture(c.file), &m);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
    }
}

// A deliberately bad text is run through the same JSON reader to get the reader's own error text.
// That way the expected loader messages follow the reader's wording instead of copying it.
std::string reader_message(const std::string& text) {
    std::vector<json::Member> members;
    std::string error;
    EXPECT_FALSE(json::parse_object(text, members, &error));
    return error;
}

TEST_F(RosellaModelFiles, FileAndStructureFailures) {
    struct Case {
        const char* name;
        std::string text;
        kyr_error code;
        std::string message;  // the path follows when it ends in ": "
    };
    // In these cases, empty text is a format error. Text whose first non-whitespace byte is not
    // '{' gets the raw-rp message, and that includes blank text, leading BOM bytes and a vertical
    // tab, which JSON does not count as whitespace.
    const std::string bom = "\xEF\xBB\xBF{}";
    // The prefix opens three nested objects up to the coefficient value, so each case appends the
    // value and the closing "}}}".
    const std::string wrap = R"({"personalized_hrtf": {"virtualizer_parameters": {"rosella_coefficients": )";
    const Case cases[] = {
        {"empty", "", KYR_ERR_HRTF_FORMAT, "empty personalized headphone model: "},
        {"blanks", " \t\r\n ", KYR_ERR_NOT_SUPPORTED,
         "raw rp models are not supported; use a .personalized_headphone JSON"},
        {"raw_array", "\n[28786, 0, 1]", KYR_ERR_NOT_SUPPORTED,
         "raw rp models are not supported; use a .personalized_headphone JSON"},
        {"digit", "28786", KYR_ERR_NOT_SUPPORTED,
         "raw rp models are not supported; use a .personalized_headphone JSON"},
        {"bom", bom, KYR_ERR_NOT_SUPPORTED, "raw rp models are not supported; use a .personalized_headphone JSON"},
        {"vertical_tab", "\v{}", KYR_ERR_NOT_SUPPORTED,
         "raw rp models are not supported; use a .personalized_headphone JSON"},
        {"unterminated", "{", KYR_ERR_HRTF_FORMAT, "invalid personalized headphone JSON: " + reader_message("{")},
        {"duplicate", R"({"a": 1, "a": 2})", KYR_ERR_HRTF_FORMAT,
         "invalid personalized headphone JSON: duplicate JSON key a"},
        {"duplicate_controls", "{\"personalized_hrtf\": {\"\\u001b[2J\\r\xFF\": 1, \"\\u001b[2J\\r\xFF\": 2}}",
         KYR_ERR_HRTF_FORMAT, R"(invalid personalized_hrtf object: duplicate JSON key \x1B[2J\r\xFF)"},
        {"no_hrtf", R"({"x": {}})", KYR_ERR_HRTF_FORMAT, "personalized_hrtf is missing"},
        {"hrtf_number", R"({"personalized_hrtf": 5})", KYR_ERR_HRTF_FORMAT,
         "invalid personalized_hrtf object: " + reader_message("5")},
        {"no_virtualizer", R"({"personalized_hrtf": {}})", KYR_ERR_HRTF_FORMAT, "virtualizer_parameters is missing"},
        {"virtualizer_array", R"({"personalized_hrtf": {"virtualizer_parameters": []}})", KYR_ERR_HRTF_FORMAT,
         "invalid virtualizer_parameters: " + reader_message("[]")},
        {"no_coefficients", R"({"personalized_hrtf": {"virtualizer_parameters": {"room_model": "x"}}})",
         KYR_ERR_HRTF_FORMAT, "rosella_coefficients is missing"},
        {"coefficients_number", wrap + "5}}}", KYR_ERR_HRTF_FORMAT, "rosella_coefficients must be a JSON array"},
        {"coefficients_float", wrap + "[1, 2.0]}}}", KYR_ERR_HRTF_FORMAT,
         "rosella_coefficients contains a non-integer value"},
        {"coefficients_empty", wrap + "[]}}}", KYR_ERR_HRTF_FORMAT, "Rosella rp must contain whole int32 lanes"},
        {"coefficients_short", wrap + "[28786, 0, 0, 0, 0]}}}", KYR_ERR_HRTF_FORMAT, "Rosella rp is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_text(std::string(c.name) + ".personalized_headphone", c.text);
        RosellaModel m;
        const Status s = load_personalized_headphone(path, &m);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.stage, "render");
        // A message ending in ": " gets the file's path appended. For example, the empty case
        // expects "empty personalized headphone model: " followed by the path.
        const bool with_path = c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0;
        EXPECT_EQ(s.message, with_path ? c.message + path : c.message);
    }
}

TEST_F(RosellaModelFiles, ArgumentsAndFileKinds) {
    RosellaModel m;
    // A null destination is refused even when the path names a valid model.
    Status s = load_personalized_headphone(fixture("layout"), nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "null Rosella model destination");

    const std::string missing = dir_->file("missing.personalized_headphone");
    s = load_personalized_headphone(missing, &m);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
    EXPECT_EQ(s.message, "personalized headphone model not found: " + missing);

    // A FIFO, a directory and a character device are refused before any
    // read (a FIFO without a writer would block the open, /dev/zero would
    // never end).
    const std::string fifo = dir_->file("model.fifo");
    // 0600 gives owner-only read and write. The FIFO has no writer, so only a check made before
    // opening it keeps the test from blocking.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir_->path().string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        s = load_personalized_headphone(path, &m);
        EXPECT_EQ(s.code, KYR_ERR_IO);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, "personalized headphone model is not a regular file: " + path);
    }

    // Beyond the cap (a sparse file: nothing is written).
    const std::string big = dir_->file("big.personalized_headphone");
    write_text("big.personalized_headphone", "{");
    // Truncating a one-byte file to kModelFileCap + 1 makes it larger than the cap without writing
    // data. The size check must therefore come from file metadata, since reading the file would
    // return mostly zero bytes.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kModelFileCap + 1)), 0);
    s = load_personalized_headphone(big, &m);
    EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
    EXPECT_EQ(s.message, "personalized headphone model is too large: " + big);
}

TEST_F(RosellaModelFiles, FailedLoadLeavesTheDestinationAlone) {
    RosellaModel m;
    ASSERT_TRUE(load_personalized_headphone(fixture("layout"), &m).ok());
    // The copy taken before the failing loads is what each field is compared against afterwards.
    const RosellaModel before = m;
    // "missing" has no fixture file, so the not-found path is covered along with the format
    // failures.
    for (const char* name : {"rate44100", "field_inf", "hybrid_count", "missing"}) {
        EXPECT_FALSE(load_personalized_headphone(fixture(name), &m).ok());
        EXPECT_EQ(m.source_path, before.source_path);
        EXPECT_EQ(m.name, before.name);
        EXPECT_EQ(m.coefficients_sha256, before.coefficients_sha256);
        EXPECT_EQ(m.sample_rate, before.sample_rate);
        EXPECT_EQ(m.field_0, before.field_0);
        EXPECT_EQ(m.a_item_grids, before.a_item_grids);
        EXPECT_EQ(m.hybrid_values, before.hybrid_values);
    }
}

}  // namespace
}  // namespace kyr::hrtf
