// Speaker-layout products end to end through kyr_task_execute, on generated
// E-AC-3 JOC programmes (5.1 cores through ffmpeg or supplied, 7.1 cores
// supplied): the WAV file as ffprobe, sox and the test's own reader see it,
// a listening check of where objects come out, the int24 clip actions,
// cancellation and refused settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "e2e/products.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

// Programmes shared by the tests of this program (made once, see products.h).
const char* const kCore51 = "--seconds 2 --objects 5";
const char* const kCore51Container = "--seconds 2 --objects 4 --container m4a";
const char* const kCore71 = "--seconds 2 --objects 7 --config 1";
const char* const kCore71Heights = "--seconds 2 --objects 6 --config 2";
// Three objects held at the 5.1.4 speakers L, Rs and Ltf (coarse OAMD
// coordinates 0..62 across, 0..15 up; these land exactly on the speakers'
// Q15 positions).
const char* const kPlaced514 = "--seconds 2 --objects 3 --place 1:0,0,0 --place 2:62,31,0 --place 3:15,15,15";

struct TaskRun {
    int rc = -1;
    kyr_task_result result{};
    EventLog log;
};

class SpeakerProducts : public ::testing::Test {
protected:
    kyr_task_config config(const std::string& input, const std::string& core, const char* layout) {
        input_ = input;
        core_ = core;
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = input_.c_str();
        c.bed_path = core_.empty() ? nullptr : core_.c_str();
        c.output_path = output_.c_str();
        c.work_dir = work_.c_str();
        c.operation = KYR_OPERATION_SPEAKER;
        c.speaker_layout_name = layout;
        c.clip_action = KYR_CLIP_ABORT;
        return c;
    }
    void execute(const kyr_task_config& c, TaskRun* run) {
        const kyr_event_sink sink = run->log.sink();
        run->result.struct_size = sizeof(kyr_task_result);
        run->rc = kyr_task_execute(&c, &sink, &run->result);
    }
    // Nothing unfinished beside the output or in the work folder.
    void expect_clean() {
        EXPECT_TRUE(leftovers(dir_.path().string()).empty());
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(work_) || fs::is_empty(work_, ec)) << "work folder not empty";
    }

    test::TempDir dir_;
    std::string output_ = dir_.file("out.wav");
    std::string work_ = dir_.file("work");
    std::string input_;
    std::string core_;
};

struct LayoutCase {
    const char* layout;
    int channels;
    const char* programme;  // generator arguments
    const char* input;      // suffix of the input file
    bool supply_core;
    uint32_t format;  // KYR_OUTPUT_FORMAT_*
};

class SpeakerLayouts : public SpeakerProducts, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SpeakerLayouts, WavFileOfTheProgrammesLength) {
    const LayoutCase& lc = GetParam();
    Programme p;
    ASSERT_TRUE(shared_programme(std::string("layout_") + lc.layout, lc.programme, &p));
    kyr_task_config c = config(p.file(lc.input), lc.supply_core ? p.core_pcm() : std::string(), lc.layout);
    c.output_format = lc.format;
    c.progress_every = 20;
    TaskRun run;
    execute(c, &run);
    ASSERT_EQ(run.rc, KYR_OK) << run.result.error_stage << ": " << run.result.error_message;

    const uint64_t samples = static_cast<uint64_t>(p.frames) * 1536;
    const kyr_task_result& r = run.result;
    EXPECT_EQ(r.status, KYR_TASK_STATUS_OK);
    EXPECT_EQ(r.input_frames, static_cast<uint64_t>(p.frames));
    EXPECT_EQ(r.output_samples, samples);
    EXPECT_EQ(r.output_format_actual, lc.format);
    EXPECT_GT(r.output_peak, 0.01);
    EXPECT_EQ(r.output_over_unity_values, 0u);
    EXPECT_EQ(r.oamd_payloads, 0u);
    EXPECT_EQ(r.oamd_transitions, 0u);
    EXPECT_GT(r.t_render_dsp, 0.0);
    expect_clean();

