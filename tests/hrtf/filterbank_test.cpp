// Both filterbank kinds behind the bank interface: impulse reconstruction
// and its latency, band placement of sinusoids, the stream properties
// (chunking, reset, channel independence, empty calls), the factory, and
// the agreement of every stage with the numpy reference model.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "hrtf/filterbank_test_support.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/public_filterbank.h"
#include "hrtf/rosella_bank.h"
#include "hrtf/rosella_filterbank.h"

namespace kyr::hrtf {
namespace {

using cd = std::complex<double>;
// Samples per slot of each channel. Inputs are interleaved by slot: sample t of channel ch in slot
// s sits at (s * channels + ch) * kSlot + t. Each stage keeps the same slot-then-channel order for
// its own per-slot width.
constexpr std::size_t kSlot = 64;

// The outputs of the four stages of one bank over one input.
struct Stages {
    // Going by the indexing in ChannelsDoNotInteract, qmf and folded hold 64 complex values per
    // slot and channel, and hybrid holds 77. folded is what synthesize_hybrid hands to
    // synthesize_qmf.
    std::vector<cd> qmf, hybrid, folded;
    // 64 real samples per slot and channel, in the same order as the input.
    std::vector<double> output;
    // The defaulted comparison checks all four vectors element by element for exact equality, so
    // the chunking and factory tests require bit-identical values, not merely close ones.
    bool operator==(const Stages&) const = default;
};

// Runs the slots through the four stages in calls of the given sizes.
template <class Bank>
Stages run_chain(Bank& bank, const std::vector<double>& in, std::size_t channels,
                 const std::vector<std::size_t>& chunks) {
    // all collects every call's results in order. part is reused, so appending it after each call
    // assumes each stage replaces its output vector rather than adding to it.
    Stages all;
    Stages part;
    std::size_t start = 0;
    for (std::size_t n : chunks) {
        // start counts slots, so the span begins start * channels * kSlot samples in. Example:
        // with chunks {0, 3, 0, 5, 0} and 3 channels, the third call starts at sample 576 with
        // length 0. The chunks must not add up to more slots than the input holds.
        const std::span<const double> x(in.data() + start * channels * kSlot, n * channels * kSlot);
        // Within one call the four stages are chained on the same n slots, each reading the
        // previous stage's output.
        bank.analyze_qmf(x, n, part.qmf);
        bank.analyze_hybrid(part.qmf, n, part.hybrid);
        bank.synthesize_hybrid(part.hybrid, n, part.folded);
        bank.synthesize_qmf(part.folded, n, part.output);
        all.qmf.insert(all.qmf.end(), part.qmf.begin(), part.qmf.end());
        all.hybrid.insert(all.hybrid.end(), part.hybrid.begin(), part.hybrid.end());
        all.folded.insert(all.folded.end(), part.folded.begin(), part.folded.end());
        all.output.insert(all.output.end(), part.output.begin(), part.output.end());
        start += n;
    }
    return all;
}

// Single-call overload. The slot count is in.size() / (channels * kSlot), so any trailing partial
// slot is ignored.
template <class Bank>
Stages run_chain(Bank& bank, const std::vector<double>& in, std::size_t channels) {
    return run_chain(bank, in, channels, {in.size() / (channels * kSlot)});
}

// Uniform values in [-1, 1) from a seeded mt19937. The same seed always gives the same vector, so
// the whole and split runs see identical input.
std::vector<double> noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) x = d(rng);
    return v;
}

// Impulse responses through the QMF pair alone or all four stages.
std::vector<double> impulse_response(RosellaBankKind kind, std::size_t offset, bool hybrid, std::size_t slots) {
    // A fresh one-channel bank, so no earlier history can reach the impulse response. offset must
    // be below slots * kSlot.
    const auto bank = RosellaBank::create(kind, 1);
    std::vector<double> x(slots * kSlot, 0.0);
    x[offset] = 1.0;
    std::vector<cd> q, h, f;
    std::vector<double> y;
    bank->analyze_qmf(x, slots, q);
    if (hybrid) {
        bank->analyze_hybrid(q, slots, h);
        bank->synthesize_hybrid(h, slots, f);
        bank->synthesize_qmf(f, slots, y);
    } else {
        bank->synthesize_qmf(q, slots, y);
    }
    return y;
}

// The two kinds that the per-kind loops iterate over.
const RosellaBankKind kKinds[] = {RosellaBankKind::public_bank, RosellaBankKind::captured};

