// The conversion driver's preparation road, with a stand-in ffmpeg that
// records its argument vector and with Debian's real ffmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "task/conversion.h"
#include "task/event_bus.h"
#include "task/ffmpeg_arguments.h"
#include "task/process.h"
#include "task/stream_survey.h"
#include "task/task.h"
#include "tools/joc_syncframe.h"
#include "tools/syncframe.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

namespace fs = std::filesystem;
using test::shell_quoted;

// Collects every event sent to its sink, in arrival order, so a test can check the sequence of
// types or look up an event of one type after `run` returns.
struct Captured {
    std::vector<kyr_event> events;
    // The static callback gets the Captured back from the sink's user pointer and appends a copy
    // of the event struct.
    static void on_event(void* user, const kyr_event* event) { static_cast<Captured*>(user)->events.push_back(*event); }
    // The record is zero-initialised, so every field not set here is zero. `user` is `this`, so
    // the Captured must stay alive and in place for as long as a run uses the sink.
    kyr_event_sink sink() {
        kyr_event_sink s{};
        s.struct_size = sizeof(kyr_event_sink);
        s.callback = &Captured::on_event;
        s.user = this;
        return s;
    }
    std::vector<uint32_t> types() const {
        std::vector<uint32_t> out;
        for (const auto& e : events) out.push_back(e.type);
        return out;
    }
    // Returns the first event of `type`, or nullptr if none arrived. The pointer points into
    // `events`, so it is only good until another event is appended.
    const kyr_event* find(uint32_t type) const {
        for (const auto& e : events) {
            if (e.type == type) return &e;
        }
        return nullptr;
    }
};

// A plain 5.1 E-AC-3 stream without JOC: `frames` synthetic syncframes.
std::vector<uint8_t> plain_stream(int frames) {
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        const auto f = test::make_eac3_frame(test::Eac3HeaderSpec{});
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Each test gets its own temporary directory holding an empty work folder and a five-frame plain
// stream. `input_` and `output_` are the strings `config()` points the task at.
class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        // The work folder starts empty, so tests can count its entries after a run to see whether
        // the task removed everything it made there.
        work_ = dir_.file("work");
        fs::create_directories(work_);
        stream_ = dir_.file("programme.eac3");
        // Five frames of 1536 samples at 48 kHz make 7680 samples, which is 0.16 s: the figures
        // the summary and result checks expect.
        test::write_file(stream_, plain_stream(5));
    }

    // A stand-in ffmpeg: records each argument on its own line (arguments
    // joined by a NUL-free separator), then runs `behaviour` with $out set
    // to the last argument without its "file:" prefix, or to /dev/stdout
    // for "pipe:1" (the core decode), and $to_log naming where ffmpeg's
    // own messages go (standard error).
    std::string fake_ffmpeg(const std::string& behaviour) {
        // Every call rewrites the same script file, so only the behaviour of the latest call is in
        // effect.
        const std::string path = dir_.file("fake-ffmpeg");
        std::ofstream script(path);
        // The first loop logs `$0` as well, so each recorded vector starts with the script's path,
        // the way ffmpeg's own argument vector does. The `--end--` line closes each run, so
        // `runs()` can split the log, which grows across runs.
        script << "#!/bin/sh\n"
               << "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> " << shell_quoted(args_log()) << "\n"
               << "printf '%s\\n' '--end--' >> " << shell_quoted(args_log()) << "\n"
               << "for a in \"$@\"; do out=\"$a\"; done\nout=\"${out#file:}\"\n"
               << "[ \"$out\" = pipe:1 ] && out=/dev/stdout\n"
               << behaviour << "\n";
        script.close();
        // Without an execute bit the driver could not start the script. owner_all grants it to the
        // owner only.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string args_log() const { return dir_.file("ffmpeg-args.txt"); }
    // Argument vectors of every run, in order.
    std::vector<std::vector<std::string>> runs() const {
        // Starts with one empty vector, ready for the first run's arguments.
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(args_log());
        std::string line;
        while (std::getline(in, line)) {
            // The marker closes the current run's vector and opens the next one.
            if (line == "--end--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        // In a complete log the last vector is the empty one opened by the final marker. When the
        // log is absent, no line is read and the single empty vector is dropped, so a task that
        // never started ffmpeg yields no runs at all.
        out.pop_back();
        return out;
    }
    // Counts the work folder's entries without recursing. Tests expect 0 once the task has removed
    // its own folder.
    size_t work_entries() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(work_)) {
            (void)e;
            ++n;
        }
        return n;
    }
    // The record holds `c_str()` pointers into `input_`, `output_` and `work_`. Assign those
    // members before calling this, and leave them alone while the record is in use, because
    // reassigning a string can leave the pointers dangling.
    kyr_task_config config() {
        kyr_task_config c{};
        c.struct_size = sizeof(kyr_task_config);
        c.version = 4;
        c.input_path = input_.c_str();
        c.output_path = output_.c_str();
        c.work_dir = work_.c_str();
        return c;
    }

    test::TempDir dir_;
    std::string work_;
    std::string stream_;
    std::string input_;
    // A relative name that the preparation-only tests never write to. Tests that need a real
    // output set a path on the record.
    std::string output_ = "unused-output.wav";
};

TEST_F(Driver, ElementaryStreamWithSuppliedCoreNeverStartsFfmpeg) {
    input_ = stream_;
    const std::string ffmpeg = fake_ffmpeg("exit 0");
    const std::string bed = dir_.file("core.raw");
    // 5 frames × 1536 samples × 6 channels × 4 bytes = 184320 bytes, exactly the core PCM a
    // five-frame input needs, so the length check on `bed_path` passes.
    test::write_file(bed, std::vector<uint8_t>(5 * 1536 * 6 * 4, 0));
    kyr_task_config c = config();
    c.ffmpeg_path = ffmpeg.c_str();
    c.bed_path = bed.c_str();
    Captured cap;
    const kyr_event_sink sink = cap.sink();
    const std::string master = dir_.file("master.wav");
    c.output_path = master.c_str();
    kyr_task_result result{};
    // Both the sink and the result record are passed, so the test can check the events and the
    // filled result as well as the Status.
    const Status s = run(c, &sink, &result);
    // Preparation succeeds; the stream carries no JOC payload, so the
    // conversion fails at its first frame and leaves no master behind.
    EXPECT_EQ(s.code, KYR_ERR_EMDF_TRANSPORT) << s.message;
    EXPECT_EQ(s.stage, "emdf");
    EXPECT_EQ(s.message, "no_contiguous_joc_container: the input carries no JOC EMDF container in any audio frame");
    EXPECT_FALSE(fs::exists(master));
    // The input is already an elementary stream and the core PCM is supplied, so the script was
    // never run and its log holds no vectors.
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(work_entries(), 0u);
    const kyr_event* summary = cap.find(KYR_EVENT_INPUT_SUMMARY);
    ASSERT_NE(summary, nullptr);
    // 5 × 1536 / 48000 = 0.16, printed to two decimals.
    EXPECT_STREQ(summary->message, "5 frames, 0.16 s");
    EXPECT_EQ(result.struct_size, 752u);
    // A non-zero status marks the failed task in the result record.
    EXPECT_EQ(result.status, 1u);
}