    // The file as the test reads it.
    const WavFile w = read_wav(output_);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, lc.channels);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.frames, samples);
    EXPECT_EQ(w.bits, lc.format == KYR_OUTPUT_FORMAT_PCM24 ? 24 : 32);
    if (lc.channels > 2) {
        EXPECT_EQ(w.format_tag, 0xFFFE);
        EXPECT_EQ(w.valid_bits, w.bits);
        EXPECT_EQ(w.channel_mask, 0u);  // no speaker positions are declared
        EXPECT_EQ(w.float_subformat, lc.format == KYR_OUTPUT_FORMAT_FLOAT32);
    } else {
        EXPECT_EQ(w.format_tag, lc.format == KYR_OUTPUT_FORMAT_PCM24 ? 1 : 3);
    }
    double peak = 0.0;
    for (double v : w.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, r.output_peak, lc.format == KYR_OUTPUT_FORMAT_PCM24 ? 1.0 / 8388608.0 : 0.0);

    // Events of the set-up and the render.
    const std::vector<std::string> renderer = run.log.messages(KYR_EVENT_RENDERER);
    EXPECT_NE(
        std::find(renderer.begin(), renderer.end(),
                  std::string("speaker renderer: ") + lc.layout + ", " + std::to_string(lc.channels) + " channels"),
        renderer.end());
    ASSERT_NE(run.log.last(KYR_EVENT_OUTPUT_FORMAT), nullptr);
    EXPECT_STREQ(run.log.last(KYR_EVENT_OUTPUT_FORMAT)->message,
                 lc.format == KYR_OUTPUT_FORMAT_PCM24 ? "int24 (clip policy applies)" : "float32");
    EXPECT_EQ(run.log.count(KYR_EVENT_FRAME), static_cast<size_t>(p.frames));
    for (const std::string& m : run.log.messages(KYR_EVENT_OAMD_COUNTS)) EXPECT_EQ(m, "oamd payloads=0 transitions=0");
    EXPECT_EQ(run.log.count(KYR_EVENT_NOTE), 0u);  // a speaker output is never trimmed

    // ffprobe and sox read the same file.
    test::require_program("ffprobe");
    const test::CommandResult probe = test::run_command(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate,duration_ts "
        "-of default=noprint_wrappers=1 " +
        test::quoted(output_));
    EXPECT_NE(probe.output.find(std::string("codec_name=") +
                                (lc.format == KYR_OUTPUT_FORMAT_PCM24 ? "pcm_s24le" : "pcm_f32le")),
              std::string::npos)
        << probe.output;
    EXPECT_NE(probe.output.find("channels=" + std::to_string(lc.channels) + "\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("duration_ts=" + std::to_string(samples)), std::string::npos) << probe.output;
    test::require_program("sox");
    const std::string q = test::quoted(output_);
    EXPECT_EQ(test::run_command("sox --i -c " + q).output, std::to_string(lc.channels) + "\n");
    EXPECT_EQ(test::run_command("sox --i -r " + q).output, "48000\n");
    EXPECT_EQ(test::run_command("sox --i -b " + q).output, lc.format == KYR_OUTPUT_FORMAT_PCM24 ? "24\n" : "32\n");
    EXPECT_EQ(test::run_command("sox --i -s " + q).output, std::to_string(samples) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SpeakerLayouts,
    ::testing::Values(LayoutCase{"2.0", 2, kCore51Container, ".m4a", false, KYR_OUTPUT_FORMAT_FLOAT32},
                      LayoutCase{"5.1", 6, kCore71, ".ec3", true, KYR_OUTPUT_FORMAT_PCM24},
                      LayoutCase{"7.1.4", 12, kCore51, ".ec3", true, KYR_OUTPUT_FORMAT_FLOAT32},
                      LayoutCase{"9.1.6", 16, kCore71Heights, ".ec3", true, KYR_OUTPUT_FORMAT_PCM24}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) {
        std::string name = param.param.layout;
        std::replace(name.begin(), name.end(), '.', '_');
        return "L" + name + (param.param.supply_core ? "_supplied" : "_ffmpeg");
    });

// A listening check: each object held at a speaker of 5.1.4 comes out of
// that speaker, every other speaker at least 20 dB below it.
TEST_F(SpeakerProducts, ObjectAtASpeakerComesOutOfThatSpeaker) {
    Programme p;
    ASSERT_TRUE(shared_programme("placed_514", kPlaced514, &p));
    ASSERT_EQ(p.objects.size(), 3u);
    TaskRun run;
    execute(config(p.stream(), p.core_pcm(), "5.1.4"), &run);
    ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
    const WavFile w = read_wav(output_);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 10);

    // 5.1.4 channel order: L R C LFE Ls Rs Ltf Rtf Ltr Rtr.
    const int speaker_of_object[3] = {0, 5, 6};
    const std::vector<std::string> core_names{"L", "R", "C", "Ls", "Rs"};
    const uint64_t from = w.frames / 2;  // well after the first ramps
    for (size_t i = 0; i < 3; ++i) {
        const SceneObject& o = p.objects[i];
        const std::string tone_name = core_names[static_cast<size_t>(o.core_channel)];
        double hz = 0.0;
        for (const Tone& t : p.tones) {
            if (t.name == tone_name) hz = t.hz;
        }
        ASSERT_GT(hz, 0.0);
        SCOPED_TRACE("object " + std::to_string(o.object) + " (" + std::to_string(hz) + " Hz)");
        const int target = speaker_of_object[i];
        const double level = tone_level(w, target, hz, from, w.frames);
        EXPECT_GT(level, 0.02);
        for (int ch = 0; ch < w.channels; ++ch) {
            if (ch == target || ch == 3) continue;  // the LFE carries only plane 0
            const double other = tone_level(w, ch, hz, from, w.frames);
            EXPECT_LE(db(other / level), -20.0) << "channel " << ch;
        }
    }
}

// Updates of three metadata blocks (at 0, 512 and 1024 samples) that put
// the one object on L, C and R in turn: through the task each block sounds
// from its own 32-sample block on, those past a frame's end in the next
// frame, at any metadata offset.  Between two block boundaries the object
// plays from one front speaker alone.
TEST_F(SpeakerProducts, EveryMetadataBlockSoundsFromItsOwnBlock) {
    Programme p;
    ASSERT_TRUE(shared_programme("blocks_lcr",
                                 "--seconds 1 --objects 1 --config 1 --blocks 3 --ramp 0 "
                                 "--place 1:0,0,0/31,0,0/62,0,0",
                                 &p));
    ASSERT_EQ(p.block_offsets, (std::vector<int>{0, 512, 1024}));
    const int speaker_of_block[3] = {0, 2, 1};  // 5.1 channels L, C, R
    for (uint32_t offset : {961u, 1473u, 1536u}) {
        SCOPED_TRACE("metadata offset " + std::to_string(offset));
        kyr_task_config c = config(p.stream(), p.core_pcm(), "5.1");
        c.speaker_metadata_offset = offset;
        TaskRun run;
        execute(c, &run);
        ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
        const WavFile w = read_wav(output_);
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.channels, 6);
        // Where each block takes effect: the block boundary nearest to its
        // sample position (16 past a boundary takes the earlier one).
        std::vector<std::pair<uint64_t, int>> changes;
        for (uint64_t f = 0; f < static_cast<uint64_t>(p.frames); ++f) {
            for (int b = 0; b < 3; ++b) {
                const uint64_t at = f * 1536 + offset + static_cast<uint64_t>(p.block_offsets[static_cast<size_t>(b)]);
                changes.emplace_back((at + 15) / 32 * 32, b);
            }
        }
        // From the second frame's first change on (the objects need the first
        // frame to sound), each stretch between changes up to the end.  The
        // panning leaves the other front speakers silent but for rounding.
        int checked = 0;
        for (size_t i = 3; i < changes.size(); ++i) {
            const uint64_t from = changes[i].first;
            const uint64_t to = std::min(i + 1 < changes.size() ? changes[i + 1].first : w.frames, w.frames);
            if (from >= w.frames) break;
            const int target = speaker_of_block[changes[i].second];
            double energy = 0.0;
            for (uint64_t n = from; n < to; ++n) {
                energy += w.at(n, target) * w.at(n, target);
                for (int ch : {0, 1, 2}) {
                    if (ch == target) continue;
                    ASSERT_LE(std::fabs(w.at(n, ch)), 1e-9) << "sample " << n << " channel " << ch;
                }
            }
            ASSERT_GT(energy / static_cast<double>(to - from), 1e-4) << "samples " << from << ".." << to;
            ++checked;
        }
        EXPECT_GE(checked, 3 * (p.frames - 2));
    }
}

