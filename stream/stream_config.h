// A stream's configuration and the record of one parsed E-AC-3 audio frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/native_threads.h"
#include "core/eac3_reader.h"
#include "core/oamd_types.h"
#include "kyr_inspect.h"
#include "speaker/speaker_step.h"

namespace kyr::stream {

inline constexpr uint32_t kInputEac3 = 0;
inline constexpr uint32_t kInputObjects16 = 1;
inline constexpr uint32_t kInputPcmLayout = 4;
inline constexpr uint32_t kOutputObjects16 = 0;
inline constexpr uint32_t kOutputSpeaker = 1;
inline constexpr uint32_t kOutputBinaural = 2;

inline constexpr uint32_t kDefaultObjectDelay = 1473;
inline constexpr double kDefaultTailSeconds = 5.0;

struct Config {
    uint32_t input_kind = kInputEac3;
    uint32_t output_kind = kOutputObjects16;
    std::string speaker_layout_name;
    int32_t speaker_metadata_offset = static_cast<int32_t>(speaker::kDefaultMetadataOffset);
    uint32_t binaural_mode = 3;  // 1 near, 2 far, other values mid
    std::string hrtf_path;
    std::string kernels_path;  // empty: built-in kernel tables
    double binaural_tail_seconds = kDefaultTailSeconds;
    // Signed so that a negative value can be refused instead of wrapping to
    // a delay of a day.
    int32_t object_delay_samples = static_cast<int32_t>(kDefaultObjectDelay);
    double gain_db = 0.0;
    int32_t native_threads = 0;
    std::string personalized_headphone_path;
    uint32_t kyrhrtf_room = 1;
    std::string pcm_layout_name;  // empty or "auto": from the channel count
    uint32_t rosella_filterbank = 1;
};

// Everything learned from the syncframes of one audio frame.  Holds only
// copies: nothing points into the syncframe reader's buffer.
struct FrameMetadata {
    kyr_frame_params joc{};
    oamd::OamdUpdate oamd;
    bool has_oamd = false;
    uint64_t oamd_sample_offset = 0;
    bool has_joc = false;
    eac3::Frame independent;  // data pointer and size cleared
    bool has_independent = false;
    bool has_dependent = false;
    bool chanmap_present = false;
    uint16_t chanmap = 0;
    std::vector<eac3::Frame> frames;  // every syncframe's header, in order
    std::vector<oamd::BedAssignment> beds;
};

// The stream's one thread count, for its object renderer and its binaural
// runtime alike: a stream stays on the caller's thread unless asked (a
// negative count asks for nothing, like 0).
inline unsigned stream_threads(const Config& config) {
    return config.native_threads > 0 ? native_threads(static_cast<uint32_t>(config.native_threads)) : 1u;
}

}  // namespace kyr::stream
