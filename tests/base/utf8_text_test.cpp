// How a text from outside is cut once shown: between units (a character or
// an escape), from its start, from its end and around "...", never inside
// one; and a long text read from a file shown by its ends as a path is.
#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::utf8 {
namespace {

std::string times(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Each cut of a shown text, from its start and from its end, at every
// length: the kept part is whole units, and the longest such part.
TEST(Utf8Text, CutsFallBetweenUnits) {
    // "\\x41" is a backslash shown doubled, then "x41": no escape.
    const std::string shown = escaped(
        "a\x1B"
        "\xC3\xA9\\x41\xFF\xE5\x90\x8D\n");
    ASSERT_EQ(shown, "a\\x1B\xC3\xA9\\\\x41\\xFF\xE5\x90\x8D\\n");
    // Where each unit begins, then the end.
    const std::vector<size_t> starts = {0, 1, 5, 7, 9, 10, 11, 12, 16, 19, 21};
    ASSERT_EQ(starts.back(), shown.size());
    for (size_t most = 0; most <= shown.size() + 1; ++most) {
        SCOPED_TRACE(most);
        size_t head = 0;
        size_t tail = shown.size();
        for (const size_t s : starts) {
            if (s <= most) head = s;
        }
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
            if (shown.size() - *s <= most) tail = *s;
        }
        EXPECT_EQ(whole_units_prefix(shown, most), head);
        EXPECT_EQ(whole_units_suffix(shown, most), tail);
    }
    EXPECT_EQ(elided(shown, 6, 6),
              "a\\x1B..."
              "\xE5\x90\x8D\\n");
}

// The characters that turn a line's direction around (the bidirectional
// controls) are shown as the \x escapes of their bytes, as U+2028 is, each
// one unit that a cut keeps whole or leaves out; the characters beside
// them in Unicode stay as they are.
TEST(Utf8Text, BidirectionalControlsAreShownAsTheirBytes) {
    struct Case {
        std::string character;  // UTF-8
        std::string shown;
    };
    const std::vector<Case> escaped_cases = {
        {"\xD8\x9C", "\\xD8\\x9C"},           // U+061C ARABIC LETTER MARK
        {"\xE2\x80\x8E", "\\xE2\\x80\\x8E"},  // U+200E LEFT-TO-RIGHT MARK
        {"\xE2\x80\x8F", "\\xE2\\x80\\x8F"},  // U+200F RIGHT-TO-LEFT MARK
        {"\xE2\x80\xAA", "\\xE2\\x80\\xAA"},  // U+202A LEFT-TO-RIGHT EMBEDDING
        {"\xE2\x80\xAB", "\\xE2\\x80\\xAB"},  // U+202B RIGHT-TO-LEFT EMBEDDING
        {"\xE2\x80\xAC", "\\xE2\\x80\\xAC"},  // U+202C POP DIRECTIONAL FORMATTING
        {"\xE2\x80\xAD", "\\xE2\\x80\\xAD"},  // U+202D LEFT-TO-RIGHT OVERRIDE
        {"\xE2\x80\xAE", "\\xE2\\x80\\xAE"},  // U+202E RIGHT-TO-LEFT OVERRIDE
        {"\xE2\x81\xA6", "\\xE2\\x81\\xA6"},  // U+2066 LEFT-TO-RIGHT ISOLATE
        {"\xE2\x81\xA7", "\\xE2\\x81\\xA7"},  // U+2067 RIGHT-TO-LEFT ISOLATE
        {"\xE2\x81\xA8", "\\xE2\\x81\\xA8"},  // U+2068 FIRST STRONG ISOLATE
        {"\xE2\x81\xA9", "\\xE2\\x81\\xA9"},  // U+2069 POP DIRECTIONAL ISOLATE
    };
    for (const Case& c : escaped_cases) {
        SCOPED_TRACE(c.shown);
        // "gnp.exe" written backwards behind a right-to-left override reads
        // "exe.png" on a terminal.
        const std::string shown = escaped("a" + c.character + "gnp.exe");
        ASSERT_EQ(shown, "a" + c.shown + "gnp.exe");
        // Cut anywhere inside the escapes, the head keeps the "a" alone and
        // the tail the name alone: never part of the character's bytes.
        for (size_t most = 1; most < c.shown.size(); ++most) {
            EXPECT_EQ(whole_units_prefix(shown, most), 1u) << most;
            EXPECT_EQ(whole_units_suffix(shown, most + 7), 1 + c.shown.size()) << most;
        }
        EXPECT_EQ(whole_units_prefix(shown, 1 + c.shown.size()), 1 + c.shown.size());
        EXPECT_EQ(shown_text(times("a", 70) + c.character + times("b", 100)), times("a", 70) + "..." + times("b", 72));
    }
    // Their neighbours are shown as they are: U+061B, U+200D, U+2027 (a
    // hyphenation point), U+202F (a narrow no-break space), U+2065 (not
    // assigned), U+206A.
    for (const char* plain :
         {"\xD8\x9B", "\xE2\x80\x8D", "\xE2\x80\xA7", "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xAA"}) {
        EXPECT_EQ(escaped(plain), std::string(plain));
    }
}

// A text read from a file is shown escaped and, past 160 bytes once
// shown, by its first and last 72 bytes, cut between units.
TEST(Utf8Text, ATextFromAFileIsShownByItsEnds) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"KYR-HRTF-CACHX", "KYR-HRTF-CACHX"},
        {"A\x1B[2J\x07"
         "B\xC2\x9B"
         "C\xE2\x80\xA8"
         "D\x7F"
         "E\xFF",
         "A\\x1B[2J\\x07B\\xC2\\x9BC\\xE2\\x80\\xA8D\\x7FE\\xFF"},
        // 40 escapes are 160 bytes: whole.
        {times("\x01", 40), times("\\x01", 40)},
        // The 72 bytes of the head would end inside the 18th escape, those
        // of the tail begin inside the 18th from the end.
        {"s" + times("\x1B", 100) + "t", "s" + times("\\x1B", 17) + "..." + times("\\x1B", 17) + "t"},
        // A three-byte character across the head's cut is left out whole.
        {times("a", 71) + "\xE5\x90\x8D" + times("b", 100), times("a", 71) + "..." + times("b", 72)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_text(c.text), c.shown);
    }
}

}  // namespace
}  // namespace kyr::utf8
