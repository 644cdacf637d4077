// The flat JSON reader and writer: member lists, failure messages, escapes,
// number interpretation (also under a comma-decimal locale), and texts
// checked against Python's json module.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/mini_json.h"
#include "tools/test_support.h"

namespace kyr::json {
namespace {

std::vector<Member> parse_ok(const std::string& text) {
    std::vector<Member> members;
    std::string error;
    EXPECT_TRUE(parse_object(text, members, &error)) << text << ": " << error;
    return members;
}

// Builds a member whose value is not marked as a string, so as_number and as_integer read the
// given text as a raw number; the key "k" is never looked at by those calls.
Member raw(const std::string& value) {
    return Member{"k", value, false};
}

// Each malformed text must fail with exactly one fixed message; the message names the key being
// read when the failure happens after a key.
TEST(MiniJsonParse, FailureMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "metadata is not a JSON object"},
        {" \t\r\n", "metadata is not a JSON object"},
        {"[1]", "metadata is not a JSON object"},
        {"\v{}", "metadata is not a JSON object"},  // vertical tab is not whitespace
        {"{", "unterminated JSON object"},
        {"{\"a\":1", "unterminated JSON object"},  // raw value at the end
        {"{\"a\":\"x\"", "unterminated JSON object"},
        {"{a:1}", "expected a JSON key"},
        {"{\"a", "expected a JSON key"},
        {"{\"a\\q\":1}", "expected a JSON key"},
        {"{\"ab\" 1}", "expected ':' after JSON key ab"},
        {"{\"ab\"", "expected ':' after JSON key ab"},
        {"{\"ab\": ", "missing JSON value for ab"},
        {"{\"s\":\"x\\", "bad JSON string for s"},
        {"{\"s\":\"\\u12\"}", "bad JSON string for s"},
        {"{\"s\":\"\\u12", "bad JSON string for s"},
        {"{\"s\":\"\\x\"}", "bad JSON string for s"},
        {"{\"s\":\"open", "bad JSON string for s"},
        {"{\"n\":[1,2}", "bad JSON container for n"},
        {"{\"n\":{\"x\":\"\\q\"}}", "bad JSON container for n"},
        {"{\"n\":[\"]\"", "bad JSON container for n"},
        {"{\"a\":1,\"a\":2}", "duplicate JSON key a"},
        {"{\"key\":1,\"k\\u0065y\":2}", "duplicate JSON key key"},
        // A key is shown as texts read from a file are: escaped (whether
        // written as an escape or as its bytes), a long one by its ends.
        {"{\"\\u001b[2J\\n\xC2\x9B\xE2\x80\xA8\x7F\xFF\":1,\"\\u001b[2J\\n\xC2\x9B\xE2\x80\xA8\x7F\xFF\":2}",
         "duplicate JSON key \\x1B[2J\\n\\xC2\\x9B\\xE2\\x80\\xA8\\x7F\\xFF"},
        {"{\"" + std::string(200, 'k') + "\" 1}",
         "expected ':' after JSON key " + std::string(72, 'k') + "..." + std::string(72, 'k')},
    };
    for (const Case& c : cases) {
        // Every case starts with a stale member and a preset error text, so the checks prove that
        // a failure always writes its own message over "untouched".
        std::vector<Member> members = {Member{"stale", "x", true}};
        std::string error = "untouched";
        EXPECT_FALSE(parse_object(c.text, members, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
    // Members read before the failure stay; the stale entry is gone.
    std::vector<Member> members = {Member{"stale", "x", true}};
    // With a null error pointer a failure is still reported. The duplicate third key stops the
    // parse after "a" and "b" were stored, and the stale member was dropped before reading began.
    EXPECT_FALSE(parse_object("{\"a\":1,\"b\":2,\"a\":3}", members, nullptr));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[1].key, "b");
}

// A successful parse leaves the caller's error string unchanged, so callers cannot rely on it
// being cleared.
TEST(MiniJsonParse, ErrorTextUntouchedOnSuccess) {
    std::vector<Member> members;
    std::string error = "keep";
    EXPECT_TRUE(parse_object("{}", members, &error));
    EXPECT_EQ(error, "keep");
}

TEST(MiniJsonParse, LenientSeparatorsAndTrailingText) {
    EXPECT_TRUE(parse_ok("  \n\t{}").empty());
    EXPECT_TRUE(parse_ok("{ , ,, }").empty());
    // Empty separators and a trailing comma are skipped, and nothing after the closing brace is
    // read, so "garbage{{{" neither fails nor adds members.
    const auto m = parse_ok("{,,\"a\":1,,, \"b\":\"x\",}garbage{{{");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].key, "a");
    EXPECT_EQ(m[0].value, "1");
    EXPECT_FALSE(m[0].is_string);
    EXPECT_EQ(m[1].key, "b");
    EXPECT_EQ(m[1].value, "x");
    EXPECT_TRUE(m[1].is_string);
    // A missing comma after a string or container value is accepted.
    const auto m2 = parse_ok("{\"a\":\"x\" \"b\":[1] \"c\":2}");
    ASSERT_EQ(m2.size(), 3u);
    EXPECT_EQ(m2[1].value, "[1]");
    // After a raw value the next member is swallowed into the raw text.
    const auto m3 = parse_ok("{\"a\":1 \"b\":2}");
    ASSERT_EQ(m3.size(), 1u);
    EXPECT_EQ(m3[0].value, "1 \"b\":2");
}

