// Helper program of the dispatch tests: resolves the kernel table in a fresh
// process (so KYR_SIMD and KYR_SIMD_LOG are read anew) and prints what it
// found on standard output.  Modes:
//   resolve        selected set, forced flag and the family of every slot;
//   slot-range     active_isa of slots 7 and -1 only (must not resolve);
//   threads        sixteen threads ask for the table at the same moment.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/dispatch.h"

namespace {

using kyr::simd::Isa;
using kyr::simd::Kernel;

const kyr::simd::KernelTable& family_table(Isa isa) {
    switch (isa) {
        case Isa::avx2: return kyr::simd::kernels_intrin_avx2();
        case Isa::avx512: return kyr::simd::kernels_intrin_avx512();
        default: return kyr::simd::kernels_scalar();
    }
}

// The resolved pointer of every slot is the one of the family it reports.
bool slots_match_families() {
    const auto& t = kyr::simd::kernels();
    auto from = [](int slot) { return family_table(kyr::simd::active_isa(static_cast<Kernel>(slot))); };
    return t.fft_butterflies == from(0).fft_butterflies && t.qmf_synthesis_basis == from(1).qmf_synthesis_basis &&
           t.hybrid_low_join == from(2).hybrid_low_join && t.render_hybrid_path == from(3).render_hybrid_path &&
           t.complex_axpy == from(4).complex_axpy && t.qmf_analysis_taps == from(5).qmf_analysis_taps &&
           t.complex_multiply == from(6).complex_multiply;
}

int resolve() {
    std::printf("selected=%s slots=", kyr::simd::isa_name(kyr::simd::selected_isa()));
    for (int slot = 0; slot < kyr::simd::kKernelCount; ++slot) {
        std::printf("%s%s", slot == 0 ? "" : ",",
                    kyr::simd::isa_name(kyr::simd::active_isa(static_cast<Kernel>(slot))));
    }
    std::printf(" pointers=%s\n", slots_match_families() ? "match" : "differ");
    return 0;
}

int slot_range() {
    std::printf("%s %s\n", kyr::simd::isa_name(kyr::simd::active_isa(static_cast<Kernel>(7))),
                kyr::simd::isa_name(kyr::simd::active_isa(static_cast<Kernel>(-1))));
    return 0;
}

int threads() {
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<const kyr::simd::KernelTable*> seen(kThreads, nullptr);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i) {
        pool.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) {}
            const kyr::simd::KernelTable& t = kyr::simd::kernels();
            // A complete table: every slot callable.
            if (t.fft_butterflies && t.qmf_synthesis_basis && t.hybrid_low_join && t.render_hybrid_path &&
                t.complex_axpy && t.qmf_analysis_taps && t.complex_multiply) {
                seen[i] = &t;
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
    bool same = true;
    for (const auto* p : seen) same = same && p != nullptr && p == seen[0];
    std::printf("threads=%s\n", same ? "same" : "differ");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "resolve";
    if (std::strcmp(mode, "slot-range") == 0) return slot_range();
    if (std::strcmp(mode, "threads") == 0) return threads();
    return resolve();
}
