// Generated E-AC-3 JOC programmes through a stream: the same bytes and core
// PCM give the objects16 of the conversion task (its kept intermediate), and
// the speaker and binaural output of the speaker step and of both binaural
// runtimes driven frame by frame over those objects16 with each frame's
// metadata, bit for bit, whatever the sizes of the pushes; beds are pinned
// once per stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "core/bed_channels.h"
#include "core/bed_layout_map.h"
#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "e2e/programme.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "kyr_core.h"
#include "layouts/speaker_layouts.h"
#include "oamd/oamd_parser.h"
#include "speaker/speaker_step.h"
#include "stream/stream.h"
#include "stream/stream_fixture.h"
#include "stream/stream_hrtf_files.h"
#include "tools/test_env.h"

namespace kyr::stream_test {
namespace {

using e2e::Programme;

struct Loaded {
    Programme p;
    std::vector<uint8_t> bytes;
    std::vector<float> core;
    uint32_t channels = 0;
    std::vector<size_t> frame_ends;  // byte offset where each audio frame ends
};

bool load(const test::TempDir& dir, const std::string& name, const std::string& args, Loaded* out) {
    if (!e2e::generate(dir.path().string(), name, args, &out->p)) return false;
    out->bytes = test::read_file(out->p.stream());
    out->core = e2e::read_floats(out->p.core_pcm());
    out->channels = static_cast<uint32_t>(out->p.pcm_channels.size());
    eac3::FrameReader reader;
    reader.push(out->bytes.data(), out->bytes.size());
    reader.eof = true;
    std::vector<eac3::Frame> group;
    eac3::Frame f;
    while (reader.next(&f) == 0) {
        for (const eac3::Frame& g : group) {
            if (eac3::same_key(g, f)) {
                out->frame_ends.push_back(f.offset);
                group.clear();
                break;
            }
        }
        group.push_back(f);
    }
    out->frame_ends.push_back(out->bytes.size());
    EXPECT_EQ(out->frame_ends.size(), static_cast<size_t>(out->p.frames));
    EXPECT_EQ(out->core.size(), static_cast<size_t>(out->p.frames) * kFrame * out->channels);
    return !::testing::Test::HasFailure();
}

kyr_error push_bytes(kyr_stream* s, const uint8_t* bytes, size_t n) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
    in.bytes = bytes;
    in.byte_count = static_cast<uint32_t>(n);
    return kyr_stream_push(s, &in, nullptr, nullptr);
}

kyr_error push_core(kyr_stream* s, const float* pcm, size_t frames, uint32_t channels) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_CORE_PCM);
    in.samples = pcm;
    in.frames = static_cast<uint32_t>(frames);
    in.channels = channels;
    return kyr_stream_push(s, &in, nullptr, nullptr);
}

enum class Feed { lockstep, one_push, bytewise, pcm_first };

// The whole programme through one stream, then flush and pull.
std::vector<float> run(kyr_stream* s, const Loaded& l, Feed feed, uint32_t out_channels) {
    const size_t frames = l.frame_ends.size();
    auto fail = [&](const char* what) {
        ADD_FAILURE() << what << ": " << kyr_last_error_detail();
        return std::vector<float>{};
    };
    switch (feed) {
        case Feed::lockstep: {
            size_t from = 0;
            for (size_t f = 0; f < frames; ++f) {
                if (push_bytes(s, l.bytes.data() + from, l.frame_ends[f] - from) != KYR_OK) return fail("bytes");
                from = l.frame_ends[f];
                if (push_core(s, l.core.data() + f * kFrame * l.channels, kFrame, l.channels) != KYR_OK) {
                    return fail("core");
                }
            }
            break;
        }
        case Feed::one_push:
            if (push_bytes(s, l.bytes.data(), l.bytes.size()) != KYR_OK) return fail("bytes");
            if (push_core(s, l.core.data(), frames * kFrame, l.channels) != KYR_OK) return fail("core");
            break;
        case Feed::bytewise:
            for (size_t i = 0; i < l.bytes.size(); ++i) {
                if (push_bytes(s, l.bytes.data() + i, 1) != KYR_OK) return fail("byte");
                // One core sample frame for every few bytes, the rest after.
                const size_t t = i * kFrame * frames / l.bytes.size();
                if (i % 16 == 0 && push_core(s, l.core.data() + t * l.channels, 0, l.channels) != KYR_OK) {
                    return fail("empty core");
                }
            }
            for (size_t t = 0; t < frames * kFrame; t += 7) {
                const size_t n = std::min<size_t>(7, frames * kFrame - t);
                if (push_core(s, l.core.data() + t * l.channels, n, l.channels) != KYR_OK) return fail("core");
            }
            break;
        case Feed::pcm_first:
            if (push_core(s, l.core.data(), frames * kFrame, l.channels) != KYR_OK) return fail("core");
            for (size_t i = 0; i < l.bytes.size(); i += 1000) {
                const size_t n = std::min<size_t>(1000, l.bytes.size() - i);
                if (push_bytes(s, l.bytes.data() + i, n) != KYR_OK) return fail("bytes");
            }
            break;
    }
    if (kyr_stream_flush(s) != KYR_OK) return fail("flush");
    return pull_all(s, out_channels, 5000);
}