struct ClipCase {
    const char* name;
    uint32_t action;
    int rc;
    uint32_t format;  // when rc is 0
};

class SpeakerClipping : public SpeakerProducts, public ::testing::WithParamInterface<ClipCase> {};

// The peak of a file's samples and its sample frames above full scale,
// counted here.
std::pair<double, uint64_t> levels_of(const WavFile& w) {
    double peak = 0.0;
    uint64_t over = 0;
    for (uint64_t f = 0; f < w.frames; ++f) {
        double e = 0.0;
        for (int ch = 0; ch < w.channels; ++ch) e = std::max(e, std::fabs(w.at(f, ch)));
        peak = std::max(peak, e);
        over += e > 1.0 ? 1 : 0;
    }
    return {peak, over};
}

// 20 dB of gain drives the tones over full scale: the clip notice is
// raised and each action acts.  A refused product's result keeps what
// refused it: the frames rendered, int24, and the levels of the float32
// file the same run keeps.
TEST_P(SpeakerClipping, Int24ClipAction) {
    const ClipCase& cc = GetParam();
    if (cc.action == KYR_CLIP_ASK && ::isatty(STDIN_FILENO) != 0) GTEST_SKIP() << "standard input is a terminal";
    Programme p;
    ASSERT_TRUE(shared_programme("layout_7.1.4", kCore51, &p));
    kyr_task_config c = config(p.stream(), p.core_pcm(), "5.1");
    c.output_format = KYR_OUTPUT_FORMAT_PCM24;
    c.gain_db = 20.0;
    c.clip_action = cc.action;
    TaskRun run;
    execute(c, &run);
    ASSERT_EQ(run.rc, cc.rc) << run.result.error_message;
    const std::vector<std::string> warnings = run.log.messages(KYR_EVENT_WARNING);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().rfind("[clip] int24 将发生削波：peak=", 0), 0u) << warnings.back();
    expect_clean();
    if (cc.rc != KYR_OK) {
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_EQ(std::string(run.result.error_stage), "output");
        EXPECT_EQ(std::string(run.result.error_message),
                  cc.action == KYR_CLIP_ASK ? "检测到 int24 削波，但当前不是交互终端；请使用 --clip-action continue、"
                                              "--clip-action float32 或 --clip-action abort"
                                            : "用户因 int24 削波取消输出");
        EXPECT_EQ(run.result.input_frames, static_cast<uint64_t>(p.frames));
        EXPECT_EQ(run.result.output_format_actual, KYR_OUTPUT_FORMAT_PCM24);
        EXPECT_EQ(run.result.output_samples, 0u);
        c.clip_action = KYR_CLIP_FLOAT32;
        TaskRun kept;
        execute(c, &kept);
        ASSERT_EQ(kept.rc, KYR_OK) << kept.result.error_message;
        const auto [peak, over] = levels_of(read_wav(output_));
        EXPECT_GT(over, 0u);
        EXPECT_EQ(run.result.output_peak, peak);
        EXPECT_EQ(run.result.output_over_unity_values, over);
        return;
    }
    EXPECT_EQ(run.result.output_format_actual, cc.format);
    EXPECT_GT(run.result.output_peak, 1.0);
    EXPECT_GT(run.result.output_over_unity_values, 0u);
    const WavFile w = read_wav(output_);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.frames, static_cast<uint64_t>(p.frames) * 1536);
    const auto [peak, over] = levels_of(w);
    if (cc.format == KYR_OUTPUT_FORMAT_PCM24) {
        EXPECT_EQ(w.bits, 24);
        EXPECT_LE(peak, 1.0);  // cut to full scale
        EXPECT_GE(peak, 8388607.0 / 8388608.0);
    } else {
        EXPECT_EQ(w.bits, 32);
        EXPECT_DOUBLE_EQ(peak, run.result.output_peak);
        EXPECT_EQ(over, run.result.output_over_unity_values);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, SpeakerClipping,
                         ::testing::Values(ClipCase{"Continue", KYR_CLIP_CONTINUE, KYR_OK, KYR_OUTPUT_FORMAT_PCM24},
                                           ClipCase{"Float32", KYR_CLIP_FLOAT32, KYR_OK, KYR_OUTPUT_FORMAT_FLOAT32},
                                           ClipCase{"Abort", KYR_CLIP_ABORT, KYR_ERR_OUTPUT_CLIP_ABORT, 0},
                                           ClipCase{"AskWithoutTerminal", KYR_CLIP_ASK, KYR_ERR_OUTPUT_CLIP_ABORT, 0}),
                         [](const ::testing::TestParamInfo<ClipCase>& param) { return std::string(param.param.name); });

