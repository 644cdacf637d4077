/* Conversion task records, cancel tokens, events and task functions. */
#ifndef KYR_TASK_H
#define KYR_TASK_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* ---------------------------------------------------------------------------
 * Cancel token: one 32-bit atomic flag, 0 while running, 1 once requested.
 * ------------------------------------------------------------------------- */
typedef struct kyr_cancel_token kyr_cancel_token;

/* A new token with its flag 0; NULL when memory runs out. */
KYR_API kyr_cancel_token* kyr_cancel_token_create(void);
/* Sets the flag to 1 (final: there is no reset); NULL is ignored. */
KYR_API void kyr_cancel_token_request(kyr_cancel_token* token);
/* 1 when the token is not NULL and its flag is set, else 0. */
KYR_API int kyr_cancel_token_is_requested(const kyr_cancel_token* token);
/* Frees the token; NULL is ignored. */
KYR_API void kyr_cancel_token_destroy(kyr_cancel_token* token);

/* ---------------------------------------------------------------------------
 * Task configuration (filled by the caller, 208 bytes).
 * Text fields are NUL-terminated UTF-8 or NULL; NULL and "" mean the same.
 * ------------------------------------------------------------------------- */

/* kyr_task_config.operation */
#define KYR_OPERATION_ADM_BWF 0u  /* 25-channel ADM BWF master */
#define KYR_OPERATION_SPEAKER 1u  /* speaker-layout WAV */
#define KYR_OPERATION_BINAURAL 2u /* binaural WAV */

/* kyr_task_config.output_format */
#define KYR_OUTPUT_FORMAT_FLOAT32 0u
#define KYR_OUTPUT_FORMAT_PCM24 1u

/* kyr_task_config.flags */
#define KYR_TASK_FLAG_SKIP_SHA256 0x1u   /* do not hash the finished file */
#define KYR_TASK_FLAG_KEEP_RAW 0x2u      /* also write the 16-plane object intermediate */
#define KYR_TASK_FLAG_QUIET 0x4u         /* the tool's own quiet mode; not read */
#define KYR_TASK_FLAG_METADATA_ONLY 0x8u /* scan and report metadata, then stop */

/* kyr_task_config.clip_action: what to do when a PCM24 WAV would clip */
#define KYR_CLIP_ASK 0u
#define KYR_CLIP_CONTINUE 1u
#define KYR_CLIP_FLOAT32 2u
#define KYR_CLIP_ABORT 3u

typedef struct kyr_task_config {
    uint32_t struct_size;                    /* must be 208 */
    uint32_t version;                        /* not read by the library */
    const char* input_path;                  /* required */
    const char* ffmpeg_path;                 /* default: $FFMPEG, else "ffmpeg" on PATH */
    const char* bed_path;                    /* decoded core PCM (float32, 6 or 8 ch) */
    const char* work_dir;                    /* default: the system temporary directory */
    double eac3_drc_scale;                   /* passed to the decoder unchanged */
    int32_t eac3_target_level;               /* 0 = not passed */
    uint32_t operation;                      /* KYR_OPERATION_* */
    const char* output_path;                 /* required */
    uint32_t output_format;                  /* KYR_OUTPUT_FORMAT_* */
    uint32_t flags;                          /* KYR_TASK_FLAG_* */
    uint32_t clip_action;                    /* KYR_CLIP_* */
    const char* speaker_layout_name;         /* required for SPEAKER */
    uint32_t speaker_metadata_offset;        /* samples; default 1473 */
    uint32_t binaural_mode;                  /* 1 near, 2 far, 3 mid; default 3 */
    const char* hrtf_path;                   /* compiled HRTF cache (.kyrhrtf) */
    const char* kernels_path;                /* default: built-in kernel tables */
    double binaural_tail_seconds;            /* default 5 */
    double binaural_tail_threshold;          /* default 1e-8 */
    uint32_t binaural_chunk_frames;          /* not read */
    uint32_t adm_binaural_mode;              /* 0 off .. 4 unspecified */
    uint32_t trajectory_mode;                /* 0 compact, 1 dense64 */
    uint32_t object_delay_samples;           /* default 1473 */
    double gain_db;                          /* finite, within [-200, 200] */
    uint64_t max_frames;                     /* 0 = all */
    uint32_t progress_every;                 /* default 1000 */
    uint32_t native_threads;                 /* 0 = renderer default */
    uint32_t print_metadata;                 /* 0 none, 1 summary, 2 frames */
    const char* metadata_json_path;          /* metadata summary JSON, in place on success */
    kyr_cancel_token* cancel_token;          /* not owned; NULL = not cancellable */
    const char* personalized_headphone_path; /* wins over hrtf_path */
    uint32_t rosella_filterbank;             /* 1 public, 2 captured; 0 as 1 */
    uint32_t kyrhrtf_room;                   /* non-zero on */
} kyr_task_config;