std::string name_of(RosellaBankKind kind) {
    // Any kind other than captured is labelled "public", matching the factory, which builds the
    // public bank for every other value (see FactoryKinds).
    return kind == RosellaBankKind::captured ? "captured" : "public";
}

TEST(Filterbank, ImpulseReconstruction) {
    struct Case {
        RosellaBankKind kind;
        bool hybrid;
        std::size_t delay;
    };
    // Each case gives the delay from input sample to output peak for one kind and path, so the
    // peak must land at offset + delay. Example: public hybrid with offset 127 peaks at 1088,
    // inside the 30 * 64 = 1920 output samples.
    const Case cases[] = {
        {RosellaBankKind::public_bank, false, 577},
        {RosellaBankKind::public_bank, true, 961},
        {RosellaBankKind::captured, false, 256},
        {RosellaBankKind::captured, true, 448},
    };
    for (const Case& c : cases) {
        // Every position within a slot, since a decimated bank is not time
        // invariant: each must come out with the same delay.
        for (std::size_t offset : {0, 1, 17, 31, 32, 63, 64, 100, 127}) {
            SCOPED_TRACE(name_of(c.kind) + (c.hybrid ? " hybrid" : " qmf") + " offset " + std::to_string(offset));
            const std::vector<double> y = impulse_response(c.kind, offset, c.hybrid, 30);
            const test::Peak p = test::peak_of(y);
            EXPECT_EQ(p.index, offset + c.delay);
            // Reconstruction is near-perfect rather than exact: the peak must be within 1e-5 of 1,
            // and every other sample must stay below 1e-3.
            EXPECT_NEAR(p.value, 1.0, 1e-5);
            EXPECT_LT(p.others, 1e-3);
        }
    }
    // The reported latency matches the full four-stage delay of each kind. Every value that is not
    // the captured kind, including out-of-range ones such as 0xFFFFFFFF, reports the public bank's
    // 961.
    EXPECT_EQ(rosella_bank_latency(RosellaBankKind::captured), 448u);
    for (uint32_t k : {0u, 1u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(rosella_bank_latency(RosellaBankKind(k)), 961u);
}

TEST(Filterbank, SinusoidLandsInItsBand) {
    // Band k of the 64 spans k * 375 Hz to (k + 1) * 375 Hz at 48 kHz.
    const std::size_t slots = 60;
    for (RosellaBankKind kind : kKinds) {
        for (double f : {100.0, 500.0, 1000.0, 2900.0, 7000.0, 12345.0, 18800.0, 23800.0}) {
            SCOPED_TRACE(name_of(kind) + " " + std::to_string(f) + " Hz");
            std::vector<double> x(slots * kSlot);
            for (std::size_t t = 0; t < x.size(); ++t) {
                x[t] = std::sin(2.0 * std::numbers::pi * f * static_cast<double>(t) / 48000.0);
            }
            const auto bank = RosellaBank::create(kind, 1);
            std::vector<cd> q;
            bank->analyze_qmf(x, slots, q);
            std::vector<double> energy(64, 0.0);
            // Slots before 20 are left out, so the start-up while the filter history is still
            // filling does not count toward the energy.
            for (std::size_t s = 20; s < slots; ++s) {
                // With one channel, band k of slot s sits at q[s * 64 + k].
                for (std::size_t k = 0; k < 64; ++k) energy[k] += std::norm(q[s * 64 + k]);
            }
            // The band with the most energy wins. On a tie, max_element picks the lowest index.
            const auto band = static_cast<std::size_t>(std::max_element(energy.begin(), energy.end()) - energy.begin());
            EXPECT_EQ(band, static_cast<std::size_t>(f / 375.0));
        }
    }
}

TEST(Filterbank, ChunkingResetAndEmptyCalls) {
    const std::size_t channels = 3;
    for (RosellaBankKind kind : kKinds) {
        SCOPED_TRACE(name_of(kind));
        // 3 + 5 slots give the same values as 8 at once, also with empty
        // calls in between.
        const std::vector<double> x = noise(8 * channels * kSlot, 1);
        const Stages whole = run_chain(*RosellaBank::create(kind, channels), x, channels);
        const auto split_bank = RosellaBank::create(kind, channels);
        // The same bank is later reset and reused, which is why it is kept in split_bank.
        EXPECT_TRUE(run_chain(*split_bank, x, channels, {0, 3, 0, 5, 0}) == whole);
        // Longer streams: calls shorter and longer than every history.
        const std::vector<double> y = noise(30 * channels * kSlot, 2);
        const Stages long_whole = run_chain(*RosellaBank::create(kind, channels), y, channels);
        for (const std::vector<std::size_t>& chunks : std::vector<std::vector<std::size_t>>{
                 {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                 {9, 21},
                 {10, 11, 9},
                 {2, 13, 15},
                 {29, 1}}) {
            EXPECT_TRUE(run_chain(*RosellaBank::create(kind, channels), y, channels, chunks) == long_whole);
        }
        // After reset a used bank behaves as a new one.
        split_bank->reset();
        EXPECT_TRUE(run_chain(*split_bank, y, channels) == long_whole);
    }
}

TEST(Filterbank, EmptyCallEmptiesOutputs) {
    for (RosellaBankKind kind : kKinds) {
        const auto bank = RosellaBank::create(kind, 2);
        // Outputs start with 5 elements each, so the test can show that a zero-slot call leaves
        // them empty rather than untouched.
        std::vector<cd> q(5), h(5), f(5);
        std::vector<double> y(5);
        bank->analyze_qmf({}, 0, q);
        bank->analyze_hybrid({}, 0, h);
        bank->synthesize_hybrid({}, 0, f);
        bank->synthesize_qmf({}, 0, y);
        EXPECT_TRUE(q.empty() && h.empty() && f.empty() && y.empty());
    }
}

TEST(Filterbank, ChannelsDoNotInteract) {
    const std::size_t channels = 3;
    const std::size_t slots = 12;
    // Channel 1 is zeroed in every slot below. Channels 0 and 2 keep their noise.
    std::vector<double> x = noise(slots * channels * kSlot, 3);
    for (std::size_t s = 0; s < slots; ++s) {
        // (s * channels + 1) * kSlot is the start of channel 1 in slot s. Example: s = 2 with 3
        // channels gives 448.
        std::fill_n(x.begin() + static_cast<std::ptrdiff_t>((s * channels + 1) * kSlot), kSlot, 0.0);
    }
    for (RosellaBankKind kind : kKinds) {
        SCOPED_TRACE(name_of(kind));
        const Stages all = run_chain(*RosellaBank::create(kind, channels), x, channels);
        // Channel 2 alone through a one-channel bank gives the same values.
        std::vector<double> x2(slots * kSlot);
        for (std::size_t s = 0; s < slots; ++s) {
            // Copies channel 2 of slot s into slot s of the one-channel input.
            std::copy_n(x.begin() + static_cast<std::ptrdiff_t>((s * channels + 2) * kSlot), kSlot,
                        x2.begin() + static_cast<std::ptrdiff_t>(s * kSlot));
        }
        const Stages alone = run_chain(*RosellaBank::create(kind, 1), x2, 1);
        for (std::size_t s = 0; s < slots; ++s) {
            for (std::size_t k = 0; k < 64; ++k) {
                // The silent channel must come out exactly zero at every stage, so nothing leaks
                // in from its neighbours.
                EXPECT_EQ(all.qmf[(s * channels + 1) * 64 + k], cd());
                EXPECT_EQ(all.folded[(s * channels + 1) * 64 + k], cd());
                EXPECT_EQ(all.output[(s * channels + 1) * 64 + k], 0.0);
                // Channel 2 must match the one-channel run bit for bit at the QMF and output
                // stages, so neither state nor values from the other channels reach it.
                EXPECT_EQ(all.qmf[(s * channels + 2) * 64 + k], alone.qmf[s * 64 + k]);
                EXPECT_EQ(all.output[(s * channels + 2) * 64 + k], alone.output[s * 64 + k]);
            }
            // The hybrid stage has 77 values per slot and channel.
            for (std::size_t k = 0; k < 77; ++k) {
                EXPECT_EQ(all.hybrid[(s * channels + 1) * 77 + k], cd());
                EXPECT_EQ(all.hybrid[(s * channels + 2) * 77 + k], alone.hybrid[s * 77 + k]);
            }
        }
    }
}

TEST(Filterbank, FactoryKinds) {
    const std::size_t channels = 2;
    const std::vector<double> x = noise(10 * channels * kSlot, 4);
    // Every kind other than 2 is the public filterbank on the built-in tables.
    PublicFilterbank direct(builtin_kernels(), channels);
    Stages expected;
    direct.analyze_qmf(x, 10, expected.qmf);
    direct.analyze_hybrid(expected.qmf, 10, expected.hybrid);
    direct.synthesize_hybrid(expected.hybrid, 10, expected.folded);
    direct.synthesize_qmf(expected.folded, 10, expected.output);
    // Kinds 0, 1, 3 and the out-of-range 77 must all give exactly the public results.
    for (uint32_t k : {0u, 1u, 3u, 77u}) {
        EXPECT_TRUE(run_chain(*RosellaBank::create(RosellaBankKind(k), channels), x, channels) == expected) << k;
    }
    // The captured kind must equal a directly built RosellaFilterbank.
    RosellaFilterbank captured(channels);
    Stages c;
    captured.analyze_qmf(x, 10, c.qmf);
    captured.analyze_hybrid(c.qmf, 10, c.hybrid);
    captured.synthesize_hybrid(c.hybrid, 10, c.folded);
    captured.synthesize_qmf(c.folded, 10, c.output);
    EXPECT_TRUE(run_chain(*RosellaBank::create(RosellaBankKind::captured, channels), x, channels) == c);
    // The two kinds differ on the same input, so the equality checks above cannot pass by both
    // kinds producing the same thing.
    EXPECT_FALSE(c == expected);
}

TEST(Filterbank, ShortInputsAreRefused) {
    for (RosellaBankKind kind : kKinds) {
        const auto bank = RosellaBank::create(kind, 2);
        // Each input is one element short of what 3 slots of 2 channels need: 2 * 64 * 3 = 384 for
        // the QMF stages and 2 * 77 * 3 = 462 for the hybrid one.
        const std::vector<double> x(2 * 64 * 3 - 1);
        const std::vector<cd> q(2 * 64 * 3 - 1);
        const std::vector<cd> h(2 * 77 * 3 - 1);
        std::vector<cd> out(4);
        std::vector<double> y(4);
        EXPECT_THROW(bank->analyze_qmf(x, 3, out), std::invalid_argument);
        EXPECT_THROW(bank->analyze_hybrid(q, 3, out), std::invalid_argument);
        EXPECT_THROW(bank->synthesize_hybrid(h, 3, out), std::invalid_argument);
        EXPECT_THROW(bank->synthesize_qmf(q, 3, y), std::invalid_argument);
        // A slot count whose size product (slots * 2 * 64) overflows size_t must also be refused.
        EXPECT_THROW(bank->analyze_qmf(x, SIZE_MAX / 3, out), std::invalid_argument);
        // A refused call must leave the outputs as they were; size 4 here.
        EXPECT_EQ(out.size(), 4u);
        EXPECT_EQ(y.size(), 4u);
    }
}

// The stages of the numpy model over the same input, fed in the given
// chunks; `kernels` are the public bank's tables (unused for the captured).
Stages reference_stages(RosellaBankKind kind, const Kernels& kernels, const std::vector<double>& x,
                        std::size_t channels, const std::string& chunks) {
    test::TempDir dir;
    // The captured tables are written as raw doubles: 640 prototype, 128 rotation and 44 hybrid
    // values.
    if (kind == RosellaBankKind::captured) {
        namespace t = rosella_filterbank_tables;
        test::write_raw(dir.file("prototype.f8"), std::vector<double>(t::kPrototype, t::kPrototype + 640));
        test::write_raw(dir.file("rotation.f8"), std::vector<double>(t::kRotation, t::kRotation + 128));
        test::write_raw(dir.file("hybrid.f8"), std::vector<double>(t::kHybrid, t::kHybrid + 44));
    } else {
        // The public tables go out as the six files that write_tables produces.
        test::write_tables(kernels, dir);
    }
    test::write_raw(dir.file("input.f8"), x);
    // Arguments: kind, table directory, channel count, input file, output directory, and the chunk
    // sizes as comma-separated slot counts.
    test::run_tool("filterbank_reference_run.py",
                   std::string(kind == RosellaBankKind::captured ? "captured " : "public ") +
                       test::quoted(dir.path().string()) + " " + std::to_string(channels) + " " +
                       test::quoted(dir.file("input.f8")) + " " + test::quoted(dir.file("out")) + " " + chunks);
    Stages s;
    // The output sizes follow from the file sizes. A mismatch with the library is reported by
    // relative_difference.
    s.qmf = test::read_raw<cd>(dir.file("out/qmf.c16"));
    s.hybrid = test::read_raw<cd>(dir.file("out/hybrid.c16"));
    s.folded = test::read_raw<cd>(dir.file("out/folded.c16"));
    s.output = test::read_raw<double>(dir.file("out/output.f8"));
    return s;
}

// The largest difference between the library's and the model's values,
// relative to the model's largest magnitude (at least 1).  The model rounds
// its sums differently: no fused multiply-adds, FFTs of another order.
template <class T>
double relative_difference(const std::vector<T>& lib, const std::vector<T>& model) {
    // A size mismatch is flagged, but the comparison still runs over the shared prefix.
    EXPECT_EQ(lib.size(), model.size());
    double d = 0.0;
    // scale starts at 1, so when every model value is below 1 this becomes an absolute difference.
    // Example: model peak 5 and largest difference 2e-12 give 4e-13.
    double scale = 1.0;
    for (std::size_t i = 0; i < std::min(lib.size(), model.size()); ++i) {
        // std::abs gives the magnitude for complex values and the absolute value for doubles, so
        // one template serves every stage.
        d = std::max(d, std::abs(lib[i] - model[i]));
        scale = std::max(scale, std::abs(model[i]));
    }
    return d / scale;
}

void expect_close(const Stages& lib, const Stages& model) {
    EXPECT_LT(relative_difference(lib.qmf, model.qmf), 1e-12);
    EXPECT_LT(relative_difference(lib.hybrid, model.hybrid), 1e-12);
    EXPECT_LT(relative_difference(lib.folded, model.folded), 1e-12);
    EXPECT_LT(relative_difference(lib.output, model.output), 1e-12);
}

// A noise burst followed by silence, so the tails of every filter are
// compared too.
std::vector<double> burst(std::size_t slots, std::size_t channels, unsigned seed) {
    // The first slots / 2 slots are noise and the rest are zero. Example: 40 slots of 2 channels
    // are zero from sample 20 * 2 * 64 = 2560.
    std::vector<double> x = noise(slots * channels * kSlot, seed);
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(slots / 2 * channels * kSlot), x.end(), 0.0);
    return x;
}

TEST(Filterbank, MatchesTheNumpyModel) {
    // The model is fed in other chunks than the library.
    const std::size_t channels = 2;
    const std::vector<double> x = burst(40, channels, 5);
    for (RosellaBankKind kind : kKinds) {
        SCOPED_TRACE(name_of(kind));
        // Library chunks {7, 33} and model chunks 13, 1, 26 both cover the 40 slots.
        const Stages lib = run_chain(*RosellaBank::create(kind, channels), x, channels, {7, 33});
        expect_close(lib, reference_stages(kind, builtin_kernels(), x, channels, "13,1,26"));
    }
}

TEST(Filterbank, PublicBankOnOtherTablesMatchesTheNumpyModel) {
    // Tables without the built-in set's zeros and symmetries, and a
    // synthesis map of another length that sends bands anywhere: every
    // table entry and every entry field reaches the output.
    std::mt19937 rng(11);
    // The values are drawn as float, so narrowing them to float32 in write_tables is exact and
    // both sides use identical tables.
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto floats = [&](std::size_t n) {
        std::vector<double> v(n);
        for (double& x : v) x = d(rng);
        return v;
    };
    // Table sizes match the built-in set, except the synthesis map, which has 200 entries instead
    // of 154.
    Kernels k;
    k.qmf_analysis_coefficients = floats(640);
    k.hybrid_analysis_low_kernel = floats(2496);
    k.qmf_synthesis_basis = floats(32768);
    k.qmf_synthesis_taps = floats(2560);
    k.hybrid_synthesis_values = floats(200);
    // Each entry is four int16 fields, each drawn within the range that
    // hybrid_synthesis_entry_valid accepts: below 77, 2, 64 and 2. The draws are interleaved with
    // the float draws above, so the tables depend on this order.
    for (std::size_t e = 0; e < 200; ++e) {
        k.hybrid_synthesis_indices.push_back(static_cast<int16_t>(rng() % 77));
        k.hybrid_synthesis_indices.push_back(static_cast<int16_t>(rng() % 2));
        k.hybrid_synthesis_indices.push_back(static_cast<int16_t>(rng() % 64));
        k.hybrid_synthesis_indices.push_back(static_cast<int16_t>(rng() % 2));
    }
    k.hybrid_synthesis_count = 200;
    const std::size_t channels = 3;
    const std::vector<double> x = burst(30, channels, 6);
    PublicFilterbank bank(k, channels);
    // The library runs one 30-slot call, and the model runs 4 then 26.
    expect_close(run_chain(bank, x, channels, {30}),
                 reference_stages(RosellaBankKind::public_bank, k, x, channels, "4,26"));
}

}  // namespace
}  // namespace kyr::hrtf
