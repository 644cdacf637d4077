// One choice of instruction set for the whole library: under every KYR_SIMD
// value the processor supports, the DSP kernels, the object renderer's loops
// and the compiled-HRTF loops all run the code of that choice (KYR_SIMD=scalar
// the portable code of every unit), and every product is the same to the
// byte as under the automatic choice.  One exception is the kernel
// families' own: the portable render_hybrid_path joins the two scaled
// partial products of a band with one fused multiply-add, where the vector
// families round each scaled product apart, so a binaural product under
// KYR_SIMD=scalar differs from the vector choices in the last bits; there it
// must agree to within float rounding.  Each value runs in a process of its own (simd_units_probe), on
// a generated programme with a 5.1 core and 15 objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "dsp/dispatch.h"
#include "e2e/products.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

using Lines = std::map<std::string, std::string>;

std::string hrtf_cache() {
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py";
    return shared_fixture("simd_inputs", "/usr/bin/python3 " + test::quoted(script) + " @DIR@/lateral.kyrhrtf",
                          {script}) +
           "/lateral.kyrhrtf";
}

Lines probe(const char* simd, const Programme& p, const std::string& hrtf, const test::TempDir& dir) {
    const std::string command = std::string("KYR_SIMD=") + simd + " " + test::quoted(KYR_SIMD_UNITS_PROBE) + " " +
                                test::quoted(p.stream()) + " " + test::quoted(p.core_pcm()) + " " + test::quoted(hrtf) +
                                " " + test::quoted(dir.path().string()) + " 2>&1";
    const test::CommandResult r = test::run_command(command);
    EXPECT_EQ(r.status, 0) << simd << ": " << r.output;
    Lines lines;
    std::istringstream in(r.output);
    std::string key, value;
    while (in >> key >> value) lines[key] = value;
    return lines;
}

struct SimdCase {
    const char* value;
    simd::Isa isa;       // the processor must support it
    const char* kernel;  // every kernel slot's family
    const char* units;   // the renderer's and the loops' form
    bool binaural_bits;  // the binaural product the same to the byte
};

const SimdCase kCases[] = {
    {"scalar", simd::Isa::scalar, "scalar", "portable", false},
    {"avx2", simd::Isa::avx2, nullptr, "avx2", true},
    {"avx512", simd::Isa::avx512, nullptr, "avx512", true},
};

TEST(SimdUnits, EveryUnitFollowsTheOneChoiceWithTheSameProducts) {
    Programme p;
    ASSERT_TRUE(shared_programme("core51_objects15", "--seconds 1 --objects 15", &p));
    const std::string hrtf = hrtf_cache();
    test::TempDir automatic_dir;
    const Lines automatic = probe("auto", p, hrtf, automatic_dir);
    for (const char* product : {"adm", "speaker_714", "speaker_20", "binaural"}) {
        ASSERT_EQ(automatic.count(product), 1u) << product;
        ASSERT_EQ(automatic.at(product).size(), 64u) << product;
    }
    for (const SimdCase& c : kCases) {
        if (!simd::isa_supported(c.isa)) continue;
        SCOPED_TRACE(c.value);
        test::TempDir dir;
        const Lines lines = probe(c.value, p, hrtf, dir);
        EXPECT_EQ(lines.count("renderer") ? lines.at("renderer") : "", c.units);
        EXPECT_EQ(lines.count("loops") ? lines.at("loops") : "", c.units);
        for (int slot = 0; slot < simd::kKernelCount && c.kernel != nullptr; ++slot) {
            const std::string key = "kernel" + std::to_string(slot);
            EXPECT_EQ(lines.count(key) ? lines.at(key) : "", c.kernel) << key;
        }
        for (const char* product : {"adm", "speaker_714", "speaker_20"}) {
            EXPECT_EQ(lines.count(product) ? lines.at(product) : "", automatic.at(product)) << product;
        }
        if (c.binaural_bits) {
            EXPECT_EQ(lines.count("binaural") ? lines.at("binaural") : "", automatic.at("binaural"));
            continue;
        }
        const WavFile ours = read_wav(dir.file("binaural.wav"));
        const WavFile theirs = read_wav(automatic_dir.file("binaural.wav"));
        ASSERT_TRUE(ours.ok && theirs.ok);
        ASSERT_EQ(ours.samples.size(), theirs.samples.size());
        double largest = 0.0;
        double worst = 0.0;
        for (size_t i = 0; i < ours.samples.size(); ++i) {
            largest = std::max(largest, std::fabs(theirs.samples[i]));
            worst = std::max(worst, std::fabs(ours.samples[i] - theirs.samples[i]));
        }
        EXPECT_GT(largest, 0.01);
        EXPECT_LE(worst, 1e-6) << "of a largest sample " << largest;
    }
}

}  // namespace
}  // namespace kyr::e2e
