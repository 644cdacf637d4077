// The settings that the conversion task and the stream both take, checked
// the same way by both: a value either owner would take and then fail on
// later (every frame, or the tail at the end) is refused where the task is
// validated or the stream created, with KYR_ERR_INVALID_CONFIG and the
// same words.  Each function returns the refusal's message, or an empty
// text when the value is accepted.
#pragma once

#include <cstdint>
#include <string>

namespace kyr::stream {

// Longest binaural tail either owner renders after the programme: the room
// decays by 60 dB in under a second, and a minute keeps the tail's buffer
// near 46 MB.
inline constexpr double kMaxTailSeconds = 60.0;

// The speaker renderer takes a frame's metadata update at this sample of
// the 1536-sample frame; a later sample fails every frame that carries an
// update.
std::string speaker_metadata_offset_refusal(int64_t offset);

// The gain in dB: finite and within [-200, 200] (beyond that the linear
// gain of the object renderer is no longer a finite float).
std::string gain_db_refusal(double gain_db);

// The binaural tail bound in seconds as the caller gave it (0 asks for the
// default): a finite value, not negative and at most 60 seconds.
std::string tail_seconds_refusal(double seconds);

}  // namespace kyr::stream