// An int24 product is written as it is rendered when its clip action
// cannot change the samples (continue, abort) and spooled until the clip
// decision otherwise (float32, ask): without clipping the files are the
// same bytes, and each digest, taken as the file was written, is the file's
// (as Python's hashlib reads it).  So is a float32 product's.
TEST_F(SpeakerProducts, WrittenAsRenderedOrSpooledTheFileIsTheSame) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_7.1.4", kCore51, &p));
    struct Road {
        uint32_t format;
        uint32_t action;
    };
    const Road roads[] = {{KYR_OUTPUT_FORMAT_PCM24, KYR_CLIP_CONTINUE},
                          {KYR_OUTPUT_FORMAT_PCM24, KYR_CLIP_ABORT},
                          {KYR_OUTPUT_FORMAT_PCM24, KYR_CLIP_FLOAT32},
                          {KYR_OUTPUT_FORMAT_PCM24, KYR_CLIP_ASK},
                          {KYR_OUTPUT_FORMAT_FLOAT32, KYR_CLIP_ASK}};
    std::vector<uint8_t> int24;
    for (const Road& road : roads) {
        SCOPED_TRACE(testing::Message() << road.format << "/" << road.action);
        kyr_task_config c = config(p.stream(), p.core_pcm(), "7.1.4");
        c.output_format = road.format;
        c.clip_action = road.action;
        TaskRun run;
        execute(c, &run);
        ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
        EXPECT_EQ(run.result.output_over_unity_values, 0u);
        expect_clean();
        const std::vector<uint8_t> bytes = test::read_file(output_);
        if (road.format == KYR_OUTPUT_FORMAT_PCM24) {
            if (int24.empty()) int24 = bytes;
            EXPECT_EQ(bytes, int24);
        }
        const test::CommandResult sum = test::run_command(
            "/usr/bin/python3 -c \"import hashlib,sys; "
            "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " +
            test::quoted(output_));
        EXPECT_EQ(std::string(run.result.output_sha256) + "\n", sum.output);
    }
}