TEST_F(Driver, CorePcmOfTheWrongLengthIsRefused) {
    input_ = stream_;
    const std::string bed = dir_.file("core.raw");
    // Four bytes short of the 184320 a five-frame input needs.
    test::write_file(bed, std::vector<uint8_t>(5 * 1536 * 6 * 4 - 4, 0));
    kyr_task_config c = config();
    c.bed_path = bed.c_str();
    // `run` accepts a null sink and a null result record.
    const Status s = run(c, nullptr, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(s.stage, "bed_path");
    // The message gives both byte counts: the 184316 found and the 184320 required (5 × 1536 × 6 ×
    // 4).
    EXPECT_NE(s.message.find("holds 184316 bytes, but 5 audio frames of 6-channel float32 PCM need 184320 bytes"),
              std::string::npos)
        << s.message;

    const std::string missing = dir_.file("absent.raw");
    c.bed_path = missing.c_str();
    const Status m = run(c, nullptr, nullptr);
    // A missing core PCM file has its own error code, distinct from one of the wrong length, and
    // the message names the path.
    EXPECT_EQ(m.code, KYR_ERR_INPUT_NOT_FOUND);
    EXPECT_EQ(m.stage, "bed_path");
    EXPECT_EQ(m.message, "core PCM not found: " + missing);
}

TEST_F(Driver, ContainerMetadataOnlyExtractsOnceAndCleansUp) {
    // An upper-case MP4 extension. The bytes are never parsed here, because the script supplies
    // the extraction's output.
    input_ = dir_.file("movie.MP4");
    test::write_file(input_, {1, 2, 3});
    // The stand-in also notes where the folder it writes into lies, and
    // lists the copy as one packet beside it.
    const std::string folder_note = dir_.file("work-folder");
    // The behaviour resolves the output's folder to its real path, copies the five-frame stream in
    // as the extracted copy, and writes a packets.txt listing a single packet whose size is the
    // copy's byte count.
    const std::string ffmpeg = fake_ffmpeg(
        "readlink \"${out%/*}\" > " + shell_quoted(folder_note) + "; cp " + shell_quoted(stream_) +
        " \"$out\"; printf '#tb 0: 1/1000\\n0, 0, 0, 32, %s, 1\\n' $(wc -c < \"$out\") > \"${out%/*}/packets.txt\"");
    kyr_task_config c = config();
    c.ffmpeg_path = ffmpeg.c_str();
    c.flags = 1u << 3;  // metadata only
    Captured cap;
    const kyr_event_sink sink = cap.sink();
    kyr_task_result result{};
    // Whatever the task prints to standard output is captured and then discarded on the next line,
    // so it stays out of the test log.
    testing::internal::CaptureStdout();
    const Status s = run(c, &sink, &result);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.message;
    const auto r = runs();
    // A metadata-only task runs ffmpeg once, for the extraction, and never decodes.
    ASSERT_EQ(r.size(), 1u);
    const std::string work_file = r[0].back().substr(5);  // without "file:"
    const std::string work_dir = fs::path(work_file).parent_path().string();
    EXPECT_EQ(fs::path(work_file).filename(), "input.eac3");
    // ffmpeg reaches the task's folder through the descriptor the task holds
    // it open by, not by its name in the work folder; the folder is
    // "kyr_task_<n>" there.
    const std::string own_descriptors = "/proc/" + std::to_string(::getpid()) + "/fd/";
    // The folder argument must read /proc/<this pid>/fd/<digits>: a descriptor of this process and
    // nothing after it.
    EXPECT_EQ(work_dir.rfind(own_descriptors, 0), 0u) << work_dir;
    EXPECT_EQ(work_dir.find_first_not_of("0123456789", own_descriptors.size()), std::string::npos) << work_dir;
    const auto noted = test::read_file(folder_note);
    // readlink ends its output with a newline, which is dropped unless the note is empty.
    const fs::path folder = std::string(noted.begin(), noted.end() - (noted.empty() ? 0 : 1));
    // The folder the descriptor leads to is a direct child of the configured work folder.
    EXPECT_EQ(folder.parent_path(), fs::path(work_));
    EXPECT_EQ(folder.filename().string().rfind("kyr_task_", 0), 0u) << folder;
    // The input reaches ffmpeg through the descriptor validation opened it
    // by, never by its name: a link in the task's folder that leads to the
    // descriptor, with the input's extension.
    const std::string input_argument = "file:" + work_dir + "/source.MP4";
    // The first copy also lists the container's tracks, from a second
    // opening of it, into a file of the work folder.
    const std::vector<std::string> expected{ffmpeg,
                                            "-hide_banner",
                                            "-loglevel",
                                            "level+info",
                                            "-nostats",
                                            "-nostdin",
                                            "-y",
                                            "-copyts",
                                            "-dts_delta_threshold",
                                            "1000000000",
                                            "-dts_error_threshold",
                                            "1000000000",
                                            "-protocol_whitelist",
                                            "file",
                                            "-i",
                                            input_argument,
                                            "-protocol_whitelist",
                                            "file",
                                            "-i",
                                            input_argument,
                                            "-map",
                                            "1",
                                            "-c",
                                            "copy",
                                            "-copy_unknown",
                                            "-t",
                                            "0",
                                            "-f",
                                            "framecrc",
                                            "file:" + work_dir + "/tracks.txt",
                                            "-map",
                                            "0:a:0",
                                            "-vn",
                                            "-c:a",
                                            "copy",
                                            "-f",
                                            "framehash",
                                            "-hash",
                                            "adler32",
                                            "file:" + work_dir + "/packets.txt",
                                            "-map",
                                            "0:a:0",
                                            "-vn",
                                            "-c:a",
                                            "copy",
                                            "-f",
                                            "eac3",
                                            "file:" + work_file};
    // One process carries three outputs: the track listing from the second opening, the packet
    // hash listing, and the raw E-AC-3 copy. The last two both map the first audio track.
    EXPECT_EQ(r[0], expected);
    EXPECT_EQ(work_entries(), 0u);  // removed at the end
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.input_frames, 5u);
    // 5 × 1536 / 48000 = 0.16 s.
    EXPECT_DOUBLE_EQ(result.duration_sec, 5 * 1536 / 48000.0);
    ASSERT_FALSE(cap.events.empty());
    EXPECT_EQ(cap.events.back().type, KYR_EVENT_TASK_DONE);
    // The final event marks the task as done and gives the frame count of the metadata-only run.
    EXPECT_STREQ(cap.events.back().message, "metadata only: 5 frames");
}

