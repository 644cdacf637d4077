// Whole conversions into the 25-channel ADM BWF master through
// kyr_task_execute, on synthetic JOC streams with supplied core PCM (no
// ffmpeg needed for the conversion itself; ffprobe, sha256sum and Python
// look at the result from outside).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/adm_file_reader.h"
#include "e2e/event_log.h"
#include "kyr_task.h"
#include "task/pipeline_fixtures.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

namespace fs = std::filesystem;

using Sink = kyr::e2e::EventLog;

// Each test gets its own temporary directory holding the stream, the core PCM, the master and the
// work directory paths.
class AdmEndToEnd : public ::testing::Test {
protected:
    // frames sets the number of stream frames and core_frames the core length, kept separate so a
    // test can make the core short. with_joc receives a frame index and decides whether that frame
    // carries JOC.
    void write_programme(uint64_t frames, uint64_t core_frames, float amplitude = 0.25f,
                         const std::function<bool(uint64_t)>& with_joc = nullptr) {
        test::write_file(stream_, test::joc_programme(frames, with_joc));
        // The core is 6 channels of float PCM at the given amplitude.
        test::write_file(core_, test::float_bytes(test::core_pcm(core_frames, 6, amplitude)));
    }
    kyr_task_config config() {
        // Value-initialising with {} zero-fills every field not set below, so each test sets only
        // what it varies.
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.bed_path = core_.c_str();
        c.output_path = master_.c_str();
        c.work_dir = work_.c_str();
        c.operation = KYR_OPERATION_ADM_BWF;
        return c;
    }

    // dir_ must be declared before the path members. Members are initialised in declaration order,
    // and the initialisers below call dir_.file().
    test::TempDir dir_;
    std::string stream_ = dir_.file("programme.eac3");
    std::string core_ = dir_.file("core.f32");
    std::string master_ = dir_.file("master.wav");
    // Only a path; this fixture never creates the directory. ContainerRoad creates it.
    std::string work_ = dir_.file("work");
};

