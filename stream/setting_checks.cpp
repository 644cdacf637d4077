#include "stream/setting_checks.h"

#include <cmath>
#include <cstdio>

#include "base/constants.h"

namespace kyr::stream {

std::string speaker_metadata_offset_refusal(int64_t offset) {
    if (offset <= static_cast<int64_t>(kFrameSamples)) return std::string();
    return "speaker_metadata_offset must be at most " + std::to_string(kFrameSamples) +
           " samples, the frame length (got " + std::to_string(offset) + ")";
}

std::string gain_db_refusal(double gain_db) {
    if (std::isfinite(gain_db) && gain_db >= -200.0 && gain_db <= 200.0) return std::string();
    return "gain_db must be a finite value in [-200, 200]";
}

std::string tail_seconds_refusal(double seconds) {
    if (std::isfinite(seconds) && seconds >= 0.0 && seconds <= kMaxTailSeconds) return std::string();
    char limit[32];
    std::snprintf(limit, sizeof(limit), "%g", kMaxTailSeconds);
    return std::string("binaural_tail_seconds must be a finite non-negative value of at most ") + limit + " seconds";
}

}  // namespace kyr::stream