// Cancelled while rendering: no product, no spool, no work folder.
TEST_F(SpeakerProducts, CancelledMidRunLeavesNothing) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_2.0", kCore51Container, &p));
    kyr_task_config c = config(p.file(".m4a"), std::string(), "7.1.4");
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    c.cancel_token = token;
    TaskRun run;
    run.log.cancel = token;
    run.log.cancel_at_frame = 10;
    execute(c, &run);
    kyr_cancel_token_destroy(token);
    EXPECT_EQ(run.rc, KYR_ERR_CANCELLED);
    EXPECT_EQ(run.result.status, KYR_TASK_STATUS_CANCELLED);
    EXPECT_GE(run.result.input_frames, 10u);
    EXPECT_LT(run.result.input_frames, static_cast<uint64_t>(p.frames));
    ASSERT_NE(run.log.last(KYR_EVENT_TASK_CANCELLED), nullptr);
    EXPECT_EQ(run.log.count(KYR_EVENT_ERROR), 0u);
    EXPECT_FALSE(fs::exists(output_));
    expect_clean();
}

// With keep_raw the object planes go to the intermediate beside the
// product: 16 channels of every frame.
TEST_F(SpeakerProducts, KeepRawWritesTheObjectPlanesToo) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_5.1", kCore71, &p));
    kyr_task_config c = config(p.stream(), p.core_pcm(), "7.1");
    c.flags = KYR_TASK_FLAG_KEEP_RAW;
    TaskRun run;
    execute(c, &run);
    ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(output_ + ".objects16.f32le", ec), static_cast<uintmax_t>(p.frames) * 1536 * 16 * 4);
    ASSERT_NE(run.log.last(KYR_EVENT_NOTE), nullptr);
    EXPECT_EQ(std::string(run.log.last(KYR_EVENT_NOTE)->message),
              "objects16 intermediate: " + output_ + ".objects16.f32le");
    EXPECT_EQ(read_wav(output_).channels, 8);
    expect_clean();
}

