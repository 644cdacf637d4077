// The renderer's lane-parallel loops (the portable form, four lanes, and
// eight where the processor has AVX-512) against one-value-at-a-time references written
// here: every value must match bit for bit, so the instruction set chosen
// never changes the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "binaural/kyrhrtf_loops.h"
#include "binaural/unit_phasors.h"
#include "dsp/dispatch.h"

namespace {

namespace sb = ekyr::sofa_binaural;

// Each path takes 36 weights, and each weight scales one row of kRow values in accumulate_spectra.
constexpr size_t kTerms = 36;
constexpr size_t kBands = 77;
// Ear 0 holds values 0..153 and ear 1 holds 154..307; band b of an ear sits at 2b (real) and 2b+1
// (imaginary), which is how the reference below and the kEar splits index it.
constexpr size_t kRow = 2 * 2 * kBands;  // one path: 2 ears x 77 complex values
// Counts from 1 to 7 give full and partial four-lane batches, and every width below one eight-lane
// batch.
constexpr size_t kMaxPaths = 7;

// The portable and four-lane families are always listed; the eight-lane accessor returns null
// where it is unavailable, and then only two families are checked.
std::vector<const sb::KyrhrtfLoops*> families() {
    std::vector<const sb::KyrhrtfLoops*> out{&sb::kyrhrtf_loops_portable(), &sb::kyrhrtf_loops_avx2()};
    if (const sb::KyrhrtfLoops* wide = sb::kyrhrtf_loops_avx512()) out.push_back(wide);
    return out;
}

// memcmp on the object bytes is stricter than ==: 0.0 and -0.0 differ, so any reordering or change
// of rounding shows up.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A fixed seed gives the same values on every run of one build; each test uses its own seeds, so
// inputs never share a sequence.
std::vector<double> random_values(size_t n, double scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Reference: for path p and value v, want = fma(y[p][i], rows[i][v], want) for i = 0..35, starting
// from 0. Each step rounds once, so a family that multiplies and adds separately, or sums the
// terms in another order, gives different bits.
TEST(KyrhrtfLoops, SpectraAreOneFusedStepPerTermInAscendingOrder) {
    const std::vector<double> rows = random_values(kTerms * kRow, 0.05, 1);
    const std::vector<double> y = random_values(kMaxPaths * kTerms, 1.0, 2);
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t count = 1; count <= kMaxPaths; ++count) {
            // Starting from -1 makes any value a family leaves unwritten fail the comparison.
            std::vector<double> got(count * kRow, -1.0);
            loops->accumulate_spectra(rows.data(), y.data(), count, got.data());
            for (size_t p = 0; p < count; ++p) {
                for (size_t v = 0; v < kRow; ++v) {
                    double want = 0.0;
                    for (size_t i = 0; i < kTerms; ++i) want = std::fma(y[p * kTerms + i], rows[i * kRow + v], want);
                    ASSERT_TRUE(same_bits(got[p * kRow + v], want))
                        << loops->name << " count " << count << " path " << p << " value " << v;
                }
            }
        }
    }
}

