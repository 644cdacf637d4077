/* Exported streaming interface of libkyr_core (kyr_stream_*).
 *
 * A stream is created from a configuration record, then fed with input in
 * pieces of any size (E-AC-3 bytes together with their decoded core PCM,
 * ready 16-object planes, or plain 2.0/5.1/7.1 PCM) and drained with pulls
 * of rendered float output (16 object planes, a speaker layout or binaural
 * stereo).  At the end of the input the caller flushes once and pulls until
 * nothing is left; a reset starts a new programme with the same
 * configuration.  Everything runs on the calling thread (the JOC object
 * renderer may use worker threads of its own); one stream is used by one
 * thread at a time, different streams may run on different threads.
 *
 * Every function returns a kyr_error.  A NULL handle or record, a NULL
 * output buffer or a record whose struct_size is wrong returns
 * KYR_ERR_INVALID_ARGUMENT and leaves the thread's last error detail alone;
 * every other failure sets it to "stage: message" (kyr_last_error_detail),
 * KYR_ERR_INVALID_ARGUMENT for the values of one push included (no bytes
 * or samples behind a count, a channel count or sample rate the stream
 * does not take). */
#ifndef KYR_STREAM_H
#define KYR_STREAM_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* kyr_stream_config.input_kind (2 and 3 are accepted and set up nothing). */
#define KYR_STREAM_INPUT_EAC3 0u       /* E-AC-3 bytes with their decoded core PCM */
#define KYR_STREAM_INPUT_OBJECTS16 1u  /* 16 object planes */
#define KYR_STREAM_INPUT_PCM_LAYOUT 4u /* interleaved 2.0, 5.1 or 7.1 PCM */

/* kyr_stream_config.output_kind */
#define KYR_STREAM_OUTPUT_OBJECTS16 0u /* 16 channels, plane-major per frame */
#define KYR_STREAM_OUTPUT_SPEAKER 1u   /* speaker_layout_name's channels */
#define KYR_STREAM_OUTPUT_BINAURAL 2u  /* stereo */

/* kyr_stream_input.kind; any value other than 0, 1 and 4 is core PCM. */
#define KYR_STREAM_PUSH_EAC3 0u
#define KYR_STREAM_PUSH_OBJECTS16 1u
#define KYR_STREAM_PUSH_CORE_PCM 2u
#define KYR_STREAM_PUSH_PCM_LAYOUT 4u

/* Stream configuration (104 bytes), read by kyr_stream_create only.  String
 * fields are NUL-terminated UTF-8 or NULL (read as empty) and are copied. */
typedef struct kyr_stream_config {
    uint32_t struct_size;                    /* 104 */
    uint32_t reserved_0;                     /* not read */
    uint32_t input_kind;                     /* KYR_STREAM_INPUT_*; above 4 refused */
    uint32_t output_kind;                    /* KYR_STREAM_OUTPUT_*; above 2 refused */
    const char* speaker_layout_name;         /* output kind 1: "2.0" ... "9.1.6", "6.0" */
    int32_t speaker_metadata_offset;         /* frame sample; 0 means 1473; speaker output: <0, >1536 refused */
    uint32_t binaural_mode;                  /* 1 near, 2 far, 3 mid; 0 means 3; others as mid */
    const char* hrtf_path;                   /* compiled HRTF cache (.kyrhrtf) */
    const char* kernels_path;                /* kernel tables; NULL or "" = built-in */
    double binaural_tail_seconds;            /* tail bound at flush; 0 means 5; <0, >60, not finite refused */
    int32_t object_delay_samples;            /* OAMD-to-PCM delay; 0 means 1473; negative refused */
    uint32_t reserved_1;                     /* not read */
    double gain_db;                          /* output gain in dB; beyond [-200, 200], not finite refused */
    int32_t native_threads;                  /* JOC object renderer threads; 0 none */
    uint32_t rosella_filterbank;             /* 1 public, 2 captured (model only); 0 means 1; >2 refused */
    const char* personalized_headphone_path; /* non-empty: used instead of hrtf_path */
    uint32_t kyrhrtf_room;                   /* 0 off, other on (taken as given) */
    uint32_t reserved_2;                     /* not read */
    const char* pcm_layout_name;             /* "2.0", "5.1", "7.1"; NULL, "" or "auto": from the channel count */
} kyr_stream_config;

