/* The exported compiled-HRTF binaural renderer (ekyr_kyrhrtf_*).
 *
 * Sixteen point sources (interleaved input channel k feeds source slot k) are
 * rendered to binaural stereo at 48000 Hz through a compiled HRTF field of
 * spherical-harmonic coefficients over 77 hybrid filterbank bands, with six
 * first-order image sources per source and a late reverberator.  Calls take
 * 64 to 512 frames in steps of 64.  The first 961 samples after create, any
 * configure call and reset are the filterbank latency and are dropped: with
 * calls of 512 frames the first returns 0, the second 63, later ones 512.
 *
 * Calling order: create; configure_kernels, configure_field and
 * configure_room in any order (each clears the signal state); per block,
 * set_source for the slots that changed, then process; finish for the tail;
 * reset for a new stream; destroy.
 *
 * Functions return 0 (process and finish: the frames written) on success and
 * -1 on failure, the reason kept in the handle for ekyr_kyrhrtf_last_error.
 * A failed call changes nothing but that text.  A handle is used by one
 * thread at a time.
 *
 * Every number is checked against the range given below, before anything
 * changes: a value that is not finite, or that lies beyond its range, fails
 * the call.  Within the ranges, full-scale input (samples within -1..1)
 * gives finite output: every gain and table value is held to
 * EKYR_KYRHRTF_MAX_MAGNITUDE, so that even their product along the signal
 * path, summed over taps, bands, paths and sources, stays far inside the
 * double range.  Input samples are the exception: they are not looked at,
 * and a sample that is not finite spoils the output until the next reset. */
#ifndef EKYR_BINAURAL_H
#define EKYR_BINAURAL_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

typedef struct ekyr_kyrhrtf ekyr_kyrhrtf;

/* The largest magnitude of a gain or a table value: kernel table values,
 * field coefficients (each part), the measurement radius, wall reflections,
 * the late level, source gains and the process gain. */
#define EKYR_KYRHRTF_MAX_MAGNITUDE 1e6

/* A new renderer, or null when memory runs out. */
KYR_API ekyr_kyrhrtf* ekyr_kyrhrtf_create(void);
/* Frees the renderer; null is ignored. */
KYR_API void ekyr_kyrhrtf_destroy(ekyr_kyrhrtf* handle);
/* The last failure's text; "" when none is stored, "null handle" for null. */
KYR_API const char* ekyr_kyrhrtf_last_error(const ekyr_kyrhrtf* handle);

/* The filterbank tables: QMF analysis window (640 = 64 x 10), hybrid
 * analysis low kernel (2496), count hybrid synthesis entries (4 indices
 * each: hybrid band 0..76, hybrid part, QMF band 0..63, QMF part; parts 0
 * real, 1 imaginary) with their values, QMF synthesis basis (32768 =
 * 64 x 4 x 128) and taps (2560 = 64 x 10 x 4).  Every value must lie
 * within -EKYR_KYRHRTF_MAX_MAGNITUDE..EKYR_KYRHRTF_MAX_MAGNITUDE and count
 * must be at least 1; otherwise "invalid sofa binaural kernel
 * configuration". */
KYR_API int ekyr_kyrhrtf_configure_kernels(ekyr_kyrhrtf* handle, const double* qmf_analysis_coefficients,
                                           const double* hybrid_analysis_low_kernel,
                                           const int16_t* hybrid_synthesis_indices,
                                           const double* hybrid_synthesis_values, uint32_t count,
                                           const double* qmf_synthesis_basis, const double* qmf_synthesis_taps);

/* The HRTF field: 36 x 2 x 77 complex coefficients (11088 doubles, real and
 * imaginary interleaved, each within -EKYR_KYRHRTF_MAX_MAGNITUDE..
 * EKYR_KYRHRTF_MAX_MAGNITUDE), 36 x 2 delay coefficients in samples (any
 * finite value: the bounds clamp the delay they give), a {low, high} delay
 * bound pair per ear (left first), each bound 0..4800 samples (a low bound
 * above its high one is taken as it stands: every delay of that ear is then
 * the high bound), 77 band centre frequencies in Hz, each 0..24000, the
 * measurement radius in metres (0 < radius <= EKYR_KYRHRTF_MAX_MAGNITUDE).
 * Every value must be finite; otherwise "invalid sofa binaural field
 * configuration". */