TEST(MiniJsonParse, RawValues) {
    // Raw values lose surrounding blanks ("12.5  \t" becomes "12.5"), and a key with nothing
    // before the comma gets an empty raw value rather than an error.
    const auto m = parse_ok("{\"n\": 12.5  \t, \"t\":true, \"e\":, \"z\":null}");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].value, "12.5");
    EXPECT_EQ(m[1].value, "true");
    EXPECT_FALSE(m[1].is_string);
    EXPECT_EQ(m[2].value, "");
    EXPECT_EQ(m[3].value, "null");
    double d = 7;
    // "true" and the empty value are not numbers. The refusals must leave d at its earlier value
    // 7.
    EXPECT_FALSE(as_number(m[1], &d));
    EXPECT_FALSE(as_number(m[2], &d));
    EXPECT_EQ(d, 7);
}

// A container value is copied whole by counting its brackets. Strings inside it are skipped with
// their escapes, so the "]" in "\"]\"" and the "[" in "\"[\"" do not end or open anything.
TEST(MiniJsonParse, NestedValuesAreKeptWhole) {
    const auto m = parse_ok(
        "{\"arr\": [1, \"]\", [2, \"\\\"]\"], {\"x\": \"[\"}] , \"obj\": {\"a\": [ , \"b\": \"}\"}, "
        "\"mixed\": [{]}");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].value, "[1, \"]\", [2, \"\\\"]\"], {\"x\": \"[\"}]");
    // Inside an object only braces are counted, so the unclosed "[" does not keep the value open
    // past its closing brace.
    EXPECT_EQ(m[1].value, "{\"a\": [ , \"b\": \"}\"}");  // unbalanced [ inside
    // Inside an array only brackets are counted, so "[{]" closes at the first "]".
    EXPECT_EQ(m[2].value, "[{]");                        // braces not counted in an array
    EXPECT_FALSE(m[0].is_string);
}

TEST(MiniJsonParse, StringEscapes) {
    const auto m = parse_ok(
        "{\"s\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\", \"e\":\"\\u00e9\", \"eur\":\"\\u20AC\", "
        "\"pair\":\"\\ud83d\\ude00\", \"nul\":\"a\\u0000b\", \"low\":\"\\u0041\", "
        "\"rawctl\":\"\x01\xff\"}");
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].value, std::string("\"/\\\b\f\n\r\t"));
    EXPECT_EQ(m[1].value, "\xC3\xA9");
    EXPECT_EQ(m[2].value, "\xE2\x82\xAC");
    // Surrogate halves are converted one by one: six bytes.
    EXPECT_EQ(m[3].value, "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(m[4].value, std::string("a\0b", 3));
    EXPECT_EQ(m[5].value, "A");
    // Unescaped control and high bytes inside a string are kept as they are, not refused.
    EXPECT_EQ(m[6].value, "\x01\xff");
}