// A metadata offset past the frame would fail every frame with an update:
// it is refused before any work.
TEST_F(SpeakerProducts, MetadataOffsetPastTheFrameIsRefused) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_7.1.4", kCore51, &p));
    for (uint32_t offset : {1536u, 1537u}) {
        SCOPED_TRACE(offset);
        kyr_task_config c = config(p.stream(), p.core_pcm(), "5.1");
        c.speaker_metadata_offset = offset;
        kyr_validation_issue issues[8]{};
        uint32_t count = 0;
        const int valid = kyr_task_validate(&c, issues, 8, &count);
        if (offset == 1536u) {
            EXPECT_EQ(valid, KYR_OK);
            continue;
        }
        EXPECT_EQ(valid, KYR_ERR_INVALID_CONFIG);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(issues[0].code, static_cast<int32_t>(KYR_ERR_INVALID_CONFIG));
        EXPECT_STREQ(issues[0].field, "speaker_metadata_offset");
        TaskRun run;
        execute(c, &run);
        EXPECT_EQ(run.rc, KYR_ERR_INVALID_CONFIG);
        EXPECT_EQ(std::string(run.result.error_message), std::string(issues[0].message));
        EXPECT_FALSE(fs::exists(output_));
    }
}

// An output in folders that do not exist yet: they are made, as for the
// ADM master.
TEST_F(SpeakerProducts, MissingOutputFoldersAreMade) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_7.1.4", kCore51, &p));
    output_ = dir_.file("made/deeper/out.wav");
    TaskRun run;
    execute(config(p.stream(), p.core_pcm(), "2.0"), &run);
    ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
    EXPECT_EQ(read_wav(output_).frames, static_cast<uint64_t>(p.frames) * 1536);
    EXPECT_TRUE(leftovers(dir_.file("made/deeper")).empty());
}

// The finished WAV could not take the output's name (a folder holds it):
// the task is refused before it starts, and nothing is made beside it.
TEST_F(SpeakerProducts, OutputThatCannotBeReplacedLeavesNothing) {
    Programme p;
    ASSERT_TRUE(shared_programme("layout_7.1.4", kCore51, &p));
    fs::create_directories(output_ + "/taken");
    TaskRun run;
    execute(config(p.stream(), p.core_pcm(), "2.0"), &run);
    // Refused by validation, before anything is decoded.
    EXPECT_EQ(run.rc, KYR_ERR_INVALID_CONFIG) << run.result.error_message;
    EXPECT_STREQ(run.result.error_stage, "config");
    EXPECT_EQ(std::string(run.result.error_message),
              "the output path is a folder: " + output_ + "; it must name a file");
    EXPECT_TRUE(fs::is_directory(output_ + "/taken"));
    expect_clean();
}

}  // namespace
}  // namespace kyr::e2e
