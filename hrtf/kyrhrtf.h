// Compiled HRTF cache (.kyrhrtf): a ZIP archive of five NPY members holding
// spherical-harmonic HRTF coefficients (36 terms x 2 ears x 77 hybrid
// bands), delay coefficients and bounds, the band centre frequencies and a
// metadata JSON text with identity, digests and fit parameters.  The loader
// verifies a cache and fills a Field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::io {
class ZipArchive;
}

namespace kyr::hrtf {

// Largest cache file the loader reads.  A cache is about 100 kB; anything
// bigger, or anything that is not a regular file, is refused before it is
// read.
inline constexpr uint64_t kCacheFileCap = 16u << 20;

// A loaded cache.  A plain value owned by its caller.
struct Field {
    std::vector<double> coefficients;                // 11088: [36][2][77] complex, real then imaginary
    std::vector<double> delay_coefficients;          // 72: [36][2], samples
    std::vector<double> delay_bounds;                // 4: per ear (left first) low, high, samples
    std::vector<double> band_center_frequencies_hz;  // 77
    double measurement_radius_m = 0.0;
    int64_t order = 0;
    std::string source_sha256;   // upper case
    std::string cache_key;       // upper case
    std::string payload_sha256;  // upper case
    std::string delay_source;
    std::string compiler_version;
    std::string phase_policy_version;
    std::string sh_convention;
    std::string filterbank;
    std::string metadata_json;
    std::string source_display_name;
    std::string fit_report;
    double projection_ridge = 0.0;
    double spherical_harmonic_ridge = 0.0;
};

// Loads and verifies the cache at the UTF-8 path into `*field` (stage
// "render" on failure; the field then holds a mixture of old and new
// values and is not to be used).  Messages name the file `shown` when
// given (a file read through its descriptor).
Status load_kyrhrtf(const std::string& path, Field* field, const std::string& shown = std::string());

// The checks and conversions of load_kyrhrtf after the archive is open.
Status load_kyrhrtf_archive(const io::ZipArchive& archive, Field* field);

}  // namespace kyr::hrtf
