/* The exported JOC object renderer (ekyr_renderer_*).
 *
 * A renderer turns one frame of decoded core audio (1536 samples of 5 or 7
 * channels plus an optional LFE) and the frame's JOC parameters into the
 * objects16 frame: 16 planes of 1536 float samples, plane 0 the LFE and
 * planes 1 to 15 objects 0 to 14, all delayed by 1217 samples.  Functions
 * returning int give 0 (or a count) on success and -1 on failure; the
 * failure text is read with ekyr_renderer_last_error().  Calls on one
 * renderer must not overlap.
 *
 * Every value is checked against the range given below before anything
 * changes; a value beyond it is refused, never clamped.  Within the ranges,
 * full-scale input (core and LFE samples within -1..1, which are not looked
 * at) gives finite output: the gains keep the filterbank within the float
 * range, the coefficients keep the upmix far inside the double range, and
 * every object and LFE sample is limited to -1..1 before output_scale. */
#ifndef EKYR_RENDERER_H
#define EKYR_RENDERER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* The largest magnitude of an upmix coefficient (those of a JOC payload lie
 * within -9.61..9.51). */
#define EKYR_RENDERER_MAX_COEFFICIENT 1e6

/* One frame handed to ekyr_renderer_render_frame (120 bytes). */
typedef struct ekyr_frame_input {
    uint32_t struct_size;         /* 120 */
    uint32_t version;             /* 1 */
    const float* core;            /* core_channel_count planes of 1536 samples: L, R, C, Ls, Rs[, Lrs, Rrs] */
    const float* lfe;             /* 1536 samples, or null for a silent LFE */
    uint32_t core_channel_count;  /* 5 or 7 */
    uint32_t joc_channel_count;   /* core channels the JOC payload declares; 0 when none */
    uint32_t surround_flag;       /* non-zero: surround phase filter on */
    uint32_t surround_flag_valid; /* non-zero: surround_flag is taken over */
    uint32_t frame_status;        /* 0 or 2..7 with JOC, 8 without */
    uint32_t seq_count;           /* JOC sequence counter */
    uint32_t has_joc;             /* non-zero when the frame carries JOC parameters */
    uint32_t object_mask;         /* bit i: object i (0..14) coded in this frame */
    const uint8_t* num_bands;     /* 15 entries: 1, 3, 5, 7, 9, 12, 15 or 23 */
    const uint8_t* n_dpoints;     /* 15 entries: 1 or 2 */
    const uint8_t* slope_idx;     /* 15 entries: 0 smooth, 1 steps */
    const uint8_t* offset_ts;     /* 15 x 2 entries: time slot 0..23 of each data point */
    const double* matrices;       /* [object 15][data point 2][core channel 7][parameter band 23],
                                     each within -EKYR_RENDERER_MAX_COEFFICIENT..EKYR_RENDERER_MAX_COEFFICIENT */
    double clipgain;              /* the frame's JOC clip gain: finite, |clipgain| <= 8 x FLT_MAX */
    float output_scale;           /* factor applied to every output sample, finite */
    float* out;                   /* 16 x 1536 output samples, plane after plane */
} ekyr_frame_input;

KYR_STATIC_ASSERT(sizeof(ekyr_frame_input) == 120, "ekyr_frame_input is 120 bytes");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, core) == 8, "ekyr_frame_input.core offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, core_channel_count) == 24, "ekyr_frame_input.core_channel_count offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, object_mask) == 52, "ekyr_frame_input.object_mask offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, num_bands) == 56, "ekyr_frame_input.num_bands offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, matrices) == 88, "ekyr_frame_input.matrices offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, clipgain) == 96, "ekyr_frame_input.clipgain offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, output_scale) == 104, "ekyr_frame_input.output_scale offset");
KYR_STATIC_ASSERT(offsetof(ekyr_frame_input, out) == 112, "ekyr_frame_input.out offset");

/* 4. */
KYR_API int ekyr_abi_version(void);
/* "eac3kyr-core abi=4 compiler=<name> fft=fixed64 speaker=double binaural=double". */
KYR_API const char* ekyr_build_info(void);

/* A new renderer, or null when memory runs out. */
KYR_API void* ekyr_renderer_create(void);
/* Clears the signal and frame-mode state and the last error; keeps the
 * surround switch and the worker threads.  -1 for null. */
KYR_API int ekyr_renderer_reset(void* renderer);
/* Worker threads plus one; 0 for null. */
KYR_API int ekyr_renderer_thread_count(void* renderer);
/* The last failure's text, "" after a success, "null renderer handle" for null. */
KYR_API const char* ekyr_renderer_last_error(void* renderer);
/* Stops the worker threads and frees the renderer; null is ignored. */
KYR_API void ekyr_renderer_destroy(void* renderer);
/* Participants of the worker pool, the calling thread included (0 or 1: no
 * pool; at most 15 are used).  The worker threads start when a frame first
 * wants them; the pool runs a frame's work on the calling thread alone
 * while its workers would not make it faster (or cannot be started).
 * Returns -1 for a null renderer, else 0. */
KYR_API int ekyr_renderer_set_threads(void* renderer, unsigned thread_count);
/* Renders one frame into input->out.  A refused frame leaves the renderer
 * and out as they were; the text names the first check that failed, in this
 * order: a null input ("null ekyr_frame_input passed to
 * ekyr_renderer_render_frame"), the record's size and version, null core or
 * out, core_channel_count, clipgain and output_scale not finite, a clipgain
 * whose QMF-domain gain clipgain / 16 leaves half the float range ("clipgain
 * is beyond the renderer's float range"), frame_status and object_mask, and
 * for a JOC frame of status 0 the arrays of each object of object_mask
 * (num_bands, n_dpoints, slope_idx, offset_ts), then its coefficients: the
 * entries the upmix reads (data points below n_dpoints, core channels below
 * core_channel_count, bands below num_bands) must be finite ("matrices must
 * be finite") and within -EKYR_RENDERER_MAX_COEFFICIENT..
 * EKYR_RENDERER_MAX_COEFFICIENT ("matrices must lie within -1e6..1e6").  Core
 * and LFE samples are not looked at. */
KYR_API int ekyr_renderer_render_frame(void* renderer, const ekyr_frame_input* input);
/* Flat-argument variant without frame modes: renders the objects of
 * object_mask, each from its own previous coefficients.  clipgain, phase_new
 * and output_scale must be finite, phase_new x clipgain within half the
 * float range ("phase_new x clipgain is beyond the renderer's float range"),
 * clipgain itself (the LFE gain) within the range render_frame gives it
 * ("clipgain is beyond the renderer's float range"), and the coefficients
 * each object of object_mask reads finite ("matrices must be finite") and
 * within -EKYR_RENDERER_MAX_COEFFICIENT..EKYR_RENDERER_MAX_COEFFICIENT
 * ("matrices must lie within -1e6..1e6"). */
KYR_API int ekyr_renderer_process(void* renderer, const float* core, const float* lfe, unsigned core_channel_count,
                                  int surround_flag, unsigned object_mask, double clipgain, float phase_new,
                                  float output_scale, const uint8_t* num_bands, const uint8_t* n_dpoints,
                                  const uint8_t* slope_idx, const uint8_t* offset_ts, const double* matrices,
                                  float* out);

KYR_EXTERN_C_END

#endif /* EKYR_RENDERER_H */
