// The settings that the conversion task and the stream both take, checked
// the same way by both: a value either owner would take and then fail on
// later (every frame, the tail at the end, or the opening of its renderer)
// is refused where the task is validated or the stream created, with the
// same code and the same words.  The text functions return the refusal's
// message (code KYR_ERR_INVALID_CONFIG), or an empty text when the value is
// accepted; the others say their code and the field they concern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "kyr_base.h"

namespace kyr::stream {

// Longest binaural tail either owner renders after the programme: the room
// decays by 60 dB in under a second, and a minute keeps the tail's buffer
// near 46 MB.
inline constexpr double kMaxTailSeconds = 60.0;

// Longest object delay in samples (about 12 hours): the largest the
// stream's signed field holds.  The task's unsigned field holds more, and
// the same 32 bits read as a negative delay in the stream, so both refuse
// what lies beyond.
inline constexpr uint32_t kMaxObjectDelay = 0x7fffffffu;

// One refused setting: the configuration field it concerns, its code and
// its message.
struct Refusal {
    const char* field = "";
    kyr_error code = KYR_OK;
    std::string message;
};

// The speaker renderer takes a frame's metadata update at this sample of
// the 1536-sample frame; a later sample fails every frame that carries an
// update.  The value is the 32 bits of either owner's field (0 asks for the
// default), so a negative offset in the stream's signed field is refused as
// the same bits are in the task's unsigned one.
std::string speaker_metadata_offset_refusal(uint32_t offset);

// The object delay as the 32 bits of either owner's field: at most
// kMaxObjectDelay.
std::string object_delay_refusal(uint32_t delay);

// The gain in dB: finite and within [-200, 200] (beyond that the linear
// gain of the object renderer is no longer a finite float).
std::string gain_db_refusal(double gain_db);

// The binaural tail bound in seconds as the caller gave it (0 asks for the
// default): a finite value, not negative and at most 60 seconds.
std::string tail_seconds_refusal(double seconds);

// The speaker layout of speaker output: given, and one of the twelve.
// Nothing refused: code KYR_OK.  A name refused is shown as texts from
// outside are (kyr::utf8::escaped).
Refusal speaker_layout_refusal(const std::string& name);

// The filterbank of the personalized-headphone runtime as the caller gave
// it (0 asks for the public one): 1 or 2, and 2 only with a personalized
// model.
std::string rosella_filterbank_refusal(uint32_t filterbank, bool personalized);

// The options either owner opens the personalized-headphone runtime with,
// from its binaural mode, filterbank setting, object delay and tail bound.
hrtf::RosellaRenderOptions rosella_options(uint32_t binaural_mode, uint32_t rosella_filterbank,
                                           int64_t object_delay_samples, double tail_seconds);

// The HRTF input of binaural output, and the options a personalized model
// is opened with (a model may be usable in one distance mode only).
struct BinauralFiles {
    std::string personalized_headphone_path;  // wins over hrtf_path when given
    std::string hrtf_path;
    std::string kernels_path;  // empty: the built-in kernel tables
    hrtf::RosellaRenderOptions rosella;
    // Where each file is read when not empty: the descriptor it was opened
    // with ("/proc/self/fd/N"), while messages name it by its path above.
    std::string personalized_headphone_read;
    std::string hrtf_read;
    std::string kernels_read;
};

// What the binaural check read, for the owner that goes on to open its
// runtime with it: the personalized model, or else the compiled cache and
// its kernel tables.
struct LoadedHrtf {
    bool personalized = false;
    hrtf::RosellaModel model;
    hrtf::Field field;
    hrtf::Kernels kernels;
};

// Judges the HRTF input of binaural output by reading it as the runtime's
// opening would: the personalized model when one is given, else the
// compiled cache (required then) and the kernel tables; a kernels path is
// looked at even beside a model, which does not read it.  A missing file
// ("HRTF cache not found: <path>"), one the system does not let this
// process reach ("the compiled HRTF cache cannot be read: <path>:
// Permission denied": it may be there), or a folder, FIFO or device in
// place of one, is refused before anything is read.  What was read then passes the runtime's own checks, those its
// opening makes before it builds anything (a model's tables in the
// options' mode, its room mode; a field's or kernel tables' values), so
// that input the opening would refuse is refused here alike.  A model is
// refused with the words a stream creation uses ("binaural setup failed:
// ..."), a cache or kernel tables with their loader's or the runtime's.
// Every finding in order (the model or the cache, then the kernel tables);
// none when the input can be opened.  When `loaded` is given and nothing
// is refused, it receives what was read.
std::vector<Refusal> binaural_file_refusals(const BinauralFiles& files, LoadedHrtf* loaded);

}  // namespace kyr::stream