// The task's kept objects16 intermediate, frame by frame as 16 planes.
std::vector<float> task_objects16(const test::TempDir& dir, const Loaded& l) {
    const std::string output = dir.file(l.p.name + ".master.wav");
    const std::string core = l.p.core_pcm();
    const std::string in = l.p.stream();
    kyr_task_config config{};
    config.struct_size = sizeof(kyr_task_config);
    config.input_path = in.c_str();
    config.output_path = output.c_str();
    config.work_dir = dir.path().c_str();
    config.bed_path = core.c_str();
    config.operation = KYR_OPERATION_ADM_BWF;
    config.flags = KYR_TASK_FLAG_SKIP_SHA256 | KYR_TASK_FLAG_KEEP_RAW;
    kyr_task_result result{};
    const int rc = kyr_task_execute(&config, nullptr, &result);
    EXPECT_EQ(rc, 0) << result.error_stage << ": " << result.error_message;
    const std::vector<float> interleaved = e2e::read_floats(output + ".objects16.f32le");
    std::vector<float> planar(interleaved.size());
    for (size_t f = 0; f < interleaved.size() / kFrameFloats; ++f) {
        for (size_t t = 0; t < kFrame; ++t) {
            for (size_t p = 0; p < 16; ++p) {
                planar[f * kFrameFloats + p * kFrame + t] = interleaved[f * kFrameFloats + t * 16 + p];
            }
        }
    }
    return planar;
}

struct FrameMeta {
    bool has_update = false;
    oamd::OamdUpdate update;
    uint64_t sample_offset = 0;  // the OAMD payload's EMDF sample offset
    std::vector<oamd::BedAssignment> beds;
};

// Each audio frame's OAMD update and bed assignments, read with the
// library's parsers (lenient, as for speaker output).
std::vector<FrameMeta> frame_metadata(const Loaded& l) {
    std::vector<FrameMeta> out;
    eac3::FrameReader reader;
    reader.push(l.bytes.data(), l.bytes.size());
    reader.eof = true;
    eac3::Frame f;
    size_t frame = 0;
    out.resize(l.frame_ends.size());
    std::vector<uint8_t> payload;
    while (reader.next(&f) == 0) {
        while (f.offset >= l.frame_ends[frame]) ++frame;
        bool present = false;
        bool automatic = false;
        emdf::Container c;
        const size_t size = static_cast<size_t>(f.size);
        if (!emdf::find_joc_emdf_optional(f.data, size, &present, &c, joc::score_container_as_joc, &automatic).ok() ||
            !present) {
            continue;
        }
        const emdf::Payload* ref = emdf::first_payload(c, emdf::kPayloadIdOamd);
        if (ref == nullptr) continue;
        EXPECT_TRUE(emdf::extract_payload_bytes(f.data, size, *ref, &payload).ok());
        FrameMeta& m = out[frame];
        m.update = oamd::OamdUpdate{};
        m.has_update = oamd::parse_id11_state(payload.data(), payload.size(), &m.update).ok();
        m.sample_offset = ref->sample_offset;
        EXPECT_TRUE(oamd::parse_id11_bed_assignments(payload.data(), payload.size(), &m.beds).ok());
    }
    return out;
}

