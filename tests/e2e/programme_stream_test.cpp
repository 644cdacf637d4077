// Generated E-AC-3 JOC programmes on their own: ffmpeg still accepts the
// syncframes after the EMDF containers went in (CRC, probe, identical PCM),
// and the library's own parsers read back exactly the scene the generator
// wrote, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/bed_plan.h"
#include "core/cross_layer.h"
#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "e2e/programme.h"
#include "oamd/oamd_parser.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

// Marking eof lets the reader emit the final frame. The loop stops at the first non-zero return,
// and callers check reader.failed afterwards.
std::vector<eac3::Frame> read_frames(const std::vector<uint8_t>& bytes, eac3::FrameReader* reader) {
    reader->push(bytes.data(), bytes.size());
    reader->eof = true;
    std::vector<eac3::Frame> frames;
    eac3::Frame frame;
    while (reader->next(&frame) == 0) frames.push_back(frame);
    return frames;
}

// Returns the first payload with the given id, or nullptr when there is none.
const emdf::Payload* payload_with_id(const emdf::Container& c, uint8_t id) {
    for (uint64_t i = 0; i < c.payload_count; ++i) {
        if (c.payloads[i].id == id) return &c.payloads[i];
    }
    return nullptr;
}

// Every check of one programme against the library's parsers.
void expect_scene_read_back(const Programme& p) {
    const std::vector<uint8_t> bytes = test::read_file(p.stream());
    eac3::FrameReader reader;
    const std::vector<eac3::Frame> frames = read_frames(bytes, &reader);
    ASSERT_FALSE(reader.failed) << reader.message;
    const size_t per_audio_frame = p.core_channels == 7 ? 2 : 1;
    ASSERT_EQ(frames.size(), static_cast<size_t>(p.frames) * per_audio_frame);

    std::vector<uint8_t> payload;
    for (size_t i = 0; i < frames.size(); ++i) {
        const eac3::Frame& fr = frames[i];
        // The audio frame index, shared by both syncframes of a pair.
        const int f = static_cast<int>(i / per_audio_frame);
        SCOPED_TRACE("syncframe " + std::to_string(i));
        // crc2 covers the whole frame after the syncword.
        ASSERT_EQ(crc16(fr.data + 2, static_cast<size_t>(fr.size) - 2), 0);
        ASSERT_TRUE(fr.eac3);
        if (fr.strmtyp == 1) {
            // The dependent substream names the extra pair and carries no container.
            EXPECT_TRUE(fr.chanmap_present);
            EXPECT_EQ(fr.chanmap, p.chanmap);
            bool present = true;
            emdf::Container none;
            // The search must succeed and report no container present.
            ASSERT_TRUE(emdf::find_joc_emdf_optional(fr.data, static_cast<size_t>(fr.size), &present, &none,
                                                     joc::score_container_as_joc, nullptr)
                            .ok());
            EXPECT_FALSE(present);
            continue;
        }
        // acmod 7 with lfeon is the 3/2 layout with LFE, i.e. 5.1.
        EXPECT_EQ(fr.acmod, 7);
        EXPECT_TRUE(fr.lfeon);

        kyr_frame_params params{};
        emdf::Container container;
        const Status parsed =
            joc::parse_eac3_frame(fr.data, static_cast<size_t>(fr.size), &params, &container, nullptr);
        ASSERT_TRUE(parsed.ok()) << parsed.message;
        EXPECT_EQ(params.frame_status, 0);
        EXPECT_EQ(params.joc_dmx_config_idx, p.dmx);
        EXPECT_EQ(params.num_core_channels, p.core_channels);
        EXPECT_EQ(params.num_objects, p.objects.size());
        // seq_count wraps at 1024, so frame 1030 reads 6.
        EXPECT_EQ(params.seq_count, static_cast<uint32_t>(f % 1024));
        EXPECT_EQ(params.clip_gain, p.clip_gain);
        for (const SceneObject& o : p.objects) {
            // Objects are numbered from 1, and params.objects from 0.
            const auto& obj = params.objects[o.object - 1];
            SCOPED_TRACE("object " + std::to_string(o.object));
            EXPECT_EQ(obj.present, 1);
            EXPECT_EQ(obj.sparse, o.sparse ? 1 : 0);
            EXPECT_EQ(obj.quant_idx, o.fine ? 1 : 0);
            EXPECT_EQ(obj.num_bands, o.bands);
            EXPECT_EQ(obj.num_dpoints, o.dpoints);
            for (int d = 0; d < o.dpoints; ++d) {
                for (int c = 0; c < p.core_channels; ++c) {
                    for (int b = 0; b < o.bands; ++b) {
                        // Only the routed core channel carries the coefficient, in every band and
                        // data point; every other entry is 0.
                        EXPECT_EQ(obj.matrix[d][c][b], c == o.core_channel ? o.coefficient : 0.0)
                            << "d " << d << " c " << c << " b " << b;
                    }
                }
            }
        }

        // The JOC payload ends with at most 7 zero bits.
        const emdf::Payload* joc_ref = payload_with_id(container, 14);
        ASSERT_NE(joc_ref, nullptr);
        ASSERT_TRUE(emdf::extract_payload_bytes(fr.data, static_cast<size_t>(fr.size), *joc_ref, &payload).ok());
        EXPECT_TRUE(joc::check_id14_padding(payload.data(), payload.size(), nullptr).ok());

        const emdf::Payload* oamd_ref = payload_with_id(container, 11);
        ASSERT_NE(oamd_ref, nullptr);
        ASSERT_TRUE(emdf::extract_payload_bytes(fr.data, static_cast<size_t>(fr.size), *oamd_ref, &payload).ok());
        oamd::OamdUpdate update;
        // Updates of several metadata blocks are for the lenient parse only.
        const bool blocks = p.block_offsets.size() > 1;
        if (blocks) {
            EXPECT_EQ(oamd::parse_id11(payload.data(), payload.size(), &update).code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
        }
        const Status oamd_status = blocks ? oamd::parse_id11_state(payload.data(), payload.size(), &update)
                                          : oamd::parse_id11(payload.data(), payload.size(), &update);
        ASSERT_TRUE(oamd_status.ok()) << oamd_status.message;
        EXPECT_EQ(update.object_count, static_cast<uint32_t>(p.oamd_objects));
        EXPECT_EQ(update.ramp_duration, static_cast<uint32_t>(p.ramp));
        EXPECT_EQ(update.sample_offset, static_cast<uint32_t>(p.md_offset));
        ASSERT_TRUE(update.frame_state_present);
        const oamd::FrameState& state = update.frame_state;
        ASSERT_EQ(state.block_count, p.block_offsets.size());
        for (size_t b = 0; b < p.block_offsets.size(); ++b) {
            EXPECT_EQ(state.blocks[b].offset, static_cast<uint32_t>(p.block_offsets[b])) << "block " << b;
            EXPECT_EQ(state.blocks[b].ramp_duration, static_cast<uint32_t>(p.ramp)) << "block " << b;
        }
        EXPECT_EQ(std::vector<int>(state.program.bed_channels.begin(), state.program.bed_channels.end()),
                  p.bed_channels);
        for (const SceneObject& o : p.objects) {
            // Objects without an OAMD slot have no element to check.
            if (o.slot < 0) continue;
            const ScenePosition& want = p.positions.at(o.object)[static_cast<size_t>(f)];
            SCOPED_TRACE("object " + std::to_string(o.object) + " slot " + std::to_string(o.slot));
            // render_states[0] is the first metadata block; later blocks are checked below when
            // there are several.
            const oamd::ObjectRenderState& rs = state.elements[static_cast<size_t>(o.slot)].render_states[0];
            EXPECT_EQ(rs.inactive, !want.active);
            if (want.active) {
                EXPECT_EQ(update.positions[o.slot][0], want.x);
                EXPECT_EQ(update.positions[o.slot][1], want.y);
                EXPECT_EQ(update.positions[o.slot][2], want.z);
                EXPECT_EQ(rs.gain, o.gain_q12);
                EXPECT_EQ(rs.size_mode, o.size_q15 < 0 ? 0 : 1);
                EXPECT_EQ(rs.width, o.size_q15 < 0 ? 0 : o.size_q15);
            } else {
                // An inactive object's X reads back as -1.
                EXPECT_EQ(update.positions[o.slot][0], -1);
            }
            for (size_t b = 1; blocks && b < p.block_offsets.size(); ++b) {
                const oamd::ObjectRenderState& later = state.elements[static_cast<size_t>(o.slot)].render_states[b];
                EXPECT_EQ(later.inactive, !want.active) << "block " << b;
                if (!want.active) continue;
                // block_positions is indexed by object, then frame, then block.
                const ScenePosition& at = p.block_positions.at(o.object)[static_cast<size_t>(f)][b];
                EXPECT_EQ(later.x, at.x) << "block " << b;
                EXPECT_EQ(later.y, at.y) << "block " << b;
                EXPECT_EQ(later.z, at.z) << "block " << b;
                EXPECT_EQ(later.gain, o.gain_q12) << "block " << b;
                EXPECT_EQ(later.width, o.size_q15 < 0 ? 0 : o.size_q15) << "block " << b;
            }
        }
        ASSERT_TRUE(update.trim_present);
        EXPECT_EQ(update.trim.warp_mode, static_cast<uint32_t>(p.warp_mode));
        EXPECT_EQ(update.trim.global_trim_mode, static_cast<uint32_t>(p.global_trim_mode));
        // All nine trim configurations are compared field by field, with exact equality.
        ASSERT_EQ(p.trim_configs.size(), 9u);
        for (size_t j = 0; j < 9; ++j) {
            const oamd::TrimConfig& got = update.trim.configs[j];
            const SceneTrimConfig& want = p.trim_configs[j];
            EXPECT_EQ(got.kind, want.kind) << "configuration " << j;
            EXPECT_EQ(got.presence, want.presence) << "configuration " << j;
            EXPECT_EQ(got.centre_db, want.centre_db) << "configuration " << j;
            EXPECT_EQ(got.surround_db, want.surround_db) << "configuration " << j;
            EXPECT_EQ(got.height_db, want.height_db) << "configuration " << j;
            EXPECT_EQ(got.balance_overhead, want.balance_overhead) << "configuration " << j;
            EXPECT_EQ(got.balance_listener, want.balance_listener) << "configuration " << j;
        }
        // Bypass flags are compared for at most the first 16 slots.
        for (int slot = 0; slot < p.oamd_objects && slot < 16; ++slot) {
            const bool bypassed = std::find(p.bypass.begin(), p.bypass.end(), slot) != p.bypass.end();
            EXPECT_EQ(update.trim.bypass[slot], bypassed ? 1 : 0) << "slot " << slot;
        }
    }
}

// The core PCM order the generator writes is the order the bed plan maps the
// JOC core channels onto, and the layers agree without notices.
void expect_bed_plan_matches(const Programme& p) {
    const std::vector<uint8_t> bytes = test::read_file(p.stream());
    eac3::FrameReader reader;
    const std::vector<eac3::Frame> frames = read_frames(bytes, &reader);
    ASSERT_FALSE(frames.empty());
    // With 7 core channels, frames[1] is the dependent syncframe.
    const bool dependent = p.core_channels == 7;
    const eac3::Frame& independent = frames[0];
    const uint16_t chanmap = dependent ? frames[1].chanmap : 0;
    joc::BedPlan plan;
    const Status planned =
        joc::compute_bed_plan(&independent, true, dependent, dependent, chanmap, static_cast<uint8_t>(p.dmx), &plan);
    ASSERT_TRUE(planned.ok()) << planned.message;
    ASSERT_EQ(plan.bed_channels, static_cast<int32_t>(p.pcm_channels.size()));
    const auto lfe = std::find(p.pcm_channels.begin(), p.pcm_channels.end(), "LFE");
    EXPECT_EQ(plan.lfe_index, lfe - p.pcm_channels.begin());

    kyr_frame_params params{};
    ASSERT_TRUE(
        joc::parse_eac3_frame(independent.data, static_cast<size_t>(independent.size), &params, nullptr, nullptr).ok());
    // These are the same core channel lists as in the ADM test, and core_to_bed is indexed in this
    // order.
    const std::vector<std::string> core_names =
        p.core_channels == 5 ? std::vector<std::string>{"L", "R", "C", "Ls", "Rs"}
        : p.dmx == 1         ? std::vector<std::string>{"L", "R", "C", "Ls", "Rs", "Lrs", "Rrs"}
                             : std::vector<std::string>{"L", "R", "C", "Ls", "Rs", "Vhl", "Vhr"};
    for (size_t k = 0; k < core_names.size(); ++k) {
        const auto at = std::find(p.pcm_channels.begin(), p.pcm_channels.end(), core_names[k]);
        EXPECT_EQ(plan.core_to_bed[k], at - p.pcm_channels.begin()) << core_names[k];
    }

    joc::CrossLayerNotes notes;
    std::string reason;
    const Status checked =
        joc::check_cross_layer(params, &independent, true, dependent, dependent, chanmap, nullptr, &reason, &notes);
    EXPECT_TRUE(checked.ok()) << reason;
    EXPECT_FALSE(notes.chanmap_pair_mismatch);
}

// Generates one second of programme with a plain copy of the stream and MP4 and MKV wrappers. It
// checks that ffprobe accepts the JOC stream as 5.1 E-AC-3, and that every form decodes to the
// same PCM as the plain stream.
TEST(GeneratedProgramme, FfmpegProbesAndDecodesTheFramesUnchanged) {
    test::TempDir dir;
    Programme p;
    ASSERT_TRUE(generate(dir.path().string(), "p", "--seconds 1 --keep-plain --container mp4 --container mkv", &p));
    // ffmpeg's probe refuses syncframes with a wrong CRC; these pass as 5.1 E-AC-3.
    const test::CommandResult probe =
        test::run_command("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of compact=nk=1 " +
                          test::quoted(p.stream()));
    ASSERT_EQ(probe.status, 0);
    // The compact output lists the codec name, the sample rate and 6 channels.
    EXPECT_EQ(probe.output, "stream|eac3|48000|6\n");

    auto decode = [&](const std::string& input, const std::string& output) {
        const test::CommandResult r =
            test::run_command("ffmpeg -nostdin -v error -err_detect crccheck+explode -y -i " + test::quoted(input) +
                              " -map 0:a:0 -c:a pcm_f32le -f f32le " + test::quoted(output) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        return test::read_file(output);
    };
    const std::vector<uint8_t> plain = decode(p.file(".plain.ec3"), dir.file("plain.raw"));
    // 1536 samples × 6 channels × 4 bytes of float per frame.
    ASSERT_EQ(plain.size(), static_cast<size_t>(p.frames) * 1536u * 6u * 4u);
    // Identical PCM shows the decoder sees the inserted container as no change to the audio.
    EXPECT_TRUE(decode(p.stream(), dir.file("joc.raw")) == plain);
    EXPECT_TRUE(decode(p.file(".mp4"), dir.file("mp4.raw")) == plain);
    EXPECT_TRUE(decode(p.file(".mkv"), dir.file("mkv.raw")) == plain);
    // The core PCM written beside the stream is that decode.
    EXPECT_TRUE(test::read_file(p.core_pcm()) == plain);

    // Each syncframe grew by the container alone, in whole 16-bit words.
    const std::vector<uint8_t> before = test::read_file(p.file(".plain.ec3"));
    const std::vector<uint8_t> after = test::read_file(p.stream());
    eac3::FrameReader r1;
    eac3::FrameReader r2;
    const std::vector<eac3::Frame> a = read_frames(before, &r1);
    const std::vector<eac3::Frame> b = read_frames(after, &r2);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Each frame must grow by a non-zero, even number of bytes.
        ASSERT_GT(b[i].size, a[i].size);
        EXPECT_EQ((b[i].size - a[i].size) % 2, 0u);
        // Everything before the last three bytes but the frame-size field
        // is the encoder's, and so are the last bytes but crc2.
        EXPECT_TRUE(std::equal(a[i].data + 4, a[i].data + a[i].size - 3, b[i].data + 4));
        EXPECT_EQ(a[i].data[a[i].size - 3], b[i].data[b[i].size - 3]);
        // The frame size is 11 bits in words minus one, taken from the low 3 bits of byte 2 and
        // all of byte 3. For example, 0x01 and 0xFF give (511 + 1) × 2 = 1024 bytes.
        EXPECT_EQ(b[i].size, 2u * ((((b[i].data[2] & 7u) << 8) | b[i].data[3]) + 1u));
    }
}

// A table of programmes: the ffmpeg-encoded 5.1 cores (configurations 0 and 3)
// and the synthetic 7-channel cores (1, 2, 4), with the three programme shapes.
struct Case {
    const char* name;
    const char* args;
};

class GeneratedProgrammeScene : public ::testing::TestWithParam<Case> {};

// Runs both parser checks, then checks the core PCM size.
TEST_P(GeneratedProgrammeScene, LibraryParsersReadBackTheScene) {
    test::TempDir dir;
    Programme p;
    ASSERT_TRUE(generate(dir.path().string(), "p", GetParam().args, &p));
    expect_scene_read_back(p);
    expect_bed_plan_matches(p);
    // Core PCM: every audio frame, at the bed's channel count.
    EXPECT_EQ(test::read_file(p.core_pcm()).size(),
              static_cast<size_t>(p.frames) * 1536u * p.pcm_channels.size() * sizeof(float));
}

// The cases cover configurations 0 to 4, the bed, bed-only and default programme shapes, ramps,
// metadata offsets, several metadata blocks per frame, and explicitly placed positions.
INSTANTIATE_TEST_SUITE_P(
    Programmes, GeneratedProgrammeScene,
    ::testing::Values(Case{"config0_lfe", "--frames 20 --objects 4"},
                      Case{"config3_bed", "--frames 12 --config 3 --objects 6 --programme bed --ramp 1536"},
                      Case{"config0_bed_only", "--frames 8 --programme bed_only"},
                      Case{"config1", "--frames 20 --config 1 --objects 7"},
                      Case{"config2", "--frames 10 --config 2 --objects 15 --ramp 1000 --md-offset 17"},
                      Case{"config4", "--frames 10 --config 4 --objects 1 --programme bed"},
                      Case{"config2_blocks",
                           "--frames 16 --config 2 --objects 5 --programme bed --blocks 4 --ramp 1000 --md-offset 17"},
                      Case{"config0_blocks_placed",
                           "--frames 6 --objects 2 --blocks 3 --place 1:0,0,0/31,0,0/62,0,15 --place 2:5,6,7"}),
    [](const ::testing::TestParamInfo<Case>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kyr::e2e