// Each path carries two delay fractions (one per ear) and one gain; every band of an ear is turned
// by the phasor of angle step[b] * fraction / 48000, then scaled. For example, band 0 at fraction
// 0.5 turns by -2 pi * 150 * 0.5 / 48000, about -0.00982 rad.
TEST(KyrhrtfLoops, PathCoefficientsAreTheSpectrumTurnedByTheDelayPhase) {
    std::vector<double> step(kBands);
    for (size_t b = 0; b < kBands; ++b) step[b] = -2.0 * std::numbers::pi * (150.0 + 310.0 * static_cast<double>(b));
    const std::vector<double> spectra = random_values(kMaxPaths * kRow, 1.0, 3);
    // Fractions of a slot, their ends, and far beyond a slot (angles past
    // the polynomial's reduction range take the library's cos and sin).
    const double fraction[2 * kMaxPaths] = {0.0,  63.999, 0.5, 17.25, 1.0 / 3.0, 40.0, 2.0,
                                            7.75, 1e3,    3e5, -4.5,  0.0,       62.0, 1e-9};
    const double gain[kMaxPaths] = {1.0, 0.5, -0.75, 0.0, 1.3, 2e-3, 0.9};
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t count = 1; count <= kMaxPaths; ++count) {
            std::vector<std::vector<double>> got(count, std::vector<double>(kRow, -1.0));
            std::vector<double*> out;
            for (auto& g : got) out.push_back(g.data());
            loops->path_coefficients(spectra.data(), step.data(), fraction, gain, count, out.data());
            // Row j is ear j % 2 of path j / 2: spectra hold paths back to back, so j * 2 * kBands
            // lands on the same row as path * kRow + ear * 154.
            for (size_t j = 0; j < 2 * count; ++j) {
                double angle[kBands], cr[kBands], ci[kBands];
                for (size_t b = 0; b < kBands; ++b) angle[b] = step[b] * fraction[j] / 48000.0;
                // The reference takes its cos and sin from the same unit_phasors routine, so only
                // the rotation and scaling around it are under test.
                sb::unit_phasors(angle, kBands, cr, ci);
                const double* h = spectra.data() + j * 2 * kBands;
                const double* c = got[j / 2].data() + (j % 2) * 2 * kBands;
                for (size_t b = 0; b < kBands; ++b) {
                    // The complex product is formed first and the gain applied last; folding the
                    // gain into the phasor would round differently and fail.
                    const double re = (h[2 * b] * cr[b] - h[2 * b + 1] * ci[b]) * gain[j / 2];
                    const double im = (h[2 * b] * ci[b] + h[2 * b + 1] * cr[b]) * gain[j / 2];
                    ASSERT_TRUE(same_bits(c[2 * b], re) && same_bits(c[2 * b + 1], im))
                        << loops->name << " count " << count << " row " << j << " band " << b;
                }
            }
        }
    }
}

// Every tau = k / 8 and keep = 1 - tau is exact in binary, so the reference has no rounding of its
// own in the weights. Lengths 1, 7, 308 and 311 cover runs shorter than a lane and tails of 3
// (four lanes) and 7 (eight lanes) after whole batches.
TEST(KyrhrtfLoops, BlendIsKeepTimesATauTimesB) {
    const std::vector<double> a = random_values(kRow + 3, 1.0, 5);
    const std::vector<double> b = random_values(kRow + 3, 1.0, 6);
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t n : {size_t{1}, size_t{7}, kRow, kRow + 3}) {
            for (int k = 1; k < 8; ++k) {
                const double tau = k / 8.0;
                const double keep = 1.0 - tau;
                std::vector<double> got(n, -1.0);
                loops->blend(got.data(), a.data(), b.data(), keep, tau, n);
                for (size_t i = 0; i < n; ++i) {
                    const double want = keep * a[i] + tau * b[i];
                    ASSERT_TRUE(same_bits(got[i], want)) << loops->name << " n " << n << " i " << i;
                }
            }
        }
    }
}

// Slot s blends with tau = (s + 1) / 9, so each slot has a weight that is not exactly
// representable, and the accumulators start from random values, so the test checks an addition
// into them rather than a plain store.
TEST(KyrhrtfLoops, BlendRenderIsBlendThenEveryKernelFamilyAtGainOne) {
    // A crossfade run over up to eight slots: each slot's accumulator must
    // equal blending the two coefficient sets and rendering them at gain 1
    // with any kernel family (at gain 1 the families agree bit for bit).
    const std::vector<double> from = random_values(kRow, 1.0, 7);
    const std::vector<double> to = random_values(kRow, 1.0, 8);
    const std::vector<double> rows = random_values(8 * 2 * kRow, 1.0, 9);  // 8 slots x 2 ears x 154, spare room
    const std::vector<double> start = random_values(8 * kRow, 1.0, 10);
    std::vector<const kyr::simd::KernelTable*> tables{&kyr::simd::kernels_scalar(), &kyr::simd::kernels_intrin_avx2()};
    if (kyr::simd::isa_supported(kyr::simd::Isa::avx512)) tables.push_back(&kyr::simd::kernels_intrin_avx512());
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t slots = 1; slots <= 8; ++slots) {
            double keep[8], tau[8];
            const double* left[8];
            const double* right[8];
            for (size_t s = 0; s < slots; ++s) {
                tau[s] = static_cast<double>(s + 1) / 9.0;
                keep[s] = 1.0 - tau[s];
                // Slot s reads rows from s * kRow (left) and s * kRow + 154 (right), shifted by 3s
                // and 5s values, so the rows start at varying offsets rather than at lane
                // multiples.
                left[s] = rows.data() + (2 * s) * kRow / 2 + 3 * s;
                right[s] = rows.data() + (2 * s + 1) * kRow / 2 + 5 * s;
            }
            std::vector<double> got(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(slots * kRow));
            std::vector<double*> acc;
            for (size_t s = 0; s < slots; ++s) acc.push_back(got.data() + s * kRow);
            // One call covers all slots; the reference below renders each slot separately.
            loops->blend_render(acc.data(), from.data(), to.data(), keep, tau, left, right, slots);
            for (const kyr::simd::KernelTable* table : tables) {
                for (size_t s = 0; s < slots; ++s) {
                    std::vector<double> mixed(kRow);
                    for (size_t i = 0; i < kRow; ++i) mixed[i] = keep[s] * from[i] + tau[s] * to[i];
                    std::vector<double> want(start.begin() + static_cast<std::ptrdiff_t>(s * kRow),
                                             start.begin() + static_cast<std::ptrdiff_t>((s + 1) * kRow));
                    // render_hybrid_path adds the blended path at gain 1 into want, which starts
                    // as the same slice of start that got started from.
                    table->render_hybrid_path(want.data(), mixed.data(), left[s], right[s], 1.0);
                    for (size_t i = 0; i < kRow; ++i) {
                        ASSERT_TRUE(same_bits(got[s * kRow + i], want[i]))
                            << loops->name << " slots " << slots << " slot " << s << " value " << i;
                    }
                }
            }
        }
    }
}