KYR_STATIC_ASSERT(sizeof(kyr_stream_config) == 104, "kyr_stream_config is 104 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, input_kind) == 8, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, output_kind) == 12, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, speaker_layout_name) == 16, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, speaker_metadata_offset) == 24, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, binaural_mode) == 28, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, hrtf_path) == 32, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, kernels_path) == 40, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, binaural_tail_seconds) == 48, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, object_delay_samples) == 56, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, gain_db) == 64, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, native_threads) == 72, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, rosella_filterbank) == 76, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, personalized_headphone_path) == 80, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, kyrhrtf_room) == 88, "kyr_stream_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_config, pcm_layout_name) == 96, "kyr_stream_config layout");

/* One push (64 bytes), read by kyr_stream_push. */
typedef struct kyr_stream_input {
    uint32_t struct_size;   /* 64 */
    uint32_t reserved_0;    /* not read */
    uint32_t kind;          /* KYR_STREAM_PUSH_* */
    uint32_t channels;      /* interleaved channels of PCM kinds; core PCM: 0 means 6 */
    uint32_t sample_rate;   /* speaker-layout PCM only: 0 or 48000 */
    uint32_t frames;        /* sample frames at `samples`; objects16: samples per plane */
    uint32_t byte_count;    /* bytes at `bytes` (kind 0) */
    uint32_t reserved_1;    /* not read */
    const uint8_t* bytes;   /* E-AC-3 elementary-stream bytes */
    const float* samples;   /* interleaved PCM, or objects16 blocks of 16 x 1536 floats */
    uint8_t reserved_2[16]; /* not read */
} kyr_stream_input;

KYR_STATIC_ASSERT(sizeof(kyr_stream_input) == 64, "kyr_stream_input is 64 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, kind) == 8, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, channels) == 12, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, sample_rate) == 16, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, frames) == 20, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, byte_count) == 24, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, bytes) == 32, "kyr_stream_input layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_input, samples) == 40, "kyr_stream_input layout");

/* One pull (64 bytes), read and written by kyr_stream_pull. */
typedef struct kyr_stream_output {
    uint32_t struct_size;     /* 64 */
    uint32_t reserved_0[4];   /* not read */
    uint32_t capacity_frames; /* in: room at `samples` in frames; out: frames written */
    uint32_t reserved_1[8];   /* not read */
    float* samples;           /* output_channels floats per frame; not NULL */
} kyr_stream_output;

KYR_STATIC_ASSERT(sizeof(kyr_stream_output) == 64, "kyr_stream_output is 64 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_stream_output, capacity_frames) == 20, "kyr_stream_output layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_output, samples) == 56, "kyr_stream_output layout");

/* Counters of a stream (120 or 128 bytes), filled by kyr_stream_status.
 * Every counter counts from the last creation or reset. */
typedef struct kyr_stream_stats {
    uint32_t struct_size;              /* 120 or 128 (read, not written) */
    uint32_t reserved_pad;             /* not written */
    uint64_t frames_processed;         /* audio frames turned into 16 object planes */
    uint64_t frames_rendered;          /* audio frames handed to the output renderer */
    uint64_t samples_processed;        /* input sample frames consumed */
    uint64_t samples_output;           /* sample frames appended to the output, tail included */
    uint64_t bytes_pushed;             /* E-AC-3 bytes accepted */
    uint64_t frames_ready;             /* sample frames waiting to be pulled */
    uint64_t reserved_0;               /* 0 */
    uint64_t reserved_1;               /* 0 */
    uint64_t silent_frames;            /* audio frames given neutral JOC parameters */
    uint64_t capped_frames;            /* JOC payloads that declared more than 15 objects */
    uint64_t auto_selected_containers; /* JOC containers chosen among several candidates */
    uint64_t chanmap_pair_notes;       /* channel map named another extra pair than the JOC downmix */
    uint64_t missing_bed_notes;        /* a decoded bed channel missing from the OAMD bed */
    uint32_t output_channels;          /* floats per output frame: 16, the layout's count or 2 */
    uint32_t flushed;                  /* 1 once kyr_stream_flush has completed */
    uint64_t truncated_joc_frames;     /* 128-byte form only: JOC payloads ended inside joc_data */
} kyr_stream_stats;

