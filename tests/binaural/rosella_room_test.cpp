// Room model of the Rosella runtime: the recorded impulse in closed-form
// cases, its edge cases, and the transform convolution against a direct
// sum.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "binaural/rosella_room.h"
#include "binaural/rosella_tables.h"

namespace kyr::hrtf::rosella {
namespace {

using Complex = std::complex<double>;
constexpr double kC = 0.70710677;  // input scale of the room

// Room tables laid out per band and line as the model stores them; every
// band gets the same values unless a test says otherwise.
struct RoomPlan {
    std::vector<int32_t> allpass_lengths;
    std::vector<float> allpass_gains;
    std::array<int32_t, 4> delays{1, 1, 1, 1};
    int32_t tap_delay = 1;
    std::vector<float> matrix = std::vector<float>(16, 0.0f);
    std::vector<float> gains = std::vector<float>(512, 0.0f);      // 32 per group
    std::vector<float> tap_gains = std::vector<float>(256, 0.0f);  // 16 per group
    std::vector<int32_t> taps;
    std::vector<float> tap_gain_values;                       // 160 per tap
    std::vector<float> tap_matrices;                          // 16 per tap
    std::vector<float> mix = std::vector<float>(1024, 0.0f);  // 64 per group
    float mode = 0.0f;

    static size_t g(int band) { return static_cast<size_t>(band / 4); }
    static size_t lane(int band) { return static_cast<size_t>(band % 4); }
    void fdn_gain(int band, int line, float re, float im) {
        gains[32 * g(band) + lane(band) + 8 * static_cast<size_t>(line)] = re;
        gains[32 * g(band) + lane(band) + 8 * static_cast<size_t>(line) + 4] = im;
    }
    void direct_gain(int band, int line, float v) {
        tap_gains[16 * g(band) + lane(band) + 4 * static_cast<size_t>(line)] = v;
    }
    // k: 0 left real, 1 left imaginary, 2 right real, 3 right imaginary.
    void output(int band, int line, int k, float v) {
        mix[64 * g(band) + 16 * static_cast<size_t>(line) + lane(band) + 4 * static_cast<size_t>(k)] = v;
    }
    void add_tap(int32_t delay, const std::array<float, 16>& m, float re, float im) {
        taps.push_back(delay);
        tap_matrices.insert(tap_matrices.end(), m.begin(), m.end());
        const size_t base = tap_gain_values.size();
        tap_gain_values.resize(base + 160, 0.0f);
        for (int band = 0; band < 64; ++band) {
            tap_gain_values[base + 8 * g(band) + lane(band)] = re;
            tap_gain_values[base + 8 * g(band) + lane(band) + 4] = im;
        }
    }
    template <typename F>
    void every_band(F f) {
        for (int band = 0; band < 64; ++band) f(band);
    }
    RosellaTables tables() const {
        RosellaTables t;
        t.room_bands = 64;
        t.room_mode = mode;
        t.allpass_lengths = allpass_lengths;
        t.allpass_gains = allpass_gains;
        t.fdn_delays = delays;
        t.fdn_tap_delay = tap_delay;
        t.fdn_matrix = matrix;
        t.fdn_gains = gains;
        t.fdn_tap_gains = tap_gains;
        t.tap_delays = taps;
        t.tap_gains = tap_gain_values;
        t.tap_matrices = tap_matrices;
        t.room_output_mix = mix;
        return t;
    }
};

constexpr std::array<float, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Complex tap(const RoomFir& room, int slot, int ear, int band) {
    return room.taps()[static_cast<size_t>(slot) * 128 + static_cast<size_t>(ear) * 64 + static_cast<size_t>(band)];
}

// One active line of length 1 (every line reads and writes the same row):
// feedback f and gain g give c g (g f)^(s - 1) through a direct tap of 1.
TEST(RosellaRoom, OneLineOfOneSlot) {
    const float g = 0.5f;
    const float f = 0.75f;
    RoomPlan plan;
    plan.matrix[0] = f;
    plan.every_band([&](int b) {
        plan.fdn_gain(b, 0, g, 0.0f);
        plan.direct_gain(b, 0, 1.0f);
        plan.output(b, 0, 0, 1.0f);
        plan.output(b, 0, 2, 0.5f);
    });
    ASSERT_TRUE(check_room_tables(plan.tables()).ok());
    const RoomFir room(plan.tables(), 12);
    ASSERT_TRUE(room.ready());
    for (int s = 0; s < 12; ++s) {
        const double want = s == 0 ? 0.0 : kC * g * std::pow(static_cast<double>(g) * f, s - 1);
        for (int band : {0, 13, 63}) {
            EXPECT_NEAR(tap(room, s, 0, band).real(), want, 1e-15) << s;
            EXPECT_NEAR(tap(room, s, 1, band).real(), 0.5 * want, 1e-15) << s;
            EXPECT_EQ(tap(room, s, 0, band).imag(), 0.0);
        }
    }
}

// A delay of 0 reads the row before it is overwritten: the value written L
// slots earlier.  Line 0 (delay 0) and the direct tap (delay 0) in a buffer
// of L = 3: the loop and the output both repeat every 3 slots.
TEST(RosellaRoom, DelayZeroReadsTheRowWrittenLSlotsEarlier) {
    const float g = 0.5f;
    const float f = -0.5f;
    RoomPlan plan;
    plan.delays = {0, 3, 0, 0};
    plan.tap_delay = 0;
    plan.matrix[0] = f;
    plan.every_band([&](int b) {
        plan.fdn_gain(b, 0, g, 0.0f);
        plan.direct_gain(b, 0, 1.0f);
        plan.output(b, 0, 0, 1.0f);
    });
    ASSERT_TRUE(check_room_tables(plan.tables()).ok());
    const RoomFir room(plan.tables(), 13);
    for (int s = 0; s < 13; ++s) {
        const double want = (s > 0 && s % 3 == 0) ? kC * g * std::pow(static_cast<double>(g) * f, s / 3 - 1) : 0.0;
        EXPECT_NEAR(tap(room, s, 0, 7).real(), want, 1e-15) << s;
    }
}

// A further tap of delay 0 reads the value just written; with no allpass
// and no direct tap the output is the written value itself.
TEST(RosellaRoom, TapOfDelayZeroReadsTheValueJustWritten) {
    const float g = 0.5f;
    RoomPlan plan;
    plan.delays = {3, 0, 0, 0};
    plan.tap_delay = 0;
    plan.matrix[0] = 1.0f;  // loop gain g per 3 slots
    plan.every_band([&](int b) {
        plan.fdn_gain(b, 0, g, 0.0f);
        plan.output(b, 0, 0, 1.0f);
        plan.output(b, 0, 3, 1.0f);  // right ear imaginary weight
    });
    plan.add_tap(0, kIdentity, 1.0f, 0.0f);
    const RoomFir room(plan.tables(), 10);
    for (int s = 0; s < 10; ++s) {
        const double want = s % 3 == 0 ? kC * std::pow(static_cast<double>(g), s / 3 + 1) : 0.0;
        EXPECT_NEAR(tap(room, s, 0, 40).real(), want, 1e-15) << s;
        EXPECT_NEAR(tap(room, s, 1, 40).imag(), want, 1e-15) << s;
        EXPECT_EQ(tap(room, s, 1, 40).real(), 0.0);
    }
}

// One allpass stage of 1 slot seen through a tap of delay 0:
// a, (1 - a^2), -a (1 - a^2), a^2 (1 - a^2), ... times the input scale.
TEST(RosellaRoom, AllpassStage) {
    const float a = 0.5f;
    RoomPlan plan;
    plan.allpass_lengths = {1};
    plan.allpass_gains = {a};
    plan.every_band([&](int b) {
        plan.fdn_gain(b, 0, 1.0f, 0.0f);
        plan.output(b, 0, 0, 1.0f);
    });
    plan.add_tap(0, kIdentity, 1.0f, 0.0f);
    const RoomFir room(plan.tables(), 8);
    const double aa = a;
    EXPECT_NEAR(tap(room, 0, 0, 0).real(), kC * aa, 1e-15);
    for (int s = 1; s < 8; ++s) {
        EXPECT_NEAR(tap(room, s, 0, 0).real(), kC * (1 - aa * aa) * std::pow(-aa, s - 1), 1e-15) << s;
    }
}

RoomPlan random_room(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.4f, 0.4f);
    RoomPlan plan;
    plan.allpass_lengths = {1, 2, 3};
    plan.allpass_gains = {0.5f, -0.4f, 0.3f};
    plan.delays = {5, 7, 11, 13};
    plan.tap_delay = 4;
    for (float& v : plan.matrix) v = d(rng);
    const float gr[4] = {d(rng), d(rng), d(rng), d(rng)};
    const float gi[4] = {d(rng), d(rng), d(rng), d(rng)};
    const float dt[4] = {d(rng), d(rng), d(rng), d(rng)};
    float out[4][4];
    for (auto& row : out) {
        for (float& v : row) v = d(rng);
    }
    plan.every_band([&](int b) {
        for (int r = 0; r < 4; ++r) {
            plan.fdn_gain(b, r, gr[r], gi[r]);
            plan.direct_gain(b, r, dt[r]);
            for (int k = 0; k < 4; ++k) plan.output(b, r, k, out[r][k]);
        }
    });
    std::array<float, 16> m{};
    for (float& v : m) v = d(rng);
    plan.add_tap(2, m, d(rng), d(rng));
    plan.add_tap(25, kIdentity, d(rng), d(rng));  // the farthest a tap may reach: 2 L - 1
    return plan;
}

TEST(RosellaRoom, IdenticalBandsGiveIdenticalTaps) {
    const RoomPlan plan = random_room(3);
    ASSERT_TRUE(check_room_tables(plan.tables()).ok());
    const RoomFir room(plan.tables(), 300);
    bool any = false;
    for (int s = 0; s < 300; ++s) {
        for (int e = 0; e < 2; ++e) {
            const Complex first = tap(room, s, e, 0);
            any = any || std::abs(first) > 0.0;
            for (int b = 1; b < 64; ++b) ASSERT_EQ(tap(room, s, e, b), first) << s << " " << e << " " << b;
        }
    }
    EXPECT_TRUE(any);
    EXPECT_TRUE(room.taps_finite());
}

// Lines and allpass stages longer than the recording keep only the rows
// the recording reaches; the recording is the same as with full buffers.
TEST(RosellaRoom, ShortRecordingMatchesTheStartOfALongOne) {
    RoomPlan plan = random_room(5);
    plan.allpass_lengths = {1, 9, 40};
    const RoomFir short_room(plan.tables(), 8);
    const RoomFir long_room(plan.tables(), 64);
    for (int s = 0; s < 8; ++s) {
        for (int e = 0; e < 2; ++e) EXPECT_EQ(tap(short_room, s, e, 9), tap(long_room, s, e, 9)) << s;
    }
}

TEST(RosellaRoom, SingleSlotAndAlternateMode) {
    const RoomPlan plan = random_room(7);
    RoomFir one(plan.tables(), 1);
    EXPECT_TRUE(one.ready());
    EXPECT_EQ(one.taps().size(), 128u);
    std::vector<Complex> in(3 * 77, Complex(1.0, -1.0));
    std::vector<Complex> out(3 * 154);
    one.convolve_add(in.data(), 3, out.data());  // no overlap tail at all
    EXPECT_NEAR(std::abs(out[154 + 5] - tap(one, 0, 0, 5) * Complex(1.0, -1.0)), 0.0, 1e-15);

    RoomPlan alt = plan;
    alt.mode = 0.5f;
    alt.delays = {0, 0, 0, 0};  // never read in the alternate mode
    const RoomFir none(alt.tables(), 16);
    EXPECT_FALSE(none.ready());
    for (const Complex& c : none.taps()) ASSERT_EQ(c, Complex());
}

// The transform convolution over successive calls against the direct sum
// of taps x input along the slots, band by band, added to what the output
// held (bands 64 to 76 untouched).
TEST(RosellaRoom, ConvolutionMatchesDirectSumAcrossCalls) {
    const RoomPlan plan = random_room(11);
    const int t = 37;
    RoomFir room(plan.tables(), t);
    std::mt19937 rng(2);
    std::normal_distribution<double> n;
    const size_t total = 24 + 8 + 48;
    std::vector<Complex> in(total * 77);
    for (Complex& c : in) c = Complex(n(rng), n(rng));
    const Complex base(0.5, 0.25);
    std::vector<Complex> got(total * 154, base);
    size_t at = 0;
    for (size_t slots : {24u, 8u, 48u}) {
        room.convolve_add(in.data() + at * 77, slots, got.data() + at * 154);
        at += slots;
    }
    EXPECT_EQ(room.cached_transform_size(), 128u);  // 48 + 36 slots
    for (size_t s = 0; s < total; ++s) {
        for (int e = 0; e < 2; ++e) {
            for (int k = 0; k < 77; ++k) {
                Complex want = base;
                if (k < 64) {
                    for (size_t d = 0; d < static_cast<size_t>(t) && d <= s; ++d) {
                        want += tap(room, static_cast<int>(d), e, k) * in[(s - d) * 77 + static_cast<size_t>(k)];
                    }
                }
                const Complex v = got[(s * 2 + static_cast<size_t>(e)) * 77 + static_cast<size_t>(k)];
                ASSERT_NEAR(std::abs(v - want), 0.0, 1e-12) << s << " " << e << " " << k;
            }
        }
    }
    // After reset the tail is gone: the same first call gives the same result.
    room.reset();
    EXPECT_EQ(room.cached_transform_size(), 0u);
    std::vector<Complex> again(24 * 154, base);
    room.convolve_add(in.data(), 24, again.data());
    for (size_t i = 0; i < again.size(); ++i) ASSERT_NEAR(std::abs(again[i] - got[i]), 0.0, 1e-13);
}

TEST(RosellaRoom, TableChecks) {
    struct Case {
        const char* name;
        void (*mutate)(RoomPlan&);
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {"valid", [](RoomPlan&) {}, ""},
        {"no line",
         [](RoomPlan& s) {
             s.delays = {0, 0, 0, 0};
         },
         "Rosella model FDN delays must include a line of at least 1 slot"},
        {"negative line", [](RoomPlan& s) { s.delays[2] = -1; }, "Rosella model FDN delays must not be negative"},
        {"one zero line", [](RoomPlan& s) { s.delays[2] = 0; }, ""},
        {"direct tap at L", [](RoomPlan& s) { s.tap_delay = 13; }, ""},
        {"direct tap past L", [](RoomPlan& s) { s.tap_delay = 14; },
         "Rosella model FDN tap delay 14 reaches outside the FDN buffer of 13 slots"},
        {"tap past 2L-1", [](RoomPlan& s) { s.taps[0] = 26; },
         "Rosella model tap delay 26 reaches outside the FDN buffer of 13 slots"},
        {"negative tap", [](RoomPlan& s) { s.taps[1] = -1; },
         "Rosella model tap delay -1 reaches outside the FDN buffer of 13 slots"},
        {"allpass 0", [](RoomPlan& s) { s.allpass_lengths[1] = 0; },
         "Rosella model allpass lengths must be at least 1 slot"},
        {"fewer lengths", [](RoomPlan& s) { s.allpass_lengths.pop_back(); },
         "Rosella model has fewer allpass lengths than allpass gains"},
        {"more lengths", [](RoomPlan& s) { s.allpass_lengths.push_back(0); }, ""},
        {"short gains", [](RoomPlan& s) { s.gains.resize(511); },
         "Rosella model room tables are shorter than their bands and taps need"},
        {"short tap gains", [](RoomPlan& s) { s.tap_gain_values.resize(319); },
         "Rosella model room tables are shorter than their bands and taps need"},
        {"short tap matrices", [](RoomPlan& s) { s.tap_matrices.resize(31); },
         "Rosella model room tables are shorter than their bands and taps need"},
        {"short mix", [](RoomPlan& s) { s.mix.resize(1000); },
         "Rosella model room tables are shorter than their bands and taps need"},
        {"short matrix", [](RoomPlan& s) { s.matrix.resize(15); },
         "Rosella model room tables are shorter than their bands and taps need"},
        {"nan gain", [](RoomPlan& s) { s.gains[100] = std::nanf(""); }, "Rosella model room tables must be finite"},
    };
    for (const Case& c : cases) {
        RoomPlan plan = random_room(1);
        c.mutate(plan);
        const Status s = check_room_tables(plan.tables());
        if (c.message[0] == '\0') {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.message;
        } else {
            EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT) << c.name;
            EXPECT_EQ(s.stage, "render") << c.name;
            EXPECT_EQ(s.message, c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace kyr::hrtf::rosella
