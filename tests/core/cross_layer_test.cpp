/*
 * Tests check_cross_layer, which compares the JOC payload's configuration indices and core channel
 * count with the E-AC-3 substream headers and the OAMD bed assignments. Input defaults to
 * configuration 0 with five core channels over an acmod-7 independent substream with LFE, and
 * designated initialisers override single fields. check() always reports a dependent substream,
 * passes the header only when frame is true, and gathers the status, reason and notes. A failure
 * writes its message into reason, while a pass leaves reason alone and may set only the two
 * notices in CrossLayerNotes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cross_layer.h"

namespace kyr::joc {
namespace {

oamd::BedAssignment standard(uint32_t mask) {
    oamd::BedAssignment a;
    a.standard = true;
    a.mask = mask;
    return a;
}

oamd::BedAssignment lfe_only() {
    oamd::BedAssignment a;
    a.lfe_only = true;
    a.channels = {3};
    return a;
}

// Has no standard flag, and the tests below expect such an assignment to stop the bed comparison.
oamd::BedAssignment non_standard(uint32_t mask) {
    oamd::BedAssignment a;
    a.mask = mask;
    return a;
}

struct Input {
    uint8_t config = 0;
    uint8_t ext = 0;
    uint8_t core = 5;
    bool frame = true;
    uint8_t acmod = 7;
    bool lfeon = true;
    bool has_independent = true;
    bool chanmap_present = false;
    uint16_t chanmap = 0;
    // Null means no OAMD bed assignments are passed at all.
    const std::vector<oamd::BedAssignment>* beds = nullptr;
};

struct Result {
    Status status;
    // A sentinel: a passing call must leave this text in place, and a failing one replaces it with
    // the message.
    std::string reason = "untouched";
    CrossLayerNotes notes;
};

Result check(const Input& in) {
    auto params = std::make_unique<kyr_frame_params>();
    params->joc_dmx_config_idx = in.config;
    params->joc_ext_config_idx = in.ext;
    params->num_core_channels = in.core;
    eac3::Frame frame;
    frame.acmod = in.acmod;
    frame.lfeon = in.lfeon;
    Result r;
    // The has_dependent argument is always true in these tests.
    r.status = check_cross_layer(*params, in.frame ? &frame : nullptr, in.has_independent, true, in.chanmap_present,
                                 in.chanmap, in.beds, &r.reason, &r.notes);
    return r;
}

void expect_failure(const Result& r, const char* stage, const std::string& message) {
    EXPECT_EQ(r.status.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(r.status.stage, stage);
    EXPECT_EQ(r.status.message, message);
    EXPECT_EQ(r.reason, message);
}

// pair_mismatch and not_in_oamd are the expected notices, which a passing call may set without
// failing.
void expect_pass(const Result& r, bool pair_mismatch, bool not_in_oamd) {
    EXPECT_TRUE(r.status.ok()) << r.status.message;
    EXPECT_EQ(r.status.stage, "none");
    EXPECT_EQ(r.reason, "untouched");
    EXPECT_EQ(r.notes.chanmap_pair_mismatch, pair_mismatch);
    EXPECT_EQ(r.notes.bed_not_in_oamd, not_in_oamd);
}

TEST(CrossLayer, SubstreamsAgainstTheConfiguration) {
    // Independent substream acmod 7 with LFE throughout, unless stated.
    {
        SCOPED_TRACE("back pair as configuration 1 expects");
        expect_pass(check({.config = 1, .core = 7, .chanmap_present = true, .chanmap = 0x0200}), false, false);
    }
    {
        SCOPED_TRACE("back pair where configuration 2 expects the top front pair");
        // Configuration 2 expects the top front pair, so the back pair passes but raises
        // chanmap_pair_mismatch.
        expect_pass(check({.config = 2, .core = 7, .chanmap_present = true, .chanmap = 0x0200}), true, false);
    }
    {
        SCOPED_TRACE("top front pair for configuration 4");
        expect_pass(check({.config = 4, .core = 7, .chanmap_present = true, .chanmap = 0x0010}), false, false);
    }
    {
        SCOPED_TRACE("chanmap repeating the independent channels");
        // 0xF801 repeats L, C, R, Ls, Rs and LFE from the independent substream, so no extra
        // channels are counted.
        expect_pass(check({.config = 0, .core = 5, .chanmap_present = true, .chanmap = 0xF801}), false, false);
    }
    {
        SCOPED_TRACE("no independent header, no chanmap");
        expect_pass(check({.core = 5, .frame = false, .has_independent = false}), false, false);
    }
    {
        SCOPED_TRACE("chanmap naming no position");
        // 0x0040 sets a bit that names no position, so the chanmap adds nothing to compare.
        expect_pass(
            check({.core = 5, .frame = false, .has_independent = false, .chanmap_present = true, .chanmap = 0x0040}),
            false, false);
    }
    {
        SCOPED_TRACE("LFE2 is no full-band channel");
        // 0x0202 is the back pair plus LFE2. LFE2 is not counted as full-band, yet the pair notice
        // is still expected.
        expect_pass(check({.config = 1, .core = 7, .chanmap_present = true, .chanmap = 0x0202}), true, false);
    }
    {
        SCOPED_TRACE("7 channels without a chanmap");
        expect_failure(check({.config = 1, .core = 7}), "eac3",
                       "core_extension_pair: a 7-channel configuration needs both an independent substream and a "
                       "dependent-substream chanmap");
    }
    {
        SCOPED_TRACE("7 channels without an independent substream");
        expect_failure(
            check({.config = 1, .core = 7, .has_independent = false, .chanmap_present = true, .chanmap = 0x0200}),
            "eac3",
            "core_extension_pair: a 7-channel configuration needs both an independent substream and a "
            "dependent-substream chanmap");
    }
    {
        SCOPED_TRACE("extra channels in a 5-channel configuration");
        // The message lists the chanmap's extra positions in the bracketed list format.
        expect_failure(check({.config = 0, .core = 5, .chanmap_present = true, .chanmap = 0x0200}), "eac3",
                       "core_channel_count_mismatch: a 5-channel configuration declares extra dependent channels "
                       "[Lrs,Rrs]");
    }
    {
        SCOPED_TRACE("stereo independent substream");
        expect_failure(check({.config = 0, .core = 5, .acmod = 2}), "eac3",
                       "core_channel_count_mismatch: the substreams declare 2 full-band channels, "
                       "joc_dmx_config_idx=0 declares 5");
    }
    {
        SCOPED_TRACE("null header with the independent flag set");
        // With the independent flag set but a null header, only the chanmap's back pair is
        // counted, giving 2 against the 7 declared. That pair matches configuration 1, so no
        // notice is set.
        const Result r = check({.config = 1, .core = 7, .frame = false, .chanmap_present = true, .chanmap = 0x0200});
        expect_failure(r, "eac3",
                       "core_channel_count_mismatch: the substreams declare 2 full-band channels, "
                       "joc_dmx_config_idx=1 declares 7");
        EXPECT_FALSE(r.notes.chanmap_pair_mismatch);
    }
    {
        SCOPED_TRACE("four extra channels: the notice stays set on failure");
        // 0x0210 is the back pair plus the top front pair, so 5 + 2 + 2 = 9 full-band channels.
        const Result r = check({.config = 1, .core = 7, .chanmap_present = true, .chanmap = 0x0210});
        expect_failure(r, "eac3",
                       "core_channel_count_mismatch: the substreams declare 9 full-band channels, "
                       "joc_dmx_config_idx=1 declares 7");
        EXPECT_TRUE(r.notes.chanmap_pair_mismatch);
    }
}

TEST(CrossLayer, PayloadConfigurationIsCheckedFirst) {
    // The extension index is looked at before the core count and the headers.
    expect_failure(check({.config = 1, .ext = 1, .core = 6, .frame = false}), "joc",
                   "ext_config_idx_unsupported: joc_ext_config_idx=1 has no mapping in this implementation");
    // Core counts 6 and 0 are refused at stage "joc" even with a valid acmod-7 header.
    expect_failure(check({.config = 0, .core = 6}), "joc",
                   "unsupported_configuration: unsupported JOC core channel count 6");
    expect_failure(check({.config = 0, .core = 0}), "joc",
                   "unsupported_configuration: unsupported JOC core channel count 0");
}

TEST(CrossLayer, NullReasonAndNotesAreAccepted) {
    auto params = std::make_unique<kyr_frame_params>();
    params->joc_dmx_config_idx = 2;
    params->num_core_channels = 7;
    eac3::Frame frame;
    frame.acmod = 7;
    frame.lfeon = true;
    // Null reason and notes are accepted on a passing call and, after the extension index is set
    // to 3, on a failing one.
    EXPECT_TRUE(check_cross_layer(*params, &frame, true, true, true, 0x0200, nullptr, nullptr, nullptr).ok());
    params->joc_ext_config_idx = 3;
    const Status s = check_cross_layer(*params, &frame, true, true, true, 0x0200, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.message, "ext_config_idx_unsupported: joc_ext_config_idx=3 has no mapping in this implementation");
}

TEST(CrossLayer, IndependentChannelsAgainstTheOamdBeds) {
    const std::vector<oamd::BedAssignment> full = {standard(0x0f)};                       // L R C LFE Ls Rs
    const std::vector<oamd::BedAssignment> no_surround = {standard(0x07)};                // L R C LFE
    const std::vector<oamd::BedAssignment> split = {standard(0x0b), standard(0x04)};      // the same 5.1 in two
    const std::vector<oamd::BedAssignment> with_lfe_only = {standard(0x03), lfe_only()};  // no Ls Rs
    const std::vector<oamd::BedAssignment> with_non_standard = {non_standard(0x1c000)};   // L R C
    const std::vector<oamd::BedAssignment> empty;
    const std::vector<oamd::BedAssignment> no_bits = {standard(0)};

    struct Case {
        const char* what;
        const std::vector<oamd::BedAssignment>* beds;
        bool not_in_oamd;
    };
    // Only the mask 0x07 case, which lacks the Ls Rs bit, raises bed_not_in_oamd. Every other row
    // either covers all independent channels or gives nothing to compare.
    const Case cases[] = {
        {"every channel present", &full, false},
        {"surround pair missing", &no_surround, true},
        {"assignments are ORed", &split, false},
        {"an LFE-only assignment stops the comparison", &with_lfe_only, false},
        {"a non-standard assignment stops the comparison", &with_non_standard, false},
        {"empty assignment list", &empty, false},
        {"assignments without channels", &no_bits, false},
        {"no assignments", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_pass(check({.config = 0, .core = 5, .beds = c.beds}), false, c.not_in_oamd);
    }

    // Channels added by the chanmap are not compared: the back pair is not in
    // the OAMD beds, yet no notice.
    expect_pass(check({.config = 1, .core = 7, .chanmap_present = true, .chanmap = 0x0200, .beds = &full}), false,
                false);

    // Cs has no bed channel: L C R Cs with LFE plus Ls Rs Ts from the chanmap
    // is compared only on L, R, C and LFE.
    const std::vector<oamd::BedAssignment> front = {standard(0x07)};
    const std::vector<oamd::BedAssignment> front_no_lfe = {standard(0x03)};
    // acmod 5 gives L C R Cs, and 0x1880 adds Ls, Rs and Ts. Configuration 1 expects the back
    // pair, so the pair notice is set in both calls.
    expect_pass(check({.config = 1, .core = 7, .acmod = 5, .chanmap_present = true, .chanmap = 0x1880, .beds = &front}),
                true, false);
    // 0x03 lacks the 0x04 bit, which the masks above use for the LFE. The independent substream's
    // LFE is therefore missing from the beds and bed_not_in_oamd is set.
    expect_pass(
        check({.config = 1, .core = 7, .acmod = 5, .chanmap_present = true, .chanmap = 0x1880, .beds = &front_no_lfe}),
        true, true);

    // Without an independent substream there is nothing to compare.
    expect_pass(check({.core = 5, .frame = false, .has_independent = false, .beds = &no_surround}), false, false);
}

}  // namespace
}  // namespace kyr::joc