KYR_API int ekyr_kyrhrtf_configure_field(ekyr_kyrhrtf* handle, const double* coefficients,
                                         const double* delay_coefficients, const double* delay_bounds,
                                         const double* band_center_frequencies_hz, double measurement_radius_m);

/* The room: size (3, metres, each 0 < size <= 1000000), listener position
 * (3, metres, each -1000000..1000000), wall reflections (6: x = 0,
 * x = size, y = 0, y = size, z = 0, z = size; each within
 * -EKYR_KYRHRTF_MAX_MAGNITUDE..EKYR_KYRHRTF_MAX_MAGNITUDE), four late delay
 * lines (samples, 1 .. 1048576), their feedback gains (each -1..1), speed of
 * sound (> 0), late damping (0 <= d < 1), late level (within
 * -EKYR_KYRHRTF_MAX_MAGNITUDE..EKYR_KYRHRTF_MAX_MAGNITUDE), two allpass
 * lengths (samples, 1 .. 1048576) and gains (each -1..1), and the
 * early-reflection and late-reverberation switches (non-zero: on).  Every
 * double must be finite; a feedback or allpass gain above 1 in magnitude
 * would let the reverberator grow without end.  Otherwise "invalid sofa
 * binaural room configuration". */
KYR_API int ekyr_kyrhrtf_configure_room(ekyr_kyrhrtf* handle, const double* room_size_m, const double* listener_m,
                                        const double* wall_reflection, const uint32_t* late_delay_samples,
                                        const double* late_feedback, double speed_of_sound, double late_damping,
                                        double late_level, const uint32_t* allpass_delay_samples,
                                        const double* allpass_gain, uint32_t early_enabled, uint32_t late_enabled);

/* Starts a new stream with the same configuration. */
KYR_API int ekyr_kyrhrtf_reset(ekyr_kyrhrtf* handle);

/* Source slot 0..15 at position (x right, y front, z up; its length scales
 * the profile's distance), profile 0 near, 1 mid, 2 far, gain, active, LFE
 * (one low-passed path to both ears) and ramp (non-zero: glide to the new
 * state over 8 slots once audio has been rendered).  A slot above 15, a
 * profile above 2 or a null position gives "invalid sofa binaural source
 * update"; a position that is not finite, or whose length cannot be
 * computed (x*x + y*y + z*z must be finite: lengths up to about 1e154),
 * "sofa binaural source position is not finite or too far to measure"; a
 * gain that is not finite "sofa binaural source gain is not finite", one
 * beyond EKYR_KYRHRTF_MAX_MAGNITUDE in magnitude "sofa binaural source gain
 * must lie within -1e6..1e6". */
KYR_API int ekyr_kyrhrtf_set_source(ekyr_kyrhrtf* handle, uint32_t slot, const double* position, uint32_t profile,
                                    double gain, uint32_t active, uint32_t lfe, uint32_t ramp);

/* Renders frames x 16 interleaved input doubles (null: silence) into
 * interleaved stereo, scaled by gain; returns the frames written.  frames
 * other than 64..512 in steps of 64 gives "sofa binaural process requires
 * 64-sample alignment", a null output "null output passed to sofa binaural
 * process", a gain that is not finite "sofa binaural process gain is not
 * finite", one beyond EKYR_KYRHRTF_MAX_MAGNITUDE in magnitude "sofa binaural
 * process gain must lie within -1e6..1e6". */
KYR_API int ekyr_kyrhrtf_process(ekyr_kyrhrtf* handle, const double* input, uint32_t frames, double* output,
                                 double gain);

/* Renders the tail after the last input (silence in, no gain); output holds
 * capacity stereo frames, at least frames; returns the frames written.
 * frames other than 64..512 in steps of 64, a null output or a capacity
 * below frames gives "invalid sofa binaural finish request". */
KYR_API int ekyr_kyrhrtf_finish(ekyr_kyrhrtf* handle, uint32_t frames, double* output, uint32_t capacity);

KYR_EXTERN_C_END

#endif /* EKYR_BINAURAL_H */