TEST_F(Driver, DecodingArgumentVectors) {
    Settings s;
    s.ffmpeg_resolved = "/opt/ffmpeg";
    s.eac3_drc_scale = 0.5;
    // With 5 as the fourth argument the vector holds `-ac 6`. The call below passes 7, and its
    // vector has no `-ac`.
    auto args = decoding_arguments(s, "/in/a.eac3", 5, kCoreDecodeOutput);
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/ffmpeg",
                                              "-hide_banner",
                                              "-loglevel",
                                              "error",
                                              "-nostdin",
                                              "-drc_scale",
                                              "0.5",
                                              "-y",
                                              "-protocol_whitelist",
                                              "file",
                                              "-f",
                                              "eac3",
                                              "-i",
                                              "file:/in/a.eac3",
                                              "-map",
                                              "0:a:0",
                                              "-vn",
                                              "-ac",
                                              "6",
                                              "-ar",
                                              "48000",
                                              "-c:a",
                                              "pcm_f32le",
                                              "-f",
                                              "f32le",
                                              "pipe:1"}));
    // A frame limit ends the decode after those frames: 626 x 32 ms.
    s.eac3_target_level = -24;
    // So small a scale is written in exponent form ("1e-12"), not as fixed-point zeros.
    s.eac3_drc_scale = 1e-12;
    // 626 × 0.032 s = 20.032 s, which gives the `-t 20.032` below. The output goes through
    // ffmpeg_file_argument, so it carries the file: prefix.
    args = decoding_arguments(s, "/in/a.eac3", 7, ffmpeg_file_argument("/w/core.raw"), 626);
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/ffmpeg",
                                              "-hide_banner",
                                              "-loglevel",
                                              "error",
                                              "-nostdin",
                                              "-target_level",
                                              "-24",
                                              "-drc_scale",
                                              "1e-12",
                                              "-y",
                                              "-protocol_whitelist",
                                              "file",
                                              "-f",
                                              "eac3",
                                              "-i",
                                              "file:/in/a.eac3",
                                              "-map",
                                              "0:a:0",
                                              "-vn",
                                              "-ar",
                                              "48000",
                                              "-c:a",
                                              "pcm_f32le",
                                              "-t",
                                              "20.032",
                                              "-f",
                                              "f32le",
                                              "file:/w/core.raw"}));
    s.eac3_drc_scale = 0;
    // The target level of -24 is still set, so the vector holds -target_level and -24 at 5–6 and
    // -drc_scale at 7. Index 8 is the scale, so a zero scale is still passed, not left out.
    EXPECT_EQ(decoding_arguments(s, "/a", 5, "/b")[8], "0");
    EXPECT_EQ(decode_duration_argument(1), "0.032");
    EXPECT_EQ(decode_duration_argument(0), "0.000");
    // 112500 × 0.032 = 3600, and the duration is always printed with three decimals, even for zero
    // frames.
    EXPECT_EQ(decode_duration_argument(112500), "3600.000");  // one hour
}

// A frame limit ends the extraction a second (32 frames) after the frames
// the task converts, counted in the track's packets, in the copy and in the
// listing of its packets' timing; a limit beyond what ffmpeg's counts hold
// is none.  A further look reads every opening of the container further,
// also that of a listing alone.
TEST_F(Driver, FrameLimitEndsTheExtraction) {
    Settings s;
    s.ffmpeg_resolved = "ffmpeg";
    CopyFiles files;
    files.stream = "/w/input.eac3";
    files.packets = "/w/packets.txt";
    // 100 frames plus the 32-frame margin gives the 132 in `-frames:a` below.
    files.frame_limit = 100;
    std::vector<std::string> args = extraction_arguments(s, "/in/a.mkv", files);
    const std::vector<std::string> copy{"-map", "0:a:0", "-vn", "-c:a", "copy", "-frames:a", "132", "-f"};
    // The default look gives 38 arguments. Positions 16–23 carry the mapping for the packet
    // listing and 28–35 the same mapping for the copy.
    ASSERT_EQ(args.size(), 38u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 16, args.begin() + 24), copy);
    EXPECT_EQ(args[24], "framehash");
    EXPECT_EQ(args[27], "file:/w/packets.txt");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 28, args.begin() + 36), copy);
    EXPECT_EQ(args[36], "eac3");
    EXPECT_EQ(args.back(), "file:/w/input.eac3");
    // The limit counts packets rather than time, and the default look adds no probing options.
    EXPECT_EQ(std::find(args.begin(), args.end(), "-t"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "-analyzeduration"), args.end());

    // One past kLongestTimedFrames counts as no limit. The listing path also gives the vector a
    // second opening of the input.
    files.frame_limit = kLongestTimedFrames + 1;
    files.listing = "/w/tracks.txt";
    args = extraction_arguments(s, "/in/a.ts", files, ContainerLook::further);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-frames:a"), args.end());
    // Each of the two openings of the input looks further.
    size_t further = 0;
    // The `i + 5` bound keeps the six-argument window inside the vector.
    for (size_t i = 0; i + 5 < args.size(); ++i) {
        if (args[i] != "-analyzeduration") continue;
        EXPECT_EQ(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i),
                                           args.begin() + static_cast<std::ptrdiff_t>(i) + 6),
                  (std::vector<std::string>{"-analyzeduration", "90000000", "-probesize", "268435456",
                                            "-protocol_whitelist", "file"}));
        ++further;
    }
    EXPECT_EQ(further, 2u);
    // Opening the container for per-track copies looks further in the same way.
    args = track_start_arguments(s, "/in/a.ts", {{1, "/w/track_1.eac3"}}, ContainerLook::further);
    EXPECT_NE(std::find(args.begin(), args.end(), "-analyzeduration"), args.end());
    // The listing alone: one opening of the input, looking as far, every
    // track of it listed and nothing copied.
    args = listing_arguments(s, "/in/a.ts", "/w/tracks.txt", ContainerLook::further);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-analyzeduration"), 1);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
    ASSERT_GE(args.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 10, args.end()),
              (std::vector<std::string>{"-map", "0", "-c", "copy", "-copy_unknown", "-t", "0", "-f", "framecrc",
                                        "file:/w/tracks.txt"}));
    // A decode whose limit is past kLongestTimedFrames gets no `-t` either.
    args = decoding_arguments(s, "/w/input.eac3", 5, kCoreDecodeOutput, kLongestTimedFrames + 1);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-t"), args.end());
}