#define KYR_STREAM_STATS_SIZE_V1 120u
#define KYR_STREAM_STATS_SIZE 128u

KYR_STATIC_ASSERT(sizeof(kyr_stream_stats) == 128, "kyr_stream_stats is 128 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, frames_processed) == 8, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, bytes_pushed) == 40, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, frames_ready) == 48, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, silent_frames) == 72, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, missing_bed_notes) == 104, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, output_channels) == 112, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, flushed) == 116, "kyr_stream_stats layout");
KYR_STATIC_ASSERT(offsetof(kyr_stream_stats, truncated_joc_frames) == 120, "kyr_stream_stats layout");

/* The opaque stream handle. */
typedef struct kyr_stream kyr_stream;

/* Creates a stream; on success *out receives the handle.  On failure *out is
 * left as it was.  The settings the conversion task also takes are checked
 * as kyr_task_validate checks them for the same output (objects16 output as
 * an ADM task), with the same code and words after the stage word
 * ("render: gain_db must be a finite value in [-200, 200]"), so that no
 * setting a stream accepts fails its pushes or its flush later: the tail,
 * gain and object delay, the speaker layout and metadata offset, and the
 * HRTF input of binaural output, which is read as validation reads it (a
 * missing file, one the system does not let the process reach, with the
 * system's reason: "render: the compiled HRTF cache cannot be read:
 * <path>: Permission denied", or a folder or device in its place, refused
 * before anything is read; a personalized model that cannot be loaded as
 * "binaural setup failed: ..."). */
KYR_API kyr_error kyr_stream_create(const kyr_stream_config* config, kyr_stream** out);
/* Pushes one piece of input.  frames_consumed / bytes_consumed (each may be
 * NULL) receive what was taken, as the kind of the push defines it: a push
 * that succeeds writes the count of its kind (bytes for E-AC-3, sample
 * frames for the others); one that fails, whatever refused it (its record
 * included), writes both, what it took through its kind's count and 0
 * through the other.
 * A stream holds at most 256 audio frames (1536 samples each) of waiting
 * input of each kind: E-AC-3 audio frames waiting for their core PCM (and
 * at most 64 KiB of bytes not yet cut into syncframes), core PCM waiting
 * for its audio frames, objects16 or speaker-layout PCM waiting for room in
 * the output (which renders while at most 16383 frames wait to be pulled).
 * A push takes what fits, rendering as it goes, and reports that; the rest
 * is the caller's to push again after pulling (objects16 is taken in whole
 * 1536-sample blocks unless the rest of the push fits, so the caller goes
 * on from the first block not taken).  A caller that pushes a long
 * programme before pulling thus keeps the stream's memory flat.  Bytes
 * whose first 256 audio frames carry no JOC payload could never render and
 * fail with KYR_ERR_EMDF_TRANSPORT.
 * Samples must be finite numbers.  Core PCM, speaker-layout PCM and
 * objects16 pushes look at each sample as they take it, and a NaN, +Inf or
 * -Inf ends the push with KYR_ERR_INPUT_FORMAT: what precedes it is taken,
 * counted and rendered as usual (the sample frames before it; for
 * objects16 the whole blocks before its block), it and the rest are not.
 * The refusal is not kept: the caller goes on from the count with finite
 * samples.  The detail names the sample by its audio frame (1536-sample
 * frames of that kind of input since the creation or the last reset), its
 * sample in the frame and its channel (the plane for objects16), e.g.
 * "dsp: frame 12: the core PCM pushed to the stream holds NaN in channel 3
 * (LFE) at sample 1104 of the frame; every sample must be a finite
 * number".
 * A push that takes nothing and returns KYR_OK was empty, or leaves the
 * caller something to do first.  An empty push (0 bytes, or 0 frames) is
 * taken wherever a push of its kind would be, as a call with nothing in
 * it: an E-AC-3 or core-PCM one renders the audio frames that waited for
 * room in the output, a core-PCM one fixes the core channel count as any
 * core-PCM push does, an objects16 or speaker-layout PCM one does nothing.
 * Otherwise output frames wait to be pulled, or, on E-AC-3 input, 256
 * audio frames wait for their core PCM (push core PCM) or 256 frames of
 * core PCM for their audio frames (push bytes).
 * A failure of the programme itself (bytes that stop being syncframes,
 * found by a push or by the flush; no JOC payload in the first 256 audio
 * frames; a bed plan that cannot be made; core PCM whose channel count
 * does not fit the programme; a frame that cannot be rendered, or whose
 * rendered output would hold a NaN or an infinity, in any output kind:
 * KYR_ERR_RENDER_FAILED, "render: frame 63: the rendered output is not
 * finite: +Inf in channel 0 at sample 1660 of the output", the channel of
 * objects16 output being its plane, nothing of that frame's output handed
 * out) is kept: every later push of any kind and every flush fail with its
 * code and detail, taking nothing, until a reset; a core-PCM push whose
 * channel count does not fit a programme already known takes nothing
 * either.
 * Only the refusal of a push's own input (its arguments, a non-finite
 * sample, a channel count that changed or that the configured PCM layout
 * does not take, a push after the flush) and of one audio frame's metadata
 * are not kept.
 * E-AC-3 bytes and core PCM need the object renderer that only a stream
 * created for E-AC-3 input has: pushed into another they are refused with
 * KYR_ERR_STATE ("stream is not an E-AC-3 input").  The other way
 * round a push is not held to the stream's input_kind: objects16 planes
 * and speaker-layout PCM pushed into a stream created for E-AC-3 input
 * are taken, not refused, as a stream of their own kind takes them.  Each
 * whole 1536-sample frame of them (speaker-layout PCM turned into object
 * planes by the layout that its channel count names) is rendered as soon
 * as it is complete and the output has room, into the same output as the
 * E-AC-3 frames, with the object metadata of the E-AC-3 frame rendered
 * last (when none was rendered yet, or that one carried none: the layout's
 * positions of a speaker-layout PCM push, or no new metadata); so it goes
 * out before E-AC-3 frames still waiting for their core PCM, and counts in
 * frames_processed and samples_processed as they do.  The flush completes
 * a last partial frame with silence.  Keep each stream to the input kind
 * it was created for. */
KYR_API kyr_error kyr_stream_push(kyr_stream* stream, const kyr_stream_input* input, uint32_t* frames_consumed,
                                  uint32_t* bytes_consumed);
/* Copies at most capacity_frames ready frames into output->samples; the
 * count is written to capacity_frames and *frames_pulled (may be NULL). */
KYR_API kyr_error kyr_stream_pull(kyr_stream* stream, kyr_stream_output* output, uint32_t* frames_pulled);
/* Ends the input: renders what is pending and the binaural tail.  A second
 * flush does nothing; pushes are refused until a reset.
 * E-AC-3 bytes that end inside a syncframe, or bytes that failed the
 * syncframe reader during a push, fail the flush as they fail a conversion
 * of the same bytes (stage "eac3_transport", the reader's code and
 * message, then " at byte " and the stream offset where the bytes stop
 * being syncframes): the audio frames before them are still rendered and
 * can be pulled, but no binaural tail follows, the stream is not flushed,
 * and every later flush and push fails the same way until a reset.  After
 * any other kept failure (see kyr_stream_push) the flush fails at once. */
KYR_API kyr_error kyr_stream_flush(kyr_stream* stream);
/* Back to the state right after creation; configuration and renderers kept. */
KYR_API kyr_error kyr_stream_reset(kyr_stream* stream);
/* Fills the 120- or 128-byte counters record. */
KYR_API kyr_error kyr_stream_status(const kyr_stream* stream, kyr_stream_stats* stats);
/* Frees the stream; NULL is accepted.  Always KYR_OK. */
KYR_API kyr_error kyr_stream_destroy(kyr_stream* stream);

KYR_EXTERN_C_END

#endif /* KYR_STREAM_H */
