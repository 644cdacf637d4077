// Controls from OAMD trims, the balance remaps and the explicit trim gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "speaker/speaker_trim.h"

namespace {

using kyr::oamd::OamdTrim;
using kyr::speaker::LayoutInfo;

// Looks the layout up by name; if the lookup fails, the test records the name and goes on with a
// default-constructed LayoutInfo.
LayoutInfo layout(const char* name) {
    LayoutInfo info;
    EXPECT_TRUE(kyr::speaker::layout_by_name(name, &info)) << name;
    return info;
}

// Fills every byte, padding included, with one fixed pattern, so any field a call writes shows up
// as a change.
ekyr_speaker_controls sentinel() {
    ekyr_speaker_controls c;
    std::memset(&c, 0xA5, sizeof c);
    return c;
}

// Compares byte for byte with a fresh sentinel, so a call that fails must leave every field, and
// the padding, unwritten.
void expect_untouched(const ekyr_speaker_controls& c) {
    const ekyr_speaker_controls s = sentinel();
    EXPECT_EQ(std::memcmp(&c, &s, sizeof c), 0);
}

// Layouts with the same surround and height counts share an index: 7.1.4, 9.1.4 and 9.1.6 all give
// 8, and 2.0 and 3.1 both give 0.
TEST(TrimConfigIndex, FollowsSurroundAndHeightCounts) {
    const struct {
        const char* name;
        int32_t index;
    } cases[] = {{"2.0", 0},   {"3.1", 0},   {"4.0", 1},   {"5.1", 1},   {"7.1", 2},   {"5.1.2", 4},
                 {"5.1.4", 7}, {"7.1.2", 5}, {"7.1.4", 8}, {"9.1.4", 8}, {"9.1.6", 8}, {"6.0", 2}};
    for (const auto& c : cases) EXPECT_EQ(kyr::speaker::trim_config_index(layout(c.name)), c.index) << c.name;
}

// Without a trim, 5.1 gets trim mode 0 and 7.1.4 gets 1, and the header fields are written over
// the sentinel.
TEST(ParametersFromOamd, NullTrimGivesTheLayoutDefault) {
    for (const char* name : {"5.1", "7.1.4"}) {
        ekyr_speaker_controls c = sentinel();
        ASSERT_TRUE(kyr::speaker::parameters_from_oamd(nullptr, layout(name), &c).ok());
        EXPECT_EQ(c.struct_size, 72);
        EXPECT_EQ(c.struct_version, 1);
        EXPECT_EQ(c.warp_mode, 0u);
        EXPECT_EQ(c.trim_mode, std::strcmp(name, "5.1") == 0 ? 0u : 1u);
        for (uint8_t b : c.bypass) EXPECT_EQ(b, 0);
        EXPECT_EQ(c.trim_db[0], 0.0);
        EXPECT_EQ(c.balance_listener, 0.0);
    }
}

// 5.1 reads configuration 1, so the faults sit there. bad_balance copies bad_level and then makes
// the height finite, so only the balance of 1.5 can fail. Each failure keeps the stage "render"
// and must leave the output untouched, so the checks all come before any write.
TEST(ParametersFromOamd, Failures) {
    OamdTrim warp;
    warp.warp_mode = 4;
    OamdTrim reserved;
    reserved.global_trim_mode = 3;
    OamdTrim bad_level;
    bad_level.global_trim_mode = 2;
    bad_level.configs[1].kind = 3;
    bad_level.configs[1].height_db = std::nan("");
    OamdTrim bad_balance = bad_level;
    bad_balance.configs[1].height_db = -3.0;
    bad_balance.configs[1].balance_overhead = 1.5;
    const struct {
        const OamdTrim* trim;
        kyr_error code;
        const char* message;
    } cases[] = {
        {&warp, KYR_ERR_INVALID_ARGUMENT, "speaker: invalid warp mode 4"},
        {&reserved, KYR_ERR_NOT_SUPPORTED, "speaker: trim_mode_not_implemented: OAMD global trim mode 3 is reserved"},
        {&bad_level, KYR_ERR_INVALID_ARGUMENT, "speaker: trim levels must be finite"},
        {&bad_balance, KYR_ERR_INVALID_ARGUMENT, "speaker: balance must be finite and in [-1,1]"},
    };
    for (const auto& c : cases) {
        ekyr_speaker_controls out = sentinel();
        const kyr::Status s = kyr::speaker::parameters_from_oamd(c.trim, layout("5.1"), &out);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
        expect_untouched(out);
    }
    // A null output is refused even when the trim is null.
    const kyr::Status null_out = kyr::speaker::parameters_from_oamd(nullptr, layout("5.1"), nullptr);
    EXPECT_EQ(null_out.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(null_out.message, "null speaker controls");
}

// 7.1.2 takes trim mode 1 whatever the global mode, even 3 and 7, which do not fail here. Only the
// warp mode and the bypass flags are taken from the trim.
TEST(ParametersFromOamd, LayoutsWithoutTrimsTakeWarpAndBypassOnly) {
    for (uint32_t mode : {0u, 2u, 3u, 7u}) {
        OamdTrim t;
        t.warp_mode = 2;
        t.global_trim_mode = mode;
        t.bypass[4] = 1;
        ekyr_speaker_controls c = sentinel();
        ASSERT_TRUE(kyr::speaker::parameters_from_oamd(&t, layout("7.1.2"), &c).ok()) << mode;
        EXPECT_EQ(c.trim_mode, 1u);
        EXPECT_EQ(c.warp_mode, 2u);
        EXPECT_EQ(c.bypass[4], 1);
        EXPECT_EQ(c.bypass[3], 0);
    }
}

// Global modes 0 and 1 give their own value. Under mode 2, kinds 0 and 1 give 0, kind 2 gives 1,
// and 3 or more give 2. Only mode 2 copies the levels and balances, and it clamps positive
// surround trims to 0 dB.
TEST(ParametersFromOamd, GlobalModesAndConfigurationKinds) {
    const struct {
        uint32_t global;
        uint8_t kind;
        uint32_t trim_mode;
    } cases[] = {{0, 3, 0}, {1, 3, 1}, {2, 0, 0}, {2, 1, 0}, {2, 2, 1}, {2, 3, 2}, {2, 9, 2}};
    for (const auto& c : cases) {
        OamdTrim t;
        t.global_trim_mode = c.global;
        t.configs[7].kind = c.kind;  // 5.1.4 reads configuration 7
        t.configs[7].centre_db = -1.5;
        t.configs[7].surround_db = 3.0;
        t.configs[7].height_db = -6.0;
        t.configs[7].balance_listener = 0.25;
        t.configs[7].balance_overhead = -0.5;
        t.configs[1].kind = 2;  // another configuration, never read
        ekyr_speaker_controls out = sentinel();
        ASSERT_TRUE(kyr::speaker::parameters_from_oamd(&t, layout("5.1.4"), &out).ok());
        EXPECT_EQ(out.trim_mode, c.trim_mode) << c.global << " " << int(c.kind);
        if (c.trim_mode == 2) {
            EXPECT_EQ(out.trim_db[0], -1.5);
            EXPECT_EQ(out.trim_db[1], 0.0);  // positive surround trims count as 0 dB
            EXPECT_EQ(out.trim_db[2], -6.0);
            EXPECT_EQ(out.balance_listener, 0.25);
            EXPECT_EQ(out.balance_overhead, -0.5);
        } else {
            EXPECT_EQ(out.trim_db[0], 0.0);
            EXPECT_EQ(out.balance_listener, 0.0);
        }
    }
}

// The cases fit a step n of 16·b rounded half to even: 0.48 gives 0, 0.5 gives 0, 0.64 gives 1,
// and -0.5 gives -8. Positions 0.05 and 0.95 stay fixed, and with b = 1 the midpoint moves to 0.9.
TEST(FrontBackBalance, Remap) {
    const struct {
        double y, b, expected;
    } cases[] = {
        {0.3, 0.03, 0.3},                                  // n = 0
        {0.3, 1.0 / 32.0, 0.3},                            // 0.5 rounds to even 0
        {0.3, 0.04, 0.3 * (1.0 + 1.0 / 18) - 0.05 / 18},   // n = 1
        {0.3, -0.04, 0.3 * (1.0 - 1.0 / 18) + 0.05 / 18},  // towards the front
        {0.5, 1.0, 0.5 + 0.45 * 16.0 / 18.0},              // the midpoint moves to 0.9
        {0.05, 1.0, 0.05},                                 // fixed ends
        {0.95, -1.0, 0.95},                                // fixed ends
        {0.7, -0.5, 0.5 + 0.2 * (1.0 + 8.0 / 18) - 0.45 * 8.0 / 18},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(kyr::speaker::front_back_balance(c.y, c.b), c.expected) << c.y;
    // A second check with an absolute tolerance that the midpoint reaches 0.9.
    EXPECT_NEAR(kyr::speaker::front_back_balance(0.5, 1.0), 0.9, 1e-15);
}

// The second argument weighs the two remaps. At 0.25, three quarters come from the listener remap
// and a quarter from the overhead remap; at 0 only the listener remap counts; zero balances leave
// the position as it is.
TEST(ApplyBalance, WeighsTheLayersByHeight) {
    EXPECT_EQ(kyr::speaker::apply_balance(0.3, 0.5, 0.0, 0.0), 0.3);
    const double fl = kyr::speaker::front_back_balance(0.3, 0.5);
    const double fo = kyr::speaker::front_back_balance(0.3, -1.0);
    EXPECT_DOUBLE_EQ(kyr::speaker::apply_balance(0.3, 0.25, 0.5, -1.0), 0.75 * fl + 0.25 * fo);
    EXPECT_DOUBLE_EQ(kyr::speaker::apply_balance(0.3, 0.0, 0.5, -1.0), fl);
}

// The front centre takes the centre trim, the back takes the surround trim, and the top takes the
// height trim. At 0.6, which is 0.1 from the centre and halfway through the fade, the gain is half
// of -6 dB in dB, that is -3 dB.
TEST(ExplicitPositionGain, CentreSurroundHeight) {
    ekyr_speaker_controls c = kyr::speaker::default_controls();
    c.trim_db[0] = -6.0;
    c.trim_db[1] = -3.0;
    c.trim_db[2] = -9.0;
    auto db = [](double v) { return std::pow(10.0, v / 20.0); };
    EXPECT_DOUBLE_EQ(kyr::speaker::explicit_position_gain(c, 0.5, 0.0, 0.0), db(-6.0));
    EXPECT_DOUBLE_EQ(kyr::speaker::explicit_position_gain(c, 0.0, 1.0, 0.0), db(-3.0));
    EXPECT_DOUBLE_EQ(kyr::speaker::explicit_position_gain(c, 0.0, 1.0, 1.0), db(-9.0));
    // Between 0.05 and 0.15 from the front centre the centre trim fades out.
    EXPECT_NEAR(kyr::speaker::explicit_position_gain(c, 0.6, 0.0, 0.0), db(-6.0 * 0.5), 1e-12);
    // Positive surround and height trims are 0 dB.
    c.trim_db[1] = 4.0;
    c.trim_db[2] = 4.0;
    // With both trims clamped to 0 dB, any mix of surround and height gives a gain of exactly 1.
    EXPECT_DOUBLE_EQ(kyr::speaker::explicit_position_gain(c, 0.0, 1.0, 0.5), 1.0);
}

}  // namespace
