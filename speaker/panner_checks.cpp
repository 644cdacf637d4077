/*
 * Checks the arguments of one process call and returns the message of the first broken rule, or
 * null when the call may be rendered. check_process tests the pointers, the 32-sample multiple and
 * the event array pointers first, then the controls when they are given, then every event. The
 * order of the tests fixes which message a call with several faults gets.
 */
#include "speaker/panner_checks.h"

#include <cmath>
#include <cstddef>

#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace ekyr::speaker {

namespace {

// NaN fails isfinite, so it is rejected along with values outside [-1, 1].
bool finite_balance(double b) {
    return std::isfinite(b) && b >= -1.0 && b <= 1.0;
}

const char* check_controls(const ekyr_speaker_controls& c) {
    if (c.struct_size != kyr::speaker::kControlsSize) return "speaker controls struct_size mismatch";
    if (c.struct_version != kyr::speaker::kControlsVersion) return "unknown speaker controls struct_version";
    if (c.warp_mode > 3) return "unknown speaker warp mode";
    if (c.trim_mode > 2) return "unknown speaker trim mode";
    // Every trim is checked for finiteness before any is checked against the maximum, so a NaN
    // anywhere reports the finiteness message. No lower bound is checked here.
    for (double t : c.trim_db) {
        if (!std::isfinite(t)) return "trim level is not finite";
    }
    for (double t : c.trim_db) {
        if (t > kMaxTrimDb) return "trim level is above +120 dB";
    }
    if (!finite_balance(c.balance_listener) || !finite_balance(c.balance_overhead)) {
        return "balance is not finite or outside [-1, 1]";
    }
    return nullptr;
}

const char* check_events(const Events& ev, uint32_t sample_count) {
    // Offsets may equal sample_count, and neighbouring offsets may be equal. Each event holds
    // kObjects entries, indexed e·kObjects + k, with three positions per object. Null regions or
    // gains skip their checks.
    for (uint32_t e = 0; e < ev.count; ++e) {
        if (ev.offsets[e] > sample_count) return "metadata offset exceeds sample_count";
        if (e > 0 && ev.offsets[e] < ev.offsets[e - 1]) return "metadata offsets must be nondecreasing";
        for (uint32_t k = 0; k < kObjects; ++k) {
            const size_t i = static_cast<size_t>(e) * kObjects + k;
            if (ev.regions != nullptr && ev.regions[i] > 6) return "region index is above 6";
            if (ev.gains != nullptr) {
                if (!std::isfinite(ev.gains[i])) return "object gain is not finite";
                if (std::fabs(ev.gains[i]) > kMaxGain) return "object gain must lie within -1e6..1e6";
            }
            const uint16_t* p = ev.positions + i * 3;
            if (p[0] > 32767 || p[1] > 32767 || p[2] > 32767) return "Q15 object coordinate is above 32767";
        }
    }
    return nullptr;
}

}  // namespace

const char* check_process(const float* pcm, uint32_t sample_count, const Events& events,
                          const ekyr_speaker_controls* controls, const double* out) {
    if (pcm == nullptr) return "null PCM pointer passed to ekyr_speaker_renderer_process";
    if (out == nullptr) return "null output pointer passed to ekyr_speaker_renderer_process";
    // A sample_count of 0 passes this test.
    if (sample_count % kBlock != 0) return "sample_count must be a multiple of 32";
    if (events.count != 0 && (events.ramps == nullptr || events.positions == nullptr || events.offsets == nullptr)) {
        return "metadata arrays are null while metadata_count is nonzero";
    }
    // Null controls skip the control checks entirely.
    if (controls != nullptr) {
        if (const char* text = check_controls(*controls)) return text;
    }
    return check_events(events, sample_count);
}

}  // namespace ekyr::speaker