TEST_F(Driver, FileArgumentsAreAbsoluteAndPrefixed) {
    const std::string cwd = fs::current_path().string();
    // Relative names such as "-" or a "concat:" string are made absolute under the current
    // directory and given the file: prefix, so ffmpeg opens them as files rather than as a pipe or
    // a protocol.
    EXPECT_EQ(ffmpeg_file_argument("-"), "file:" + cwd + "/-");
    EXPECT_EQ(ffmpeg_file_argument("concat:a.mp4|b.mp4"), "file:" + cwd + "/concat:a.mp4|b.mp4");
    // Absolute paths are kept as they are, spaces included. Only the prefix is added.
    EXPECT_EQ(ffmpeg_file_argument("/abs/x y.m4a"), "file:/abs/x y.m4a");
    // The extension check ignores case and accepts .eac3 and .ec3. A .ac3 file counts as a
    // container here.
    EXPECT_TRUE(is_elementary_stream("movie.EAC3"));
    EXPECT_TRUE(is_elementary_stream("a.Ec3"));
    EXPECT_FALSE(is_elementary_stream("movie.ac3"));
    EXPECT_FALSE(is_elementary_stream("movie.mp4"));
}

// ffmpeg's words about the work folder's files, given to it through the
// folder's descriptor, and about the input, given to it as the descriptor
// validation opened (or a link to it in the folder), as it would have
// written them given the ordinary paths: only the whole descriptor path,
// each time.
TEST(WorkNames, FfmpegsWordsNameTheFolderByItsPath) {
    // Judging by the rewrites below, the first field is the folder's descriptor path, the third
    // its absolute path, the fourth the input's descriptor argument and the fifth the name the
    // input is shown by. The last two are empty here.
    const WorkNames work{
        "/proc/7/fd/5", "w/kyr_task_1", "/abs/w/kyr_task_1", "file:/dev/fd/4", "file:/in/a b.ec3", "", ""};
    // Only whole paths are rewritten. /dev/fd/41 and /proc/7/fd/51 merely start with a known path
    // and stay as they are. A bare descriptor path without the file: prefix is also left alone,
    // and an empty log stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"file:/dev/fd/4: Invalid data found when processing input",
         "file:/in/a b.ec3: Invalid data found when processing input"},
        {"from 'file:/dev/fd/4': and 'file:/dev/fd/41'", "from 'file:/in/a b.ec3': and 'file:/dev/fd/41'"},
        {"file:/proc/7/fd/5/input.eac3: No space left on device",
         "file:/abs/w/kyr_task_1/input.eac3: No space left on device"},
        {"to 'file:/proc/7/fd/5/tracks.txt' and file:/proc/7/fd/5/input.eac3",
         "to 'file:/abs/w/kyr_task_1/tracks.txt' and file:/abs/w/kyr_task_1/input.eac3"},
        {"file:/proc/7/fd/51/input.eac3", "file:/proc/7/fd/51/input.eac3"},
        {"/proc/7/fd/5", "/proc/7/fd/5"},
        {"", ""},
    };
    for (const auto& [log, shown] : cases) EXPECT_EQ(work.shown_log(log), shown) << log;
    // A default-constructed WorkNames rewrites nothing.
    EXPECT_EQ(WorkNames{}.shown_log("file:/proc/7/fd/5/input.eac3"), "file:/proc/7/fd/5/input.eac3");
    // A container's input reached through a link in the folder is the
    // input, not a file of the folder.
    // The copy the decode reads through the descriptor the task holds it
    // open by is named as the file of the folder it is.
    const WorkNames linked{"/proc/7/fd/5",
                           "w/kyr_task_1",
                           "/abs/w/kyr_task_1",
                           "file:/proc/7/fd/5/source.mp4",
                           "file:/in/m.mp4",
                           "file:/dev/fd/6",
                           "file:/abs/w/kyr_task_1/input.eac3"};
    // The link's path becomes the input's shown name, not a folder path. Any other path under the
    // folder's descriptor becomes the absolute folder path.
    EXPECT_EQ(linked.shown_log("[in#0] file:/proc/7/fd/5/source.mp4: moov atom not found; file:/proc/7/fd/5/x"),
              "[in#0] file:/in/m.mp4: moov atom not found; file:/abs/w/kyr_task_1/x");
    // /dev/fd/6 is shown as the folder's input.eac3. /dev/fd/61 only shares a prefix and is left
    // unchanged.
    EXPECT_EQ(linked.shown_log("file:/dev/fd/6: Invalid data found; file:/dev/fd/61"),
              "file:/abs/w/kyr_task_1/input.eac3: Invalid data found; file:/dev/fd/61");
}

TEST_F(Driver, FfmpegFailuresTable) {
    // `container` decides whether the input is a .mkv file, which makes the task run an
    // extraction, or the raw stream, which goes straight to the decode.
    struct Case {
        const char* name;
        bool container;
        std::string behaviour;
        kyr_error code;
        const char* stage;
        std::string message;
    };
    // Writing a copy and then exiting 1 still counts as no output. The decode that writes 73728
    // bytes (two frames of 1536 × 6 × 4) before exiting 1 fails too, and its message shows the
    // stderr text "cut".
    const Case cases[] = {
        {"extraction writes nothing", true, "printf boom; exit 1", KYR_ERR_INPUT_FORMAT, "input",
         "ffmpeg could not extract E-AC-3: boom"},
        {"extraction silent", true, "exit 0", KYR_ERR_INPUT_FORMAT, "input",
         "ffmpeg could not extract E-AC-3: no output"},
        {"extraction exits 1 after writing", true, "cp " + shell_quoted(stream_) + " \"$out\"; exit 1",
         KYR_ERR_INPUT_FORMAT, "input", "ffmpeg could not extract E-AC-3: no output"},
        {"extraction writes an empty file", true, ": > \"$out\"", KYR_ERR_INPUT_FORMAT, "input",
         "ffmpeg could not extract E-AC-3: no output"},
        {"decode fails", false, "printf 'bad data' >&2; exit 3", KYR_ERR_INPUT_FORMAT, "decode",
         "ffmpeg could not decode the core PCM: bad data"},
        {"decode fails after some frames", false, "head -c 73728 /dev/zero; printf 'cut' >&2; exit 1",
         KYR_ERR_INPUT_FORMAT, "decode", "ffmpeg could not decode the core PCM: cut"},
        {"decode fails silently", false, "exit 3", KYR_ERR_INPUT_FORMAT, "decode",
         "ffmpeg could not decode the core PCM: no output (ffmpeg exited with status 3)"},
        {"decode killed", false, "kill -9 $$", KYR_ERR_INPUT_FORMAT, "decode",
         "ffmpeg could not decode the core PCM: no output (ffmpeg was ended by a signal)"},
        {"decode writes nothing", false, "exit 0", KYR_ERR_INPUT_FORMAT, "decode", "ffmpeg produced no core PCM"},
        {"decode writes an empty file", false, ": > \"$out\"", KYR_ERR_INPUT_FORMAT, "decode",
         "ffmpeg produced no core PCM"},
    };
    for (const Case& c : cases) {
        // Removing the log keeps it from growing across cases.
        fs::remove(args_log());
        if (c.container) {
            input_ = dir_.file("in.mkv");
            // One byte is enough, because the script alone decides what the extraction produces.
            test::write_file(input_, {0});
        } else {
            input_ = stream_;
        }
        // The stand-in notes the permissions of the folder it writes into
        // (the decode writes into a pipe, not a folder).
        const std::string mode = dir_.file("work-mode");
        // Removing the mode note means a note left by the previous case cannot be read as this
        // case's.
        fs::remove(mode);
        const std::string ffmpeg =
            fake_ffmpeg("[ \"$out\" = /dev/stdout ] || stat -L -c %a \"$(dirname \"$out\")\" > " + shell_quoted(mode) +
                        "; " + c.behaviour);
        kyr_task_config cfg = config();
        cfg.ffmpeg_path = ffmpeg.c_str();
        kyr_task_result result{};
        const Status s = run(cfg, nullptr, &result);
        EXPECT_EQ(s.code, c.code) << c.name;
        EXPECT_EQ(s.stage, c.stage) << c.name;
        // Only a prefix match is required, since the messages may carry more text after the
        // expected start.
        EXPECT_EQ(s.message.rfind(c.message, 0), 0u) << c.name << ": " << s.message;
        EXPECT_EQ(result.status, 1u);
        EXPECT_EQ(result.error_code, c.code);
        EXPECT_STREQ(result.error_stage, c.stage);
        // A failed task removes its work directory, partial files and all.
        EXPECT_EQ(work_entries(), 0u) << c.name;
        // It was made for this task alone: owner-only permissions.
        const auto mode_text = test::read_file(mode);
        if (c.container) {
            // The work folder's permissions are checked only for the container cases; the decode
            // cases run the script with its output on /dev/stdout, so it writes no mode note
            // there.
            EXPECT_EQ(std::string(mode_text.begin(), mode_text.end()), "700\n") << c.name;
        }
        // Makes sure the work folder exists before the next case runs.
        fs::create_directories(work_);
    }
}