TEST_F(AdmEndToEnd, MasterTracksChunksAndResult) {
    constexpr uint64_t kFrames = 20;
    write_programme(kFrames, kFrames);
    kyr_task_config c = config();
    // KEEP_RAW keeps the objects16 float intermediate beside the master, which the track
    // comparison below reads.
    c.flags = KYR_TASK_FLAG_KEEP_RAW;
    c.progress_every = 7;
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    ASSERT_EQ(kyr_task_execute(&c, &s, &r), KYR_OK) << r.error_message;

    // The result record.
    EXPECT_EQ(r.status, KYR_TASK_STATUS_OK);
    EXPECT_EQ(r.input_frames, kFrames);
    // 1536 samples per frame: 20 frames give 30720.
    EXPECT_EQ(r.output_samples, kFrames * 1536);
    // Samples over a 48 kHz rate: 30720 / 48000 = 0.64 s.
    EXPECT_DOUBLE_EQ(r.duration_sec, kFrames * 1536 / 48000.0);
    EXPECT_EQ(r.output_format_actual, 1u);
    EXPECT_EQ(r.oamd_payloads, 0u);
    EXPECT_GT(r.oamd_transitions, 0u);
    std::error_code ec;
    // The byte count in the result must equal the file's real size on disk.
    EXPECT_EQ(r.output_file_bytes, fs::file_size(master_, ec));
    const test::CommandResult sum = test::run_command("sha256sum " + test::quoted(master_));
    ASSERT_EQ(sum.status, 0);
    // sha256sum prints the 64-hex-digit digest first on its line, so those 64 characters are
    // compared with the result.
    EXPECT_EQ(std::string(r.output_sha256), sum.output.substr(0, 64));

    // Events: progress at 7 and 14 frames, the note, the written and done
    // events last.
    EXPECT_EQ(sink.count(KYR_EVENT_PROGRESS), 2u);
    EXPECT_EQ(sink.count(KYR_EVENT_FRAME), kFrames);
    EXPECT_EQ(sink.count(KYR_EVENT_OUTPUT_OPENED), 1u);
    ASSERT_NE(sink.last(KYR_EVENT_NOTE), nullptr);
    // The note names the kept intermediate, which is the master path plus ".objects16.f32le".
    EXPECT_EQ(std::string(sink.last(KYR_EVENT_NOTE)->message),
              "objects16 intermediate: " + master_ + ".objects16.f32le");
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[sink.events.size() - 2].type, KYR_EVENT_OUTPUT_WRITTEN);
    // The written event carries the byte count and the first 16 hex digits of the digest.
    EXPECT_EQ(std::string(sink.events[sink.events.size() - 2].message),
              master_ + " (" + std::to_string(r.output_file_bytes) + " bytes, sha256 " +
                  std::string(r.output_sha256).substr(0, 16) + ")");
    EXPECT_EQ(sink.events.back().type, KYR_EVENT_TASK_DONE);
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of the done message is not checked.
    EXPECT_EQ(std::string(sink.events.back().message).rfind("done: 20 frames, 30720 output samples, ", 0), 0u);

    // ffprobe sees 25 channels of 24-bit PCM, frames x 1536 samples.
    test::require_program("ffprobe");
    const test::CommandResult probe = test::run_command(
        "ffprobe -v error -select_streams a:0 -show_entries stream=channels,bits_per_sample,codec_name "
        "-of default=noprint_wrappers=1 " +
        test::quoted(master_));
    EXPECT_NE(probe.output.find("codec_name=pcm_s24le"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=25"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("bits_per_sample=24"), std::string::npos) << probe.output;
    // With -count_packets, duration_ts reports the stream's length in samples, which must be
    // frames × 1536.
    const test::CommandResult duration = test::run_command(
        "ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=duration_ts "
        "-of default=noprint_wrappers=1:nokey=1 " +
        test::quoted(master_));
    EXPECT_EQ(std::stoull(duration.output), kFrames * 1536) << duration.output;

    // Tracks against the kept intermediate.
    const std::vector<uint8_t> bytes = test::read_file(master_);
    const test::RiffFile riff = test::read_riff(bytes);
    ASSERT_TRUE(riff.ok);
    const uint64_t samples = kFrames * 1536;
    // 25 tracks × 3 bytes per 24-bit sample = 75 bytes per sample frame.
    ASSERT_EQ(riff.data_size, samples * 75);
    const std::vector<uint8_t> raw_bytes = test::read_file(master_ + ".objects16.f32le");
    // 16 float planes × 4 bytes per sample.
    ASSERT_EQ(raw_bytes.size(), samples * 16 * 4);
    std::vector<float> raw(samples * 16);
    // memcpy reads the floats out of the byte buffer without reinterpreting its storage.
    std::memcpy(raw.data(), raw_bytes.data(), raw_bytes.size());
    const uint8_t* data = bytes.data() + riff.data_offset;
    uint64_t silent_mismatch = 0;
    uint64_t track_mismatch = 0;
    uint64_t nonzero_objects = 0;
    for (uint64_t t = 0; t < samples; ++t) {
        for (int track = 1; track <= 25; ++track) {
            // Track t of sample frame s starts at byte s × 75 + (t − 1) × 3.
            const int32_t v = test::s24(data + t * 75 + static_cast<uint64_t>(track - 1) * 3);
            int plane = -1;
            // Track 4 carries plane 0. Tracks 11–25 carry planes 1–15, so track 11 is plane 1 and
            // track 25 is plane 15. Tracks 1–3 and 5–10 must be silent.
            if (track == 4) plane = 0;
            if (track >= 11) plane = track - 10;
            if (plane < 0) {
                silent_mismatch += v != 0 ? 1 : 0;
                continue;
            }
            // The expected value applies int24_of's truncation to the intermediate float, so any
            // other rounding in the writer is a mismatch.
            const int32_t want = test::int24_of(raw[t * 16 + static_cast<uint64_t>(plane)]);
            track_mismatch += v != want ? 1 : 0;
            if (track >= 11 && v != 0) ++nonzero_objects;
        }
    }
    EXPECT_EQ(silent_mismatch, 0u);
    EXPECT_EQ(track_mismatch, 0u);
    EXPECT_GT(nonzero_objects, 0u);  // the programme is not silence
    // The peak is the intermediate's, before the conversion to 24 bits.
    double peak = 0.0;
    for (const float v : raw) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_GT(peak, 0.0);
    // Exact equality: the reported peak must be the largest |value| of the intermediate, taken in
    // double.
    EXPECT_EQ(r.output_peak, peak);
    EXPECT_EQ(r.output_over_unity_values, 0u);

    // axml, chna and dbmd agree.
    ASSERT_EQ(riff.chunks.count("axml"), 1u);
    ASSERT_EQ(riff.chunks.count("chna"), 1u);
    ASSERT_EQ(riff.chunks.count("dbmd"), 1u);
    const std::string& axml = riff.chunks.at("axml");
    const std::string& chna = riff.chunks.at("chna");
    const std::string& dbmd = riff.chunks.at("dbmd");
    // A four-byte header of two 16-bit counts, plus 25 entries of 40 bytes each: 4 + 1000 = 1004.
    ASSERT_EQ(chna.size(), 1004u);
    const auto* cb = reinterpret_cast<const uint8_t*>(chna.data());
    EXPECT_EQ(test::le16(cb), 25u);
    EXPECT_EQ(test::le16(cb + 2), 25u);
    size_t uid_elements = 0;
    for (size_t at = axml.find("<audioTrackUID "); at != std::string::npos; at = axml.find("<audioTrackUID ", at + 1)) {
        ++uid_elements;
    }
    EXPECT_EQ(uid_elements, 25u);
    for (int i = 0; i < 25; ++i) {
        // Entry layout: a 16-bit track index, a 12-byte UID at offset 2, a 14-byte track reference
        // at 14 and an 11-byte pack reference at 28.
        const uint8_t* e = cb + 4 + 40 * i;
        EXPECT_EQ(test::le16(e), i + 1);
        const std::string uid(reinterpret_cast<const char*>(e + 2), 12);
        const std::string track_ref(reinterpret_cast<const char*>(e + 14), 14);
        const std::string pack_ref(reinterpret_cast<const char*>(e + 28), 11);
        // The search is bounded by this UID's closing tag, so the references must sit inside its
        // own element, not elsewhere in the XML.
        const size_t at = axml.find("<audioTrackUID UID=\"" + uid + "\"");
        ASSERT_NE(at, std::string::npos) << uid;
        const size_t end = axml.find("</audioTrackUID>", at);
        const std::string element = axml.substr(at, end - at);
        EXPECT_NE(element.find(">" + track_ref + "<"), std::string::npos) << element;
        EXPECT_NE(element.find(">" + pack_ref + "<"), std::string::npos) << element;
        // The pack referenced by the chna entry must also be declared in the axml.
        EXPECT_NE(axml.find("audioPackFormatID=\"" + pack_ref + "\""), std::string::npos) << pack_ref;
        // dbmd: bed slots carry no binaural mode, object slots the task's
        // (default mid = 3); objects are the tracks with the object packs.
        const bool object = pack_ref.rfind("AP_0003", 0) == 0;
        // Objects are exactly tracks 11–25, the same tracks the plane mapping above gives to
        // planes 1–15.
        EXPECT_EQ(object, i >= 10);
    }
    ASSERT_EQ(dbmd.size(), 654u);
    const auto* db = reinterpret_cast<const uint8_t*>(dbmd.data());
    const uint8_t* seg10 = db + 359;
    EXPECT_EQ(seg10[4], 25u);  // slot count = chna track count
    // The low three bits of each slot's byte must be 0 for the ten bed slots and 3 for the fifteen
    // object slots.
    for (int k = 0; k < 25; ++k) EXPECT_EQ(seg10[142 + 25 + k] & 7, k < 10 ? 0 : 3) << k;
    // Every segment's checksum closes its sum.
    size_t at = 4;
    while (at + 3 <= dbmd.size() && db[at] != 0) {
        const uint32_t size = test::le16(db + at + 1);
        uint32_t sumv = size;
        // The size value plus every payload byte and the checksum byte must sum to 0 mod 256.
        for (uint32_t i = 0; i < size + 1; ++i) sumv += db[at + 3 + i];
        EXPECT_EQ(sumv % 256, 0u) << "segment " << int(db[at]);
        // For example, a segment at 4 with size 10 moves the walk to 4 + 3 + 10 + 1 = 18.
        at += 3 + size + 1;
    }
    // Exactly two bytes remain after the last segment, the first of them the zero id that ended
    // the walk.
    EXPECT_EQ(at, dbmd.size() - 2);
    // The work directory was never needed.
    EXPECT_FALSE(fs::exists(work_) && !fs::is_empty(work_));
}

TEST_F(AdmEndToEnd, HashingSwitchedOff) {
    write_programme(3, 3);
    kyr_task_config c = config();
    // SKIP_SHA256 is set without KEEP_RAW, so this also checks that no intermediate is left
    // behind.
    c.flags = KYR_TASK_FLAG_SKIP_SHA256;
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    ASSERT_EQ(kyr_task_execute(&c, &s, &r), KYR_OK) << r.error_message;
    EXPECT_STREQ(r.output_sha256, "");
    // The file must exceed the 3 × 1536 × 75 sample bytes, because the header and chunks come on
    // top of them.
    EXPECT_GT(r.output_file_bytes, 3u * 1536u * 75u);
    ASSERT_NE(sink.last(KYR_EVENT_OUTPUT_WRITTEN), nullptr);
    EXPECT_NE(std::string(sink.last(KYR_EVENT_OUTPUT_WRITTEN)->message).find("sha256 skipped)"), std::string::npos);
    EXPECT_FALSE(fs::exists(master_ + ".objects16.f32le"));
}

// Failures leave no master behind and report the stage's own failure, and
// nothing of the frames converted.
TEST_F(AdmEndToEnd, FailuresDeleteTheMaster) {
    struct Case {
        const char* name;
        uint64_t frames;
        uint64_t core_frames;
        bool joc;
        kyr_error code;
        const char* stage;
        const char* message_start;
    };
    const Case cases[] = {
        {"core PCM one frame short", 12, 11, true, KYR_ERR_INPUT_FORMAT, "bed_path", "core PCM "},
        {"no JOC in the stream", 12, 12, false, KYR_ERR_EMDF_TRANSPORT, "emdf",
         "no_contiguous_joc_container: the input carries no JOC EMDF container in any audio frame"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The predicate answers k.joc for every frame, so the second case has no JOC frame at all.
        write_programme(k.frames, k.core_frames, 0.25f, [&](uint64_t) { return k.joc; });
        kyr_task_config c = config();
        Sink sink;
        const kyr_event_sink s = sink.sink();
        kyr_task_result r{};
        // The return code and the result record's error code must agree.
        EXPECT_EQ(kyr_task_execute(&c, &s, &r), k.code);
        EXPECT_EQ(r.status, KYR_TASK_STATUS_FAILED);
        EXPECT_EQ(r.error_code, k.code);
        EXPECT_STREQ(r.error_stage, k.stage);
        EXPECT_EQ(std::string(r.error_message).rfind(k.message_start, 0), 0u) << r.error_message;
        EXPECT_FALSE(fs::exists(master_));
        EXPECT_EQ(sink.count(KYR_EVENT_TASK_FAILED), 1u);
        EXPECT_EQ(sink.count(KYR_EVENT_TASK_DONE), 0u);
        // A refused programme gets its refusal alone: no word of frames
        // passed through into a product that is not made.
        EXPECT_EQ(sink.count(KYR_EVENT_WARNING), 0u);
    }
}

TEST_F(AdmEndToEnd, LeadingFramesWithoutJocAreConvertedAndCounted) {
    // Frames 0, 1 and 2 carry no JOC, which the warning reports as 3 passed-through frames; the
    // task still succeeds.
    write_programme(8, 8, 0.25f, [](uint64_t f) { return f >= 3; });
    kyr_task_config c = config();
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    ASSERT_EQ(kyr_task_execute(&c, &s, &r), KYR_OK) << r.error_message;
    EXPECT_EQ(r.input_frames, 8u);
    ASSERT_EQ(sink.count(KYR_EVENT_WARNING), 1u);
    EXPECT_STREQ(sink.last(KYR_EVENT_WARNING)->message,
                 "3 audio frame(s) carried no JOC payload; their core PCM was passed through (8 core planes, "
                 "1217-sample delay)");
    EXPECT_TRUE(fs::exists(master_));
}

// Object metadata whose times run backwards (an EMDF sample offset beyond
// the frame, then none) cannot become trajectories: the task ends as an
// output failure with the trajectory builder's message, and no master (nor
// its unfinished file) stays.
TEST_F(AdmEndToEnd, TrajectoryFailureIsAnOutputFailure) {
    std::vector<uint8_t> stream;
    const unsigned xs[4] = {10, 40, 10, 10};
    const uint32_t offsets[4] = {0, 2000, 0, 0};
    for (int f = 0; f < 4; ++f) {
        // The second frame's sample offset of 2000 lies past the 1536-sample frame, and the frames
        // after it carry offset 0 again.
        const std::vector<uint8_t> frame = test::joc_frame_at(xs[f], offsets[f]);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    test::write_file(stream_, stream);
    test::write_file(core_, test::float_bytes(test::core_pcm(4, 6, 0.25f)));
    kyr_task_config c = config();
    kyr_task_result r{};
    // No event sink here: only the return code and the result record are checked.
    const int rc = kyr_task_execute(&c, nullptr, &r);
    EXPECT_EQ(rc, KYR_ERR_OUTPUT_WRITE) << r.error_message;
    EXPECT_STREQ(r.error_stage, "output");
    EXPECT_NE(std::string(r.error_message).find("object 1"), std::string::npos) << r.error_message;
    EXPECT_FALSE(fs::exists(master_));
    // Any file with ".partial" in its name beside the master fails the test.
    for (const auto& e : fs::directory_iterator(fs::path(master_).parent_path())) {
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
    }
}

TEST_F(AdmEndToEnd, CancellationBeforeTheStartAndMidRun) {
    write_programme(40, 40);
    // A value of −1 requests cancellation before the call; 25 makes the sink request it at frame
    // 25 during the run.
    for (int64_t at : {-1, 25}) {
        SCOPED_TRACE(at);
        kyr_cancel_token* token = kyr_cancel_token_create();
        ASSERT_NE(token, nullptr);
        Sink sink;
        if (at < 0) {
            kyr_cancel_token_request(token);
        } else {
            sink.cancel = token;
            sink.cancel_at_frame = at;
        }
        kyr_task_config c = config();
        c.cancel_token = token;
        const kyr_event_sink s = sink.sink();
        kyr_task_result r{};
        EXPECT_EQ(kyr_task_execute(&c, &s, &r), KYR_ERR_CANCELLED);
        // The frame whose event triggered the request is counted: cancelling at 25 leaves 26
        // frames.
        const uint64_t rendered = at < 0 ? 0 : static_cast<uint64_t>(at) + 1;
        EXPECT_EQ(r.status, KYR_TASK_STATUS_CANCELLED);
        EXPECT_EQ(r.error_code, KYR_ERR_CANCELLED);
        EXPECT_EQ(r.input_frames, rendered);
        // A cancellation is not a failure: the message stays empty, and no error or failed events
        // are sent.
        EXPECT_STREQ(r.error_message, "");
        ASSERT_NE(sink.last(KYR_EVENT_TASK_CANCELLED), nullptr);
        EXPECT_EQ(std::string(sink.last(KYR_EVENT_TASK_CANCELLED)->message),
                  "cancelled at frame " + std::to_string(rendered));
        EXPECT_EQ(sink.count(KYR_EVENT_ERROR), 0u);
        EXPECT_EQ(sink.count(KYR_EVENT_TASK_FAILED), 0u);
        EXPECT_FALSE(fs::exists(master_));
        // Each case destroys its own token after the call returns.
        kyr_cancel_token_destroy(token);
    }
}

// A clipping programme: the master holds it saturated, the result counts
// its sample frames over full scale (as the kept intermediate shows them)
// and the clip notice says so; the clip action abort refuses the master,
// every other keeps the same master without asking (standard input is not
// a terminal here).  The refused master's result keeps what refused it: the
// frames rendered, its format and the levels the kept masters show.
TEST_F(AdmEndToEnd, ClippingProgrammeIsReportedAndAbortRefusesIt) {
    // Amplitude 0.9 with the 30 dB gain below, a factor of about 31.6, drives samples well past
    // full scale.
    write_programme(4, 4, 0.9f);
    std::string first_digest;
    double kept_peak = -1.0;
    uint64_t kept_over = 0;
    // Abort comes last, so kept_peak and kept_over already hold the levels measured in the runs
    // that kept a master.
    for (uint32_t action : {KYR_CLIP_ASK, KYR_CLIP_CONTINUE, KYR_CLIP_FLOAT32, KYR_CLIP_ABORT}) {
        SCOPED_TRACE(action);
        kyr_task_config c = config();
        c.gain_db = 30.0;
        c.clip_action = action;
        c.output_format = KYR_OUTPUT_FORMAT_PCM24;
        c.flags = KYR_TASK_FLAG_KEEP_RAW;
        Sink sink;
        const kyr_event_sink s = sink.sink();
        kyr_task_result r{};
        // The notice is echoed to standard error and the continue line to standard output, so both
        // are captured around the call.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = kyr_task_execute(&c, &s, &r);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(sink.last(KYR_EVENT_WARNING), nullptr);
        const std::string notice = sink.last(KYR_EVENT_WARNING)->message;
        EXPECT_EQ(notice.rfind("[clip] int24 将发生削波：peak=", 0), 0u) << notice;
        // The exact notice text sent as the warning event must also appear as a line on standard
        // error.
        EXPECT_NE(err.find(notice + "\n"), std::string::npos) << err;
        if (action == KYR_CLIP_ABORT) {
            EXPECT_EQ(rc, KYR_ERR_OUTPUT_CLIP_ABORT);
            EXPECT_STREQ(r.error_stage, "output");
            EXPECT_STREQ(r.error_message, "用户因 int24 削波取消输出");
            EXPECT_FALSE(fs::exists(master_));
            EXPECT_FALSE(fs::exists(master_ + ".objects16.f32le"));
            EXPECT_EQ(out, "");
            EXPECT_EQ(r.input_frames, 4u);
            EXPECT_EQ(r.output_format_actual, 1u);
            // The refused master reports the same peak and over count as the kept ones, but no
            // samples, bytes or digest.
            EXPECT_EQ(r.output_peak, kept_peak);
            EXPECT_EQ(r.output_over_unity_values, kept_over);
            EXPECT_EQ(r.output_samples, 0u);
            EXPECT_EQ(r.output_file_bytes, 0u);
            EXPECT_STREQ(r.output_sha256, "");
            continue;
        }
        ASSERT_EQ(rc, KYR_OK) << r.error_message;
        EXPECT_EQ(out, "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。\n");
        // The levels of the intermediate, counted here.
        const std::vector<uint8_t> raw_bytes = test::read_file(master_ + ".objects16.f32le");
        ASSERT_EQ(raw_bytes.size(), 4u * 1536 * 16 * 4);
        std::vector<float> raw(raw_bytes.size() / 4);
        std::memcpy(raw.data(), raw_bytes.data(), raw_bytes.size());
        double peak = 0.0;
        uint64_t over = 0;
        // Levels are counted per sample frame of 16 planes: a row counts once, however many of its
        // planes exceed 1.
        for (size_t t = 0; t < 4 * 1536; ++t) {
            double row = 0.0;
            for (size_t p = 0; p < 16; ++p) row = std::max(row, std::fabs(static_cast<double>(raw[t * 16 + p])));
            peak = std::max(peak, row);
            over += row > 1.0 ? 1 : 0;
        }
        EXPECT_GT(over, 0u);
        EXPECT_EQ(r.output_peak, peak);
        EXPECT_EQ(r.output_over_unity_values, over);
        kept_peak = peak;
        kept_over = over;
        char expected[256];
        // %.9g prints the peak to nine significant digits, the precision the notice must use.
        std::snprintf(expected, sizeof(expected), "[clip] int24 将发生削波：peak=%.9g，超出 [-1,1] 的样本值=%llu", peak,
                      static_cast<unsigned long long>(over));
        EXPECT_EQ(notice, expected);
        if (first_digest.empty()) first_digest = r.output_sha256;
        // Every kept action, float32 included, must produce the same master bytes as the first
        // one.
        EXPECT_EQ(first_digest, std::string(r.output_sha256));
        const std::vector<uint8_t> bytes = test::read_file(master_);
        const test::RiffFile riff = test::read_riff(bytes);
        ASSERT_TRUE(riff.ok);
        int32_t top = 0;
        uint64_t saturated_rows = 0;
        for (uint64_t t = 0; t < 4 * 1536; ++t) {
            bool saturated = false;
            for (int track = 1; track <= 25; ++track) {
                const int32_t v =
                    test::s24(bytes.data() + riff.data_offset + t * 75 + static_cast<uint64_t>(track - 1) * 3);
                top = std::max(top, v);
                // int24_of maps −1 to −8388607, so that value and +8388607 mark a saturated row.
                saturated = saturated || v == 8388607 || v == -8388607;
            }
            saturated_rows += saturated ? 1 : 0;
        }
        EXPECT_EQ(top, 8388607);
        // The rows holding a saturated track must be exactly the rows over unity in the
        // intermediate.
        EXPECT_EQ(saturated_rows, over);
        // Both files are removed so the next action starts with neither one present.
        fs::remove(master_);
        fs::remove(master_ + ".objects16.f32le");
    }
}

// A bed-only programme (7-channel core, made by the programme generator):
// the bed layout is reported once and objects 1-5 are pinned to their bed
// channels, so every object track is a single block.
TEST_F(AdmEndToEnd, BedOnlyProgrammePinsTheBedObjects) {
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py";
    // The test is skipped when the source tree lacks the generator.
    if (!fs::exists(script)) GTEST_SKIP() << "no programme generator";
    const test::CommandResult made = test::run_command(
        "/usr/bin/python3 " + test::quoted(script) + " --out-dir " + test::quoted(dir_.path().string()) +
        " --name bed --config 1 --programme bed_only --frames 6 --objects 5 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    // The fixture's paths are pointed at the files the generator made, named after --name bed.
    stream_ = dir_.file("bed.ec3");
    core_ = dir_.file("bed.core_f32le.raw");
    kyr_task_config c = config();
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    ASSERT_EQ(kyr_task_execute(&c, &s, &r), KYR_OK) << r.error_message;
    std::vector<std::string> layouts;
    for (const kyr_event& e : sink.events) {
        if (e.type == KYR_EVENT_RENDERER) layouts.emplace_back(e.message);
    }
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0], "bed layout: 5.1 (5 bed channels)");
    // The transition count is fixed for this generated programme.
    EXPECT_EQ(r.oamd_transitions, 15u);
}

// A container input: a stand-in ffmpeg "extracts" the stream (it copies a
// prepared file to the last argument) and "decodes" the core (it writes a
// prepared file to its standard output, "pipe:1").  On success the
// events come in the documented order with their stages and levels, and the
// work directory is removed; a cancelled task leaves neither the master nor
// the work directory.
// What the stand-in writes beside its copy, as ffmpeg lists the copy's
// packets: one packet of all its bytes.
constexpr const char* kListsTheCopy =
    "printf '#tb 0: 1/1000\\n0, 0, 0, 32, %s, 1\\n' $(wc -c < \"$out\") > \"${out%/*}/packets.txt\"";

class ContainerRoad : public AdmEndToEnd {
protected:
    void SetUp() override {
        // The stream and core are written first, because the fake ffmpeg script copies and cats
        // them.
        write_programme(4, 4);
        container_ = dir_.file("programme.mkv");
        // The container holds a single zero byte; the fake never reads it.
        test::write_file(container_, {0});
        ffmpeg_ = dir_.file("fake-ffmpeg");
        test::write_file(ffmpeg_, {});
        // The script takes the last argument as the output path and strips a file: prefix. If "
        // f32le " appears among the arguments it writes the core to standard output; otherwise it
        // copies the stream to the output and writes packets.txt beside it.
        const std::string script =
            "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\nout=\"${out#file:}\"\n"
            "case \" $* \" in\n  *\" f32le \"*) cat " +
            test::quoted(core_) + ";;\n  *) cp " + test::quoted(stream_) + " \"$out\"; " + kListsTheCopy + ";;\nesac\n";
        test::write_file(ffmpeg_, std::vector<uint8_t>(script.begin(), script.end()));
        // owner_all sets read, write and execute for the owner only, so the script can be run.
        fs::permissions(ffmpeg_, fs::perms::owner_all);
        // The work directory is created so work_entries() can iterate it; directory_iterator
        // throws on a missing directory.
        fs::create_directories(work_);
    }
    kyr_task_config container_config() {
        kyr_task_config c = config();
        c.input_path = container_.c_str();
        // With no bed path, the core must come from the fake decoder.
        c.bed_path = nullptr;
        c.ffmpeg_path = ffmpeg_.c_str();
        return c;
    }
    std::vector<fs::path> work_entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(work_)) out.push_back(e.path());
        return out;
    }
    std::string container_;
    std::string ffmpeg_;
};