// Both halves compare one-ear calls with the two-ear call on the same inputs. For render_ear, ear
// e is given its half of the accumulator and of the coefficients, and rows + e * kRow, matching
// the left and right rows passed to render_hybrid_path; values of the other ear must keep their
// starting bits.
TEST(KyrhrtfLoops, OneEarGivesThatEarOfBothEars) {
    // The renderer renders the ears apart on several threads: one ear of
    // render_hybrid_path (AVX2 and AVX-512 members, at gains where fused and
    // unfused products differ) and of blend_render must give that ear's bits
    // of the two-ear forms and leave the other ear alone.
    const std::vector<double> coefficients = random_values(kRow, 1.0, 11);
    const std::vector<double> other = random_values(kRow, 1.0, 12);
    const std::vector<double> rows = random_values(8 * kRow, 1.0, 13);
    const std::vector<double> start = random_values(8 * kRow, 1.0, 14);
    std::vector<const kyr::simd::KernelTable*> tables{&kyr::simd::kernels_intrin_avx2()};
    if (kyr::simd::isa_supported(kyr::simd::Isa::avx512)) tables.push_back(&kyr::simd::kernels_intrin_avx512());
    constexpr size_t kEar = 2 * kBands;
    for (const sb::KyrhrtfLoops* loops : families()) {
        // Gains 0.3, 1/3 and -2.5 are inexact or change sign, so a mismatch between fused and
        // unfused products shows in the bits; gain 1 is included as well.
        for (const double gain : {1.0, 0.3, 1.0 / 3.0, -2.5}) {
            for (const kyr::simd::KernelTable* table : tables) {
                std::vector<double> want(start.begin(), start.begin() + kRow);
                table->render_hybrid_path(want.data(), coefficients.data(), rows.data(), rows.data() + kRow, gain);
                for (size_t e = 0; e < 2; ++e) {
                    std::vector<double> got(start.begin(), start.begin() + kRow);
                    loops->render_ear(got.data() + e * kEar, coefficients.data() + e * kEar, rows.data() + e * kRow,
                                      gain);
                    for (size_t i = 0; i < kRow; ++i) {
                        // Within one slot, index i belongs to ear i / kEar.
                        const bool ours = i / kEar == e;
                        ASSERT_TRUE(same_bits(got[i], ours ? want[i] : start[i]))
                            << loops->name << " gain " << gain << " ear " << e << " value " << i;
                    }
                }
            }
        }
        // Second half: blend_render_ear for ear 0 takes the left rows and for ear 1 the right
        // rows, and must reproduce exactly that ear's values from the two-ear blend_render above.
        for (size_t slots = 1; slots <= 8; ++slots) {
            double keep[8], tau[8];
            const double* left[8];
            const double* right[8];
            for (size_t s = 0; s < slots; ++s) {
                tau[s] = static_cast<double>(s + 1) / 9.0;
                keep[s] = 1.0 - tau[s];
                left[s] = rows.data() + s * kRow / 2 + 3 * s;
                // Here adjacent slots' rows overlap in the shared rows buffer; only reads are made
                // through these pointers.
                right[s] = rows.data() + (s + 1) * kRow / 2 + 5 * s;
            }
            std::vector<double> both(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(slots * kRow));
            std::vector<double*> acc;
            for (size_t s = 0; s < slots; ++s) acc.push_back(both.data() + s * kRow);
            loops->blend_render(acc.data(), coefficients.data(), other.data(), keep, tau, left, right, slots);
            for (size_t e = 0; e < 2; ++e) {
                std::vector<double> got(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(slots * kRow));
                std::vector<double*> ear;
                for (size_t s = 0; s < slots; ++s) ear.push_back(got.data() + s * kRow + e * kEar);
                loops->blend_render_ear(ear.data(), coefficients.data() + e * kEar, other.data() + e * kEar, keep, tau,
                                        e == 0 ? left : right, slots);
                for (size_t i = 0; i < slots * kRow; ++i) {
                    // i % kRow finds the offset within a slot, and dividing by kEar gives its ear.
                    const bool ours = i % kRow / kEar == e;
                    ASSERT_TRUE(same_bits(got[i], ours ? both[i] : start[i]))
                        << loops->name << " slots " << slots << " ear " << e << " value " << i;
                }
            }
        }
    }
}

