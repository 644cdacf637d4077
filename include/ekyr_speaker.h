/* Speaker layouts and the exported speaker panner (ekyr_speaker_*).
 *
 * The panner mixes 16 interleaved channels (channel 0 the LFE, channels 1 to
 * 15 objects) into one of twelve speaker layouts in blocks of 32 sample
 * frames.  Metadata events give every object a Q15 position (x 0 left ..
 * 32767 right, y 0 front .. 32767 back, z 0 listener plane .. 32767 ceiling),
 * a region, an elevation flag and a gain at a sample offset; gains ramp from
 * event to event.  Functions returning int32_t give 0 on success and -1 on
 * failure; the failure text is read with ekyr_speaker_renderer_last_error().
 * Calls on one handle must not overlap. */
#ifndef EKYR_SPEAKER_H
#define EKYR_SPEAKER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* Output channel count of the speaker layout named by a speaker-group
 * bitfield: 2, 4, 4, 6, 8, 8, 10, 10, 12, 14, 16, 6 for 2.0 (1), 3.1 (7),
 * 4.0 (9), 5.1 (15), 7.1 (31), 5.1.2 (1039), 5.1.4 (2575), 7.1.2 (1055),
 * 7.1.4 (2591), 9.1.4 (2719), 9.1.6 (3743), 6.0 (25); 0 for any other value. */
KYR_API int32_t ekyr_speaker_layout_channel_count(uint32_t group_bitfield);

/* The largest magnitude of an object gain, and the highest trim level in dB
 * (a factor of 10^6 too).  Within them, and with pcm samples within -1..1,
 * every output sample stays below 1e14 in magnitude. */
#define EKYR_SPEAKER_MAX_GAIN 1e6
#define EKYR_SPEAKER_MAX_TRIM_DB 120.0

/* Settings of the speaker renderers (72 bytes, version 1). */
typedef struct ekyr_speaker_controls {
    int32_t struct_size;     /* 72 */
    int32_t struct_version;  /* 1 */
    uint32_t warp_mode;      /* 0 own geometry; 1 depth doubled on 4.0/5.1/5.1.2/5.1.4;
                                2, 3 those four rendered through their larger layout and folded */
    uint32_t trim_mode;      /* 0 automatic, 1 none, 2 explicit trims and balances */
    double trim_db[3];       /* centre, surround, height trims in dB (trim_mode 2), finite, at most +120 */
    double balance_listener; /* front/back balance of the listener-level layer, -1..1 */
    double balance_overhead; /* front/back balance of the overhead layer, -1..1 */
    uint8_t bypass[16];      /* per input channel (0 the LFE): non-zero exempts from trims and balance */
} ekyr_speaker_controls;

KYR_STATIC_ASSERT(sizeof(ekyr_speaker_controls) == 72, "ekyr_speaker_controls is 72 bytes");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, warp_mode) == 8, "ekyr_speaker_controls.warp_mode offset");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, trim_mode) == 12, "ekyr_speaker_controls.trim_mode offset");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, trim_db) == 16, "ekyr_speaker_controls.trim_db offset");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, balance_listener) == 40,
                  "ekyr_speaker_controls.balance_listener offset");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, balance_overhead) == 48,
                  "ekyr_speaker_controls.balance_overhead offset");
KYR_STATIC_ASSERT(offsetof(ekyr_speaker_controls, bypass) == 56, "ekyr_speaker_controls.bypass offset");

/* The opaque panner handle. */
typedef struct ekyr_speaker_renderer ekyr_speaker_renderer;

/* A panner for the layout named by a speaker-group bitfield (see above);
 * null for any other bitfield or when memory runs out. */
KYR_API ekyr_speaker_renderer* ekyr_speaker_renderer_create(uint32_t group_bitfield);
/* Frees the panner; null is ignored. */
KYR_API void ekyr_speaker_renderer_destroy(ekyr_speaker_renderer* renderer);
/* Returns every object to silence and clears the error text; the layout
 * stays.  0, or -1 for null. */
KYR_API int32_t ekyr_speaker_renderer_reset(ekyr_speaker_renderer* renderer);
/* The text of the last failing call, "" after a success or a reset,
 * "speaker renderer handle is null" for null.  Valid until the next call on
 * the handle. */
KYR_API const char* ekyr_speaker_renderer_last_error(const ekyr_speaker_renderer* renderer);
/* Renders sample_count (a multiple of 32) frames of pcm (16 interleaved
 * floats each) into out (the layout's channel count of interleaved doubles
 * each, in the layout's channel order).  Event e takes effect at the block
 * (metadata_offsets[e] + 15) / 32 and ramps over ramp_durations[e] samples;
 * positions holds 15 x 3 Q15 values per event; regions (0..6, default 0),
 * elevation (default on) and gains (default 1) hold 15 values per event and
 * may be null.  controls may be null (warp 0, no trims).  Gains must be
 * finite ("object gain is not finite") and within
 * -EKYR_SPEAKER_MAX_GAIN..EKYR_SPEAKER_MAX_GAIN ("object gain must lie
 * within -1e6..1e6"), trims finite and at most EKYR_SPEAKER_MAX_TRIM_DB
 * ("trim level is above +120 dB"), balances within -1..1; pcm samples are
 * not looked at.  A null pcm gives "null PCM pointer passed to
 * ekyr_speaker_renderer_process", a null out "null output pointer passed to
 * ekyr_speaker_renderer_process".  Every check runs before anything
 * changes: on failure the state and out are untouched. */
KYR_API int32_t ekyr_speaker_renderer_process(ekyr_speaker_renderer* renderer, const float* pcm, uint32_t sample_count,
                                              uint32_t metadata_count, const uint32_t* metadata_offsets,
                                              const uint32_t* ramp_durations, const uint16_t* positions,
                                              const uint8_t* regions, const uint8_t* elevation, const double* gains,
                                              const ekyr_speaker_controls* controls, double* out);

KYR_EXTERN_C_END

#endif /* EKYR_SPEAKER_H */