TEST_F(ContainerRoad, SuccessEventsInOrderAndWorkDirectoryRemoved) {
    kyr_task_config c = container_config();
    // Progress every two frames gives the two progress events expected after frames 1 and 3.
    c.progress_every = 2;
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    ASSERT_EQ(kyr_task_execute(&c, &s, &r), KYR_OK) << r.error_message;
    EXPECT_TRUE(work_entries().empty());
    EXPECT_TRUE(fs::exists(master_));
    EXPECT_GE(r.t_decode_bed, 0.0);
    EXPECT_GE(r.t_total, r.t_decode_bed);
    // Time spent writing the file must be at least the time counted as the write.
    EXPECT_GE(r.t_write_file, r.t_write);

    struct Want {
        uint32_t type;
        kyr_stage stage;
        uint32_t level;
        std::string message;  // prefix
    };
    // Messages are prefixes. The empty prefix of the progress events matches any text.
    const std::vector<Want> want = {
        {KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started"},
        {KYR_EVENT_STAGE, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "extracting the E-AC-3 elementary stream"},
        {KYR_EVENT_STAGE, KYR_STAGE_DECODE, KYR_LEVEL_INFO, "decoding the 5.1 core PCM with ffmpeg"},
        {KYR_EVENT_INPUT, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "input: " + container_},
        {KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO, "4 frames, 0.13 s"},
        {KYR_EVENT_OUTPUT_OPENED, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
         "output: " + master_ + " (25-channel RF64 ADM BWF)"},
        {KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame 0 objects=3 clipgain="},
        {KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame 1 objects=3 clipgain="},
        {KYR_EVENT_PROGRESS, KYR_STAGE_DECODE, KYR_LEVEL_TRACE, ""},
        {KYR_EVENT_OAMD_COUNTS, KYR_STAGE_METADATA, KYR_LEVEL_DEBUG, "oamd payloads=0 transitions=0"},
        {KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame 2 objects=3 clipgain="},
        {KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame 3 objects=3 clipgain="},
        {KYR_EVENT_PROGRESS, KYR_STAGE_DECODE, KYR_LEVEL_TRACE, ""},
        {KYR_EVENT_OAMD_COUNTS, KYR_STAGE_METADATA, KYR_LEVEL_DEBUG, "oamd payloads=0 transitions=0"},
        {KYR_EVENT_STAGE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, "finalizing the output"},
        {KYR_EVENT_OUTPUT_WRITTEN, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, master_ + " ("},
        {KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO, "done: 4 frames, 6144 output samples, "},
    };
    std::vector<kyr_event> got;
    for (const kyr_event& e : sink.events) {
        if (e.type != KYR_EVENT_RENDERER) got.push_back(e);  // the bed layout may come at any time
    }
    ASSERT_EQ(got.size(), want.size());
    uint64_t sequence = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].stage, static_cast<uint32_t>(want[i].stage));
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].code, 0);
        EXPECT_EQ(std::string(got[i].message).rfind(want[i].message, 0), 0u) << got[i].message;
        // Sequence numbers must rise strictly across the kept events.
        EXPECT_GT(got[i].sequence, sequence);
        sequence = got[i].sequence;
    }
    // Index 8 is the first progress event (after started, two stages, input, summary, opened and
    // frames 0 and 1); index 12 is the second.
    EXPECT_EQ(got[8].frames_done, 2u);
    EXPECT_EQ(got[8].output_samples, 2u * 1536u);
    EXPECT_EQ(got[12].frames_done, 4u);
}

