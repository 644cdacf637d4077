// The instruction-set dispatch: names and support queries in process, the
// KYR_SIMD override and the KYR_SIMD_LOG lines in fresh processes (the
// choice is made once per process), compared line for line on standard
// error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/dispatch.h"
#include "tools/test_env.h"

namespace kyr::test {
namespace {

using simd::Isa;
using simd::Kernel;

// Result of one probe run: its standard output whole, and its standard error split into lines by
// lines_of.
struct ProbeRun {
    std::string out;
    std::vector<std::string> err;
};

// Splits on '\n' and drops each line feed, so "a\nb\n" gives {"a", "b"} with no empty last entry,
// and empty text gives no lines. A final line without a line feed gets "<no line feed>" appended,
// so "a\nb" gives {"a", "b<no line feed>"} and never equals an expected log line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs the probe with exactly these two variables (nullptr: unset).
ProbeRun run_probe(const char* simd, const char* log, const std::string& mode = "resolve") {
    TempDir dir;
    // Both variables are first removed from the inherited environment, so a KYR_SIMD or
    // KYR_SIMD_LOG set around the test run cannot leak into the probe.
    std::string command = "env -u KYR_SIMD -u KYR_SIMD_LOG";
    if (simd != nullptr) command += " KYR_SIMD=" + quoted(simd);
    if (log != nullptr) command += " KYR_SIMD_LOG=" + quoted(log);
    // Standard error goes to its own file, so it can be compared line for line apart from the
    // output.
    command += " " + quoted(KYR_SIMD_PROBE) + " " + mode + " 2>" + quoted(dir.file("err"));
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.status, 0) << command;
    const std::vector<uint8_t> err = read_file(dir.file("err"));
    return {r.output, lines_of(std::string(err.begin(), err.end()))};
}

// The order the tests expect the dispatcher to prefer when nothing forces a choice: avx512, then
// avx2, then sse2.
Isa automatic() {
    if (simd::isa_supported(Isa::avx512)) return Isa::avx512;
    if (simd::isa_supported(Isa::avx2)) return Isa::avx2;
    return Isa::sse2;
}

// The family each slot reports for a selected set: with avx512 the slot
// without an AVX-512 member (1) falls back to avx2.
std::vector<std::string> slot_names(Isa selected) {
    std::vector<std::string> names;
    // Slots run 0 to 6; 7 is already outside the table, as
    // SlotOutsideTheTableAnswersScalarWithoutResolving shows.
    for (int slot = 0; slot < 7; ++slot) {
        names.push_back(selected == Isa::avx512 && slot == 1 ? "avx2" : simd::isa_name(selected));
    }
    return names;
}

// The expected log: one header line, then one line per slot. For avx2 chosen automatically this is
// "kyr: simd selected=avx2 forced=0" followed by "kyr: simd kernel[0]=avx2" through "kyr: simd
// kernel[6]=avx2".
std::vector<std::string> log_lines(Isa selected, bool forced) {
    std::vector<std::string> lines = {"kyr: simd selected=" + std::string(simd::isa_name(selected)) +
                                      " forced=" + (forced ? "1" : "0")};
    const std::vector<std::string> names = slot_names(selected);
    for (int slot = 0; slot < 7; ++slot) {
        lines.push_back("kyr: simd kernel[" + std::to_string(slot) + "]=" + names[slot]);
    }
    return lines;
}

// For avx512 this gives "selected=avx512 slots=avx512,avx2,avx512,avx512,avx512,avx512,avx512
// pointers=match\n".
std::string probe_output(Isa selected) {
    std::string slots;
    for (const std::string& name : slot_names(selected)) slots += (slots.empty() ? "" : ",") + name;
    return "selected=" + std::string(simd::isa_name(selected)) + " slots=" + slots + " pointers=match\n";
}

// Takes the first list by value and appends the second, so a warning line can be put in front of
// the log lines.
std::vector<std::string> plus(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(Dispatch, NamesAndSupport) {
    const std::pair<int, const char*> names[] = {{0, "scalar"}, {1, "sse2"}, {2, "avx2"}, {3, "avx512"},
                                                 {4, "neon"},   {5, "?"},    {-1, "?"}};
    // Values outside the enumeration, above it (5) and below it (-1), are both named "?".
    for (const auto& [value, name] : names) EXPECT_STREQ(simd::isa_name(static_cast<Isa>(value)), name) << value;
    EXPECT_TRUE(simd::isa_supported(Isa::scalar));
    EXPECT_TRUE(simd::isa_supported(Isa::sse2));  // every x86-64 processor
    EXPECT_TRUE(simd::isa_supported(Isa::avx2));  // the library's own instruction level
    EXPECT_FALSE(simd::isa_supported(Isa::neon));
    EXPECT_FALSE(simd::isa_supported(static_cast<Isa>(5)));
    EXPECT_EQ(simd::isa_supported(Isa::avx512), simd::cpu_features().avx512f);
    EXPECT_FALSE(simd::cpu_features().neon);
}

TEST(Dispatch, FamilyTables) {
    // The portable and AVX2 families fill all seven kernels.
    for (const simd::KernelTable* t : {&simd::kernels_scalar(), &simd::kernels_intrin_avx2()}) {
        EXPECT_TRUE(t->fft_butterflies && t->qmf_synthesis_basis && t->hybrid_low_join && t->render_hybrid_path &&
                    t->complex_axpy && t->qmf_analysis_taps && t->complex_multiply);
    }
    // The AVX-512 family leaves qmf_synthesis_basis empty, which is why slot_names reports avx2
    // for one slot.
    const simd::KernelTable& t = simd::kernels_intrin_avx512();
    EXPECT_EQ(t.qmf_synthesis_basis, nullptr);
    EXPECT_TRUE(t.fft_butterflies && t.hybrid_low_join && t.render_hybrid_path && t.complex_axpy &&
                t.qmf_analysis_taps && t.complex_multiply);
    // The AVX-512 butterflies are a kernel of their own, not the AVX2 pointer reused.
    EXPECT_NE(t.fft_butterflies, simd::kernels_intrin_avx2().fft_butterflies);
}

TEST(Dispatch, AutomaticChoiceAndQuietWithoutLog) {
    // Unset, empty and "auto" all mean the automatic choice.
    for (const char* value : {static_cast<const char*>(nullptr), "", "auto"}) {
        const ProbeRun quiet = run_probe(value, nullptr);
        EXPECT_EQ(quiet.out, probe_output(automatic())) << (value ? value : "unset");
        EXPECT_TRUE(quiet.err.empty()) << (value ? value : "unset") << ": " << quiet.err.front();
        // KYR_SIMD_LOG set to anything, even empty, logs the choice.
        for (const char* log : {"", "1"}) {
            EXPECT_EQ(run_probe(value, log).err, log_lines(automatic(), false)) << (value ? value : "unset");
        }
    }
}

TEST(Dispatch, ForcedSets) {
    for (Isa isa : {Isa::scalar, Isa::sse2, Isa::avx2, Isa::avx512}) {
        const char* name = simd::isa_name(isa);
        const ProbeRun run = run_probe(name, "1");
        // NamesAndSupport expects scalar, sse2 and avx2 to be supported, so only avx512 can reach
        // the other branch and its warning text.
        if (simd::isa_supported(isa)) {
            EXPECT_EQ(run.err, log_lines(isa, true)) << name;
            EXPECT_EQ(run.out, probe_output(isa)) << name;
        } else {
            EXPECT_EQ(run.err, plus({"kyr: KYR_SIMD=avx512 is not supported by this CPU or OS; using auto"},
                                    log_lines(automatic(), false)));
        }
    }
}

TEST(Dispatch, WarningsFallBackToTheAutomaticChoice) {
    // Names are matched exactly: case counts, a leading space is kept, and "avx512f" is no alias.
    // "neon" is a known name but gets a different warning.
    const std::pair<const char*, std::string> cases[] = {
        {"AVX2", "kyr: KYR_SIMD=AVX2 is not one of auto|scalar|sse2|avx2|avx512|neon; using auto"},
        {" avx2", "kyr: KYR_SIMD= avx2 is not one of auto|scalar|sse2|avx2|avx512|neon; using auto"},
        {"avx512f", "kyr: KYR_SIMD=avx512f is not one of auto|scalar|sse2|avx2|avx512|neon; using auto"},
        {"Auto", "kyr: KYR_SIMD=Auto is not one of auto|scalar|sse2|avx2|avx512|neon; using auto"},
        {"neon", "kyr: KYR_SIMD=neon is not part of this build; using auto"},
    };
    for (const auto& [value, warning] : cases) {
        const ProbeRun logged = run_probe(value, "yes");
        EXPECT_EQ(logged.err, plus({warning}, log_lines(automatic(), false))) << value;
        EXPECT_EQ(logged.out, probe_output(automatic())) << value;
        // The warning comes without KYR_SIMD_LOG too.
        EXPECT_EQ(run_probe(value, nullptr).err, std::vector<std::string>{warning}) << value;
    }
}

TEST(Dispatch, SlotOutsideTheTableAnswersScalarWithoutResolving) {
    // Out-of-range slots, high and negative, answer scalar in this process as well.
    EXPECT_EQ(simd::active_isa(static_cast<Kernel>(7)), Isa::scalar);
    EXPECT_EQ(simd::active_isa(static_cast<Kernel>(-1)), Isa::scalar);
    // In a fresh process: no resolution, hence neither warning nor log.
    const ProbeRun run = run_probe("bogus", "1", "slot-range");
    EXPECT_EQ(run.out, "scalar scalar\n");
    EXPECT_TRUE(run.err.empty());
}

TEST(Dispatch, ConcurrentFirstCallersShareOneResolution) {
    // "AVX2" is chosen because each resolution prints a warning, so the count of warning lines
    // shows how many resolutions ran.
    const ProbeRun run = run_probe("AVX2", "1", "threads");
    EXPECT_EQ(run.out, "threads=same\n");
    // One warning and one log, however many threads asked first.
    EXPECT_EQ(run.err, plus({"kyr: KYR_SIMD=AVX2 is not one of auto|scalar|sse2|avx2|avx512|neon; using auto"},
                            log_lines(automatic(), false)));
}

}  // namespace
}  // namespace kyr::test