// The speaker step driven directly with the task's objects16 and each
// frame's update; beds pinned from the first frame whose bed assignments
// resolve, when the programme is made of beds alone.
std::vector<float> speaker_reference(const Loaded& l, const std::vector<float>& objects16, const char* layout_name) {
    speaker::SpeakerStep step;
    EXPECT_TRUE(speaker::layout_by_name(layout_name, &step.layout));
    step.panner = ekyr_speaker_renderer_create(step.layout.group_bitfield);
    for (int slot = 0; slot < 16; ++slot) {
        step.positions[slot][0] = step.positions[slot][1] = slot == 0 ? 16384 : 0;
        step.positions[slot][2] = 0;
    }
    const std::vector<FrameMeta> meta = frame_metadata(l);
    bool beds_done = false;
    std::vector<float> out;
    std::vector<float> frame(kFrameFloats);
    for (size_t f = 0; f < meta.size(); ++f) {
        const FrameMeta& m = meta[f];
        if (!beds_done && !m.beds.empty()) {
            const bool pin =
                m.has_update && m.update.beds_present && !m.update.isf_present && !m.update.dynamic_present;
            const joc::BedLayout bed = joc::resolve_bed_layout(m.beds, pin);
            if (bed.valid) {
                beds_done = true;
                for (size_t i = 0; pin && i < bed.channels.size() && i < 15; ++i) {
                    uint16_t q[3];
                    if (joc::layout_bed_anchor(static_cast<uint32_t>(step.layout.code), bed.channels[i], q) ||
                        joc::bed_channel_q15(bed.channels[i], q)) {
                        step.bed_anchor_set[i] = true;
                        for (int a = 0; a < 3; ++a) step.bed_anchors[i][a] = static_cast<int16_t>(q[a]);
                    }
                }
            }
        }
        std::copy(objects16.begin() + static_cast<std::ptrdiff_t>(f * kFrameFloats),
                  objects16.begin() + static_cast<std::ptrdiff_t>((f + 1) * kFrameFloats), frame.begin());
        std::string error;
        const Status s = speaker::step(&step, frame, m.has_update ? &m.update : nullptr, &error);
        EXPECT_TRUE(s.ok()) << error;
        for (double v : step.output) out.push_back(static_cast<float>(v));
    }
    ekyr_speaker_renderer_destroy(step.panner);
    return out;
}

// A binaural runtime driven directly over the task's objects16 with each
// frame's update and sample offset, the default object delay, the beds of
// a beds-only programme pinned at the first frame whose assignments
// resolve; then the tail.  Taken output as float.
constexpr double kTailSeconds = 0.25;

template <class Runtime, class Pin, class Take>
std::vector<float> binaural_reference(Runtime& rt, const Loaded& l, const std::vector<float>& objects16, Pin pin,
                                      Take take) {
    const std::vector<FrameMeta> meta = frame_metadata(l);
    bool beds_done = false;
    std::vector<float> out;
    std::vector<double> taken;
    for (size_t f = 0; f < meta.size(); ++f) {
        const FrameMeta& m = meta[f];
        if (!beds_done && !m.beds.empty()) {
            const bool pinned =
                m.has_update && m.update.beds_present && !m.update.isf_present && !m.update.dynamic_present;
            const joc::BedLayout bed = joc::resolve_bed_layout(m.beds, pinned);
            if (bed.valid) {
                beds_done = true;
                for (size_t i = 0; pinned && i < bed.channels.size() && i < 15; ++i) {
                    double p[3];
                    if (joc::bed_channel_adm_position(bed.channels[i], p)) pin(static_cast<int>(i) + 1, p);
                }
            }
        }
        const Status s = rt.submit_frame(objects16.data() + f * kFrameFloats, m.has_update ? &m.update : nullptr,
                                         static_cast<int64_t>(f), static_cast<int64_t>(m.sample_offset), 1473);
        EXPECT_TRUE(s.ok()) << s.message;
        take(&taken);
        for (double v : taken) out.push_back(static_cast<float>(v));
    }
    std::vector<double> tail;
    const Status s = rt.finish(rt.finish_capacity(kTailSeconds), &tail);
    EXPECT_TRUE(s.ok()) << s.message;
    for (double v : tail) out.push_back(static_cast<float>(v));
    return out;
}