TEST_F(ContainerRoad, CancelledTaskLeavesNeitherWorkDirectoryNorMaster) {
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    // The request comes before the call, so the task must stop before any frame.
    kyr_cancel_token_request(token);
    kyr_task_config c = container_config();
    c.cancel_token = token;
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    EXPECT_EQ(kyr_task_execute(&c, &s, &r), KYR_ERR_CANCELLED);
    kyr_cancel_token_destroy(token);
    EXPECT_EQ(r.status, KYR_TASK_STATUS_CANCELLED);
    EXPECT_STREQ(r.error_stage, "");
    // The total time is still measured for a task cancelled at its start.
    EXPECT_GT(r.t_total, 0.0);
    EXPECT_FALSE(fs::exists(master_));
    EXPECT_TRUE(work_entries().empty());
    ASSERT_FALSE(sink.events.empty());
    const kyr_event& last = sink.events.back();
    EXPECT_EQ(last.type, KYR_EVENT_TASK_CANCELLED);
    EXPECT_EQ(last.stage, static_cast<uint32_t>(KYR_STAGE_DONE));
    EXPECT_EQ(last.level, static_cast<uint32_t>(KYR_LEVEL_WARNING));
    EXPECT_EQ(last.code, KYR_ERR_CANCELLED);
    EXPECT_STREQ(last.message, "cancelled at frame 0");
    EXPECT_EQ(sink.count(KYR_EVENT_FRAME), 0u);
}

