// The result report: exact text of a zeroed record, number formats, string
// escapes read back by Python's json module, and the exported size protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kyr_task.h"
#include "task/result_json.h"
#include "tools/test_support.h"

namespace kyr::task {
namespace {

// zeroed clears every byte, so each string field is empty and each number is zero, then sets only
// the header pair struct_size 752 and version 2; the exact text expected in ZeroedRecord rests on
// this record.
kyr_task_result zeroed() {
    kyr_task_result r;
    std::memset(&r, 0, sizeof(r));
    r.struct_size = 752;
    r.version = 2;
    return r;
}

// A failed Status is recorded as a non-fatal failure carrying its message, and the text is still
// returned, so the caller's own comparison also runs and reports what was written.
std::string to_json(const kyr_task_result& r) {
    std::string text;
    const Status s = result_to_json(r, &text);
    EXPECT_TRUE(s.ok()) << s.message;
    return text;
}

TEST(ResultJson, ZeroedRecord) {
    // Two-space indent, one member per line, no comma after the last member and nothing after the
    // closing brace; duration_sec and the t_ timings print with six fixed decimals, while
    // output_peak prints a zero as the bare 0.
    const std::string expected =
        "{\n"
        "  \"status\": 0,\n"
        "  \"error_code\": 0,\n"
        "  \"error_stage\": \"\",\n"
        "  \"error_message\": \"\",\n"
        "  \"input_frames\": 0,\n"
        "  \"output_samples\": 0,\n"
        "  \"duration_sec\": 0.000000,\n"
        "  \"output_format_actual\": 0,\n"
        "  \"output_peak\": 0,\n"
        "  \"output_over_unity_values\": 0,\n"
        "  \"output_file_bytes\": 0,\n"
        "  \"output_sha256\": \"\",\n"
        "  \"oamd_payloads\": 0,\n"
        "  \"oamd_transitions\": 0,\n"
        "  \"t_decode_bed\": 0.000000,\n"
        "  \"t_render\": 0.000000,\n"
        "  \"t_write\": 0.000000,\n"
        "  \"t_render_dsp\": 0.000000,\n"
        "  \"t_write_file\": 0.000000,\n"
        "  \"t_total\": 0.000000\n"
        "}";
    EXPECT_EQ(to_json(zeroed()), expected);
}

// The track taken from a container of several audio tracks comes after the
// error members: its stream number (the record holds it plus one) and its
// codec; a record without it has the 20 members above.
TEST(ResultJson, TrackOfAContainerOfSeveralAudioTracks) {
    kyr_task_result r = zeroed();
    // The record holds the stream number plus one, so 2 here is written as input_track 1, and a
    // nonzero value adds the two members between error_message and input_frames.
    r.input_track = 2;
    r.input_track_codec = KYR_TRACK_CODEC_EAC3;
    EXPECT_NE(to_json(r).find("  \"error_message\": \"\",\n"
                              "  \"input_track\": 1,\n"
                              "  \"input_track_codec\": \"E-AC-3\",\n"
                              "  \"input_frames\": 0,\n"),
              std::string::npos)
        << to_json(r);
    // The value 1 is stream 0, and both members still appear, so only a zero record value leaves
    // them out.
    r.input_track = 1;
    r.input_track_codec = KYR_TRACK_CODEC_AC3;
    EXPECT_NE(to_json(r).find("\"input_track\": 0,\n  \"input_track_codec\": \"AC-3\",\n"), std::string::npos);
}

TEST(ResultJson, NumberFormats) {
    struct Case {
        double peak;
        const char* text;
    };
    // output_peak keeps at most nine significant digits with no trailing zeros: 0.98765432109
    // becomes 0.987654321, 123456789012 turns to exponent form 1.23456789e+11, 1e-10 stays in
    // exponent form and 0.0 prints as 0.
    for (const Case& c : std::vector<Case>{{1.25, "1.25"},
                                           {1e-10, "1e-10"},
                                           {0.98765432109, "0.987654321"},
                                           {0.0, "0"},
                                           {123456789012.0, "1.23456789e+11"}}) {
        kyr_task_result r = zeroed();
        r.output_peak = c.peak;
        EXPECT_NE(to_json(r).find(std::string("\"output_peak\": ") + c.text + ",\n"), std::string::npos) << c.text;
    }
    kyr_task_result r = zeroed();
    r.duration_sec = 1.5;
    r.error_code = -1;  // written as the unsigned 32-bit value
    // The full 20-digit value shows the 64-bit count is written as an integer without passing
    // through a double, which could not hold it exactly.
    r.input_frames = UINT64_MAX;
    // With six fixed decimals, 2.0000004 rounds to 2.000000; as the last member it also checks
    // that no comma follows and the text ends at the brace.
    r.t_total = 2.0000004;
    const std::string text = to_json(r);
    EXPECT_NE(text.find("\"duration_sec\": 1.500000,"), std::string::npos);
    EXPECT_NE(text.find("\"error_code\": 4294967295,"), std::string::npos);
    EXPECT_NE(text.find("\"input_frames\": 18446744073709551615,"), std::string::npos);
    const std::string tail = "\"t_total\": 2.000000\n}";
    // Guards the substr below, whose start would be out of range if the text were shorter than the
    // tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ResultJson, FullFieldsAreNotOverread) {
    kyr_task_result r = zeroed();
    std::memset(r.error_stage, 's', sizeof(r.error_stage));  // no NUL in the field
    std::memset(r.output_sha256, 'a', sizeof(r.output_sha256));
    const std::string text = to_json(r);
    // The expected runs of 32 and 72 characters equal the field sizes, so a field without a
    // terminator is written up to its own length and no further.
    EXPECT_NE(text.find("\"error_stage\": \"" + std::string(32, 's') + "\","), std::string::npos);
    EXPECT_NE(text.find("\"output_sha256\": \"" + std::string(72, 'a') + "\","), std::string::npos);
}

TEST(ResultJson, PythonReadsEscapesAndValuesBack) {
    kyr_task_result r = zeroed();
    r.status = 1;
    r.error_code = KYR_ERR_OUTPUT_WRITE;
    std::strcpy(r.error_stage, "output");
    // The message mixes a quote, a backslash, a newline, a tab, the control byte 0x01 and UTF-8
    // bytes, so each kind of escape is read back by a real JSON parser, not by string matching.
    std::strcpy(r.error_message, "cannot write \"out.wav\": C:\\x\nline2\ttab\x01 caf\xC3\xA9");
    std::strcpy(r.output_sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    r.input_frames = 1000;
    r.output_samples = 1536000;
    r.duration_sec = 32.0;
    r.output_peak = 0.5;
    r.t_total = 3.25;
    test::TempDir dir;
    const std::string file = dir.file("report.json");
    const std::string text = to_json(r);
    // The script reads the report from a file given as argv[1], decoded as UTF-8.
    test::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string out = test::run_python(
        "import json, sys\n"
        "d = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "print(list(d.keys()))\n"
        "print(repr(d['error_message']))\n"
        "print(d['status'], d['error_code'], d['error_stage'], d['input_frames'],\n"
        "      d['output_samples'], d['duration_sec'], d['output_peak'], d['t_total'],\n"
        "      d['output_sha256'])\n",
        {file});
    // Python keeps the keys in document order, so the first line checks member order; the repr
    // line shows each escape decodes to the original character and the UTF-8 bytes pass through
    // unchanged; 32.0 shows duration_sec reads back as a float.
    EXPECT_EQ(out,
              "['status', 'error_code', 'error_stage', 'error_message', 'input_frames', "
              "'output_samples', 'duration_sec', 'output_format_actual', 'output_peak', "
              "'output_over_unity_values', 'output_file_bytes', 'output_sha256', 'oamd_payloads', "
              "'oamd_transitions', 't_decode_bed', 't_render', 't_write', 't_render_dsp', "
              "'t_write_file', 't_total']\n"
              "'cannot write \"out.wav\": C:\\\\x\\nline2\\ttab\\x01 caf\xC3\xA9'\n"
              "1 26 output 1000 1536000 32.0 0.5 3.25 "
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
}

TEST(ResultJson, NumbersIgnoreACommaDecimalLocale) {
    // The ASSERT stops the test if the comma-decimal locale cannot be set, since the checks below
    // would then prove nothing.
    test::CommaLocale locale;
    ASSERT_TRUE(locale.ok());
    kyr_task_result r = zeroed();
    r.duration_sec = 1.5;
    r.output_peak = 0.75;
    const std::string text = to_json(r);
    EXPECT_NE(text.find("\"duration_sec\": 1.500000,"), std::string::npos);
    EXPECT_NE(text.find("\"output_peak\": 0.75,"), std::string::npos);
}

TEST(ResultJson, NullOutput) {
    // A null destination is refused with a status naming stage "output", and nothing is written.
    const Status s = result_to_json(zeroed(), nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "null output");
}

TEST(ResultJsonApi, SizeQueryThenCopy) {
    const kyr_task_result r = zeroed();
    const std::string text = to_json(r);
    size_t n = 0;
    // The size query takes a null buffer of capacity 0, returns 0, and reports the text length
    // plus one for the terminator.
    EXPECT_EQ(kyr_task_result_to_json(&r, nullptr, 0, &n), 0);
    EXPECT_EQ(n, text.size() + 1);
    std::vector<char> buf(n + 4, '#');
    size_t again = 0;
    // A capacity one byte short returns 1, reports the needed size again, and writes nothing at
    // all, not even a truncated prefix, as the untouched '#' fill shows.
    EXPECT_EQ(kyr_task_result_to_json(&r, buf.data(), n - 1, &again), 1);
    EXPECT_EQ(again, n);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(n + 4, '#'));  // untouched
    // An exact capacity succeeds with a null size pointer; the terminator lands at buf[n-1], and
    // buf[n] keeps its '#'.
    EXPECT_EQ(kyr_task_result_to_json(&r, buf.data(), n, nullptr), 0);
    EXPECT_EQ(std::string(buf.data()), text);
    EXPECT_EQ(buf[n], '#');
    // A null record is refused with 1.
    EXPECT_EQ(kyr_task_result_to_json(nullptr, buf.data(), n, &n), 1);
}

}  // namespace
}  // namespace kyr::task