TEST_F(Driver, MaxFramesAndValidationFailure) {
    input_ = stream_;
    kyr_task_config c = config();
    c.flags = 1u << 3;
    // Three of the five frames. The later limit of 1000 is above the stream's count, so all five
    // are read.
    c.max_frames = 3;
    kyr_task_result result{};
    ASSERT_TRUE(run(c, nullptr, &result).ok());
    EXPECT_EQ(result.input_frames, 3u);
    c.max_frames = 1000;
    ASSERT_TRUE(run(c, nullptr, &result).ok());
    EXPECT_EQ(result.input_frames, 5u);

    // A null output path is refused at the config stage, even with the metadata-only flag still
    // set.
    c.output_path = nullptr;
    Captured cap;
    const kyr_event_sink sink = cap.sink();
    const Status s = run(c, &sink, &result);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_CONFIG);
    EXPECT_EQ(s.stage, "config");
    EXPECT_EQ(s.message, "an output path is required");
    // The failed validation still sends a start event first. Then come two error events and the
    // failure event.
    EXPECT_EQ(cap.types(),
              (std::vector<uint32_t>{KYR_EVENT_TASK_STARTED, KYR_EVENT_ERROR, KYR_EVENT_ERROR, KYR_EVENT_TASK_FAILED}));
}

TEST_F(Driver, AudioFramesGroupSubstreams) {
    // Independent + dependent substream pairs form one audio frame each.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i) {
        auto ind = test::make_eac3_frame(test::Eac3HeaderSpec{});
        test::Eac3HeaderSpec dep;
        dep.strmtyp = 1;
        dep.chanmap = 0x0100;
        dep.frame_bytes = 512;
        auto d = test::make_eac3_frame(dep);
        bytes.insert(bytes.end(), ind.begin(), ind.end());
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    const std::string path = dir_.file("pairs.ec3");
    test::write_file(path, bytes);
    // Four independent-plus-dependent pairs count as four audio frames, not eight syncframes.
    EXPECT_EQ(count_audio_frames(path), 4u);
    // AC-3 frames all share one key: each is an audio frame of its own.
    std::vector<uint8_t> ac3;
    for (int i = 0; i < 3; ++i) {
        auto f = test::make_ac3_frame(0, 8, 2, false, 256);
        ac3.insert(ac3.end(), f.begin(), f.end());
    }
    test::write_file(path, ac3);
    EXPECT_EQ(count_audio_frames(path), 3u);
    // A file that cannot be opened counts as zero frames rather than raising an error.
    EXPECT_EQ(count_audio_frames(dir_.file("missing.ec3")), 0u);
}

// Debian's ffmpeg: containers hold the same E-AC-3 bytes as the raw stream,
// and the decoded core has 1536 samples per channel and audio frame.
class RealFfmpeg : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        // An ASSERT in SetUp stops the test when no ffmpeg is on the path.
        ASSERT_TRUE(test::have_program("ffmpeg")) << "ffmpeg is needed (the set-up script installs it)";
        raw_ = dir_.file("tone.eac3");
        // Encodes a one-second 300 Hz sine at 48 kHz, panned to six channels, as a raw E-AC-3
        // stream at 384 kb/s, which the container tests wrap and extract again.
        const auto r = test::run_command(
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 "
            "-filter_complex \"[0]pan=5.1|c0=c0|c1=c0|c2=c0|c3=0.1*c0|c4=c0|c5=c0\" -c:a eac3 -b:a 384k -f eac3 " +
            shell_quoted(raw_) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::string raw_;
};