// Cancelled while ffmpeg decodes the core (less than one audio frame of it
// has come): ffmpeg is ended, and neither its partial output nor the work
// directory stays.
TEST_F(ContainerRoad, CancelledWhileFfmpegDecodesEndsIt) {
    const std::string pid_file = dir_.file("decoder.pid");
    // The decoder writes 30000 zero bytes, under one frame's 1536 × 6 × 4 = 36864. It then records
    // $$ and uses exec to become sleep, so the recorded pid is that of the sleeping process.
    const std::string script =
        "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\nout=\"${out#file:}\"\n"
        "case \" $* \" in\n  *\" f32le \"*) head -c 30000 /dev/zero; echo $$ > " +
        test::quoted(pid_file) + "; exec sleep 300;;\n  *) cp " + test::quoted(stream_) + " \"$out\"; " +
        kListsTheCopy + ";;\nesac\n";
    test::write_file(ffmpeg_, std::vector<uint8_t>(script.begin(), script.end()));
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    kyr_task_config c = container_config();
    c.cancel_token = token;
    // Written by the canceller thread and read only after join().
    pid_t decoder = 0;
    std::thread canceller([&] {
        // Cancellation is requested only once the decoder is known to be running.
        decoder = test::wait_for_pid_file(pid_file);
        kyr_cancel_token_request(token);
    });
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kyr_task_execute(&c, &s, &r), KYR_ERR_CANCELLED);
    canceller.join();
    kyr_cancel_token_destroy(token);
    // A bound on a hang: not the decoder's 300 s, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    ASSERT_GT(decoder, 0);
    // kill with signal 0 fails once the process is gone and has been reaped; an unreaped zombie
    // would still succeed.
    EXPECT_NE(::kill(decoder, 0), 0);  // ended and collected
    EXPECT_EQ(r.status, KYR_TASK_STATUS_CANCELLED);
    EXPECT_EQ(r.error_code, KYR_ERR_CANCELLED);
    EXPECT_FALSE(fs::exists(master_));
    EXPECT_TRUE(work_entries().empty());
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().type, KYR_EVENT_TASK_CANCELLED);
    EXPECT_STREQ(sink.events.back().message, "cancelled at frame 0");
    EXPECT_EQ(sink.count(KYR_EVENT_ERROR), 0u);
}