std::vector<float> kyrhrtf_reference(const Loaded& l, const std::vector<float>& objects16) {
    hrtf::Field field;
    EXPECT_TRUE(hrtf::load_kyrhrtf(hrtf_files().cache, &field).ok());
    binaural::KyrhrtfRuntime rt;
    EXPECT_TRUE(
        rt.open(field, hrtf::builtin_kernels(), binaural::profile_for_mode(3), binaural::room_constants(1)).ok());
    return binaural_reference(
        rt, l, objects16,
        [&](int object, const double* p) {
            rt.timeline.set_fixed_position(object, {p[0], p[1], p[2]});
        },
        [&](std::vector<double>* out) {
            out->swap(rt.output);
            rt.output.clear();
        });
}

std::vector<float> rosella_reference(const Loaded& l, const std::vector<float>& objects16) {
    hrtf::RosellaModel model;
    EXPECT_TRUE(hrtf::load_personalized_headphone(hrtf_files().model, &model).ok());
    hrtf::RosellaRenderOptions options;
    options.tail_seconds = kTailSeconds;
    hrtf::RosellaRuntime rt;
    EXPECT_TRUE(rt.open(model, options).ok());
    return binaural_reference(
        rt, l, objects16, [&](int object, const double* p) { rt.set_fixed_position(object, p); },
        [&](std::vector<double>* out) { rt.take_output(out); });
}

struct ProgrammeCase {
    const char* name;
    const char* args;
};

const ProgrammeCase kProgrammes[] = {
    {"ffmpeg_core_lfe", "--frames 6 --config 0 --objects 4 --programme lfe"},
    {"seven_channel_bed_only", "--frames 6 --config 1 --objects 6 --programme bed_only"},
    {"seven_channel_bed", "--frames 6 --config 4 --objects 5 --programme bed --md-offset 7"},
};

class StreamProgramme : public ::testing::TestWithParam<ProgrammeCase> {};

TEST_P(StreamProgramme, SameAsTheConversionTask) {
    test::TempDir dir;
    Loaded l;
    ASSERT_TRUE(load(dir, "p", GetParam().args, &l));
    const std::vector<float> task = task_objects16(dir, l);
    ASSERT_EQ(task.size(), l.frame_ends.size() * kFrameFloats);

    for (Feed feed : {Feed::lockstep, Feed::one_push, Feed::pcm_first, Feed::bytewise}) {
        SCOPED_TRACE(static_cast<int>(feed));
        StreamPtr s = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
        const std::vector<float> out = run(s.get(), l, feed, 16);
        ASSERT_EQ(out.size(), task.size());
        ASSERT_TRUE(out == task) << "objects16 differ from the task's";
        const kyr_stream_stats st = stats(s.get());
        EXPECT_EQ(st.frames_processed, l.frame_ends.size());
        EXPECT_EQ(st.silent_frames, 0u);
        EXPECT_EQ(st.bytes_pushed, l.bytes.size());
    }
    // The object renderer's own threads change nothing.
    kyr_stream_config c = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16);
    c.native_threads = 4;
    StreamPtr threaded = make_stream(c);
    EXPECT_TRUE(run(threaded.get(), l, Feed::lockstep, 16) == task);

    // Speaker output: the speaker step over the task's objects16.
    const std::vector<float> expected = speaker_reference(l, task, "7.1.4");
    kyr_stream_config sc = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_SPEAKER);
    sc.speaker_layout_name = "7.1.4";
    for (Feed feed : {Feed::lockstep, Feed::bytewise}) {
        StreamPtr s = make_stream(sc);
        const std::vector<float> out = run(s.get(), l, feed, 12);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "speaker output differs from the speaker step's";
        // After a reset the same programme renders exactly as in a new
        // stream: no metadata-renderer state of the first run is left.
        ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
        EXPECT_TRUE(run(s.get(), l, feed, 12) == expected) << "a reset stream renders differently";
    }

    // Binaural output through either runtime: the runtime over the task's
    // objects16, with the same updates, offsets and pins.
    for (bool personalized : {false, true}) {
        SCOPED_TRACE(personalized ? "personalized" : "compiled");
        const std::vector<float> reference = personalized ? rosella_reference(l, task) : kyrhrtf_reference(l, task);
        ASSERT_GT(reference.size(), 0u);
        kyr_stream_config bc = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_BINAURAL);
        bc.binaural_tail_seconds = kTailSeconds;
        bc.kyrhrtf_room = 1;
        if (personalized) {
            bc.personalized_headphone_path = hrtf_files().model.c_str();
        } else {
            bc.hrtf_path = hrtf_files().cache.c_str();
        }
        for (Feed feed : {Feed::lockstep, Feed::one_push}) {
            StreamPtr s = make_stream(bc);
            const std::vector<float> out = run(s.get(), l, feed, 2);
            ASSERT_EQ(out.size(), reference.size());
            EXPECT_TRUE(out == reference) << "binaural output differs from the runtime's";
        }
    }
}