TEST_F(RealFfmpeg, ContainersExtractToTheRawStream) {
    Settings s;
    s.ffmpeg_resolved = "ffmpeg";
    const auto raw = test::read_file(raw_);
    // A file named "-" is written through a file: prefix so ffmpeg creates it rather than writing
    // to standard output. The mkv name picks matroska; every other name is muxed as mp4.
    for (const char* name : {"t.mp4", "t.mkv", "t.m4a", "-"}) {
        const std::string container = dir_.file(name);
        const std::string muxer = std::string(name).find("mkv") != std::string::npos ? "matroska" : "mp4";
        const auto r = test::run_command("ffmpeg -nostdin -v error -y -i " + shell_quoted(raw_) + " -c:a copy -f " +
                                         muxer + " " + shell_quoted("file:" + container) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string out = dir_.file("extracted.eac3");
        io::ProcessResult ran;
        CopyFiles files;
        files.stream = out;
        // Only the stream copy is requested: no listing, no packet hash and no frame limit.
        const Status st = io::run_process(extraction_arguments(s, container, files), &ran);
        ASSERT_TRUE(st.ok()) << name << ": " << st.message;
        // Extraction must give back the raw stream byte for byte.
        EXPECT_EQ(test::read_file(out), raw) << name;
    }
    const uint64_t frames = count_audio_frames(raw_);
    ASSERT_GT(frames, 0u);
    const std::string pcm = dir_.file("core.raw");
    io::ProcessResult ran;
    // Passing 5 as the channel argument makes the decode emit six channels, so each frame is 1536
    // × 6 × 4 = 36864 bytes of PCM.
    ASSERT_TRUE(io::run_process(decoding_arguments(s, raw_, 5, ffmpeg_file_argument(pcm)), &ran).ok()) << ran.output;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(pcm, ec), frames * 1536 * 6 * 4);

    // With a frame limit: the decode holds exactly those frames, the
    // extraction at least as many.
    ASSERT_TRUE(io::run_process(decoding_arguments(s, raw_, 5, ffmpeg_file_argument(pcm), 7), &ran).ok()) << ran.output;
    // 7 × 36864 = 258048 bytes: the `-t` limit ends the decode exactly after seven frames.
    EXPECT_EQ(fs::file_size(pcm, ec), 7u * 1536 * 6 * 4);
    const std::string container = dir_.file("t.m4a");
    ASSERT_EQ(test::run_command("ffmpeg -nostdin -v error -y -i " + shell_quoted(raw_) + " -c:a copy -f mp4 " +
                                shell_quoted(container) + " 2>&1")
                  .status,
              0);
    CopyFiles files;
    files.stream = dir_.file("limited.eac3");
    files.frame_limit = 3;
    ASSERT_TRUE(io::run_process(extraction_arguments(s, container, files), &ran).ok()) << ran.output;
    // The extraction limit copies at least the three frames asked for, plus margin, and never more
    // than the stream holds.
    EXPECT_GE(count_audio_frames(files.stream), 3u);
    EXPECT_LE(count_audio_frames(files.stream), frames);
}

TEST_F(RealFfmpeg, MetadataOnlyTaskOnAContainerWithoutJoc) {
    input_ = dir_.file("programme.m4a");
    const auto r = test::run_command("ffmpeg -nostdin -v error -y -i " + shell_quoted(raw_) + " -c:a copy -f mp4 " +
                                     shell_quoted(input_) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string json_path = dir_.file("meta.json");
    kyr_task_config c = config();
    c.flags = 1u << 3;
    // With print_metadata set to 1 the expected standard output is the summary line alone, and the
    // JSON goes to `metadata_json_path`.
    c.print_metadata = 1;
    c.metadata_json_path = json_path.c_str();
    kyr_task_result result{};
    testing::internal::CaptureStdout();
    const Status s = run(c, nullptr, &result);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.message;
    // The container holds no JOC frames, so every figure in the summary is zero.
    EXPECT_EQ(out, "metadata summary: frames=0 objects(min/mean/max)=0/0.000/0 clipgain=0..0 oamd_payloads=0\n");
    // input_frames still counts the audio frames of the extracted copy.
    EXPECT_EQ(result.input_frames, count_audio_frames(raw_));
    EXPECT_EQ(work_entries(), 0u);
    const auto check = test::run_command(
        "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d['frames'], d['objects_mean'], d['clipgain_max'], d['oamd_payloads'], d['input'].endswith('.m4a'))\" " +
        shell_quoted(json_path));
    // The JSON's input field ends in .m4a, so it names the container, not the extracted copy.
    EXPECT_EQ(check.output, "0 0.0 0 0 True\n");
}

}  // namespace
}  // namespace kyr::task

namespace kyr::task {
namespace {

TEST_F(Driver, ExecuteChecksTheRecordAndFillsTheResult) {
    input_ = stream_;
    kyr_task_config c = config();
    c.flags = 1u << 3;
    kyr_task_result result{};
    // 77 is a marker value, so the test can see whether a call wrote the result record.
    result.status = 77;
    EXPECT_EQ(kyr_task_execute(nullptr, nullptr, &result), KYR_ERR_INVALID_ARGUMENT);
    // A struct_size other than sizeof(kyr_task_config) is rejected before anything runs: the
    // result keeps its 77 and no event is sent.
    c.struct_size = 209;
    Captured cap;
    const kyr_event_sink sink = cap.sink();
    EXPECT_EQ(kyr_task_execute(&c, &sink, &result), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(result.status, 77u);
    EXPECT_TRUE(cap.events.empty());
    c.struct_size = sizeof(kyr_task_config);
    EXPECT_EQ(kyr_task_execute(&c, &sink, &result), KYR_OK);
    EXPECT_EQ(result.struct_size, 752u);
    EXPECT_EQ(result.version, 2u);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.input_frames, 5u);
    // A null sink and a null result record are accepted for a valid config.
    EXPECT_EQ(kyr_task_execute(&c, nullptr, nullptr), KYR_OK);

    // A conversion that cannot finish reports a failure, never success.
    c.flags = 0;
    const std::string bed = dir_.file("core.raw");
    // The core PCM has the right length, so only the missing JOC payload can stop the conversion.
    test::write_file(bed, std::vector<uint8_t>(5 * 1536 * 6 * 4, 0));
    c.bed_path = bed.c_str();
    const int rc = kyr_task_execute(&c, nullptr, &result);
    EXPECT_NE(rc, KYR_OK);
    EXPECT_EQ(result.status, 1u);
    // The failure code returned is the one recorded in the result, and the record also carries a
    // non-empty message.
    EXPECT_EQ(result.error_code, rc);
    EXPECT_STRNE(result.error_message, "");
}

}  // namespace
}  // namespace kyr::task

