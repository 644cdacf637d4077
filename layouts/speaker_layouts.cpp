/*
 * Maps a speaker layout, found by name, by group bitfield or by table position, to a LayoutInfo
 * copied from one constant row of kLayouts. Each lookup scans or indexes that table and, on a hit,
 * has fill copy the row. On a miss or a null output it returns false and leaves the output
 * untouched. The rows and label arrays are static, so the pointers handed out stay valid for the
 * program's life.
 */
#include "layouts/speaker_layouts.h"

#include <cstring>

#include "ekyr_speaker.h"

namespace kyr::speaker {

namespace {

// Channel labels in speaker-index order.  For 7.1, 7.1.2, 7.1.4, 9.1.4 and
// 9.1.6 the speaker carried by an output channel follows the geometry's
// channel_order instead (7.1 output channel 4 carries Lrs, labelled "Ls").
constexpr const char* kChannels20[] = {"L", "R"};
constexpr const char* kChannels31[] = {"L", "R", "C", "LFE"};
constexpr const char* kChannels40[] = {"L", "R", "Lrs", "Rrs"};
constexpr const char* kChannels51[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
constexpr const char* kChannels71[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs"};
constexpr const char* kChannels512[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Ltm", "Rtm"};
constexpr const char* kChannels514[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Ltf", "Rtf", "Ltr", "Rtr"};
constexpr const char* kChannels712[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltm", "Rtm"};
constexpr const char* kChannels714[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
constexpr const char* kChannels914[] = {"L",   "R",  "C",  "LFE", "Ls",  "Rs",  "Lrs",
                                        "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltr", "Rtr"};
constexpr const char* kChannels916[] = {"L",  "R",  "C",   "LFE", "Ls",  "Rs",  "Lrs", "Rrs",
                                        "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr"};
constexpr const char* kChannels60[] = {"L", "R", "Ls", "Rs", "Lrs", "Rrs"};

// The row stores no channel count: ekyr_speaker_layout_channel_count derives it from the group
// bitfield. channel_labels points into a static label array that carries no length of its own, so
// channel_count is the only bound a reader has for it.
void fill(const LayoutRow& row, LayoutInfo* out) {
    out->name = row.name;
    out->tag = row.tag;
    out->code = row.code;
    out->group_bitfield = row.group_bitfield;
    out->channel_count = ekyr_speaker_layout_channel_count(row.group_bitfield);
    out->channel_labels = row.channel_labels;
    out->surround_count = row.surround_count;
    out->height_count = row.height_count;
    out->trims_apply = row.trims_apply;
}

}  // namespace

// Names and group bitfields are each distinct across these rows, so the name and bitfield lookups
// can stop at their first match.
constexpr LayoutRow kLayouts[kLayoutCount] = {
    {"2.0", "20", 0, 1, kChannels20, 0, 0, true},          {"3.1", "31", 3, 7, kChannels31, 0, 0, true},
    {"4.0", "40", 255, 9, kChannels40, 2, 0, true},        {"5.1", "51", 7, 15, kChannels51, 2, 0, true},
    {"7.1", "71", 11, 31, kChannels71, 4, 0, true},        {"5.1.2", "512", 13, 1039, kChannels512, 2, 2, true},
    {"5.1.4", "514", 14, 2575, kChannels514, 2, 4, true},  {"7.1.2", "712", 15, 1055, kChannels712, 4, 2, false},
    {"7.1.4", "714", 16, 2591, kChannels714, 4, 4, false}, {"9.1.4", "914", 19, 2719, kChannels914, 4, 4, false},
    {"9.1.6", "916", 20, 3743, kChannels916, 4, 6, false}, {"6.0", "60", 255, 25, kChannels60, 4, 0, false},
};

bool layout_by_name(const char* name, LayoutInfo* out) {
    if (name == nullptr || out == nullptr) return false;
    for (const LayoutRow& row : kLayouts) {
        // An exact, case-sensitive comparison of the name only: "5.1" finds its row, while "5.1 "
        // finds nothing.
        if (std::strcmp(row.name, name) == 0) {
            fill(row, out);
            return true;
        }
    }
    return false;
}

bool layout_by_bitfield(uint32_t group_bitfield, LayoutInfo* out) {
    if (out == nullptr) return false;
    for (const LayoutRow& row : kLayouts) {
        if (row.group_bitfield == group_bitfield) {
            fill(row, out);
            return true;
        }
    }
    return false;
}

bool layout_at(int32_t index, LayoutInfo* out) {
    // The unsigned cast turns a negative index into a large one, so -1 becomes 4294967295 and
    // fails this single bound check, as any index past the table does.
    if (out == nullptr || static_cast<uint32_t>(index) >= kLayoutCount) return false;
    fill(kLayouts[static_cast<size_t>(index)], out);
    return true;
}

}  // namespace kyr::speaker