// The task's speaker or binaural product of the programme as float32 PCM,
// read back by ffmpeg.
void task_product(const test::TempDir& dir, const Loaded& l, uint32_t operation, const char* name,
                  void (*edit)(kyr_task_config*), std::vector<float>* out) {
    const std::string output = dir.file(l.p.name + "." + name + ".wav");
    const std::string core = l.p.core_pcm();
    const std::string in = l.p.stream();
    kyr_task_config config{};
    config.struct_size = sizeof(kyr_task_config);
    config.input_path = in.c_str();
    config.output_path = output.c_str();
    config.work_dir = dir.path().c_str();
    config.bed_path = core.c_str();
    config.operation = operation;
    config.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
    config.flags = KYR_TASK_FLAG_SKIP_SHA256;
    edit(&config);
    kyr_task_result result{};
    const int rc = kyr_task_execute(&config, nullptr, &result);
    ASSERT_EQ(rc, 0) << result.error_stage << ": " << result.error_message;
    const std::string raw = output + ".f32le";
    const test::CommandResult r =
        test::run_command("ffmpeg -hide_banner -nostdin -loglevel error -i " + test::quoted(output) +
                          " -f f32le -c:a pcm_f32le -y " + test::quoted(raw) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    *out = e2e::read_floats(raw);
}

// The same bytes and core PCM through the task's speaker and binaural
// products and through a stream: the same float32 samples, the task's
// trimmed binaural file being a prefix of the stream's output with its
// whole tail.
TEST_P(StreamProgramme, SameAsTheTaskProducts) {
    test::TempDir dir;
    Loaded l;
    ASSERT_TRUE(load(dir, "p", GetParam().args, &l));

    std::vector<float> task;
    task_product(
        dir, l, KYR_OPERATION_SPEAKER, "speaker", [](kyr_task_config* c) { c->speaker_layout_name = "7.1.4"; }, &task);
    ASSERT_FALSE(task.empty());
    kyr_stream_config sc = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_SPEAKER);
    sc.speaker_layout_name = "7.1.4";
    StreamPtr speaker = make_stream(sc);
    const std::vector<float> out = run(speaker.get(), l, Feed::lockstep, 12);
    ASSERT_EQ(out.size(), task.size());
    EXPECT_TRUE(out == task) << "speaker output differs from the task's product";

    struct Binaural {
        const char* name;
        void (*edit)(kyr_task_config*);
        bool personalized;
    };
    static std::string cache;
    static std::string model;
    cache = hrtf_files().cache;
    model = hrtf_files().model;
    const Binaural cases[] = {
        {"compiled",
         [](kyr_task_config* c) {
             c->hrtf_path = cache.c_str();
             c->kyrhrtf_room = 1;
             c->binaural_tail_seconds = kTailSeconds;
         },
         false},
        {"personalized",
         [](kyr_task_config* c) {
             c->personalized_headphone_path = model.c_str();
             c->binaural_tail_seconds = kTailSeconds;
         },
         true},
    };
    for (const Binaural& b : cases) {
        SCOPED_TRACE(b.name);
        task_product(dir, l, KYR_OPERATION_BINAURAL, b.name, b.edit, &task);
        kyr_stream_config bc = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_BINAURAL);
        bc.binaural_tail_seconds = kTailSeconds;
        bc.kyrhrtf_room = 1;
        if (b.personalized) {
            bc.personalized_headphone_path = model.c_str();
        } else {
            bc.hrtf_path = cache.c_str();
        }
        StreamPtr s = make_stream(bc);
        const std::vector<float> stream_out = run(s.get(), l, Feed::lockstep, 2);
        ASSERT_GE(task.size(), 2 * l.frame_ends.size() * kFrame) << "the task keeps the programme's length";
        ASSERT_LE(task.size(), stream_out.size());
        EXPECT_TRUE(std::equal(task.begin(), task.end(), stream_out.begin()))
            << "binaural output differs from the task's product";
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, StreamProgramme, ::testing::ValuesIn(kProgrammes),
                         [](const auto& p) { return std::string(p.param.name); });