// The metadata report and the trim probe over streams of JOC syncframes.
namespace kyr::task {
namespace {

std::vector<uint8_t> joc_stream(const std::vector<test::JocFrameSpec>& frames, bool plain_between = false) {
    std::vector<uint8_t> out;
    for (const auto& desc : frames) {
        const auto f = test::make_joc_syncframe(desc);
        out.insert(out.end(), f.begin(), f.end());
        // When `plain_between` is set, a 256-byte dependent substream follows each JOC syncframe.
        if (plain_between) {
            test::Eac3HeaderSpec dep;
            dep.strmtyp = 1;
            dep.frame_bytes = 256;
            const auto d = test::make_eac3_frame(dep);
            out.insert(out.end(), d.begin(), d.end());
        }
    }
    return out;
}

// Builds a JOC frame spec with default fields apart from the object count and clip_x.
test::JocFrameSpec frame_with(unsigned objects, unsigned clip_x) {
    test::JocFrameSpec f;
    f.objects = objects;
    f.clip_x = clip_x;
    return f;
}

class MetadataReport : public Driver {
protected:
    // Each call rewrites joc.ec3 with `stream`. The Settings name the input "in.ec3", which is the
    // name the JSON reports, and the events reach the caller only when `events` is non-null.
    std::string run_report(const std::vector<uint8_t>& stream, uint32_t print, uint64_t limit, Status* status,
                           std::vector<kyr_event>* events = nullptr) {
        const std::string path = dir_.file("joc.ec3");
        test::write_file(path, stream);
        Settings s;
        s.input_path = "in.ec3";
        s.print_metadata = print;
        s.metadata_json_path = json_;
        Captured cap;
        const kyr_event_sink sink = cap.sink();
        telemetry::EventBus bus(&sink);
        testing::internal::CaptureStdout();
        *status = report_metadata(s, &bus, path, limit);
        const std::string out = testing::internal::GetCapturedStdout();
        if (events != nullptr) *events = cap.events;
        return out;
    }
    // The default JSON path. Some tests reassign it to a path that cannot be written.
    std::string json_ = dir_.file("meta.json");
};

TEST_F(MetadataReport, FrameLinesSummaryJsonAndEvent) {
    // Per the expected lines, clip_x 4, 3 and 5 print clip gains 1, 0.5 and 2.
    const auto stream = joc_stream({frame_with(15, 4), frame_with(15, 3), frame_with(14, 5)}, true);
    Status s;
    std::vector<kyr_event> events;
    // Print level 2 adds one line per frame. The limit of 100 is above the three frames, so all
    // three are read.
    const std::string out = run_report(stream, 2, 100, &s, &events);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(out,
              "frame      0: bytes= 2048 containers=2 objects=15 clipgain=1 oamd=yes(15 updates)\n"
              "frame      1: bytes= 2048 containers=2 objects=15 clipgain=0.5 oamd=yes(15 updates)\n"
              "frame      2: bytes= 2048 containers=2 objects=14 clipgain=2 oamd=yes(14 updates)\n"
              "metadata summary: frames=3 objects(min/mean/max)=14/14.667/15 clipgain=0.5..2 oamd_payloads=3\n");
    const auto json_bytes = test::read_file(json_);
    const std::string json(json_bytes.begin(), json_bytes.end());
    EXPECT_EQ(json,
              "{\n  \"input\": \"in.ec3\",\n  \"frames\": 3,\n  \"objects_min\": 14,\n  \"objects_mean\": 14.666667,\n"
              "  \"objects_max\": 15,\n  \"clipgain_min\": 0.5,\n  \"clipgain_max\": 2,\n  \"oamd_payloads\": 3\n}\n");
    // A single event carries the report's totals.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0x103u);
    EXPECT_STREQ(events[0].message, "metadata: 3 frames, oamd payloads 3");
}

TEST_F(MetadataReport, LimitZeroAndLimitBelowTheFrames) {
    const auto stream = joc_stream({frame_with(2, 4), frame_with(3, 4), frame_with(4, 4)});
    Status s;
    // A limit of zero reads no frame, so every figure in the summary is zero.
    std::string out = run_report(stream, 1, 0, &s);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(out, "metadata summary: frames=0 objects(min/mean/max)=0/0.000/0 clipgain=0..0 oamd_payloads=0\n");
    out = run_report(stream, 2, 2, &s);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(out.find("frame      1: "), std::string::npos);
    EXPECT_EQ(out.find("frame      2: "), std::string::npos);
    // With a limit of 2 only frames 0 and 1 (3 and 2 objects) count, giving a mean of (2 + 3) / 2
    // = 2.5.
    EXPECT_NE(out.find("frames=2 objects(min/mean/max)=2/2.500/3"), std::string::npos) << out;
}

TEST_F(MetadataReport, FailuresNameTheFrame) {
    auto bad = frame_with(3, 4);
    // The fourth frame, index 3, declares 17 objects in its OAMD while the JOC frame carries 3,
    // which the report rejects as an unsupported variant.
    bad.oamd_objects = 17;
    const auto stream = joc_stream({frame_with(3, 4), frame_with(3, 4), frame_with(3, 4), bad});
    Status s;
    const std::string out = run_report(stream, 2, 100, &s);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(s.message.rfind("frame 3: ", 0), 0u) << s.message;
    // Nothing is printed, so the frame lines are only written after every frame has been read.
    EXPECT_EQ(out, "");  // nothing printed on failure

    json_ = dir_.file("no/such/dir/meta.json");
    const std::string printed = run_report(joc_stream({frame_with(3, 4)}), 1, 100, &s);
    EXPECT_EQ(s.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(s.message, "cannot write " + json_ + ": No such file or directory");
    // The summary is still printed even though the JSON cannot be written, because printing comes
    // before the write.
    EXPECT_NE(printed.find("metadata summary: frames=1"), std::string::npos);

    // A summary that opens but cannot be written is a failure too, with the
    // system's reason.
    if (fs::exists("/dev/full")) {
        // /dev/full opens, but every write to it fails with ENOSPC, so the failure comes from the
        // write and not from the open.
        json_ = "/dev/full";
        run_report(joc_stream({frame_with(3, 4)}), 0, 100, &s);
        EXPECT_EQ(s.code, KYR_ERR_OUTPUT_OPEN);
        EXPECT_EQ(s.stage, "output");
        EXPECT_EQ(s.message, "cannot write /dev/full: No space left on device");
    }

    // A summary that cannot be written whole leaves what the path held and
    // nothing beside it (the write is limited to 64 bytes here).
    json_ = dir_.file("kept.json");
    test::write_file(json_, {'o', 'l', 'd'});
    {
        const std::string one = dir_.file("one.ec3");
        test::write_file(one, joc_stream({frame_with(3, 4)}));
        Settings quiet;
        quiet.input_path = "in.ec3";
        quiet.metadata_json_path = json_;
        // The file-size limit is lowered to 64 bytes, and SIGXFSZ is ignored so that a write past
        // the limit fails with EFBIG instead of ending the process. Both are restored right after
        // the call, so later tests run with the normal limit.
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        s = report_metadata(quiet, nullptr, one, 100);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(s.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(s.message, "cannot write " + json_ + ": File too large");
    // The earlier content stays in place, untouched.
    EXPECT_EQ(test::read_file(json_), (std::vector<uint8_t>{'o', 'l', 'd'}));
    size_t beside = 0;
    // Counts the directory entries whose name starts with kept.json. One means no other file with
    // that prefix is left beside it.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        beside += e.path().filename().string().rfind("kept.json", 0) == 0;
    EXPECT_EQ(beside, 1u);

    Settings settings;
    // A stream that cannot be opened gives a message naming the path.
    EXPECT_EQ(report_metadata(settings, nullptr, dir_.file("missing.ec3"), 10).message,
              "cannot open the E-AC-3 stream: " + dir_.file("missing.ec3"));
}

TEST_F(MetadataReport, JocProbeAndTrimProbe) {
    test::JocFrameSpec seven = frame_with(3, 4);
    // With dmx set, the probe reports a 7-channel core. The default JOC frame and a plain stream
    // both report 5.
    seven.dmx = 1;
    const std::string path = dir_.file("seven.ec3");
    test::write_file(path, joc_stream({frame_with(3, 4)}));
    EXPECT_EQ(probe_joc_core_channels(path), 5);
    test::write_file(path, joc_stream({seven}));
    EXPECT_EQ(probe_joc_core_channels(path), 7);
    test::write_file(path, plain_stream(3));
    EXPECT_EQ(probe_joc_core_channels(path), 5);

    struct Case {
        size_t trim_at;  // audio frame (from 1) that first carries a trim; 0 none
        size_t frames;
        bool found;
    };
    for (const Case& c :
         {Case{1, 3, true}, Case{1, 1, true}, Case{64, 66, true}, Case{65, 66, false}, Case{0, 5, false}}) {
        std::vector<test::JocFrameSpec> frames(c.frames, frame_with(2, 4));
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i].frame_bytes = 512;
            frames[i].container_byte = 16;
            // Every frame from `trim_at` on carries the trim with warp mode 2, so a probe that
            // stops early cannot see a trim that starts later.
            if (c.trim_at != 0 && i + 1 >= c.trim_at) {
                frames[i].trim = true;
                frames[i].warp_mode = 2;
            }
        }
        test::write_file(path, joc_stream(frames));
        oamd::OamdTrim trim{};
        // Warp mode 99 shows whether the probe wrote the trim. `found` starts as the opposite of
        // the expected value, so the check proves the probe set it.
        trim.warp_mode = 99;
        bool found = !c.found;
        EXPECT_TRUE(probe_object_trim(path, &trim, &found).ok());
        EXPECT_EQ(found, c.found) << c.trim_at << "/" << c.frames;
        EXPECT_EQ(trim.warp_mode, c.found ? 2u : 99u);
    }
    bool found = true;
    oamd::OamdTrim trim{};
    // A missing file is not an error. It only reports that no trim was found.
    EXPECT_TRUE(probe_object_trim(dir_.file("missing.ec3"), &trim, &found).ok());
    EXPECT_FALSE(found);
}

// Through kyr_task_execute: the metadata JSON is in place only when its
// task succeeds.  A task cancelled once its JSON is written, or failing
// after it, leaves the path as it was (here an earlier file) and nothing
// beside it; a metadata-only task's JSON is its product.
TEST_F(MetadataReport, JsonStaysOnlyWithASucceededTask) {
    // Six JOC frames. The full core PCM holds 6 × 36864 = 221184 bytes, and the short one is four
    // bytes less, so that task fails with an input-format error after the metadata report.
    constexpr int kFrames = 6;
    const std::string in = dir_.file("joc.ec3");
    test::write_file(in, joc_stream(std::vector<test::JocFrameSpec>(kFrames, frame_with(3, 4))));
    const std::string bed = dir_.file("core.raw");
    const std::string short_bed = dir_.file("short.raw");
    test::write_file(bed, std::vector<uint8_t>(kFrames * 1536 * 6 * 4, 0));
    test::write_file(short_bed, std::vector<uint8_t>(kFrames * 1536 * 6 * 4 - 4, 0));
    fs::create_directories(dir_.file("out"));
    const std::string json = dir_.file("out/meta.json");
    const std::string output = dir_.file("out/master.wav");

    // Cancels the task when an event of `type` arrives whose message starts
    // with `prefix`.
    struct Canceller {
        kyr_cancel_token* token = kyr_cancel_token_create();
        uint32_t type = 0;
        std::string prefix;
        ~Canceller() { kyr_cancel_token_destroy(token); }
        static void on_event(void* user, const kyr_event* e) {
            auto* self = static_cast<Canceller*>(user);
            if (e->type == self->type && std::string(e->message).rfind(self->prefix, 0) == 0) {
                kyr_cancel_token_request(self->token);
            }
        }
    };
    struct Case {
        const char* name;
        bool metadata_only;
        const std::string* bed;
        // With type 0 no event matches, since an event of type 0 would also have to match the
        // empty prefix.
        uint32_t cancel_type;  // 0: not cancelled
        const char* cancel_prefix;
        int code;
    };
    // The cancelled metadata-only case stops on the input-summary event whose message starts
    // "metadata:". The rendering case stops on the event for frame 2.
    const std::vector<Case> cases = {
        {"metadata only", true, nullptr, 0, "", KYR_OK},
        {"metadata only, cancelled after the report", true, nullptr, KYR_EVENT_INPUT_SUMMARY,
         "metadata:", KYR_ERR_CANCELLED},
        {"master", false, &bed, 0, "", KYR_OK},
        {"master, cancelled while rendering", false, &bed, KYR_EVENT_FRAME, "frame 2 ", KYR_ERR_CANCELLED},
        {"master, failing after the report", false, &short_bed, 0, "", KYR_ERR_INPUT_FORMAT},
    };
    for (const Case& c : cases) {
        // Tags every failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        // The out folder is emptied and the JSON path pre-filled with "old", so failing cases can
        // check that it is left as it was.
        fs::remove_all(dir_.file("out"));
        fs::create_directories(dir_.file("out"));
        test::write_file(json, {'o', 'l', 'd'});
        Canceller canceller;
        canceller.type = c.cancel_type;
        canceller.prefix = c.cancel_prefix;
        kyr_event_sink sink{};
        sink.struct_size = sizeof sink;
        sink.callback = &Canceller::on_event;
        sink.user = &canceller;
        input_ = in;
        // Set before `config()`, so the record points at the current output path.
        output_ = output;
        kyr_task_config config_record = config();
        config_record.flags = c.metadata_only ? KYR_TASK_FLAG_METADATA_ONLY : 0u;
        // Metadata-only cases pass no core PCM.
        config_record.bed_path = c.bed != nullptr ? c.bed->c_str() : nullptr;
        config_record.metadata_json_path = json.c_str();
        config_record.cancel_token = canceller.token;
        kyr_task_result result{};
        ASSERT_EQ(kyr_task_execute(&config_record, &sink, &result), c.code) << result.error_message;
        std::set<std::string> names;
        // Records everything the task left in the out folder, temporary files included.
        for (const auto& e : fs::directory_iterator(dir_.file("out"))) names.insert(e.path().filename().string());
        const std::vector<uint8_t> text = test::read_file(json);
        if (c.code == KYR_OK) {
            EXPECT_EQ(std::string(text.begin(), text.end()).rfind("{\n  \"input\": ", 0), 0u);
            const std::set<std::string> made =
                c.metadata_only ? std::set<std::string>{"meta.json"} : std::set<std::string>{"meta.json", "master.wav"};
            // A successful master task leaves exactly the JSON and the WAV, and a metadata-only
            // task leaves the JSON alone.
            EXPECT_EQ(names, made);
        } else {
            EXPECT_EQ(text, (std::vector<uint8_t>{'o', 'l', 'd'}));
            // Failed or cancelled tasks leave only the earlier JSON: no master, and no partial
            // file beside it.
            EXPECT_EQ(names, std::set<std::string>{"meta.json"});
        }
    }
}

}  // namespace
}  // namespace kyr::task
