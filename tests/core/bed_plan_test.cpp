/*
 * Checks the speaker-position helpers and the bed planner: naming and list formatting, acmod
 * layouts, chanmap bit expansion, the pair each JOC configuration expects, bed ordering, and
 * compute_bed_plan with its configuration-only variant. The position helpers append to the
 * caller's list and ignore a null list. Planner cases are PlanCase rows that run() feeds to
 * compute_bed_plan. Each row checks either the whole plan or a failure that leaves the plan at its
 * defaults. The shared maps k51Map, kBackMap and kNone2 hold expected results, and a final sweep
 * tries all 65536 chanmaps against the plan's invariants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bed_plan.h"

namespace kyr::joc {
namespace {

using P = Position;

// Lets each expectation compare one string, so a list {L,R} is checked as "[L,R]".
std::string names(const PositionList& list) {
    return position_list(list);
}

TEST(BedPositions, NamesAndListFormat) {
    // Indexed by Position value: 0 is the empty position and prints "?", and 1 to 16 are the
    // speakers in enum order.
    const char* want[17] = {"?",   "L",   "R",   "C",   "LFE", "Ls", "Rs",  "Lrs", "Rrs",
                            "Vhl", "Vhr", "Lts", "Rts", "Cs",  "Ts", "Vhc", "LFE2"};
    for (int v = 0; v < 17; ++v) EXPECT_STREQ(position_name(static_cast<P>(v)), want[v]) << v;
    // Values past the last speaker, here 17 and 255, also fall back to "?".
    EXPECT_STREQ(position_name(static_cast<P>(17)), "?");
    EXPECT_STREQ(position_name(static_cast<P>(255)), "?");
    // A list prints bracketed and comma-separated with no spaces, and an empty list gives "[]".
    EXPECT_EQ(position_list({}), "[]");
    EXPECT_EQ(position_list({P::L, P::R, P::C, P::LFE}), "[L,R,C,LFE]");
}

TEST(BedPositions, CodingModes) {
    // Indexed by acmod: 0 and 1 both give a lone centre, and the higher modes add L R, C, Cs or
    // the Ls Rs pair.
    const char* want[] = {"[C]", "[C]", "[L,R]", "[L,C,R]", "[L,R,Cs]", "[L,C,R,Cs]", "[L,R,Ls,Rs]", "[L,C,R,Ls,Rs]"};
    for (int acmod = 0; acmod < 8; ++acmod) {
        PositionList out;
        acmod_positions(static_cast<uint8_t>(acmod), &out);
        EXPECT_EQ(names(out), want[acmod]) << acmod;
    }
    PositionList big;
    // An acmod above 7, here 200, yields the same five positions as acmod 7.
    acmod_positions(200, &big);
    EXPECT_EQ(names(big), "[L,C,R,Ls,Rs]");
    acmod_positions(2, nullptr);  // a null list is ignored
}

TEST(BedPositions, ChannelMapBits) {
    struct Case {
        uint16_t chanmap;
        const char* want;
    };
    // One row per chanmap bit, from 0x8000 down to 0x0001. Some bits give a pair, and 0x0400,
    // 0x0040 and 0x0020 give nothing. 0xFFFF lists every position once in the same high-to-low bit
    // order, ending with LFE2 and then LFE.
    const Case cases[] = {
        {0x8000, "[L]"},
        {0x4000, "[C]"},
        {0x2000, "[R]"},
        {0x1000, "[Ls]"},
        {0x0800, "[Rs]"},
        {0x0400, "[]"},
        {0x0200, "[Lrs,Rrs]"},
        {0x0100, "[Cs]"},
        {0x0080, "[Ts]"},
        {0x0040, "[]"},
        {0x0020, "[]"},
        {0x0010, "[Vhl,Vhr]"},
        {0x0008, "[Vhc]"},
        {0x0004, "[Lts,Rts]"},
        {0x0002, "[LFE2]"},
        {0x0001, "[LFE]"},
        {0xFFFF, "[L,C,R,Ls,Rs,Lrs,Rrs,Cs,Ts,Vhl,Vhr,Vhc,Lts,Rts,LFE2,LFE]"},
    };
    for (const Case& c : cases) {
        PositionList out;
        expand_chanmap(c.chanmap, &out);
        EXPECT_EQ(names(out), c.want) << std::hex << c.chanmap;
    }
}

TEST(BedPositions, OperationsAppendWithoutClearing) {
    PositionList out = {P::Ts};
    // 0x8001 sets the L bit and the LFE bit, and both are appended after the Ts already in the
    // list.
    expand_chanmap(0x8001, &out);
    EXPECT_EQ(names(out), "[Ts,L,LFE]");
    // Configuration 1 appends the back pair, and everything before it is kept.
    expected_pair(1, &out);
    EXPECT_EQ(names(out), "[Ts,L,LFE,Lrs,Rrs]");
    // Extras: not in the base, not repeated, not already in the output.
    PositionList extras = {P::Vhl};
    // Worked example: 0xC010 is L (0x8000), C (0x4000) and the Vhl/Vhr bit (0x0010). L and C are
    // in the base and Vhl is already in extras, so only Vhr is appended.
    chanmap_extra_pair({P::L, P::C}, 0xC010, &extras);
    EXPECT_EQ(names(extras), "[Vhl,Vhr]");
    // A null output is ignored by all three helpers.
    expand_chanmap(0xFFFF, nullptr);
    chanmap_extra_pair({}, 0xFFFF, nullptr);
    expected_pair(2, nullptr);
}

TEST(BedPositions, ExpectedPairAndBedSize) {
    // Indexed by configuration: 1 expects the back pair, 2 and 4 the top front pair, and 0, 3, 5
    // and 6 no pair.
    const char* want[] = {"[]", "[Lrs,Rrs]", "[Vhl,Vhr]", "[]", "[Vhl,Vhr]", "[]", "[]"};
    for (uint8_t cfg = 0; cfg < 7; ++cfg) {
        PositionList out;
        expected_pair(cfg, &out);
        EXPECT_EQ(names(out), want[cfg]) << int(cfg);
    }
    // A 7-channel core needs an 8-channel bed, while 5 and also 0 give 6.
    EXPECT_EQ(bed_channels_for_core(7), 8);
    EXPECT_EQ(bed_channels_for_core(5), 6);
    EXPECT_EQ(bed_channels_for_core(0), 6);
}

TEST(BedPositions, BedOrderFollowsTheSpeakerMask) {
    // The output order is fixed by position, not by input order: a 5.1 given as L C R Ls Rs LFE
    // comes back as L R C LFE Ls Rs.
    EXPECT_EQ(names(bed_order({P::L, P::C, P::R, P::Ls, P::Rs, P::LFE})), "[L,R,C,LFE,Ls,Rs]");
    // The back pair sorts ahead of Ls Rs, while the top front pair in the next line sorts after
    // them.
    EXPECT_EQ(names(bed_order({P::L, P::C, P::R, P::Ls, P::Rs, P::LFE, P::Lrs, P::Rrs})), "[L,R,C,LFE,Lrs,Rrs,Ls,Rs]");
    EXPECT_EQ(names(bed_order({P::L, P::C, P::R, P::Ls, P::Rs, P::LFE, P::Vhl, P::Vhr})), "[L,R,C,LFE,Ls,Rs,Vhl,Vhr]");
    // Repeats and zeros dropped; the remaining speakers by mask bit.
    EXPECT_EQ(names(bed_order({P::Rts, P::none, P::Cs, P::Ts, P::Vhc, P::Lts, P::Cs, P::Vhr, P::Vhl})),
              "[Cs,Ts,Vhl,Vhc,Vhr,Lts,Rts]");
}

// One planner row holds the inputs to compute_bed_plan. It then holds either the expected plan
// fields or, when stage is non-null, the expected failure stage and message.
struct PlanCase {
    const char* what;
    // False makes run() pass a null substream header while the flags below still vary on their
    // own.
    bool frame;
    uint8_t acmod;
    bool lfeon;
    bool has_independent;
    bool has_dependent;
    bool chanmap_present;
    uint16_t chanmap;
    uint8_t config;
    // Either the plan ...
    int bed_channels;
    int lfe_index;
    // Seven entries, one per possible core channel, where -1 marks a core channel with no bed
    // slot.
    std::vector<int> core_to_bed;
    std::vector<int> extra_pair;
    // ... or the failure.
    const char* stage;
    const char* message;
};

// Runs one PlanCase with a header whose acmod and lfeon come from the row and whose other fields
// keep their defaults.
void run(const PlanCase& c) {
    SCOPED_TRACE(c.what);
    eac3::Frame frame;
    frame.acmod = c.acmod;
    frame.lfeon = c.lfeon;
    BedPlan plan;
    const Status s = compute_bed_plan(c.frame ? &frame : nullptr, c.has_independent, c.has_dependent, c.chanmap_present,
                                      c.chanmap, c.config, &plan);
    // A failure must carry the unsupported-variant code, and the fresh plan must still hold its
    // defaults: 0 bed channels, LFE index -1 and every core channel unmapped.
    if (c.stage != nullptr) {
        EXPECT_EQ(s.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
        EXPECT_EQ(s.stage, c.stage);
        EXPECT_EQ(s.message, c.message);
        // The plan is untouched by a failure.
        EXPECT_EQ(plan.bed_channels, 0);
        EXPECT_EQ(plan.lfe_index, -1);
        for (int v : plan.core_to_bed) EXPECT_EQ(v, -1);
        return;
    }
    // A success reports stage "none" with an empty message.
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(s.stage, "none");
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(plan.bed_channels, c.bed_channels);
    EXPECT_EQ(plan.lfe_index, c.lfe_index);
    // Only the first seven core_to_bed entries and the first two extra_pair entries are compared.
    EXPECT_EQ(std::vector<int>(plan.core_to_bed, plan.core_to_bed + 7), c.core_to_bed);
    EXPECT_EQ(std::vector<int>(plan.extra_pair, plan.extra_pair + 2), c.extra_pair);
}

// Five core channels go to bed slots 0, 1, 2, 4 and 5, skipping slot 3 where the LFE sits, and
// core channels 5 and 6 stay unmapped.
const std::vector<int> k51Map = {0, 1, 2, 4, 5, -1, -1};
// Core channels 3 and 4 go to slots 6 and 7, and 5 and 6 go to slots 4 and 5. This matches the bed
// order above, where Lrs Rrs precede Ls Rs.
const std::vector<int> kBackMap = {0, 1, 2, 6, 7, 4, 5};
const std::vector<int> kNone2 = {-1, -1};

TEST(BedPlan, FromSubstreamHeaders) {
    // Configurations 0 and 3 both yield the plain 5.1 plan. 0xF801 sets L, C, R, Ls, Rs and LFE,
    // which the acmod-7 substream with LFE already has, so it adds nothing. 0x0460 sets only bits
    // that name no position. A chanmap is ignored when has_dependent is false.
    const PlanCase cases[] = {
        {"5.1 core, configuration 0", true, 7, true, true, false, false, 0, 0, 6, 3, k51Map, kNone2, nullptr, nullptr},
        {"5.1 core, configuration 3", true, 7, true, true, false, false, 0, 3, 6, 3, k51Map, kNone2, nullptr, nullptr},
        {"typical 7-channel stream",
         true,
         7,
         true,
         true,
         true,
         true,
         0x0200,
         1,
         8,
         3,
         kBackMap,
         {6, 7},
         nullptr,
         nullptr},
        {"chanmap pair wins the mapping",
         true,
         7,
         true,
         true,
         true,
         true,
         0x0200,
         2,
         8,
         3,
         kBackMap,
         {8, 9},
         nullptr,
         nullptr},
        {"top front pair",
         true,
         7,
         true,
         true,
         true,
         true,
         0x0010,
         4,
         8,
         3,
         {0, 1, 2, 4, 5, 6, 7},
         {8, 9},
         nullptr,
         nullptr},
        {"chanmap repeating the independent channels", true, 7, true, true, true, true, 0xF801, 0, 6, 3, k51Map, kNone2,
         nullptr, nullptr},
        {"pair bits that add nothing", true, 7, true, true, true, true, 0x0460, 0, 6, 3, k51Map, kNone2, nullptr,
         nullptr},
        {"chanmap ignored without a dependent substream", true, 7, true, true, false, true, 0x0200, 0, 6, 3, k51Map,
         kNone2, nullptr, nullptr},
        // The LFE is no JOC core channel: carried only by the chanmap it
        // counts as an extra channel.
        {"LFE carried by the chanmap",
         true,
         7,
         false,
         true,
         true,
         true,
         0xF801,
         0,
         0,
         0,
         {},
         {},
         "eac3",
         "chanmap_cfg_mismatch: the bed cannot supply 5 JOC core channels (found 6)"},
        {"configuration 1 without a chanmap",
         true,
         7,
         true,
         true,
         false,
         false,
         0,
         1,
         0,
         0,
         {},
         {},
         "eac3",
         "core_channel_count_mismatch: the bed declares 6 channels, configuration 1 needs 8"},
        {"LFE2 in the chanmap",
         true,
         7,
         true,
         true,
         true,
         true,
         0x0202,
         1,
         0,
         0,
         {},
         {},
         "eac3",
         "bed_channel_mapping_unsupported: unmapped channel position LFE2"},
        {"centre only from the chanmap",
         true,
         6,
         true,
         true,
         true,
         true,
         0x4000,
         0,
         0,
         0,
         {},
         {},
         "eac3",
         "chanmap_cfg_mismatch: the bed cannot supply 5 JOC core channels (found 6)"},
        {"no headers at all",
         false,
         0,
         false,
         false,
         false,
         false,
         0,
         0,
         0,
         0,
         {},
         {},
         "eac3",
         "core_channel_count_mismatch: the bed declares 0 channels, configuration 0 needs 6"},
        {"header not yet seen",
         true,
         7,
         true,
         false,
         false,
         false,
         0,
         0,
         0,
         0,
         {},
         {},
         "eac3",
         "core_channel_count_mismatch: the bed declares 0 channels, configuration 0 needs 6"},
        {"extra channel in a 5-channel configuration",
         true,
         7,
         false,
         true,
         true,
         true,
         0x0080,
         0,
         0,
         0,
         {},
         {},
         "eac3",
         "chanmap_cfg_mismatch: the bed cannot supply 5 JOC core channels (found 6)"},
        {"four extra channels",
         true,
         7,
         true,
         true,
         true,
         true,
         0x0210,
         1,
         0,
         0,
         {},
         {},
         "eac3",
         "core_channel_count_mismatch: the bed declares 10 channels, configuration 1 needs 8"},
        {"unknown configuration",
         true,
         7,
         true,
         true,
         false,
         false,
         0,
         5,
         0,
         0,
         {},
         {},
         "joc",
         "unsupported_configuration: unknown JOC downmix configuration 5"},
    };
    // In the failure rows, an LFE found only in the chanmap, or a centre added to acmod 6, brings
    // six channels to a five-channel configuration. A null header or a clear has_independent flag
    // leaves zero declared channels. 0x0210 adds two pairs for ten channels, and configuration 5
    // fails at stage "joc" instead of "eac3".
    for (const PlanCase& c : cases) run(c);
}

TEST(BedPlan, NullPlanIsReportedFirst) {
    // The null plan is reported before the configuration is looked at, so the unknown
    // configuration 5 still gives the invalid-argument error.
    for (uint8_t cfg : {uint8_t{0}, uint8_t{5}}) {
        const Status a = compute_bed_plan(nullptr, false, false, false, 0, cfg, nullptr);
        EXPECT_EQ(a.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(a.stage, "joc");
        EXPECT_EQ(a.message, "null bed plan");
        // The configuration-only entry point makes the same null check first.
        const Status b = compute_bed_plan_for_config(cfg, nullptr);
        EXPECT_EQ(b.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(b.message, "null bed plan");
    }
}

TEST(BedPlan, FromConfigurationAlone) {
    struct Case {
        uint8_t config;
        int bed_channels;
        std::vector<int> core_to_bed;
        std::vector<int> extra_pair;
    };
    // Configuration alone gives the same plans as the header-driven rows: 0 and 3 the 5.1 map, 1
    // the back-pair map, and 2 and 4 the top-front map, all with the LFE at slot 3.
    const Case cases[] = {
        {0, 6, k51Map, kNone2},
        {3, 6, k51Map, kNone2},
        {1, 8, kBackMap, {6, 7}},
        {2, 8, {0, 1, 2, 4, 5, 6, 7}, {8, 9}},
        {4, 8, {0, 1, 2, 4, 5, 6, 7}, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.config));
        BedPlan plan;
        ASSERT_TRUE(compute_bed_plan_for_config(c.config, &plan).ok());
        EXPECT_EQ(plan.bed_channels, c.bed_channels);
        EXPECT_EQ(plan.lfe_index, 3);
        EXPECT_EQ(std::vector<int>(plan.core_to_bed, plan.core_to_bed + 7), c.core_to_bed);
        EXPECT_EQ(std::vector<int>(plan.extra_pair, plan.extra_pair + 2), c.extra_pair);
    }
    BedPlan plan;
    // Configuration 7 fails at stage "joc" and leaves bed_channels at its default of 0.
    const Status s = compute_bed_plan_for_config(7, &plan);
    EXPECT_EQ(s.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "joc");
    EXPECT_EQ(s.message, "unsupported_configuration: unknown JOC downmix configuration 7");
    EXPECT_EQ(plan.bed_channels, 0);
}

// Every channel map with a few independent substreams: a plan is either
// refused as an unsupported variant or maps each core channel to its own bed
// channel, never the LFE, inside the bed.
TEST(BedPlan, EveryChannelMapGivesAConsistentPlanOrARefusal) {
    int plans = 0;
    const uint8_t combos[][2] = {{7, 0}, {7, 1}, {6, 2}};  // acmod, configuration
    for (const auto& combo : combos) {
        const uint8_t acmod = combo[0], cfg = combo[1];
        // Configuration 0 has five core channels and configurations 1 and 2 have seven, which
        // fixes the bed size checked below.
        const int core = cfg == 0 ? 5 : 7;
        for (uint32_t chanmap = 0; chanmap < 0x10000; ++chanmap) {
            eac3::Frame frame;
            frame.acmod = acmod;
            frame.lfeon = (chanmap & 1u) == 0;  // with and without an LFE of its own
            BedPlan plan;
            // All three substream flags are set so that every chanmap is read. Because lfeon is
            // the inverse of the chanmap's LFE bit, the LFE comes from exactly one of the two.
            const Status s = compute_bed_plan(&frame, true, true, true, static_cast<uint16_t>(chanmap), cfg, &plan);
            // Any refusal must use the unsupported-variant code, and any other error fails the
            // sweep.
            if (!s.ok()) {
                ASSERT_EQ(s.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
                continue;
            }
            ++plans;
            // The bed size depends only on the core count: 8 for seven core channels and 6 for
            // five.
            ASSERT_EQ(plan.bed_channels, core == 7 ? 8 : 6);
            ASSERT_GE(plan.lfe_index, -1);
            ASSERT_LT(plan.lfe_index, plan.bed_channels);
            // Bit b records that bed slot b is taken, and a bed here has at most 8 slots, so 32
            // bits are enough.
            uint32_t used = 0;
            for (int k = 0; k < 7; ++k) {
                const int b = plan.core_to_bed[k];
                // Core indices at or past the core count must stay unmapped.
                if (k >= core) {
                    ASSERT_EQ(b, -1);
                    continue;
                }
                ASSERT_GE(b, 0);
                ASSERT_LT(b, plan.bed_channels);
                ASSERT_NE(b, plan.lfe_index);
                ASSERT_EQ(used & (1u << b), 0u) << "bed channel used twice";
                used |= 1u << b;
            }
        }
    }
    // Guards against a sweep in which every chanmap was refused, since that would pass all the
    // checks above without testing them.
    EXPECT_GT(plans, 0);
}

}  // namespace
}  // namespace kyr::joc