TEST(MiniJsonParse, ReadsADocumentWrittenByPython) {
    const std::string text = test::run_python(
        "import json, sys\n"
        "sys.stdout.write(json.dumps({'name': 'caf\\u00e9 \\u20ac \"q\" \\\\ /', 'rate': 48000,\n"
        "  'gain': -1.25e-3, 'list': [1, 'x]', {'y': None}], 'flag': False, 'obj': {'a': [1]}},\n"
        "  indent=2, ensure_ascii=True))\n");
    const auto m = parse_ok(text);
    ASSERT_EQ(m.size(), 6u);
    std::string s;
    ASSERT_TRUE(as_string(*find(m, "name"), &s));
    EXPECT_EQ(s, "caf\xC3\xA9 \xE2\x82\xAC \"q\" \\ /");
    int64_t rate = 0;
    ASSERT_TRUE(as_integer(*find(m, "rate"), &rate));
    EXPECT_EQ(rate, 48000);
    double gain = 0;
    ASSERT_TRUE(as_number(*find(m, "gain"), &gain));
    // Both sides turn the same decimal text into the nearest double, so exact equality holds.
    EXPECT_EQ(gain, -1.25e-3);
    // Container values keep Python's line breaks and indentation byte for byte.
    EXPECT_EQ(find(m, "list")->value, "[\n    1,\n    \"x]\",\n    {\n      \"y\": null\n    }\n  ]");
    EXPECT_EQ(find(m, "flag")->value, "false");
    EXPECT_EQ(find(m, "missing"), nullptr);
}

