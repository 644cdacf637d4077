/* The stream records as a C compiler lays them out (the header must hold
 * in C as well as in C++). */
#include <stddef.h>

#include "kyr_stream.h"

/* One entry per checked member: a "type.member" name, the member's byte offset and its byte width.
   The C++ test matches each entry to its expected table by that name, so this record's shape must
   stay identical to its copy there. */
struct stream_field {
    const char* name;
    size_t offset;
    size_t width;
};

/* Adjacent string literals join the stringized type and member into one name such as
   "kyr_stream_config.gain_db". sizeof applied through a null pointer is never evaluated, so it
   only yields the member's declared width. */
#define FIELD(type, name) \
    { #type "." #name, offsetof(type, name), sizeof(((type*)0)->name) }

/* Because this file is compiled as C, these offsets are the ones a C compiler assigns. The list
   spans the config, input, output and stats records, and its length must equal the size of the
   test's expected table. */
const struct stream_field kyr_test_stream_fields[] = {
    FIELD(kyr_stream_config, struct_size),
    FIELD(kyr_stream_config, input_kind),
    FIELD(kyr_stream_config, output_kind),
    FIELD(kyr_stream_config, speaker_layout_name),
    FIELD(kyr_stream_config, speaker_metadata_offset),
    FIELD(kyr_stream_config, binaural_mode),
    FIELD(kyr_stream_config, hrtf_path),
    FIELD(kyr_stream_config, kernels_path),
    FIELD(kyr_stream_config, binaural_tail_seconds),
    FIELD(kyr_stream_config, object_delay_samples),
    FIELD(kyr_stream_config, gain_db),
    FIELD(kyr_stream_config, native_threads),
    FIELD(kyr_stream_config, rosella_filterbank),
    FIELD(kyr_stream_config, personalized_headphone_path),
    FIELD(kyr_stream_config, kyrhrtf_room),
    FIELD(kyr_stream_config, pcm_layout_name),
    FIELD(kyr_stream_input, struct_size),
    FIELD(kyr_stream_input, kind),
    FIELD(kyr_stream_input, channels),
    FIELD(kyr_stream_input, sample_rate),
    FIELD(kyr_stream_input, frames),
    FIELD(kyr_stream_input, byte_count),
    FIELD(kyr_stream_input, bytes),
    FIELD(kyr_stream_input, samples),
    FIELD(kyr_stream_output, struct_size),
    FIELD(kyr_stream_output, capacity_frames),
    FIELD(kyr_stream_output, samples),
    FIELD(kyr_stream_stats, struct_size),
    FIELD(kyr_stream_stats, frames_processed),
    FIELD(kyr_stream_stats, frames_rendered),
    FIELD(kyr_stream_stats, samples_processed),
    FIELD(kyr_stream_stats, samples_output),
    FIELD(kyr_stream_stats, bytes_pushed),
    FIELD(kyr_stream_stats, frames_ready),
    FIELD(kyr_stream_stats, reserved_0),
    FIELD(kyr_stream_stats, reserved_1),
    FIELD(kyr_stream_stats, silent_frames),
    FIELD(kyr_stream_stats, capped_frames),
    FIELD(kyr_stream_stats, auto_selected_containers),
    FIELD(kyr_stream_stats, chanmap_pair_notes),
    FIELD(kyr_stream_stats, missing_bed_notes),
    FIELD(kyr_stream_stats, output_channels),
    FIELD(kyr_stream_stats, flushed),
    FIELD(kyr_stream_stats, truncated_joc_frames),
};
/* The count comes from the array itself, so adding a FIELD line needs no other edit here. */
const size_t kyr_test_stream_field_count = sizeof(kyr_test_stream_fields) / sizeof(kyr_test_stream_fields[0]);
/* Fixed order: config, input, output, stats. The test reads these by index 0 to 3, so reordering
   would compare each size against another record's value. */
const size_t kyr_test_stream_record_sizes[4] = {sizeof(kyr_stream_config), sizeof(kyr_stream_input),
                                                sizeof(kyr_stream_output), sizeof(kyr_stream_stats)};