// The output stage fails at its first job (a file-size limit smaller than
// one frame of the kept intermediate, with SIGXFSZ ignored so that the
// write fails instead) while the bitstream stage is far ahead: every stage
// stops, the task reports the output stage's failure and deletes the master
// and the intermediate it made.
TEST_F(AdmEndToEnd, OutputStageFailingAtTheFirstFrameStopsEveryStage) {
    // 200 frames keep the bitstream stage well ahead when the output stage fails.
    write_programme(200, 200);
    kyr_task_config c = config();
    c.flags = KYR_TASK_FLAG_KEEP_RAW;
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    int code = 0;
    {
        // By default SIGXFSZ ends the process. With it ignored, the write past the limit fails
        // with EFBIG instead, whose text "File too large" ends the expected message.
        struct sigaction ignore {};
        struct sigaction saved {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
        rlimit saved_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        rlimit limit = saved_limit;
        limit.rlim_cur = 64 * 1024;  // one objects16 frame is 96 KiB
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        code = kyr_task_execute(&c, &s, &r);
        // The limit and the signal action are restored right after the call, before any check.
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        sigaction(SIGXFSZ, &saved, nullptr);
    }
    EXPECT_EQ(code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(r.status, KYR_TASK_STATUS_FAILED);
    EXPECT_STREQ(r.error_stage, "output");
    const std::string failure =
        "cannot write the objects16 intermediate: " + master_ + ".objects16.f32le: File too large";
    EXPECT_EQ(r.error_message, failure);
    // No frame counts as converted when the first write fails.
    EXPECT_EQ(r.input_frames, 0u);
    EXPECT_FALSE(fs::exists(master_));
    EXPECT_FALSE(fs::exists(master_ + ".objects16.f32le"));
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[sink.events.size() - 2].type, KYR_EVENT_ERROR);
    EXPECT_EQ(sink.events[sink.events.size() - 2].message, "output: " + failure);
    EXPECT_EQ(sink.events.back().type, KYR_EVENT_TASK_FAILED);
    EXPECT_EQ(sink.events.back().code, KYR_ERR_OUTPUT_WRITE);
    // Fewer than 200 frame events, because every stage stopped early.
    EXPECT_LT(sink.count(KYR_EVENT_FRAME), 200u);
}

// An OAMD payload that does not parse in frame 5: the failure carries the
// frame prefix, frames after it are not rendered, the master is deleted.
TEST_F(AdmEndToEnd, BitstreamFailureNamesItsFrame) {
    std::vector<uint8_t> stream;
    const std::vector<uint8_t> good = test::audible_joc_frame();
    const std::vector<uint8_t> bad = test::audible_frame_with(test::payload(11, {0xFF}));
    for (int f = 0; f < 12; ++f) {
        // Only frame 5 of the twelve carries the payload that does not parse.
        const std::vector<uint8_t>& src = f == 5 ? bad : good;
        stream.insert(stream.end(), src.begin(), src.end());
    }
    test::write_file(stream_, stream);
    test::write_file(core_, test::float_bytes(test::core_pcm(12, 6, 0.25f)));
    kyr_task_config c = config();
    Sink sink;
    const kyr_event_sink s = sink.sink();
    kyr_task_result r{};
    const int rc = kyr_task_execute(&c, &s, &r);
    // Any failure code is accepted; the test checks the frame prefix, not the code.
    EXPECT_NE(rc, KYR_OK);
    EXPECT_EQ(r.status, KYR_TASK_STATUS_FAILED);
    EXPECT_EQ(std::string(r.error_message).rfind("frame 5: ", 0), 0u) << r.error_message;
    EXPECT_FALSE(fs::exists(master_));
    // Frame 5 itself is still handed over (without its update); no later
    // frame is rendered.
    EXPECT_LE(sink.count(KYR_EVENT_FRAME), 6u);
    const kyr_event* error = sink.last(KYR_EVENT_ERROR);
    ASSERT_NE(error, nullptr);
    // The error event joins the stage and the message with ": ", and carries the same code as the
    // return value.
    EXPECT_EQ(std::string(error->message), std::string(r.error_stage) + ": " + r.error_message);
    EXPECT_EQ(error->code, rc);
}

}  // namespace
}  // namespace kyr::task