TEST(MiniJsonValues, AsNumberAndAsInteger) {
    struct Case {
        std::string text;
        bool number_ok;
        double number;
        bool integer_ok;
        int64_t integer;
    };
    // The int64 bounds are checked on the double. "-9223372036854775808" is exactly -2^63 and
    // equals INT64_MIN, so it is taken. "9223372036854775808" is 2^63, one past INT64_MAX.
    // "-9.3e18" lies below -2^63 (about -9.22e18).
    const std::vector<Case> cases = {
        {"3.0", true, 3.0, true, 3},
        {"1e3", true, 1000.0, true, 1000},
        {"3.5", true, 3.5, false, 0},
        {"-0.25", true, -0.25, false, 0},
        {"12abc", true, 12.0, true, 12},  // text after the number is ignored
        {"1e999", false, 0, false, 0},    // overflows to infinity
        {"-1e999", false, 0, false, 0},
        {"inf", false, 0, false, 0},
        {"nan", false, 0, false, 0},
        {"abc", false, 0, false, 0},
        {"", false, 0, false, 0},
        // Integral but outside int64: refused instead of converted.
        {"1e300", true, 1e300, false, 0},
        {"9223372036854775808", true, 9223372036854775808.0, false, 0},
        {"-9223372036854775808", true, -9223372036854775808.0, true, INT64_MIN},
        {"-9.3e18", true, -9.3e18, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Outputs start at 42, so every refusal must also leave the output untouched.
        double d = 42;
        EXPECT_EQ(as_number(raw(c.text), &d), c.number_ok);
        EXPECT_EQ(d, c.number_ok ? c.number : 42);
        int64_t i = 42;
        EXPECT_EQ(as_integer(raw(c.text), &i), c.integer_ok);
        EXPECT_EQ(i, c.integer_ok ? c.integer : 42);
    }
    // A null output pointer makes both calls fail even for the valid number "1".
    EXPECT_FALSE(as_number(raw("1"), nullptr));
    EXPECT_FALSE(as_integer(raw("1"), nullptr));
}

// A member read as a string is never a number, even when its text is all digits. A raw member is
// never a string.
TEST(MiniJsonValues, StringAndNumberKindsDoNotMix) {
    const Member digits{"k", "123", true};
    double d = 5;
    int64_t i = 5;
    EXPECT_FALSE(as_number(digits, &d));
    EXPECT_FALSE(as_integer(digits, &i));
    EXPECT_EQ(d, 5);
    EXPECT_EQ(i, 5);
    std::string s = "untouched";
    EXPECT_FALSE(as_string(raw("123"), &s));
    EXPECT_EQ(s, "untouched");
    EXPECT_FALSE(as_string(digits, nullptr));
    EXPECT_TRUE(as_string(digits, &s));
    EXPECT_EQ(s, "123");
}

TEST(MiniJsonValues, NumbersIgnoreACommaDecimalLocale) {
    test::CommaLocale locale;
    ASSERT_TRUE(locale.ok());
    double d = 0;
    // Under a locale whose decimal mark is a comma, "1.5" must still read as 1.5, so number
    // reading does not follow the process locale.
    ASSERT_TRUE(as_number(raw("1.5"), &d));
    EXPECT_EQ(d, 1.5);
    int64_t i = 0;
    EXPECT_FALSE(as_integer(raw("2.5"), &i));  // would read as 2 in the locale, and pass
    ASSERT_TRUE(as_integer(raw("2.0"), &i));
    EXPECT_EQ(i, 2);
}

TEST(MiniJsonWrite, QuoteEscapes) {
    EXPECT_EQ(quote(""), "\"\"");
    EXPECT_EQ(quote("\x01"), "\"\\u0001\"");
    EXPECT_EQ(quote("/"), "\"/\"");
    EXPECT_EQ(quote("\t"), "\"\\t\"");
    EXPECT_EQ(quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
    EXPECT_EQ(quote("\x1f\x0b\x7f\xc3\xa9"), "\"\\u001f\\u000b\x7f\xc3\xa9\"");
    EXPECT_EQ(quote("\"\\\b\f\n\r"), "\"\\\"\\\\\\b\\f\\n\\r\"");
}

TEST(MiniJsonWrite, QuotedAsciiReadsBackInPython) {
    std::string all;
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    test::TempDir dir;
    const std::string file = dir.file("q.json");
    const std::string quoted = quote(all);
    test::write_file(file, std::vector<uint8_t>(quoted.begin(), quoted.end()));
    const std::string out = test::run_python(
        "import json, sys\n"
        "s = json.loads(open(sys.argv[1], 'rb').read())\n"
        "print('ok' if s == ''.join(chr(c) for c in range(128)) else 'bad')\n",
        {file});
    EXPECT_EQ(out, "ok\n");
}

// Whatever bytes a text holds, its literal is valid UTF-8: well-formed
// characters stay, each byte that is no UTF-8 becomes the text \xFF.
TEST(MiniJsonWrite, QuotedBytesAreValidUtf8) {
    // A byte that is not UTF-8 becomes the four characters \xFF with upper-case digits. Its
    // backslash is itself escaped, so the literal holds "\\xFF".
    EXPECT_EQ(quote("\xFF\xFE"), "\"\\\\xFF\\\\xFE\"");
    EXPECT_EQ(quote("\xE5\x90\x8D\xF0\x9F\x8E\xB5"), "\"\xE5\x90\x8D\xF0\x9F\x8E\xB5\"");
    // The three-byte encoding of a surrogate is refused as UTF-8, so each of its bytes is written
    // as text.
    EXPECT_EQ(quote("\xED\xA0\x80"), "\"\\\\xED\\\\xA0\\\\x80\"");  // a surrogate
    // A multi-byte character cut off at the end of the text is not well formed, so its bytes are
    // written one by one.
    EXPECT_EQ(quote("a\xE5\x90"), "\"a\\\\xE5\\\\x90\"");           // a character cut short

    // Python's strict reader takes every literal, and reads each as its
    // own decoder does with backslashreplace (its digits in lower case):
    // every byte alone, after a lead byte and after a two-byte start.
    std::vector<std::string> texts;
    // 255 byte values minus the backslash give 254. Each makes three texts, so 762 texts in all.
    for (int a = 1; a < 256; ++a) {
        if (a == '\\') continue;  // a literal backslash would look like an escape
        texts.emplace_back(1, static_cast<char>(a));
        // The byte follows a three-byte lead, with "z" after it, so a valid continuation byte
        // still leaves the character unfinished.
        texts.push_back(std::string("\xE5") + static_cast<char>(a) + "z");
        // The byte is the third of a four-byte character, with a valid final byte after it.
        texts.push_back(std::string("\xF0\x9F") + static_cast<char>(a) + "\x8E");
    }
    std::string lines;
    for (const std::string& t : texts) lines += quote(t) + "\n";
    std::string raw;
    // No text holds a NUL, since a starts at 1. No quoted line holds a raw line feed, since quote
    // escapes it. This makes both separators unambiguous.
    for (const std::string& t : texts) raw += t + '\0';
    test::TempDir dir;
    test::write_file(dir.file("quoted"), std::vector<uint8_t>(lines.begin(), lines.end()));
    test::write_file(dir.file("raw"), std::vector<uint8_t>(raw.begin(), raw.end()));
    // Python decodes each raw text with backslashreplace and upper-cases the hex digits of each
    // \xNN. It counts the lines where json.loads of the quoted line differs from that result.
    const std::string out = test::run_python(
        "import json, re, sys\n"
        "quoted = open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]\n"
        "raw = open(sys.argv[2], 'rb').read().split(b'\\0')[:-1]\n"
        "bad = 0\n"
        "for q, r in zip(quoted, raw):\n"
        "    want = re.sub(r'\\\\x[0-9a-f]{2}', lambda m: m.group(0).upper().replace('X', 'x'),\n"
        "                  r.decode('utf-8', 'backslashreplace'))\n"
        "    bad += json.loads(q) != want\n"
        "print(len(quoted), len(raw), bad)\n",
        {dir.file("quoted"), dir.file("raw")});
    // Both files must hold 762 entries, with no mismatches.
    EXPECT_EQ(out, std::to_string(texts.size()) + " " + std::to_string(texts.size()) + " 0\n");
}

// Keys are quoted and values are inserted verbatim, with two-space indentation and ",\n" between
// members; an empty list gives "{}".
TEST(MiniJsonWrite, PrettyObjectLayout) {
    EXPECT_EQ(pretty_object({}), "{}");
    EXPECT_EQ(pretty_object({{"k", "1"}}), "{\n  \"k\": 1\n}");
    // A value containing a line break is not reindented. The quote in the key "a\"" is escaped.
    EXPECT_EQ(pretty_object({{"a\"", "\"x\""}, {"b", "[1,\n2]"}}), "{\n  \"a\\\"\": \"x\",\n  \"b\": [1,\n2]\n}");
}

// A written object must parse back: the quoted string decodes to its original text, and the raw
// and container values come back unchanged.
TEST(MiniJsonWrite, WrittenObjectParsesBack) {
    const std::string text = pretty_object({{"s", quote("line\nbreak \"q\"")}, {"n", "-2.5"}, {"o", "{\"x\": [1]}"}});
    const auto m = parse_ok(text);
    ASSERT_EQ(m.size(), 3u);
    std::string s;
    ASSERT_TRUE(as_string(m[0], &s));
    EXPECT_EQ(s, "line\nbreak \"q\"");
    EXPECT_EQ(m[1].value, "-2.5");
    EXPECT_EQ(m[2].value, "{\"x\": [1]}");
}

}  // namespace
}  // namespace kyr::json
