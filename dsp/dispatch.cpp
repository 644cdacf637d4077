#include "dsp/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kyr::simd {

namespace {

struct Entry {
    const char* name;
    Isa isa;
};

// The values KYR_SIMD accepts (besides "auto"), compared byte for byte.
constexpr Entry kEntries[] = {
    {"scalar", Isa::scalar}, {"sse2", Isa::sse2}, {"avx2", Isa::avx2}, {"avx512", Isa::avx512}, {"neon", Isa::neon},
};

// Tried in this order for every slot.
constexpr Isa kCandidates[] = {Isa::avx512, Isa::avx2, Isa::sse2, Isa::neon, Isa::scalar};

int isa_rank(Isa isa) {
    switch (isa) {
        case Isa::scalar: return 0;
        case Isa::sse2: return 1;
        case Isa::avx2: return 2;
        case Isa::avx512: return 3;
        case Isa::neon: return 1;
    }
    return 0;
}

struct Resolution {
    KernelTable table;
    Isa slot_isa[kKernelCount];
    Isa selected;
    bool forced;
};

// Kept until the process ends: a worker thread still running during static
// destruction must not find a destroyed table.
static_assert(std::is_trivially_destructible_v<Resolution>);

bool parse_isa(const char* value, Isa* isa) {
    for (const Entry& e : kEntries) {
        if (std::strcmp(value, e.name) == 0) {
            *isa = e.isa;
            return true;
        }
    }
    return false;
}

// Families built into this library: everything up to AVX-512 (no NEON on
// x86-64).
bool in_build(Isa isa) {
    return static_cast<std::int32_t>(isa) <= static_cast<std::int32_t>(Isa::avx512);
}

const KernelTable& family_table(Isa isa) {
    switch (isa) {
        case Isa::avx2: return kernels_intrin_avx2();
        case Isa::avx512: return kernels_intrin_avx512();
        default: return kernels_scalar();
    }
}

// Copies slot `slot` of `from` into `to`; false when `from` has none.
bool take_slot(KernelTable& to, const KernelTable& from, int slot) {
    switch (slot) {
        case 0: to.fft_butterflies = from.fft_butterflies; return from.fft_butterflies != nullptr;
        case 1: to.qmf_synthesis_basis = from.qmf_synthesis_basis; return from.qmf_synthesis_basis != nullptr;
        case 2: to.hybrid_low_join = from.hybrid_low_join; return from.hybrid_low_join != nullptr;
        case 3: to.render_hybrid_path = from.render_hybrid_path; return from.render_hybrid_path != nullptr;
        case 4: to.complex_axpy = from.complex_axpy; return from.complex_axpy != nullptr;
        case 5: to.qmf_analysis_taps = from.qmf_analysis_taps; return from.qmf_analysis_taps != nullptr;
        case 6: to.complex_multiply = from.complex_multiply; return from.complex_multiply != nullptr;
        default: return false;
    }
}

Isa automatic_choice() {
    if (isa_supported(Isa::avx512)) return Isa::avx512;
    if (isa_supported(Isa::avx2)) return Isa::avx2;
    if (isa_supported(Isa::sse2)) return Isa::sse2;
    return Isa::scalar;
}

// The KYR_SIMD choice, or the automatic one after a warning line.
void choose(Resolution& r) {
    const char* value = std::getenv("KYR_SIMD");
    if (value != nullptr && value[0] != '\0' && std::strcmp(value, "auto") != 0) {
        Isa isa = Isa::scalar;
        if (!parse_isa(value, &isa)) {
            std::fprintf(stderr, "kyr: KYR_SIMD=%s is not one of auto|scalar|sse2|avx2|avx512|neon; using auto\n",
                         value);
        } else if (!in_build(isa)) {
            std::fprintf(stderr, "kyr: KYR_SIMD=%s is not part of this build; using auto\n", value);
        } else if (!isa_supported(isa)) {
            std::fprintf(stderr, "kyr: KYR_SIMD=%s is not supported by this CPU or OS; using auto\n", value);
        } else {
            r.selected = isa;
            r.forced = true;
            return;
        }
    }
    r.selected = automatic_choice();
    r.forced = false;
}

// Each slot takes the first candidate family, no higher than the selected
// set, that is built, supported and fills the slot.  The portable table is
// full and scalar always supported, so every slot finds one.
void resolve(Resolution& r, int slot) {
    r.slot_isa[slot] = Isa::scalar;
    for (Isa candidate : kCandidates) {
        if (isa_rank(candidate) > isa_rank(r.selected) || !in_build(candidate) || !isa_supported(candidate)) {
            continue;
        }
        if (take_slot(r.table, family_table(candidate), slot)) {
            r.slot_isa[slot] = candidate;
            return;
        }
    }
}

Resolution build_resolution() {
    Resolution r{};
    choose(r);
    for (int slot = 0; slot < kKernelCount; ++slot) resolve(r, slot);
    if (std::getenv("KYR_SIMD_LOG") != nullptr) {
        std::fprintf(stderr, "kyr: simd selected=%s forced=%d\n", isa_name(r.selected), r.forced ? 1 : 0);
        for (unsigned slot = 0; slot < kKernelCount; ++slot) {
            std::fprintf(stderr, "kyr: simd kernel[%u]=%s\n", slot, isa_name(r.slot_isa[slot]));
        }
    }
    return r;
}

// Built at the first use (never at library load, so the environment is read
// then) under the thread-safe one-time initialisation of a local static.
const Resolution& resolution() {
    static const Resolution r = build_resolution();
    return r;
}

}  // namespace

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::scalar: return "scalar";
        case Isa::sse2: return "sse2";
        case Isa::avx2: return "avx2";
        case Isa::avx512: return "avx512";
        case Isa::neon: return "neon";
    }
    return "?";
}

bool isa_supported(Isa isa) {
    const CpuFeatures& f = cpu_features();
    switch (isa) {
        case Isa::scalar: return true;
        case Isa::sse2: return f.sse2;
        case Isa::avx2: return f.avx2;
        case Isa::avx512: return f.avx512f;
        case Isa::neon: return f.neon;
    }
    return false;
}

Isa selected_isa() {
    return resolution().selected;
}

Isa active_isa(Kernel kernel) {
    const auto slot = static_cast<std::int32_t>(kernel);
    if (slot < 0 || slot >= kKernelCount) return Isa::scalar;
    return resolution().slot_isa[slot];
}

const KernelTable& kernels() {
    return resolution().table;
}

}  // namespace kyr::simd