KYR_STATIC_ASSERT(sizeof(kyr_task_config) == 208, "kyr_task_config is 208 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, input_path) == 8, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, eac3_drc_scale) == 40, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, output_path) == 56, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, speaker_layout_name) == 80, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, binaural_tail_seconds) == 112, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, gain_db) == 144, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, max_frames) == 152, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, metadata_json_path) == 176, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, cancel_token) == 184, "kyr_task_config layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_config, kyrhrtf_room) == 204, "kyr_task_config layout");

/* What a task writes: the product, and the metadata JSON at
 * metadata_json_path, are written under a temporary name beside their paths
 * ("<path>.<n>.partial") and put in place only when the task succeeds: a
 * failed or cancelled task leaves each path as it was (a FIFO or a
 * character device is written in place).  A file that replaces a regular
 * file takes that file's permission bits and, when the process runs as
 * root, its owner and group; a new file gets the mode the umask leaves.
 *
 * How a task shows a path (events, validation issues, the result's
 * error_message, the metadata JSON's "input"): as one line of UTF-8, a
 * backslash doubled; a line feed, a tab and a carriage return as \n, \t and
 * \r; any other control character and each byte that is no UTF-8 as \x and
 * two upper-case hexadecimal digits per byte; and, longer than 160 bytes so
 * shown, by its first and last 72 bytes around "...", cut between
 * characters.  Every text read from a file (the HRTF cache's and the
 * personalized model's names, keys and values, archive member names, NPY
 * types) is shown the same way, and a message cut to fit an event or a
 * result field is cut between characters and escapes, never inside one. */

/* ---------------------------------------------------------------------------
 * Task result (filled by the library, 752 bytes, version 2).
 * ------------------------------------------------------------------------- */

/* kyr_task_result.status */
#define KYR_TASK_STATUS_OK 0u
#define KYR_TASK_STATUS_FAILED 1u
#define KYR_TASK_STATUS_CANCELLED 2u

/* kyr_task_result.input_track_codec */
#define KYR_TRACK_CODEC_AC3 1u
#define KYR_TRACK_CODEC_EAC3 2u

typedef struct kyr_task_result {
    uint32_t struct_size; /* 752 */
    uint32_t version;     /* 2 */
    uint32_t status;      /* KYR_TASK_STATUS_* */
    int32_t error_code;   /* kyr_error of the outcome */
    char error_message[512];
    char error_stage[32];
    uint64_t input_frames;
    uint64_t output_samples;
    double duration_sec;           /* input_frames * 1536 / 48000 */
    uint32_t output_format_actual; /* 0 float32, 1 int24; before the product's
                                    * format is decided (a task that fails or
                                    * is cancelled first) the format it would
                                    * have had: 1 for the ADM master, the
                                    * requested one for a speaker or binaural
                                    * WAV; 0 for a metadata-only task */
    /* A container of several audio tracks: the track converted, as 1 + its
     * stream number in ffmpeg's listing (0:n), and its codec
     * (KYR_TRACK_CODEC_*); both 0 for an elementary stream or a container of
     * one audio track, and until the track is chosen.  (They fill what was
     * padding: the other offsets are unchanged.) */
    uint16_t input_track;
    uint16_t input_track_codec;
    double output_peak;
    uint64_t output_over_unity_values;
    uint64_t output_file_bytes;
    char output_sha256[72]; /* 64 lower-case hex characters, or empty */
    uint64_t oamd_payloads;
    uint64_t oamd_transitions;
    double t_decode_bed;
    double t_render;
    double t_write;
    double t_total;
    double t_render_dsp;
    double t_write_file;
} kyr_task_result;

