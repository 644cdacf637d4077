// The stream records at the offsets and widths of the binary interface, as
// a C compiler lays them out, and the exported functions under their plain
// names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "kyr_stream.h"

extern "C" {
// This must match the C definition member for member, because the array is built in the C file and
// read here through this layout. The extern "C" block keeps the three names unmangled so they link
// to the C definitions.
struct stream_field {
    const char* name;
    size_t offset;
    size_t width;
};
extern const stream_field kyr_test_stream_fields[];
extern const size_t kyr_test_stream_field_count;
extern const size_t kyr_test_stream_record_sizes[4];
}

namespace {

// Expected sizes by index: config 104, input 64, output 64 and stats 128 bytes. A member added at
// the end of a record, or a change in padding, shows up here first.
TEST(StreamRecords, SizesOffsetsAndWidths) {
    EXPECT_EQ(kyr_test_stream_record_sizes[0], 104u);
    EXPECT_EQ(kyr_test_stream_record_sizes[1], 64u);
    EXPECT_EQ(kyr_test_stream_record_sizes[2], 64u);
    EXPECT_EQ(kyr_test_stream_record_sizes[3], 128u);
    // Each name maps to an {offset, width} pair. The table fixes the gaps between members too:
    // struct_size ends at 4 but input_kind starts at 8, and capacity_frames sits at 20, so a
    // layout that closes or moves such a gap fails.
    const std::map<std::string, std::pair<size_t, size_t>> expected = {
        {"kyr_stream_config.struct_size", {0, 4}},
        {"kyr_stream_config.input_kind", {8, 4}},
        {"kyr_stream_config.output_kind", {12, 4}},
        {"kyr_stream_config.speaker_layout_name", {16, 8}},
        {"kyr_stream_config.speaker_metadata_offset", {24, 4}},
        {"kyr_stream_config.binaural_mode", {28, 4}},
        {"kyr_stream_config.hrtf_path", {32, 8}},
        {"kyr_stream_config.kernels_path", {40, 8}},
        {"kyr_stream_config.binaural_tail_seconds", {48, 8}},
        {"kyr_stream_config.object_delay_samples", {56, 4}},
        {"kyr_stream_config.gain_db", {64, 8}},
        {"kyr_stream_config.native_threads", {72, 4}},
        {"kyr_stream_config.rosella_filterbank", {76, 4}},
        {"kyr_stream_config.personalized_headphone_path", {80, 8}},
        {"kyr_stream_config.kyrhrtf_room", {88, 4}},
        {"kyr_stream_config.pcm_layout_name", {96, 8}},
        {"kyr_stream_input.struct_size", {0, 4}},
        {"kyr_stream_input.kind", {8, 4}},
        {"kyr_stream_input.channels", {12, 4}},
        {"kyr_stream_input.sample_rate", {16, 4}},
        {"kyr_stream_input.frames", {20, 4}},
        {"kyr_stream_input.byte_count", {24, 4}},
        {"kyr_stream_input.bytes", {32, 8}},
        {"kyr_stream_input.samples", {40, 8}},
        {"kyr_stream_output.struct_size", {0, 4}},
        {"kyr_stream_output.capacity_frames", {20, 4}},
        {"kyr_stream_output.samples", {56, 8}},
        {"kyr_stream_stats.struct_size", {0, 4}},
        {"kyr_stream_stats.frames_processed", {8, 8}},
        {"kyr_stream_stats.frames_rendered", {16, 8}},
        {"kyr_stream_stats.samples_processed", {24, 8}},
        {"kyr_stream_stats.samples_output", {32, 8}},
        {"kyr_stream_stats.bytes_pushed", {40, 8}},
        {"kyr_stream_stats.frames_ready", {48, 8}},
        {"kyr_stream_stats.reserved_0", {56, 8}},
        {"kyr_stream_stats.reserved_1", {64, 8}},
        {"kyr_stream_stats.silent_frames", {72, 8}},
        {"kyr_stream_stats.capped_frames", {80, 8}},
        {"kyr_stream_stats.auto_selected_containers", {88, 8}},
        {"kyr_stream_stats.chanmap_pair_notes", {96, 8}},
        {"kyr_stream_stats.missing_bed_notes", {104, 8}},
        {"kyr_stream_stats.output_channels", {112, 4}},
        {"kyr_stream_stats.flushed", {116, 4}},
        {"kyr_stream_stats.truncated_joc_frames", {120, 8}},
    };
    // Checking the count first catches a FIELD added to the C list without an expected entry, or
    // the reverse.
    ASSERT_EQ(kyr_test_stream_field_count, expected.size());
    // The loop walks the C entries rather than the map, so every failure message carries the field
    // name.
    for (size_t i = 0; i < kyr_test_stream_field_count; ++i) {
        const stream_field& f = kyr_test_stream_fields[i];
        const auto it = expected.find(f.name);
        // ASSERT stops the test before the end iterator is dereferenced when a name is unknown.
        ASSERT_NE(it, expected.end()) << f.name;
        EXPECT_EQ(f.offset, it->second.first) << f.name;
        EXPECT_EQ(f.width, it->second.second) << f.name;
    }
}

TEST(StreamRecords, ExportedUnderPlainNames) {
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here and
    // dlerror explains why. RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym finds these only when they are exported under exactly these unmangled names.
    for (const char* name : {"kyr_stream_create", "kyr_stream_push", "kyr_stream_pull", "kyr_stream_flush",
                             "kyr_stream_reset", "kyr_stream_status", "kyr_stream_destroy"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Destroying nothing is allowed and succeeds.
    using DestroyFn = kyr_error (*)(kyr_stream*);
    // The call goes through the looked-up symbol, so this exercises the exported entry point
    // itself.
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(lib, "kyr_stream_destroy"));
    ASSERT_NE(destroy, nullptr);
    EXPECT_EQ(destroy(nullptr), KYR_OK);
    dlclose(lib);
}

}  // namespace