// The two-ear run and the two one-ear runs each write their own copy of start, so each is compared
// with the kernel tables independently.
TEST(KyrhrtfLoops, RenderRunIsEveryKernelFamilyAtGainOne) {
    // A source without a crossfade over up to eight slots, both ears and one
    // ear at a time: each slot's accumulator must equal rendering the path
    // at gain 1 with any kernel family.
    const std::vector<double> coefficients = random_values(kRow, 1.0, 15);
    const std::vector<double> rows = random_values(8 * 2 * kRow, 1.0, 16);
    const std::vector<double> start = random_values(8 * kRow, 1.0, 17);
    std::vector<const kyr::simd::KernelTable*> tables{&kyr::simd::kernels_scalar(), &kyr::simd::kernels_intrin_avx2()};
    if (kyr::simd::isa_supported(kyr::simd::Isa::avx512)) tables.push_back(&kyr::simd::kernels_intrin_avx512());
    constexpr size_t kEar = 2 * kBands;
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t slots = 1; slots <= 8; ++slots) {
            const double* left[8];
            const double* right[8];
            for (size_t s = 0; s < slots; ++s) {
                left[s] = rows.data() + (2 * s) * kRow / 2 + 7 * s;
                right[s] = rows.data() + (2 * s + 1) * kRow / 2 + 3 * s;
            }
            std::vector<double> both(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(slots * kRow));
            std::vector<double> apart = both;
            std::vector<double*> acc;
            std::vector<double*> ear0;
            std::vector<double*> ear1;
            for (size_t s = 0; s < slots; ++s) {
                acc.push_back(both.data() + s * kRow);
                ear0.push_back(apart.data() + s * kRow);
                ear1.push_back(apart.data() + s * kRow + kEar);
            }
            loops->render_run(acc.data(), coefficients.data(), left, right, slots);
            // The one-ear runs are given the ear's own coefficient half and its own row list; ear
            // 1's accumulators start kEar values into each slot.
            loops->render_run_ear(ear0.data(), coefficients.data(), left, slots);
            loops->render_run_ear(ear1.data(), coefficients.data() + kEar, right, slots);
            for (const kyr::simd::KernelTable* table : tables) {
                for (size_t s = 0; s < slots; ++s) {
                    std::vector<double> want(start.begin() + static_cast<std::ptrdiff_t>(s * kRow),
                                             start.begin() + static_cast<std::ptrdiff_t>((s + 1) * kRow));
                    table->render_hybrid_path(want.data(), coefficients.data(), left[s], right[s], 1.0);
                    for (size_t i = 0; i < kRow; ++i) {
                        ASSERT_TRUE(same_bits(both[s * kRow + i], want[i]))
                            << loops->name << " slots " << slots << " slot " << s << " value " << i;
                        ASSERT_TRUE(same_bits(apart[s * kRow + i], want[i]))
                            << loops->name << " apart, slots " << slots << " slot " << s << " value " << i;
                    }
                }
            }
        }
    }
}