// A programme whose last syncframe is cut in half, through the conversion
// task and through a stream side by side: both fail with the syncframe
// reader's failure, and nothing pretends the programme ended well.  The
// stream renders the whole audio frames before the cut (the first frames
// of the uncut programme) and leaves the last frame's core PCM unused.
TEST(StreamProgrammeEnds, TruncatedLastSyncframeFailsLikeTheTask) {
    test::TempDir dir;
    Loaded l;
    ASSERT_TRUE(load(dir, "p", "--frames 4 --config 0 --objects 3", &l));
    ASSERT_EQ(l.frame_ends.size(), 4u);
    const size_t cut = l.frame_ends[2] + (l.frame_ends[3] - l.frame_ends[2]) / 2;
    const std::vector<uint8_t> bytes(l.bytes.begin(), l.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string stream_path = dir.file("cut.ec3");
    const std::string core_path = dir.file("cut.core_f32le.raw");
    test::write_file(stream_path, bytes);
    // The task takes core PCM of exactly the audio frames it finds.
    const size_t three = 3 * kFrame * l.channels;
    std::vector<uint8_t> core(three * sizeof(float));
    std::memcpy(core.data(), l.core.data(), core.size());
    test::write_file(core_path, core);

    const std::string output = dir.file("cut.5.1.wav");
    kyr_task_config tc{};
    tc.struct_size = sizeof(kyr_task_config);
    tc.input_path = stream_path.c_str();
    tc.output_path = output.c_str();
    tc.work_dir = dir.path().c_str();
    tc.bed_path = core_path.c_str();
    tc.operation = KYR_OPERATION_SPEAKER;
    tc.speaker_layout_name = "5.1";
    tc.flags = KYR_TASK_FLAG_SKIP_SHA256;
    kyr_task_result result{};
    ASSERT_EQ(kyr_task_execute(&tc, nullptr, &result), KYR_ERR_BITSTREAM_TRUNCATED);
    const std::string task_detail = std::string(result.error_stage) + ": " + result.error_message;
    EXPECT_EQ(task_detail, "eac3_transport: last syncframe extends past end of input (declared " +
                               std::to_string(l.frame_ends[3] - l.frame_ends[2]) + " bytes, remaining " +
                               std::to_string(cut - l.frame_ends[2]) + ") at byte " + std::to_string(l.frame_ends[2]));
    EXPECT_FALSE(std::filesystem::exists(output));

    StreamPtr whole = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
    const std::vector<float> uncut = run(whole.get(), l, Feed::one_push, 16);
    ASSERT_EQ(uncut.size(), 4 * kFrameFloats);
    // The stream gets all four frames of core PCM, as a caller decoding
    // the core elsewhere might have.
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
    ASSERT_EQ(push_bytes(s.get(), bytes.data(), bytes.size()), KYR_OK);
    ASSERT_EQ(push_core(s.get(), l.core.data(), 4 * kFrame, l.channels), KYR_OK);
    for (int flush = 0; flush < 2; ++flush) {
        EXPECT_EQ(kyr_stream_flush(s.get()), KYR_ERR_BITSTREAM_TRUNCATED);
        EXPECT_EQ(kyr_last_error_detail(), task_detail);
    }
    const kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.flushed, 0u);
    EXPECT_EQ(st.frames_processed, 3u);
    EXPECT_EQ(st.samples_processed, 3 * kFrame) << "the fourth frame of core PCM is not used";
    EXPECT_EQ(st.bytes_pushed, cut);
    const std::vector<float> out = pull_all(s.get(), 16);
    ASSERT_EQ(out.size(), 3 * kFrameFloats);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), uncut.begin()));
}