KYR_STATIC_ASSERT(sizeof(kyr_task_result) == 752, "kyr_task_result is 752 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, error_message) == 16, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, error_stage) == 528, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, input_frames) == 560, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, output_format_actual) == 584, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, input_track) == 588, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, input_track_codec) == 590, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, output_peak) == 592, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, output_sha256) == 616, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, oamd_payloads) == 688, "kyr_task_result layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_result, t_write_file) == 744, "kyr_task_result layout");

/* ---------------------------------------------------------------------------
 * Validation issue (filled by the library, 312 bytes).  The bytes of the two
 * texts after their terminating NUL are zero.
 * ------------------------------------------------------------------------- */

#define KYR_SEVERITY_WARNING 1u
#define KYR_SEVERITY_ERROR 2u

typedef struct kyr_validation_issue {
    int32_t code;      /* kyr_error of the finding */
    uint32_t severity; /* 1 warning, 2 error */
    char field[48];    /* configuration field concerned */
    char message[256]; /* what is wrong */
} kyr_validation_issue;

KYR_STATIC_ASSERT(sizeof(kyr_validation_issue) == 312, "kyr_validation_issue is 312 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_validation_issue, field) == 8, "kyr_validation_issue layout");
KYR_STATIC_ASSERT(offsetof(kyr_validation_issue, message) == 56, "kyr_validation_issue layout");

/* ---------------------------------------------------------------------------
 * Events (filled by the library, 408 bytes) and the caller's sink (32 bytes).
 * The hexadecimal hundreds digit of a type is its group: 0x0nn lifecycle,
 * 0x1nn input and set-up, 0x2nn progress and stages, 0x3nn traces and notes,
 * 0x4nn output, 0x5nn warnings and errors.
 * ------------------------------------------------------------------------- */

#define KYR_EVENT_TASK_STARTED 0x001u
#define KYR_EVENT_TASK_DONE 0x003u
#define KYR_EVENT_TASK_FAILED 0x004u
#define KYR_EVENT_TASK_CANCELLED 0x005u
#define KYR_EVENT_INPUT 0x101u
#define KYR_EVENT_INPUT_SUMMARY 0x103u
#define KYR_EVENT_HRTF 0x110u
#define KYR_EVENT_RENDERER 0x120u
#define KYR_EVENT_PROGRESS 0x201u
#define KYR_EVENT_STAGE 0x202u
#define KYR_EVENT_FRAME 0x301u
#define KYR_EVENT_OAMD_COUNTS 0x302u
#define KYR_EVENT_NOTE 0x303u
#define KYR_EVENT_OUTPUT_OPENED 0x401u
#define KYR_EVENT_OUTPUT_FORMAT 0x402u
#define KYR_EVENT_OUTPUT_WRITTEN 0x403u
/* A file the task put in place is not where its path leads: its folder was
 * moved while the task ran (renamed away, another user's link put at its
 * name, say).  Level warning; the stage says which file: KYR_STAGE_OUTPUT
 * (stage_name "output") the product at output_path, KYR_STAGE_METADATA
 * ("metadata") the metadata JSON at metadata_json_path; at most one event
 * for each, once it is in place.  The message says where it is, in the
 * same words for both: "<its path now> (its folder was moved there while
 * the task ran)", or "(its folder was moved while the task ran; where to
 * cannot be told)". */
#define KYR_EVENT_OUTPUT_MOVED 0x404u
#define KYR_EVENT_WARNING 0x502u
#define KYR_EVENT_ERROR 0x503u

/* Event levels (3 is not used). */
#define KYR_LEVEL_TRACE 0u
#define KYR_LEVEL_DEBUG 1u
#define KYR_LEVEL_INFO 2u
#define KYR_LEVEL_WARNING 4u
#define KYR_LEVEL_ERROR 5u

typedef struct kyr_event {
    uint32_t struct_size;  /* 408 */
    uint32_t type;         /* KYR_EVENT_* */
    uint64_t sequence;     /* 1 for the first event of the task, then +1 */
    uint64_t timestamp_us; /* microseconds since the task started */
    uint64_t frames_done;  /* progress events only */
    uint64_t frames_total;
    uint64_t samples_done; /* progress events only */
    uint64_t samples_total;
    uint32_t stage; /* kyr_stage */
    uint32_t reserved0;
    double fraction; /* frames_done / frames_total; -1 without a total */
    double elapsed_seconds;
    double speed;            /* multiples of real time (progress events only) */
    uint64_t output_samples; /* progress events only */
    uint64_t reserved1;
    double output_seconds; /* progress events only */
    int32_t code;          /* kyr_error of failure, cancellation and error events */
    uint32_t level;        /* KYR_LEVEL_* */
    char stage_name[32];
    char message[256];
} kyr_event;

KYR_STATIC_ASSERT(sizeof(kyr_event) == 408, "kyr_event is 408 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_event, sequence) == 8, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, stage) == 56, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, fraction) == 64, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, output_seconds) == 104, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, code) == 112, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, stage_name) == 120, "kyr_event layout");
KYR_STATIC_ASSERT(offsetof(kyr_event, message) == 152, "kyr_event layout");

typedef void (*kyr_event_callback)(void* user, const kyr_event* event);

typedef struct kyr_event_sink {
    uint32_t struct_size;        /* 32 by convention; not examined */
    uint32_t reserved;           /* not examined */
    kyr_event_callback callback; /* NULL: nothing is delivered */
    void* user;                  /* first argument of every call */
    uint32_t min_type;           /* lowest type delivered; 0 = no lower bound */
    uint32_t max_type;           /* highest type delivered; 0 = no upper bound */
} kyr_event_sink;

KYR_STATIC_ASSERT(sizeof(kyr_event_sink) == 32, "kyr_event_sink is 32 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_event_sink, callback) == 8, "kyr_event_sink layout");
KYR_STATIC_ASSERT(offsetof(kyr_event_sink, min_type) == 24, "kyr_event_sink layout");

/* ---------------------------------------------------------------------------
 * Task functions.
 * ------------------------------------------------------------------------- */

/* Checks the configuration.  Stores the issue count (warnings and errors)
 * through `count` and copies the first min(count, capacity) issues into
 * `issues`.  Returns 1 for a NULL or wrongly sized configuration (nothing
 * written), 2 when an error was found, else 0 (3 when memory runs out).
 * A failure sets the thread's last error detail (kyr_last_error_detail),
 * for 2 to "config: " and the first error's message, the words
 * kyr_task_execute fails with; a success clears it.
 * A binaural task's HRTF input is read as its runtime would read it (the
 * personalized model, or else the compiled cache and the kernel tables)
 * and judged with the codes and words kyr_stream_create uses.
 * Nothing is created or written; a metadata JSON FIFO is opened and closed
 * again, to see that a process reads it (its reader, should it stop at its
 * first end, needs the caller to hold the FIFO open meanwhile;
 * kyr_task_execute holds it itself until the JSON is written). */
KYR_API int kyr_task_validate(const kyr_task_config* config, kyr_validation_issue* issues, uint32_t capacity,
                              uint32_t* count);

/* Runs the whole conversion on the calling thread.  Returns 1 for a NULL or
 * wrongly sized configuration, otherwise the task's outcome code.
 * Every failure sets the thread's last error detail to the failure's stage
 * word, ": " and its message (the result's error_stage and error_message,
 * the message not cut to its field; "output: task cancelled" after a
 * cancellation), so a caller without a result record learns why too; a
 * success clears it.  A result record must say its own size: struct_size
 * 752, or 0 for a zeroed record; it is then zeroed and filled whatever else
 * the caller left in it.  A record whose struct_size says anything else (a
 * record of another size) is refused with 1: only its first 4 bytes are
 * read, and nothing is written into it.  For a NULL or wrongly sized
 * configuration the result is filled (status 1, error_code 1, stage
 * "config") only when its struct_size already says 752, and otherwise left
 * untouched.
 *
 * Child processes.  ffmpeg runs in a process group of its own with whatever
 * it starts, and the group is ended before the call returns: cancelled, it
 * is asked to end (SIGTERM) and killed if not gone 0.5 s later; when ffmpeg
 * ends by itself, what is left of its group is killed.  A process that
 * leaves the group (a session or group of its own, as a wrapper named by
 * ffmpeg_path may start one) is beyond the library's reach and may outlive
 * the call; it never keeps the call waiting, though: once ffmpeg and its
 * group have ended, a pipe or log such a process holds open is not waited
 * for.  The library leaves its host process as it found it: it collects only
 * its own children, by their ids, and while ffmpeg runs it passes the
 * terminal's SIGINT and SIGQUIT on to ffmpeg's group (unless the host
 * ignores them), putting the host's handling back afterwards.  A host that
 * must have nothing outlive a run owns its process and can do more, as
 * kyr_cli does: it makes itself a child subreaper (prctl
 * PR_SET_CHILD_SUBREAPER), so that what leaves the group stays its
 * descendant, and ends its descendants after the call.  Such a host must not
 * collect children of any id during the call (waitpid(-1), SIGCHLD ignored):
 * ffmpeg's exit status is the library's. */
KYR_API int kyr_task_execute(const kyr_task_config* config, const kyr_event_sink* sink, kyr_task_result* result);

/* ---------------------------------------------------------------------------
 * Task report (filled by the caller and the library, 536 bytes): a JSON
 * report of a task's result that the task writes itself.
 * ------------------------------------------------------------------------- */

typedef struct kyr_task_report {
    uint32_t struct_size; /* must be 536 */
    uint32_t written;     /* out: 1 when the report was written (at `path`,
                           * unless `reason` says where), else 0 */
    const char* path;     /* in: NUL-terminated UTF-8, required */
    int32_t error;        /* out: 0 when written, else the errno of why not */
    uint32_t reserved;    /* out: 0 */
    char reason[512];     /* out: why it was not written: the system's reason
                           * ("Permission denied", "No space left on
                           * device") or what keeps the path from taking a
                           * report (a symbolic link that leads nowhere, in
                           * kyr_cli's words: "the report path is a symbolic
                           * link that leads nowhere: <path> leads to
                           * <where>, which does not exist; a link is
                           * written through, never replaced"); "" when it
                           * was written at `path`.  When
                           * it was written but its folder was moved while
                           * the task ran, where it is: "<its path now> (its
                           * folder was moved there while the task ran)", or
                           * "(its folder was moved while the task ran; where
                           * to cannot be told)" */
} kyr_task_report;

KYR_STATIC_ASSERT(sizeof(kyr_task_report) == 536, "kyr_task_report is 536 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_task_report, written) == 4, "kyr_task_report layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_report, path) == 8, "kyr_task_report layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_report, error) == 16, "kyr_task_report layout");
KYR_STATIC_ASSERT(offsetof(kyr_task_report, reason) == 24, "kyr_task_report layout");

/* Runs the task as kyr_task_execute does (the same return, result, events
 * and error detail) and writes the JSON text of its result
 * (kyr_task_result_to_json's, and a line feed) to report->path, however the
 * task ends: done, failed (a configuration validation refuses included) or
 * cancelled, once the result is final.  The path is walked when the task is
 * validated, with its other written names, and what it leads to is held:
 * a folder still to be made for it is made once for every file of the task
 * that goes into it (the product, its spool, the kept intermediate, the
 * work folder) and reached through its descriptor from then on, never by
 * its name again, so the report goes where the product went, whatever the
 * folder's name leads to by the end (renamed away, a link put in its place:
 * `reason` then says where the report is, and KYR_EVENT_OUTPUT_MOVED events
 * where the product and the metadata JSON are).  The metadata JSON makes no folder: its
 * folder must be there when the task is validated, or be made first for
 * the work folder of a container; the task refuses it otherwise.  The
 * report is written as the metadata JSON is: under a temporary name beside
 * the path ("<path>.<n>.partial"), put in place whole, taking an earlier
 * file's permission bits (and, as root, its owner and group) only when the
 * name still holds the very file found at validation; a symbolic link is
 * written through; a FIFO or a character device is written in place (a
 * wait for a FIFO's reader to take more ends when the cancel token is set).
 * The folders the task made are removed when empty only after it: a folder
 * made for the report stays with the report in it.
 * The report is not written when its path is a folder, a socket or a block
 * device, names a file the task reads or writes (the input, the output, the
 * metadata JSON, ...), the work folder would be made at it or over it, or
 * it is another user's link or file in a folder all may write with the
 * sticky bit (see the library's rule of shared folders); none of these is a
 * configuration error of the task, which runs as it would without a
 * report.  A write that fails says the system's reason.  No file is made
 * through a symbolic link that leads nowhere, as kyr_cli makes none: at the
 * path (a dangling link, whoever's it is and wherever it leads; the file
 * would be made where it leads) or above it, where a folder would have to
 * be made, the report is not written, and `reason` says why in kyr_cli's
 * words (error EEXIST, what an open that makes only a new file meets
 * there; "the report path is a symbolic link that leads nowhere: <path>
 * leads to <where>, which does not exist; a link is written through, never
 * replaced", "the report path cannot be made: <path>: <link> is a symbolic
 * link that leads nowhere (to <where>)").
 * A report record must say its own size (536); NULL or any other size is
 * refused with 1 before anything runs (only its first 4 bytes are read, and
 * nothing is written anywhere).  Otherwise `written`, `error`, `reserved`
 * and `reason` are always set; a NULL or empty path is refused with 1
 * before anything runs (error EINVAL).  A configuration or result record
 * that kyr_task_execute refuses is refused alike, and no report is
 * written ("the task did not run: ..." in `reason`).  The result may be
 * NULL: the report is still the result's text.  The report's own failure
 * changes neither the return nor the error detail: `written` tells. */
KYR_API int kyr_task_execute_reported(const kyr_task_config* config, const kyr_event_sink* sink,
                                      kyr_task_result* result, kyr_task_report* report);

/* The result as JSON text.  Stores text length + 1 through `needed`; a NULL
 * buffer is a size query (0).  Returns 1 for a NULL result, a result whose
 * struct_size is not 752 (only its first 4 bytes are read then) or a buffer
 * too small (left untouched), else 0 (3 when memory runs out).  A failure sets
 * the thread's last error detail; a success leaves it as it was (the
 * failed task's detail stays readable). */
KYR_API int kyr_task_result_to_json(const kyr_task_result* result, char* buffer, size_t capacity, size_t* needed);

KYR_EXTERN_C_END

#endif /* KYR_TASK_H */
