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