// Bytes that break the programme, on the file road (a metadata-only task
// and a conversion) and through a stream (one push, or pushes of 1000
// bytes, then two flushes): every road fails with the same code and the
// same text, which names the byte where the programme breaks.  The stream
// renders the audio frames before the break.
TEST(StreamProgrammeEnds, BrokenBytesFailTheStreamAsTheyFailTheTask) {
    test::TempDir dir;
    Loaded l;
    ASSERT_TRUE(load(dir, "p", "--frames 6 --config 0 --objects 3", &l));
    ASSERT_EQ(l.frame_ends.size(), 6u);
    const size_t last = l.frame_ends[4];  // where the last audio frame starts
    const size_t last_size = l.frame_ends[5] - last;
    // 64 KiB of noise that begins with no sync word.
    std::vector<uint8_t> noise(65536);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    noise[0] = 0x00;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        kyr_error code;
        std::string detail;
        size_t frames_before;  // audio frames before the break
        bool push_fails;       // a push reaches the break (else only the flush)
    };
    std::vector<uint8_t> junk(l.bytes.begin(), l.bytes.begin() + static_cast<std::ptrdiff_t>(l.frame_ends[2]));
    junk.insert(junk.end(), noise.begin(), noise.end());
    junk.insert(junk.end(), l.bytes.begin() + static_cast<std::ptrdiff_t>(l.frame_ends[2]), l.bytes.end());
    const std::vector<uint8_t> cut(l.bytes.begin(), l.bytes.end() - 100);
    // The first syncframe without its last 100 bytes (its JOC container is
    // at its end): it takes the next one's first 100 bytes, and the stream
    // breaks where it should have ended.  No JOC container was ever seen.
    const size_t first = l.frame_ends[0];
    std::vector<uint8_t> short_first(l.bytes.begin(), l.bytes.begin() + static_cast<std::ptrdiff_t>(first - 100));
    short_first.insert(short_first.end(), l.bytes.begin() + static_cast<std::ptrdiff_t>(first), l.bytes.end());
    // The fourth audio frame's syncframe coded at 32 kHz (fscod, the top
    // two bits of its byte 4, set to 2; the reader checks no CRC).
    std::vector<uint8_t> slow = l.bytes;
    slow[l.frame_ends[2] + 4] = static_cast<uint8_t>((slow[l.frame_ends[2] + 4] & 0x3Fu) | 0x80u);
    const std::vector<Case> cases = {
        {"noise between two syncframes", junk, KYR_ERR_EAC3_SYNCFRAME,
         "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) at byte " +
             std::to_string(l.frame_ends[2]),
         3, true},
        {"cut inside the last syncframe", cut, KYR_ERR_BITSTREAM_TRUNCATED,
         "eac3_transport: last syncframe extends past end of input (declared " + std::to_string(last_size) +
             " bytes, remaining " + std::to_string(last_size - 100) + ") at byte " + std::to_string(last),
         5, false},
        {"the first syncframe cut short", short_first, KYR_ERR_EAC3_SYNCFRAME,
         "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) at byte " +
             std::to_string(first),
         0, true},
        {"a syncframe coded at 32 kHz", slow, KYR_ERR_INPUT_FORMAT,
         "eac3_transport: syncframe coded at 32 kHz (only 48 kHz is read) at byte " + std::to_string(l.frame_ends[2]),
         3, true},
    };
    const std::string core = l.p.core_pcm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("broken.ec3");
        test::write_file(path, c.bytes);
        for (const bool metadata_only : {true, false}) {
            SCOPED_TRACE(metadata_only ? "metadata only" : "conversion");
            const std::string output = dir.file("broken.wav");
            kyr_task_config tc{};
            tc.struct_size = sizeof(kyr_task_config);
            tc.input_path = path.c_str();
            tc.output_path = output.c_str();
            tc.work_dir = dir.path().c_str();
            tc.bed_path = core.c_str();
            tc.operation = KYR_OPERATION_ADM_BWF;
            tc.flags = KYR_TASK_FLAG_SKIP_SHA256 | (metadata_only ? KYR_TASK_FLAG_METADATA_ONLY : 0u);
            kyr_task_result result{};
            EXPECT_EQ(kyr_task_execute(&tc, nullptr, &result), c.code);
            EXPECT_EQ(std::string(result.error_stage) + ": " + result.error_message, c.detail);
            EXPECT_FALSE(std::filesystem::exists(output));
        }
        for (const size_t piece : {c.bytes.size(), size_t{1000}}) {
            SCOPED_TRACE(piece);
            StreamPtr s = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
            ASSERT_EQ(push_core(s.get(), l.core.data(), 6 * kFrame, l.channels), KYR_OK);
            kyr_error pushed = KYR_OK;
            for (size_t i = 0; i < c.bytes.size() && pushed == KYR_OK; i += piece) {
                pushed = push_bytes(s.get(), c.bytes.data() + i, std::min(piece, c.bytes.size() - i));
            }
            EXPECT_EQ(pushed, c.push_fails ? c.code : KYR_OK);
            if (c.push_fails) {
                EXPECT_EQ(kyr_last_error_detail(), c.detail);
            }
            for (int flush = 0; flush < 2; ++flush) {
                EXPECT_EQ(kyr_stream_flush(s.get()), c.code);
                EXPECT_EQ(kyr_last_error_detail(), c.detail);
            }
            EXPECT_EQ(stats(s.get()).frames_processed, c.frames_before);
        }
    }
}

