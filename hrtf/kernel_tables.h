// The six tables of the 64-band QMF filterbank with its 77-band hybrid
// extension: the built-in set the library carries, and the loader of a set
// stored as an archive of NPY members ("rosella_kernels.npz").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::io {
class ZipArchive;
}

namespace kyr::hrtf {

inline constexpr std::size_t kQmfAnalysisCoefficientCount = 640;  // [64 samples][10 slots]
inline constexpr std::size_t kHybridLowKernelCount = 2496;        // [3][2][13][16][2]
inline constexpr std::size_t kHybridSynthesisEntries = 154;       // two per hybrid band
inline constexpr std::size_t kQmfSynthesisBasisCount = 32768;     // [64][4][128]
inline constexpr std::size_t kQmfSynthesisTapCount = 2560;        // [64][10][4]

inline constexpr int kQmfBandCount = 64;
inline constexpr int kHybridBandCount = 77;
// Hybrid bands 0..15 split QMF bands 0..2; band h >= 16 is QMF band h - 13.
inline constexpr int kLowHybridBands = 16;
inline constexpr int kLowQmfBands = 3;

// The QMF band hybrid band h (0..76) belongs to.
constexpr int qmf_band_of_hybrid(int h) {
    constexpr int kLow[kLowHybridBands] = {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 2, 1, 2, 2, 2};
    return h < kLowHybridBands ? kLow[h] : h - (kLowHybridBands - kLowQmfBands);
}

// Shapes are row-major (last index fastest), as the tables are stored.
struct Kernels {
    std::vector<double> qmf_analysis_coefficients;   // [sample 0..63][history slot 0..9]
    std::vector<double> hybrid_analysis_low_kernel;  // [QMF band][input part][tap][hybrid band][output part]
    std::vector<int16_t> hybrid_synthesis_indices;   // [entry][hybrid band, part, QMF band, part]
    std::vector<double> hybrid_synthesis_values;     // [entry]
    std::vector<double> qmf_synthesis_basis;         // [output sample][phase 0..3][input value 0..127]
    std::vector<double> qmf_synthesis_taps;          // [output sample][history slot 0..9][phase 0..3]
    uint32_t hybrid_synthesis_count = 0;             // entries in hybrid_synthesis_values

    bool operator==(const Kernels&) const = default;
};

// The process-wide built-in tables, widened from their stored types on the
// first call; every call returns the same object.
const Kernels& builtin_kernels();

// True when the four indices of one hybrid synthesis entry can be applied:
// hybrid band 0..76, hybrid part 0 or 1, QMF band 0..63, QMF part 0 or 1.
bool hybrid_synthesis_entry_valid(const int16_t* entry);

// Reads the six tables from the archive at the UTF-8 path into *kernels.
// Failures carry the stage "render": 1 for a null kernels, 18 when the
// archive cannot be read, 19 for a missing, malformed or unusable member.
// Members are replaced one by one, so after a failure the object holds a
// mixture of old and new tables and is not to be used.
// Messages name the file `shown` when given (a file read through its
// descriptor).
Status load_kernels(const std::string& path, Kernels* kernels, const std::string& shown = std::string());

// The member-reading steps of load_kernels over an archive already listed
// (an archive read from memory, for instance); the same failures apart from
// the opening one.
Status read_kernel_tables(const io::ZipArchive& archive, Kernels* kernels);

}  // namespace kyr::hrtf
