/* The exported second binaural renderer (ekyr_binaural_renderer_*).
 *
 * Sixteen interleaved input channels are taken through a 64-band QMF and
 * 77-band hybrid filterbank; the caller supplies, for every call, one complex
 * filter per source, ear and hybrid band, and one send per source into a
 * QMF-domain room (allpass diffusers, a four-line feedback delay network,
 * early-reflection taps and an ear mix).  The filtered sources and the room
 * are summed per ear and synthesised back to two channels at 48000 Hz.  Every
 * call renders exactly 512 frames (8 slots of 64); no latency is dropped, so
 * with the built-in kernel tables a source arrives 961 samples later.
 *
 * Calling order: create; configure_kernels and configure_room in any order
 * (each clears the signal state); process as often as wanted; reset to clear
 * the signal state; destroy.
 *
 * Functions return 0 on success and -1 on failure, the reason kept in the
 * handle for ekyr_binaural_renderer_last_error.  Every check runs before
 * anything changes: a failed call changes nothing but that text.  A handle is
 * used by one thread at a time.
 *
 * Every number is checked against the range given below: a value that is
 * not finite, or that lies beyond its range, fails the call.  Within the
 * ranges, full-scale input (samples within -1..1) gives finite output:
 * every gain, filter and table value is held to EKYR_BINAURAL_MAX_MAGNITUDE,
 * so that even their product along the signal path, summed over taps,
 * bands, lines and sources, stays far inside the double range.  Input
 * samples are the exception: they are not looked at, and a sample that is
 * not finite spoils the output until the next reset. */
#ifndef EKYR_BINAURAL_RENDERER_H
#define EKYR_BINAURAL_RENDERER_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* The opaque renderer handle. */
typedef struct ekyr_binaural_renderer ekyr_binaural_renderer;

/* The largest magnitude of a kernel table value, a room value (all but the
 * diffusers' allpass gains, which lie within -1..1), a filter, a send and
 * the gain. */
#define EKYR_BINAURAL_MAX_MAGNITUDE 1e6

/* A new, unconfigured renderer, or null when memory runs out. */
KYR_API ekyr_binaural_renderer* ekyr_binaural_renderer_create(void);
/* Frees the renderer; null is ignored. */
KYR_API void ekyr_binaural_renderer_destroy(ekyr_binaural_renderer* renderer);
/* Clears every filterbank history and the room's signal (the configuration
 * stays) and empties the error text.  0, or -1 for null. */
KYR_API int32_t ekyr_binaural_renderer_reset(ekyr_binaural_renderer* renderer);
/* The last failure's text; "" when none is stored, "null binaural renderer
 * handle" for null.  Valid until the next call on the handle. */
KYR_API const char* ekyr_binaural_renderer_last_error(const ekyr_binaural_renderer* renderer);

/* The filterbank tables (copied): QMF analysis window (640 = 64 x 10),
 * hybrid analysis low kernel (2496 = 3 x 2 x 13 x 16 x 2), count hybrid
 * synthesis entries (4 indices each: hybrid band 0..76, hybrid part, QMF band
 * 0..63, QMF part; part 0 real, any other value imaginary) with their values,
 * QMF synthesis basis (32768 = 64 x 4 x 128) and taps (2560 = 64 x 10 x 4).
 * Fails with "invalid binaural kernel configuration" on a null array, a
 * count of 0, an entry outside those bands or a value outside
 * -EKYR_BINAURAL_MAX_MAGNITUDE..EKYR_BINAURAL_MAX_MAGNITUDE. */
KYR_API int32_t ekyr_binaural_renderer_configure_kernels(
    ekyr_binaural_renderer* renderer, const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
    const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values, uint32_t count,
    const double* qmf_synthesis_basis, const double* qmf_synthesis_taps);

/* Longest network line and longest diffuser chain (all diffuser delays
 * together) configure_room accepts, in 64-sample slots (about 10.9 s). */
#define EKYR_BINAURAL_ROOM_MAX_DELAY_SLOTS 8192u

/* The room, all delays in 64-sample slots; B is the longest line delay:
 *   bands            must be 64;
 *   diffuser_count   allpass diffusers in series (may be 0), each with a
 *                    delay (> 0) and an allpass gain (-1..1);
 *   line_delays      4 network line delays (not all 0; a line of 0 acts as
 *                    one of B);
 *   feedback_matrix  16 doubles, row-major 4 x 4, line outputs into lines;
 *   output_delay     slots between writing the network and reading its late
 *                    output, 0..B (0 acts as B);
 *   line_gains       64 bands x 4 lines complex (512 doubles);
 *   output_weights   64 bands x 4 lines (256 doubles);
 *   ear_mix          2 ears x 64 bands x 4 lines complex (1024 doubles);
 *   tap_count        early-reflection taps (may be 0), each with a delay
 *                    (0..B - 1; 0 reads the row written in the same slot),
 *                    64 complex band gains (128 doubles) and a row-major
 *                    4 x 4 matrix (16 doubles).
 * B, and the diffuser delays summed, are each at most
 * EKYR_BINAURAL_ROOM_MAX_DELAY_SLOTS.  Every double must be finite, every
 * one but the diffuser gains within
 * -EKYR_BINAURAL_MAX_MAGNITUDE..EKYR_BINAURAL_MAX_MAGNITUDE, and the
 * network must not amplify: in every band, the matrix of the line gains
 * times the feedback matrix (diag(line gains) x feedback_matrix) has a
 * largest singular value of at most 1, so that nothing circulating in the
 * lines grows, whatever the delays (1, a lossless network, is accepted).
 * Texts: "invalid binaural room configuration" (bands, null arrays),
 * "binaural allpass delay must be positive", "binaural room delay must be
 * positive", "binaural room delay exceeds 8192 slots", "binaural room values
 * must be finite", "binaural room values must lie within -1e6..1e6",
 * "binaural allpass gain must lie within -1..1", "binaural room output delay
 * exceeds the longest line delay", "binaural room tap delay must be below
 * the longest line delay", "binaural room feedback is unstable: the line
 * gains times the feedback matrix exceed 1". */
KYR_API int32_t ekyr_binaural_renderer_configure_room(
    ekyr_binaural_renderer* renderer, uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
    const double* diffuser_gains, const uint32_t* line_delays, const double* feedback_matrix, uint32_t output_delay,
    const double* line_gains, const double* output_weights, const double* ear_mix, uint32_t tap_count,
    const uint32_t* tap_delays, const double* tap_gains, const double* tap_matrices);

/* Renders 512 frames: input holds 512 x 16 interleaved doubles; filters
 * 16 sources x 2 ears x 77 hybrid bands complex (4928 doubles, real and
 * imaginary interleaved); sends 16 room sends; gain scales the output, which
 * receives 512 x 2 interleaved doubles (left first).  Filters and sends apply
 * to the whole call.  Needs both configurations ("binaural renderer is not
 * configured").  A null array, or a gain, filter or send that is not finite
 * or lies outside -EKYR_BINAURAL_MAX_MAGNITUDE..EKYR_BINAURAL_MAX_MAGNITUDE,
 * gives "invalid binaural process arguments". */
KYR_API int32_t ekyr_binaural_renderer_process(ekyr_binaural_renderer* renderer, const double* input,
                                               const double* filters, const double* sends, double gain, double* output);

KYR_EXTERN_C_END

#endif /* EKYR_BINAURAL_RENDERER_H */