// A stand-in binaural runtime that records the bed pins it receives.
class PinRecorder : public stream::BinauralRuntime {
public:
    explicit PinRecorder(std::vector<std::pair<int, std::array<double, 3>>>* pins) : pins_(pins) {}
    Kind kind() const override { return Kind::kyrhrtf; }
    void set_fixed_position(int object, const double* p) override { pins_->push_back({object, {p[0], p[1], p[2]}}); }
    Status submit_frame(const float*, const oamd::OamdUpdate*, int64_t, int64_t, int64_t) override { return {}; }
    void take_output(std::vector<double>* out) override { out->clear(); }
    uint32_t finish_capacity(double) const override { return 0; }
    Status finish(uint32_t, std::vector<double>*) override { return {}; }
    Status reset() override { return {}; }

private:
    std::vector<std::pair<int, std::array<double, 3>>>* pins_;
};

// Beds of a beds-only programme are pinned once, at the first frame, to the
// bed channels' positions; a reset keeps the pins and does not pin again.
TEST(StreamProgrammeReset, KeepsTheBedPins) {
    test::TempDir dir;
    Loaded l;
    ASSERT_TRUE(load(dir, "a", "--frames 3 --config 0 --objects 5 --programme bed_only", &l));
    std::vector<std::pair<int, std::array<double, 3>>> pins;
    std::unique_ptr<stream::Stream> s(stream::Stream::make());
    stream::Config c;
    c.output_kind = stream::kOutputBinaural;
    ASSERT_TRUE(s->create(c, [&](const stream::Config&, std::unique_ptr<stream::BinauralRuntime>* out) {
                     *out = std::make_unique<PinRecorder>(&pins);
                     return Status{};
                 }).ok());
    auto feed = [&] {
        size_t consumed = 0;
        ASSERT_TRUE(s->push_eac3(l.bytes.data(), l.bytes.size(), &consumed).ok());
        ASSERT_TRUE(s->push_bed(l.core.data(), l.frame_ends.size() * kFrame, l.channels, &consumed).ok());
        ASSERT_TRUE(s->flush().ok());
        EXPECT_EQ(s->stats().frames_processed, l.frame_ends.size());
    };
    feed();
    // The generated bed is 5.1: L, R, C, Ls, Rs on objects 1 to 5.
    ASSERT_EQ(pins.size(), 5u);
    const joc::BedChannel channels[5] = {joc::BedChannel::L, joc::BedChannel::R, joc::BedChannel::C,
                                         joc::BedChannel::Ls, joc::BedChannel::Rs};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pins[i].first, static_cast<int>(i) + 1);
        double p[3];
        ASSERT_TRUE(joc::bed_channel_adm_position(channels[i], p));
        EXPECT_EQ(pins[i].second, (std::array<double, 3>{p[0], p[1], p[2]})) << i;
    }
    ASSERT_TRUE(s->reset().ok());
    feed();
    EXPECT_EQ(pins.size(), 5u) << "pinned once for the life of the stream";
}

}  // namespace
}  // namespace kyr::stream_test
