// Built-in kernel tables (sizes, identity, the hybrid synthesis map) and the
// archive loader on archives written by numpy: equal copies in every storage
// form, and each refused member with its exact message.
#include "hrtf/kernel_tables.h"

#include <gtest/gtest.h>

#include <thread>

#include "formats/zip_reader.h"
#include "hrtf/filterbank_test_support.h"

namespace kyr::hrtf {
namespace {

using test::TempDir;

// 616 indices are 154 entries of four fields each, which agrees with the 154 values and the count.
TEST(BuiltinKernels, SizesAndIdentity) {
    const Kernels& a = builtin_kernels();
    // Each call returns a reference to the same single object.
    EXPECT_EQ(&a, &builtin_kernels());
    EXPECT_EQ(a.qmf_analysis_coefficients.size(), 640u);
    EXPECT_EQ(a.hybrid_analysis_low_kernel.size(), 2496u);
    EXPECT_EQ(a.hybrid_synthesis_indices.size(), 616u);
    EXPECT_EQ(a.hybrid_synthesis_values.size(), 154u);
    EXPECT_EQ(a.qmf_synthesis_basis.size(), 32768u);
    EXPECT_EQ(a.qmf_synthesis_taps.size(), 2560u);
    EXPECT_EQ(a.hybrid_synthesis_count, 154u);
}

TEST(BuiltinKernels, SameObjectFromManyThreads) {
    std::vector<const Kernels*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads ask at once. If no earlier test has called builtin_kernels, this also
    // exercises concurrent first initialisation.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &builtin_kernels(); });
    for (auto& t : threads) t.join();
    for (const Kernels* k : seen) EXPECT_EQ(k, &builtin_kernels());
}

TEST(BuiltinKernels, HybridSynthesisMap) {
    const Kernels& k = builtin_kernels();
    auto entry = [&](std::size_t e) {
        // Entry e occupies indices 4e to 4e + 3. Going by the archive case names and the ranges in
        // EntryValidity, the fields are hybrid band, hybrid part, QMF band and QMF part.
        const int16_t* r = k.hybrid_synthesis_indices.data() + 4 * e;
        return std::vector<int>{r[0], r[1], r[2], r[3]};
    };
    // The entries written out in full.
    EXPECT_EQ(entry(0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(entry(1), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(entry(2), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(entry(3), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(entry(4), (std::vector<int>{2, 0, 0, 0}));
    EXPECT_EQ(entry(32), (std::vector<int>{16, 0, 3, 0}));
    EXPECT_EQ(entry(152), (std::vector<int>{76, 0, 63, 0}));
    EXPECT_EQ(entry(153), (std::vector<int>{76, 1, 63, 1}));
    // Low hybrid bands by QMF band, as the grouping table lists them.
    const std::vector<std::vector<int>> groups = {{0, 1, 2, 3, 4, 6, 7, 9}, {5, 8, 10, 12}, {11, 13, 14, 15}};
    for (int q = 0; q < 3; ++q) {
        for (int h : groups[q]) {
            // Entries 2h and 2h + 1 carry parts 0 and 1 of hybrid band h. Example: h = 5 is in
            // group 1, so entry 10 is {5, 0, 1, 0} and entry 11 is {5, 1, 1, 1}.
            EXPECT_EQ(entry(2 * h), (std::vector<int>{h, 0, q, 0})) << h;
            EXPECT_EQ(entry(2 * h + 1), (std::vector<int>{h, 1, q, 1})) << h;
        }
    }
    // From band 16 on, hybrid band h maps to QMF band h - 13: 16 maps to 3 and 76 maps to 63. Only
    // the part-1 entries are looped over here; the part-0 ones are covered by entries 32 and 152
    // above.
    for (int h = 16; h < 77; ++h) EXPECT_EQ(entry(2 * h + 1), (std::vector<int>{h, 1, h - 13, 1})) << h;
    for (std::size_t e = 0; e < 154; ++e) {
        // Entries 3 and 7 are part 1 of hybrid bands 1 and 3, the same bands whose analysis centre
        // tap has a negative sign in HybridAnalysisKernel.
        EXPECT_EQ(k.hybrid_synthesis_values[e], e == 3 || e == 7 ? -1.0 : 1.0) << e;
        EXPECT_TRUE(hybrid_synthesis_entry_valid(k.hybrid_synthesis_indices.data() + 4 * e)) << e;
    }
}

TEST(BuiltinKernels, EntryValidity) {
    struct Case {
        std::vector<int16_t> entry;
        bool valid;
    };
    // Each field is tried at one past its range and at -1, plus the int16 maximum.
    const Case cases[] = {
        {{0, 0, 0, 0}, true},  {{76, 1, 63, 1}, true}, {{77, 0, 0, 0}, false},    {{-1, 0, 0, 0}, false},
        {{0, 2, 0, 0}, false}, {{0, -1, 0, 0}, false}, {{0, 0, 64, 0}, false},    {{0, 0, -1, 0}, false},
        {{0, 0, 0, 2}, false}, {{0, 0, 0, -1}, false}, {{32767, 0, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hybrid_synthesis_entry_valid(c.entry.data()), c.valid);
}

// The numpy-written archives, made once for the whole suite.
class KernelArchives : public ::testing::Test {
protected:
    // Runs once before the suite: writes the built-in tables, then has the numpy script build
    // every archive under dir_/archives.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        test::write_tables(builtin_kernels(), *dir_);
        test::run_tool("make_kernel_archives.py",
                       test::quoted(dir_->path().string()) + " " + test::quoted(dir_->file("archives")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string archive(const std::string& name) { return dir_->file("archives/" + name + ".npz"); }

    static TempDir* dir_;
};

TempDir* KernelArchives::dir_ = nullptr;

TEST_F(KernelArchives, CopiesOfTheBuiltinSetLoadEqual) {
    // Each of these archives must load into a set equal to the built-in one.
    for (const char* name : {"builtin", "builtin_fortran", "builtin_deflated", "extra_members"}) {
        Kernels k;
        const Status s = load_kernels(archive(name), &k);
        ASSERT_TRUE(s.ok()) << name << ": " << s.message;
        // Success reports stage "none" with an empty message.
        EXPECT_EQ(s.stage, "none");
        EXPECT_EQ(s.message, "");
        EXPECT_TRUE(k == builtin_kernels()) << name;
    }
}

TEST_F(KernelArchives, LoadReplacesEarlierContents) {
    // k starts with contents of the wrong sizes and a wrong count. Loading must replace all of it,
    // count included.
    Kernels k;
    k.qmf_analysis_coefficients.assign(3, 7.0);
    k.hybrid_synthesis_indices.assign(9000, 1);
    k.hybrid_synthesis_count = 5;
    ASSERT_TRUE(load_kernels(archive("builtin_fortran"), &k).ok());
    EXPECT_TRUE(k == builtin_kernels());
}

TEST_F(KernelArchives, NullKernels) {
    // Fails before the path is looked at.
    const Status s = load_kernels("/nonexistent/never/read.npz", nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "null kernels");
}

TEST_F(KernelArchives, ArchiveThatCannotBeRead) {
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::string missing = dir_->file("no_such_file.npz");
    const std::vector<Case> cases = {
        {missing, "cannot open " + missing + ": No such file or directory"},
        {archive("not_zip"), "not a zip archive (no end-of-central-directory)"},
    };
    for (const Case& c : cases) {
        Kernels k;
        // The preset count 9 must survive a failed open, and the members must stay empty.
        k.hybrid_synthesis_count = 9;
        const Status s = load_kernels(c.path, &k);
        EXPECT_EQ(s.code, KYR_ERR_HRTF_NOT_FOUND);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, "cannot read kernel tables " + c.path + ": " + c.reason);
        EXPECT_EQ(k.hybrid_synthesis_count, 9u);
        EXPECT_TRUE(k.qmf_analysis_coefficients.empty());
    }
}

TEST_F(KernelArchives, RefusedMembers) {
    struct Case {
        const char* archive;
        std::string message;
        int replaced;  // members replaced before the failing one
    };
    const std::string m = "kernel table member ";
    const std::string shape = " has an unexpected dtype/shape";
    // The replaced counts show that members are loaded in a fixed order: analysis coefficients,
    // low kernel, indices, values, basis, taps. Loading stops at the first failure. Index errors
    // name the first bad row; value errors name the flat element position. 9984 bytes is 2496
    // float32 values.
    const std::vector<Case> cases = {
        {"missing_taps", m + "qmf_synthesis_taps.npy: member not found: qmf_synthesis_taps.npy", 5},
        {"analysis_f8", m + "qmf_analysis_coefficients.npy" + shape, 0},
        {"analysis_flat", m + "qmf_analysis_coefficients.npy" + shape, 0},
        {"analysis_big_endian", m + "qmf_analysis_coefficients.npy: unsupported .npy dtype >f4", 0},
        {"indices_native", m + "hybrid_synthesis_indices.npy" + shape, 2},
        {"indices_i4", m + "hybrid_synthesis_indices.npy" + shape, 2},
        {"basis_pipe", m + "qmf_synthesis_basis.npy" + shape, 4},
        {"values_not_npy", m + "hybrid_synthesis_values.npy: not a .npy image", 3},
        {"low_kernel_truncated", m + "hybrid_analysis_low_kernel.npy: .npy payload truncated (need 9984 bytes)", 1},
        {"indices_hybrid_band_77", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 20", 2},
        {"indices_hybrid_band_negative", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 0", 2},
        {"indices_hybrid_part_2", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 153", 2},
        {"indices_qmf_band_64", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 7", 2},
        {"indices_qmf_band_negative", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 40", 2},
        {"indices_qmf_part_minus_1", m + "hybrid_synthesis_indices.npy has an out-of-range entry at row 99", 2},
        {"values_nan", m + "hybrid_synthesis_values.npy has a non-finite value at element 5", 3},
        {"analysis_inf", m + "qmf_analysis_coefficients.npy has a non-finite value at element 639", 0},
        {"low_kernel_minus_inf", m + "hybrid_analysis_low_kernel.npy has a non-finite value at element 0", 1},
        {"basis_nan", m + "qmf_synthesis_basis.npy has a non-finite value at element 1000", 4},
        {"taps_inf", m + "qmf_synthesis_taps.npy has a non-finite value at element 2559", 5},
    };
    const Kernels& b = builtin_kernels();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Kernels k;
        k.hybrid_synthesis_count = 11;
        const Status s = load_kernels(archive(c.archive), &k);
        EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
        // Members before the failing one are replaced, the failing one and
        // the later ones and the count keep their earlier contents.
        const bool replaced[6] = {
            k.qmf_analysis_coefficients == b.qmf_analysis_coefficients,
            k.hybrid_analysis_low_kernel == b.hybrid_analysis_low_kernel,
            k.hybrid_synthesis_indices == b.hybrid_synthesis_indices,
            k.hybrid_synthesis_values == b.hybrid_synthesis_values,
            k.qmf_synthesis_basis == b.qmf_synthesis_basis,
            k.qmf_synthesis_taps == b.qmf_synthesis_taps,
        };
        const bool empty[6] = {
            k.qmf_analysis_coefficients.empty(), k.hybrid_analysis_low_kernel.empty(),
            k.hybrid_synthesis_indices.empty(),  k.hybrid_synthesis_values.empty(),
            k.qmf_synthesis_basis.empty(),       k.qmf_synthesis_taps.empty(),
        };
        for (int i = 0; i < 6; ++i) {
            // Example: basis_pipe has replaced = 4, so members 0 to 3 must equal the built-in
            // tables and members 4 and 5 must stay empty.
            if (i < c.replaced) {
                EXPECT_TRUE(replaced[i]) << i;
            } else {
                EXPECT_TRUE(empty[i]) << i;
            }
        }
        // The count is set only after every member has loaded, so each failure keeps the preset
        // 11.
        EXPECT_EQ(k.hybrid_synthesis_count, 11u);
    }
}

TEST_F(KernelArchives, ArchiveInMemory) {
    io::ZipArchive zip;
    std::string error;
    // The archive is opened from its bytes rather than a path. read_kernel_tables must give the
    // same set and refuse null with the same message as load_kernels.
    ASSERT_TRUE(zip.open_image(test::read_file(archive("builtin_deflated")), &error)) << error;
    Kernels k;
    ASSERT_TRUE(read_kernel_tables(zip, &k).ok());
    EXPECT_TRUE(k == builtin_kernels());
    EXPECT_EQ(read_kernel_tables(zip, nullptr).message, "null kernels");
}

}  // namespace
}  // namespace kyr::hrtf

namespace kyr::hrtf {
namespace {

// Accessors into the flat tables by their row-major layouts. Analysis: 64 rows of 10.
double analysis(std::size_t m, std::size_t i) {
    return builtin_kernels().qmf_analysis_coefficients[m * 10 + i];
}
// Low kernel laid out as [3][2][13][16][2] = 2496: low band b, part p, tap j, hybrid index o,
// component c.
double low_kernel(std::size_t b, std::size_t p, std::size_t j, std::size_t o, std::size_t c) {
    return builtin_kernels().hybrid_analysis_low_kernel[(((b * 2 + p) * 13 + j) * 16 + o) * 2 + c];
}
// Basis as [64][4][128] = 32768. Entries 2q and 2q + 1 are paired as real and imaginary parts of
// QMF band q.
double basis(std::size_t n, std::size_t l, std::size_t k) {
    return builtin_kernels().qmf_synthesis_basis[(n * 4 + l) * 128 + k];
}
// Taps as [64][10][4] = 2560: output sample n, history slot i, phase l.
double taps(std::size_t n, std::size_t i, std::size_t l) {
    return builtin_kernels().qmf_synthesis_taps[(n * 10 + i) * 4 + l];
}

TEST(BuiltinKernels, AnalysisWindow) {
    const double row0[10] = {1.92387633e-05, 9.51953116e-05, 0.000559239357,  0.0027343079,   0.0066685318,
                             -0.00290921517, 0.000538800028, -0.000112425521, 2.17737979e-05, 4.31663011e-06};
    const double row63[10] = {0,
                              -2.04701246e-05,
                              0.000103686107,
                              -0.00054963521,
                              0.00282155466,
                              -0.00666983239,
                              -0.00282155466,
                              -0.00054963521,
                              -0.000103686107,
                              -2.04701246e-05};
    // Stored as float32: the nearest float32 to each given decimal.
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(analysis(0, i), static_cast<float>(row0[i])) << i;
        EXPECT_EQ(analysis(63, i), static_cast<float>(row63[i])) << i;
    }
    // Every coefficient stays within the largest magnitude given above, 0.0066685318 in row 0.
    for (double v : builtin_kernels().qmf_analysis_coefficients) EXPECT_LE(std::abs(v), 0.00667);
}

TEST(BuiltinKernels, HybridAnalysisKernel) {
    const std::vector<std::vector<int>> groups = {{0, 1, 2, 3, 4, 6, 7, 9}, {5, 8, 10, 12}, {11, 13, 14, 15}};
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t o = 0; o < 16; ++o) {
            // Hybrid index o belongs to low band b only if it is listed in that band's group.
            // Every tap outside the group must be exactly zero.
            const bool own = std::find(groups[b].begin(), groups[b].end(), static_cast<int>(o)) != groups[b].end();
            double energy = 0.0;
            for (std::size_t p = 0; p < 2; ++p) {
                for (std::size_t j = 0; j < 13; ++j) {
                    for (std::size_t c = 0; c < 2; ++c) energy += std::abs(low_kernel(b, p, j, o, c));
                }
            }
            if (!own) {
                EXPECT_EQ(energy, 0.0) << b << " " << o;
                continue;
            }
            EXPECT_GT(energy, 0.0) << b << " " << o;
            // Centre tap 6: real to real and imaginary to imaginary.
            const double centre = b == 0 ? 0.125 : 0.25;
            EXPECT_EQ(low_kernel(b, 0, 6, o, 0), centre) << b << " " << o;
            EXPECT_EQ(low_kernel(b, 1, 6, o, 1), o == 1 || o == 3 ? -centre : centre) << b << " " << o;
        }
    }
    const double filter[13][2] = {
        {-0.005275603, -0.005275603}, {-0.008688525, -0.02097595}, {0, -0.04546866}, {0.02780621, -0.06713013},
        {0.06989827, -0.06989827},    {0.1089597, -0.04513257},    {0.125, 0},       {0.1089597, 0.04513257},
        {0.06989827, 0.06989827},     {0.02780621, 0.06713013},    {0, 0.04546866},  {-0.008688525, 0.02097595},
        {-0.005275603, 0.005275603}};
    for (std::size_t j = 0; j < 13; ++j) {
        // The 13 taps of band 0, index 0, part 0 are compared exactly against the float32 rounding
        // of the given real and imaginary parts.
        EXPECT_EQ(low_kernel(0, 0, j, 0, 0), static_cast<float>(filter[j][0])) << j;
        EXPECT_EQ(low_kernel(0, 0, j, 0, 1), static_cast<float>(filter[j][1])) << j;
    }
}

TEST(BuiltinKernels, SynthesisBasis) {
    for (std::size_t n = 0; n < 64; ++n) {
        for (std::size_t q = 0; q < 64; ++q) {
            for (std::size_t l = 0; l < 4; ++l) {
                // Magnitude of the complex pair for QMF band q. Phases 0 and 1 must be 0.125
                // within 1e-12; phases 2 and 3 only need to fall between 0.0012 and 0.331.
                const double magnitude = std::hypot(basis(n, l, 2 * q), basis(n, l, 2 * q + 1));
                if (l < 2) {
                    EXPECT_NEAR(magnitude, 0.125, 1e-12) << n << " " << l << " " << q;
                } else {
                    EXPECT_GE(magnitude, 0.0012) << n << " " << l << " " << q;
                    EXPECT_LE(magnitude, 0.331) << n << " " << l << " " << q;
                }
            }
        }
    }
    // The given values of phase 0 carry single-precision noise of about
    // 4e-9.  Phase 2, which no tap reads, holds the imaginary-part
    // projections instead of the given values (see gen_filterbank_tables.py).
    const double phase0[4] = {-0.001533942366, -0.1249905916, 0.004600903102, 0.124915295};
    // The 5e-9 tolerance covers the noise of about 4e-9 mentioned above.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(basis(0, 0, k), phase0[k], 5e-9) << k;
}

TEST(BuiltinKernels, SynthesisTaps) {
    // Phases 2 and 3 carry nothing; at each history slot one of phases 0
    // and 1 carries the weight, the other one from slot to slot.  (The
    // designed window keeps this at slots 4 and 5 of output samples 31 and
    // 33 too, where both phases may carry weight.)
    for (std::size_t n = 0; n < 64; ++n) {
        // previous is reset to -1 after a skipped or all-zero slot, so alternation is checked only
        // between consecutive slots that carry weight.
        int previous = -1;
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_LE(std::abs(taps(n, i, 2)), 1.3e-7) << n << " " << i;
            EXPECT_LE(std::abs(taps(n, i, 3)), 1.3e-7) << n << " " << i;
            // Phases 0 and 1 are tested for exact nonzero values, while phases 2 and 3 above are
            // allowed residues up to 1.3e-7.
            const bool p0 = taps(n, i, 0) != 0.0;
            const bool p1 = taps(n, i, 1) != 0.0;
            if ((n == 31 || n == 33) && (i == 4 || i == 5)) {
                previous = -1;
                continue;
            }
            if (!p0 && !p1) {  // a sample the window leaves at zero
                previous = -1;
                continue;
            }
            // Exactly one of phases 0 and 1 carries weight.
            EXPECT_NE(p0, p1) << n << " " << i;
            const int carrying = p0 ? 0 : 1;
            if (previous >= 0) {
                EXPECT_NE(carrying, previous) << n << " " << i;
            }
            previous = carrying;
        }
    }
    const double sample0[9] = {-0.04192281509, -0.2123491471, -1.125652915, -5.778543977,  -13.65981681,
                               5.778543977,    -1.125652915,  0.2123491471, -0.04192281509};
    // Slot 0 of output sample 0 is zero within 1e-15 in both phases.
    EXPECT_LE(std::abs(taps(0, 0, 0)) + std::abs(taps(0, 0, 1)), 1e-15);
    for (std::size_t i = 1; i < 10; ++i) {
        // Odd slots carry phase 0 and even slots carry phase 1. Example: slot 1 is phase 0 with
        // -0.04192281509, and slot 2 is phase 1 with -0.2123491471. The other phase must be
        // exactly zero.
        EXPECT_NEAR(taps(0, i, i % 2 == 1 ? 0 : 1), sample0[i - 1], 1e-8) << i;
        EXPECT_EQ(taps(0, i, i % 2 == 1 ? 1 : 0), 0.0) << i;
    }
}

}  // namespace
}  // namespace kyr::hrtf