// The kernel maps 78 inputs to 32 outputs per row. The fill values -1 and -2 differ, so a value
// left unwritten by either side fails the comparison.
TEST(KyrhrtfLoops, HybridJoinIsEveryKernelFamilyOnAFiniteKernel) {
    // 1 to 9 rows (whole batches and the rows after them), with zero inputs
    // that the kernel families skip: a zero adds nothing to a chain that
    // starts from zero, so the bits are the same.
    constexpr size_t kInputs = 78;
    constexpr size_t kOutputs = 32;
    const std::vector<double> kernel = random_values(kInputs * kOutputs, 1.0, 21);
    std::vector<double> in = random_values(9 * kInputs, 1.0, 22);
    // Every fifth input becomes a signed zero, alternating between -0.0 (even i, starting at 0)
    // and +0.0 (odd i, such as 5), so skipping them is tested with both signs of zero.
    for (size_t i = 0; i < in.size(); i += 5) in[i] = (i % 2) != 0 ? 0.0 : -0.0;
    std::vector<const kyr::simd::KernelTable*> tables{&kyr::simd::kernels_scalar(), &kyr::simd::kernels_intrin_avx2()};
    if (kyr::simd::isa_supported(kyr::simd::Isa::avx512)) tables.push_back(&kyr::simd::kernels_intrin_avx512());
    for (const sb::KyrhrtfLoops* loops : families()) {
        for (size_t rows = 1; rows <= 9; ++rows) {
            std::vector<double> got(rows * kOutputs, -1.0);
            loops->hybrid_join(in.data(), kernel.data(), got.data(), rows);
            for (const kyr::simd::KernelTable* table : tables) {
                std::vector<double> want(rows * kOutputs, -2.0);
                table->hybrid_low_join(in.data(), kernel.data(), want.data(), rows);
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_TRUE(same_bits(got[i], want[i])) << loops->name << " rows " << rows << " value " << i;
                }
            }
        }
    }
}

// The four-lane family has no synthesis_basis loop, and this is checked on every machine, before
// any skip. The eight-lane loop reads the basis after basis_pairs_layout has rearranged it, while
// the four-lane kernel reads it as stored; both must give the same 256 outputs per row.
TEST(KyrhrtfLoops, SynthesisBasisIsTheFourLaneMember) {
    // Where the eight-lane loop exists it stands in for the AVX2 member of
    // qmf_synthesis_basis (the kernel table's choice under AVX-512): 1 to 9
    // rows, the same bits.
    const sb::KyrhrtfLoops* wide = sb::kyrhrtf_loops_avx512();
    EXPECT_EQ(sb::kyrhrtf_loops_avx2().synthesis_basis, nullptr);
    if (wide == nullptr) GTEST_SKIP() << "no AVX-512";
    constexpr size_t kInputs = 128;
    constexpr size_t kOutputs = 256;
    // 64 x 128 x 4 = 32768 values, the same size as the basis in the fixtures' tables.
    const std::vector<double> basis = random_values(64 * kInputs * 4, 1.0, 23);
    std::vector<double> pairs(basis.size());
    sb::basis_pairs_layout(basis.data(), pairs.data());
    const std::vector<double> in = random_values(9 * kInputs, 1.0, 24);
    for (size_t rows = 1; rows <= 9; ++rows) {
        std::vector<double> got(rows * kOutputs, -1.0);
        std::vector<double> want(rows * kOutputs, -2.0);
        wide->synthesis_basis(in.data(), pairs.data(), got.data(), rows);
        kyr::simd::kernels_intrin_avx2().qmf_synthesis_basis(in.data(), basis.data(), want.data(), rows);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(same_bits(got[i], want[i])) << "rows " << rows << " value " << i;
    }
}

// The name of the chosen loop family must follow the instruction set selected for the kernels, so
// the two choices never disagree within one process.
TEST(KyrhrtfLoops, WidthFollowsTheKernelChoice) {
    // KYR_SIMD=avx512 (or the automatic choice on such a processor) selects
    // the eight-lane loops, avx2 the four-lane ones, anything below the
    // portable ones (each value in a process of its own:
    // tests/e2e/simd_units_test.cpp).
    const kyr::simd::Isa isa = kyr::simd::selected_isa();
    // avx512 maps to the eight-lane family and avx2 to the four-lane one; any other instruction
    // set maps to the portable family.
    const char* want = isa == kyr::simd::Isa::avx512 ? "avx512" : isa == kyr::simd::Isa::avx2 ? "avx2" : "portable";
    EXPECT_EQ(std::string(sb::kyrhrtf_loops().name), want);
}

}  // namespace
