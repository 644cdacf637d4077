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

TEST(BuiltinKernels, SizesAndIdentity) {
    const Kernels& a = builtin_kernels();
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
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &builtin_kernels(); });
    for (auto& t : threads) t.join();
    for (const Kernels* k : seen) EXPECT_EQ(k, &builtin_kernels());
}

TEST(BuiltinKernels, HybridSynthesisMap) {
    const Kernels& k = builtin_kernels();
    auto entry = [&](std::size_t e) {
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
            EXPECT_EQ(entry(2 * h), (std::vector<int>{h, 0, q, 0})) << h;
            EXPECT_EQ(entry(2 * h + 1), (std::vector<int>{h, 1, q, 1})) << h;
        }
    }
    for (int h = 16; h < 77; ++h) EXPECT_EQ(entry(2 * h + 1), (std::vector<int>{h, 1, h - 13, 1})) << h;
    for (std::size_t e = 0; e < 154; ++e) {
        EXPECT_EQ(k.hybrid_synthesis_values[e], e == 3 || e == 7 ? -1.0 : 1.0) << e;
        EXPECT_TRUE(hybrid_synthesis_entry_valid(k.hybrid_synthesis_indices.data() + 4 * e)) << e;
    }
}

TEST(BuiltinKernels, EntryValidity) {
    struct Case {
        std::vector<int16_t> entry;
        bool valid;
    };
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
    for (const char* name : {"builtin", "builtin_fortran", "builtin_deflated", "extra_members"}) {
        Kernels k;
        const Status s = load_kernels(archive(name), &k);
        ASSERT_TRUE(s.ok()) << name << ": " << s.message;
        EXPECT_EQ(s.stage, "none");
        EXPECT_EQ(s.message, "");
        EXPECT_TRUE(k == builtin_kernels()) << name;
    }
}

TEST_F(KernelArchives, LoadReplacesEarlierContents) {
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
        {missing, "cannot open " + missing},
        {archive("not_zip"), "not a zip archive (no end-of-central-directory)"},
    };
    for (const Case& c : cases) {
        Kernels k;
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
            if (i < c.replaced) {
                EXPECT_TRUE(replaced[i]) << i;
            } else {
                EXPECT_TRUE(empty[i]) << i;
            }
        }
        EXPECT_EQ(k.hybrid_synthesis_count, 11u);
    }
}

TEST_F(KernelArchives, ArchiveInMemory) {
    io::ZipArchive zip;
    std::string error;
    ASSERT_TRUE(zip.open_image(test::read_file(archive("builtin_deflated")), &error)) << error;
    Kernels k;
    ASSERT_TRUE(read_kernel_tables(zip, &k).ok());
    EXPECT_TRUE(k == builtin_kernels());
    EXPECT_EQ(read_kernel_tables(zip, nullptr).message, "null kernels");
}

}  // namespace
}  // namespace kyr::hrtf
