/*
 * Maps OAMD bed assignments to a channel mask and layout name, finds the speaker of a coded layout
 * that carries a bed channel, and describes where each bed channel lands on an output layout. Q15
 * geometry positions and kTableB10 ADM positions are brought to one normalised scale and compared
 * by Euclidean distance. Bed channels are matched first by label and then by the nearest speaker
 * within 0.05.
 */
#include "core/bed_layout_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layouts/speaker_tables.h"

namespace kyr::joc {

// Masks use bit n for BedChannel n: 0x3f sets bits 0..5 (L, R, C, LFE, Ls, Rs) and is named 5.1;
// only an exact match names a layout.
const BedLayoutName kLayoutNames[17] = {
    {0x3, "2.0"},      {0x7, "3.0"},      {0xf, "3.1"},      {0x33, "4.0"},     {0x37, "5.0"},     {0x3f, "5.1"},
    {0xf3, "6.0"},     {0xff, "7.1"},     {0xc0ff, "9.1"},   {0xc3f, "5.1.2"},  {0x333f, "5.1.4"}, {0xcff, "7.1.2"},
    {0x33ff, "7.1.4"}, {0x3fff, "7.1.6"}, {0xccff, "9.1.2"}, {0xf3ff, "9.1.4"}, {0xffff, "9.1.6"},
};

// Each row holds an OAMD layout code, its label count and its labels; a label's position in the
// row is the speaker index that the geometry table uses.
const BedLayoutChannels kLayoutChannels[11] = {
    {0, 2, {"L", "R"}},
    {3, 4, {"L", "R", "C", "LFE"}},
    {255, 4, {"L", "R", "Lrs", "Rrs"}},
    {7, 6, {"L", "R", "C", "LFE", "Ls", "Rs"}},
    {11, 8, {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs"}},
    {13, 8, {"L", "R", "C", "LFE", "Ls", "Rs", "Ltm", "Rtm"}},
    {14, 10, {"L", "R", "C", "LFE", "Ls", "Rs", "Ltf", "Rtf", "Ltr", "Rtr"}},
    {15, 10, {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltm", "Rtm"}},
    {16, 12, {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"}},
    {19, 14, {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltr", "Rtr"}},
    {20, 16, {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr"}},
};

// Positions on the ADM scale; LFE and LFE2 sit at z -1, below the floor, and Lw/Rw at y 21/31.
const BedTablePosition kTableB10[17] = {
    {0, -1.0, 1.0, 0.0},           // L
    {1, 1.0, 1.0, 0.0},            // R
    {2, 0.0, 1.0, 0.0},            // C
    {3, -1.0, 1.0, -1.0},          // LFE
    {4, -1.0, 0.0, 0.0},           // Ls
    {5, 1.0, 0.0, 0.0},            // Rs
    {6, -1.0, -1.0, 0.0},          // Lrs
    {7, 1.0, -1.0, 0.0},           // Rrs
    {8, -1.0, 1.0, 1.0},           // Ltf
    {9, 1.0, 1.0, 1.0},            // Rtf
    {10, -1.0, 0.0, 1.0},          // Ltm
    {11, 1.0, 0.0, 1.0},           // Rtm
    {12, -1.0, -1.0, 1.0},         // Ltr
    {13, 1.0, -1.0, 1.0},          // Rtr
    {14, -1.0, 21.0 / 31.0, 0.0},  // Lw
    {15, 1.0, 21.0 / 31.0, 0.0},   // Rw
    {16, 1.0, 1.0, -1.0},          // LFE2
};

// Looked up by exact string match on the layout tag; a tag not listed leaves 0 dB.
const BedAttenuation kAttenuation[12] = {
    {"20", -4.5},   {"31", -4.5},  {"40", -3.0},   {"51", -3.0}, {"60", -1.5}, {"71", -1.5},
    {"512", -2.25}, {"514", -1.5}, {"712", -0.75}, {"714", 0.0}, {"914", 0.0}, {"916", 0.0},
};

namespace {

// Channels of each bit of the 10-bit standard bed mask.
constexpr uint32_t kStandardBits[10] = {
    (1u << 0) | (1u << 1),    // L, R
    (1u << 2),                // C
    (1u << 3),                // LFE
    (1u << 4) | (1u << 5),    // Ls, Rs
    (1u << 6) | (1u << 7),    // Lrs, Rrs
    (1u << 8) | (1u << 9),    // Ltf, Rtf
    (1u << 10) | (1u << 11),  // Ltm, Rtm
    (1u << 12) | (1u << 13),  // Ltr, Rtr
    (1u << 14) | (1u << 15),  // Lw, Rw
    (1u << 16),               // LFE2
};

struct Point {
    double x, y, z;
};

// Marks a speaker with no usable position; is_unknown tests for exactly these values.
constexpr Point kUnknown{-1.0, -1.0, -1.0};

bool is_unknown(const Point& p) {
    return p.x == -1.0 && p.y == -1.0 && p.z == -1.0;
}

// Normalised units for distances: Q15 v counts as v / 32768, an ADM position
// (X, Y, Z) as ((1 + X) / 2, (1 - Y) / 2, Z).
Point from_q15(double x, double y, double z) {
    // Divides by 32768, so 32767 maps just under 1 and 16384 maps to exactly 0.5.
    return {x / 32768.0, y / 32768.0, z / 32768.0};
}

Point from_table_b10(int channel) {
    const BedTablePosition& p = kTableB10[channel];
    // L (-1, 1, 0) becomes (0, 0, 0) and Rrs (1, -1, 0) becomes (1, 1, 0); z passes through, so
    // LFE stays at -1.
    return {(1.0 + p.x) / 2.0, (1.0 - p.y) / 2.0, p.z};
}

double distance(const Point& a, const Point& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Index of the reference position nearest to `target`; the first minimum
// wins.  Row 3 (no position) is skipped.
int32_t nearest_reference(const Point& target) {
    const int32_t(*rows)[3] = bed_reference_positions_q15();
    int32_t best = -1;
    double best_d = 0.0;
    for (int32_t i = 0; i < static_cast<int32_t>(kReferencePositionCount); ++i) {
        // The all -1 row has no position; with the other 37 rows present, the result is never -1.
        if (rows[i][0] == -1 && rows[i][1] == -1 && rows[i][2] == -1) continue;
        const double d = distance(target, from_q15(rows[i][0], rows[i][1], rows[i][2]));
        // Strict less-than keeps the earlier row on equal distances.
        if (best < 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

// First label equal to `name` among the layout's channel_count labels; -1
// when there is none (no labels, no channels, or no match).
int32_t label_index(const speaker::LayoutInfo& layout, const char* name) {
    if (layout.channel_labels == nullptr) return -1;
    for (int32_t i = 0; i < layout.channel_count; ++i) {
        const char* label = layout.channel_labels[i];
        if (label != nullptr && std::strcmp(label, name) == 0) return i;
    }
    return -1;
}

// The speaker (0..count-1, known position) nearest to `target` when it lies
// within 0.05 normalised units; the lower index wins ties.  -1 otherwise.
int32_t nearest_speaker_within(const std::vector<Point>& speakers, const Point& target) {
    int32_t best = -1;
    double best_d = 0.0;
    for (size_t i = 0; i < speakers.size(); ++i) {
        if (is_unknown(speakers[i])) continue;
        const double d = distance(target, speakers[i]);
        if (best < 0 || d < best_d) {
            best = static_cast<int32_t>(i);
            best_d = d;
        }
    }
    return (best >= 0 && best_d <= 0.05) ? best : -1;
}

}  // namespace

BedLayout resolve_bed_layout(const std::vector<oamd::BedAssignment>& assignments, bool flag) {
    BedLayout layout;
    layout.flag = flag;
    uint32_t mask = 0;
    for (const oamd::BedAssignment& a : assignments) {
        // An LFE-only assignment adds just LFE and ignores its mask.
        if (a.lfe_only) {
            mask |= 1u << 3;
            layout.all_standard = false;
        } else if (a.standard) {
            // Each standard bit adds one channel or a pair: bit 3 adds Ls and Rs (0x30).
            for (unsigned bit = 0; bit < 10; ++bit) {
                if ((a.mask >> bit) & 1u) mask |= kStandardBits[bit];
            }
        } else {
            // Bit i of the 17-bit mask names BedChannel 16 - i.
            for (unsigned bit = 0; bit < 17; ++bit) {
                // The order is reversed: bit 0 adds LFE2 (value 16) and bit 16 adds L (value 0).
                if ((a.mask >> bit) & 1u) mask |= 1u << (16 - bit);
            }
            layout.all_standard = false;
        }
    }
    // With no bits set, the result stays invalid, with no name and no channels, but keeps flag and
    // all_standard.
    if (mask == 0) return layout;
    layout.valid = true;
    layout.bed_mask = mask;
    for (const BedLayoutName& row : kLayoutNames) {
        if (row.mask == mask) {
            layout.name = row.name;
            break;
        }
    }
    for (unsigned ch = 0; ch < kBedChannelCount; ++ch) {
        // LFE and LFE2 stay in bed_mask but are left out of channels.
        if (ch == 3 || ch == 16) continue;
        if ((mask >> ch) & 1u) layout.channels.push_back(static_cast<BedChannel>(ch));
    }
    return layout;
}

bool speaker_bed_anchor(uint32_t code, BedChannel channel, uint16_t out[3]) {
    // The layout's own speaker wins; whenever that lookup fails, the channel's fixed room position
    // from the channel table is used instead.
    return layout_bed_anchor(code, channel, out) || bed_channel_q15(channel, out);
}

bool layout_bed_anchor(uint32_t code, BedChannel channel, uint16_t out[3]) {
    // A null out or a channel value of 17 or above fails before any table is searched.
    if (out == nullptr || static_cast<uint8_t>(channel) >= kBedChannelCount) return false;
    const char* name = bed_channel_short_name(channel);
    // LFE is refused by name, so even a layout that lists an LFE label gives it no anchor.
    if (std::strcmp(name, "LFE") == 0) return false;

    // The first row of each table with this code: 255 selects 4.0, never 6.0.
    const BedLayoutChannels* labels = nullptr;
    for (const BedLayoutChannels& row : kLayoutChannels) {
        if (static_cast<uint32_t>(row.code) == code) {
            labels = &row;
            break;
        }
    }
    const ekyr::speaker_tables::LayoutGeometry* geometry = nullptr;
    for (const ekyr::speaker_tables::LayoutGeometry& row : ekyr::speaker_tables::kLayouts) {
        if (row.code == code) {
            geometry = &row;
            break;
        }
    }
    if (labels == nullptr || geometry == nullptr) return false;

    // The label's position in the row is the speaker index that the geometry entries carry; no
    // match means the layout lacks the channel.
    uint32_t index = 0;
    while (index < labels->label_count && std::strcmp(labels->labels[index], name) != 0) ++index;
    if (index == labels->label_count) return false;

    // Only the first region's entries are searched; the first entry with the index gives the
    // position, copied as Q15 values.
    const ekyr::speaker_tables::RegionGeometry& all = geometry->regions[0];
    for (uint8_t s = 0; s < all.speaker_count; ++s) {
        if (all.speakers[s].speaker == index) {
            out[0] = all.speakers[s].x;
            out[1] = all.speakers[s].y;
            out[2] = all.speakers[s].z;
            return true;
        }
    }
    return false;
}

BedOutputDescription bed_output_description(const speaker::LayoutInfo& layout) {
    BedOutputDescription d;

    // Positions by speaker index: the first entry seen for an index, walking
    // the regions and their entries in order.
    Point by_index[16] = {};
    bool found[16] = {};
    // A bitfield with no geometry leaves every slot unfound, so every speaker below gets reference
    // 3.
    if (const ekyr::speaker_tables::LayoutGeometry* g =
            ekyr::speaker_tables::geometry_by_bitfield(layout.group_bitfield)) {
        for (const ekyr::speaker_tables::RegionGeometry& region : g->regions) {
            for (uint8_t s = 0; s < region.speaker_count; ++s) {
                const ekyr::speaker_tables::RegionSpeaker& sp = region.speakers[s];
                if (sp.speaker < 16 && !found[sp.speaker]) {
                    found[sp.speaker] = true;
                    by_index[sp.speaker] = from_q15(sp.x, sp.y, sp.z);
                }
            }
        }
    }

    // A negative channel count yields no speakers; more than 16 are cut to 16.
    const int32_t count = std::clamp(layout.channel_count, 0, 16);
    std::vector<Point> speakers(static_cast<size_t>(count), kUnknown);
    for (int32_t i = 0; i < count; ++i) {
        // A speaker labelled LFE keeps the unknown position, so it takes reference 3 and never
        // wins a distance match.
        const bool is_lfe = layout.channel_labels != nullptr && layout.channel_labels[i] != nullptr &&
                            std::strcmp(layout.channel_labels[i], "LFE") == 0;
        if (found[i] && !is_lfe) speakers[static_cast<size_t>(i)] = by_index[i];
    }

    d.speaker_reference.reserve(speakers.size());
    for (const Point& p : speakers) d.speaker_reference.push_back(is_unknown(p) ? 3 : nearest_reference(p));

    for (int h = 0; h < 16; ++h) {
        // For Lw the target y is (1 - 21/31) / 2 = 5/31, about 0.161, so a speaker must lie within
        // 0.05 of (0, 0.161, 0).
        const Point target = from_table_b10(h);
        int32_t b = label_index(layout, kChannels[h].short_name);
        // The distance match is tried only when no label matches and the layout has speakers.
        if (b < 0 && count > 0) b = nearest_speaker_within(speakers, target);
        d.bed_speaker[h] = b >= 0 ? b : (h == 3 ? -1 : -2);
        d.bed_reference[h] = h == 3 ? 3 : nearest_reference(target);
    }
    // LFE2 looks up the same LFE label as channel 3, so both land on the first LFE speaker;
    // failing that it tries distance and may stay -1.
    int32_t lfe2 = label_index(layout, "LFE");
    if (lfe2 < 0) lfe2 = nearest_speaker_within(speakers, from_table_b10(16));
    d.bed_speaker[16] = lfe2;
    d.bed_reference[16] = 3;

    // A null tag leaves the attenuation at 0.
    if (layout.tag != nullptr) {
        for (const BedAttenuation& a : kAttenuation) {
            if (std::strcmp(a.tag, layout.tag) == 0) {
                d.attenuation_db = a.db;
                break;
            }
        }
    }
    return d;
}

}  // namespace kyr::joc
