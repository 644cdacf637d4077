// The core decode that runs beside the conversion: ffmpeg's output read
// from a pipe frame by frame, its end judged once the pipeline is done, and
// whole tasks whose stand-in ffmpeg writes known core PCM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyr_task.h"
#include "task/core_pcm.h"
#include "task/pipeline_fixtures.h"
#include "task/task.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

namespace fs = std::filesystem;
using test::shell_quoted;
using Clock = std::chrono::steady_clock;

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(CoreDecode, FramesComeInOrderAndTheEndIsCounted) {
    CoreDecode decode;
    // 10 bytes a frame, three and a half frames, a message on standard
    // error and exit status 0.
    ASSERT_TRUE(decode.start(shell("printf 0123456789abcdefghijABCDEFGHIJxyzwv; printf note >&2")).ok());
    char frame[10];
    ASSERT_EQ(decode.read_frame(0, frame, 10), CorePcmSource::Read::complete);
    EXPECT_EQ(std::string(frame, 10), "0123456789");
    ASSERT_EQ(decode.read_frame(2, frame, 10), CorePcmSource::Read::complete);  // frame 1 passed over
    EXPECT_EQ(std::string(frame, 10), "ABCDEFGHIJ");
    EXPECT_EQ(decode.read_frame(1, frame, 10), CorePcmSource::Read::ended);  // no way back
    EXPECT_EQ(decode.read_frame(3, frame, 10), CorePcmSource::Read::ended);  // half a frame
    const CoreDecode::Outcome o = decode.finish();
    EXPECT_FALSE(o.interrupted);
    EXPECT_TRUE(o.status.ok()) << o.status.message;
    EXPECT_EQ(o.bytes, 35u);
    EXPECT_EQ(o.run.output, "note");
}

TEST(CoreDecode, FinishReadsWhatIsLeftAndReportsTheExit) {
    CoreDecode decode;
    ASSERT_TRUE(decode.start(shell("head -c 3000000 /dev/zero; echo broken >&2; exit 3")).ok());
    std::vector<char> frame(36864);
    ASSERT_EQ(decode.read_frame(0, frame.data(), frame.size()), CorePcmSource::Read::complete);
    const CoreDecode::Outcome o = decode.finish();
    EXPECT_EQ(o.bytes, 3000000u);
    EXPECT_EQ(o.run.exit_code, 3);
    EXPECT_EQ(o.status.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(o.run.output, "broken\n");
    // Once finished the answer stays.
    EXPECT_EQ(decode.finish().bytes, 3000000u);
}

TEST(CoreDecode, AnInterruptEndsAWaitAndStopEndsTheProgram) {
    const test::TempDir dir;
    const std::string pid_file = dir.file("pid");
    CoreDecode decode;
    std::atomic<bool> interrupt{false};
    decode.set_interrupt([&] { return interrupt.load(); });
    ASSERT_TRUE(decode.start(shell("echo $$ > " + shell_quoted(pid_file) + "; exec sleep 300")).ok());
    // The interrupt comes once the program is known to run (it has written
    // its process id), however long a busy machine takes to start it.
    pid_t pid = 0;
    std::thread later([&] {
        pid = test::wait_for_pid_file(pid_file);
        interrupt = true;
    });
    char frame[4];
    EXPECT_EQ(decode.read_frame(0, frame, 4), CorePcmSource::Read::interrupted);
    later.join();
    const Clock::time_point t0 = Clock::now();
    decode.stop();
    // A bound on a hang: the program's 300 s sleep was cut short.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 120.0);
    ASSERT_NE(pid, 0) << "the program never wrote its process id";
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_TRUE(decode.finish().interrupted);
}

TEST(CoreDecode, DestructionEndsARunningProgram) {
    const test::TempDir dir;
    const std::string pid_file = dir.file("pid");
    pid_t pid = 0;
    {
        CoreDecode decode;
        ASSERT_TRUE(decode.start(shell("echo $$ > " + shell_quoted(pid_file) + "; exec sleep 300")).ok());
        pid = test::wait_for_pid_file(pid_file);
    }
    ASSERT_NE(pid, 0) << "the program never wrote its process id";
    EXPECT_FALSE(test::process_running(pid));
}

// A helper the program left in the background holds its output open: the
// end of the output shows once the program has ended all the same (the
// helper is ended), instead of when the helper ends.  The interrupt only
// bounds a hang.
TEST(CoreDecode, TheOutputEndsWithTheProgramNotWithWhatItLeftRunning) {
    const test::TempDir dir;
    const std::string pid_file = dir.file("pid");
    CoreDecode decode;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    decode.set_interrupt([&] { return Clock::now() > give_up; });
    ASSERT_TRUE(decode.start(shell("sleep 300 & echo $! > " + shell_quoted(pid_file) + "; printf abcd")).ok());
    char frame[4];
    ASSERT_EQ(decode.read_frame(0, frame, 4), CorePcmSource::Read::complete);
    const CoreDecode::Outcome o = decode.finish();
    EXPECT_FALSE(o.interrupted);
    EXPECT_TRUE(o.status.ok()) << o.status.message;
    EXPECT_EQ(o.bytes, 4u);
    const pid_t helper = test::wait_for_pid_file(pid_file);
    ASSERT_NE(helper, 0);
    // Killed before finish() returned; gone as soon as the system has
    // ended it.
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
    while (test::process_running(helper) && Clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(test::process_running(helper));
    if (test::process_running(helper)) ::kill(helper, SIGKILL);
}

// Whole tasks on a synthetic JOC programme whose core PCM a stand-in ffmpeg
// writes to its standard output.
class DecodedTask : public ::testing::Test {
protected:
    static constexpr uint64_t kFrames = 12;

    void SetUp() override {
        stream_ = dir_.file("programme.ec3");
        core_ = dir_.file("core.raw");
        test::write_file(stream_, test::joc_programme(kFrames));
        test::write_file(core_, test::float_bytes(test::core_pcm(kFrames, 6, 0.25f)));
        work_ = dir_.file("work");
        fs::create_directories(work_);
    }

    // The stand-in notes its arguments and process id, then runs `body`.
    std::string ffmpeg(const std::string& body) {
        const std::string path = dir_.file("ffmpeg");
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << shell_quoted(args_file()) << "\necho $$ > "
               << shell_quoted(pid_file()) << "\n"
               << body << "\n";
        script.close();
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::string args_file() const { return dir_.file("args"); }
    std::string pid_file() const { return dir_.file("pid"); }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::ifstream in(args_file());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    kyr_task_config config(const std::string& output, const std::string& ffmpeg_path) {
        output_ = output;
        ffmpeg_path_ = ffmpeg_path;
        kyr_task_config c{};
        c.struct_size = sizeof(kyr_task_config);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.output_path = output_.c_str();
        c.work_dir = work_.c_str();
        c.ffmpeg_path = ffmpeg_path_.empty() ? nullptr : ffmpeg_path_.c_str();
        return c;
    }

    size_t entries(const std::string& folder) const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder)) {
            (void)e;
            ++n;
        }
        return n;
    }

    test::TempDir dir_;
    std::string stream_;
    std::string core_;
    std::string work_;
    std::string output_;
    std::string ffmpeg_path_;
};

TEST_F(DecodedTask, TheDecodedCoreGivesTheSuppliedCoresMaster) {
    const std::string supplied = dir_.file("supplied.wav");
    kyr_task_config c = config(supplied, "");
    c.bed_path = core_.c_str();
    kyr_task_result a{};
    ASSERT_TRUE(run(c, nullptr, &a).ok());

    const std::string decoded = dir_.file("decoded.wav");
    c = config(decoded, ffmpeg("exec cat " + shell_quoted(core_)));
    kyr_task_result b{};
    const Status s = run(c, nullptr, &b);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(test::read_file(decoded), test::read_file(supplied));
    EXPECT_STREQ(b.output_sha256, a.output_sha256);
    EXPECT_EQ(args().back(), "pipe:1");
    // The decode needs no file: no work folder was made.
    EXPECT_EQ(entries(work_), 0u);
}

TEST_F(DecodedTask, ADecodeOfAnotherLengthIsADamagedStream) {
    const uint64_t frame_bytes = 1536 * 6 * 4;
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"one frame short", "head -c " + std::to_string((kFrames - 1) * frame_bytes) + " " + shell_quoted(core_),
         "core PCM decoded by ffmpeg holds 405504 bytes, but 12 audio frames of 6-channel float32 PCM need 442368 "
         "bytes; "
         "the stream and its decode disagree on the number of frames (12 in the stream, 11.000 decoded), so the stream "
         "may be damaged"},
        {"half a frame more",
         "cat " + shell_quoted(core_) + "; head -c " + std::to_string(frame_bytes / 2) + " /dev/zero",
         "core PCM decoded by ffmpeg holds 460800 bytes, but 12 audio frames of 6-channel float32 PCM need 442368 "
         "bytes; the stream and its decode disagree on the number of frames (12 in the stream, 12.500 decoded), so the "
         "stream may be damaged"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string out = dir_.file("master.wav");
        kyr_task_config c = config(out, ffmpeg(k.body));
        kyr_task_result r{};
        const Status s = run(c, nullptr, &r);
        EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(s.stage, "decode");
        EXPECT_EQ(s.message, k.message);
        EXPECT_EQ(r.status, 1u);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(entries(dir_.path().string()), 6u) << "only the inputs, the stand-in and its notes";
    }
}

TEST_F(DecodedTask, AFrameLimitEndsTheDecodeToo) {
    // The stand-in stops where "-t" says (32 ms a frame) like ffmpeg.
    const std::string body =
        "t=; prev=; for a in \"$@\"; do [ \"$prev\" = -t ] && t=$a; prev=$a; done\n"
        "frames=$(awk -v t=\"$t\" 'BEGIN { printf \"%d\", t * 1000 / 32 + 0.5 }')\n"
        "exec head -c $((frames * 36864)) " +
        shell_quoted(core_);
    const std::string out = dir_.file("master.wav");
    kyr_task_config c = config(out, ffmpeg(body));
    c.max_frames = 5;
    kyr_task_result r{};
    const Status s = run(c, nullptr, &r);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(r.input_frames, 5u);
    const std::vector<std::string> a = args();
    const auto t = std::find(a.begin(), a.end(), "-t");
    ASSERT_NE(t, a.end());
    EXPECT_EQ(*(t + 1), "0.160");

    // Without the limit the whole stream is decoded.
    c = config(dir_.file("whole.wav"), ffmpeg("exec cat " + shell_quoted(core_)));
    ASSERT_TRUE(run(c, nullptr, &r).ok());
    EXPECT_EQ(r.input_frames, kFrames);
    const std::vector<std::string> b = args();
    EXPECT_EQ(std::find(b.begin(), b.end(), "-t"), b.end());
}

TEST_F(DecodedTask, CancellationWhileFfmpegHangsEndsItAtOnce) {
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    // Two frames, then nothing more for a long while.
    const std::string out = dir_.file("master.wav");
    kyr_task_config c = config(out, ffmpeg("head -c 73728 " + shell_quoted(core_) + "; exec sleep 300"));
    c.cancel_token = token;
    // The cancellation comes once the stand-in hangs for real (it has sent
    // its two frames and become the sleep), however long a busy machine
    // takes to get it there.
    pid_t pid = 0;
    Clock::time_point t0;
    std::thread later([&] {
        pid = test::wait_for_pid_file(pid_file());
        test::wait_until([&] {
            return test::read_file("/proc/" + std::to_string(pid) + "/comm") ==
                   std::vector<uint8_t>{'s', 'l', 'e', 'e', 'p', '\n'};
        });
        t0 = Clock::now();
        kyr_cancel_token_request(token);
    });
    kyr_task_result r{};
    const Status s = run(c, nullptr, &r);
    later.join();
    kyr_cancel_token_destroy(token);
    // A bound on a hang: the stand-in's 300 s sleep was cut short.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 120.0);
    EXPECT_EQ(s.code, KYR_ERR_CANCELLED);
    EXPECT_EQ(r.status, 2u);
    EXPECT_FALSE(fs::exists(out));
    ASSERT_NE(pid, 0) << "the stand-in never wrote its process id";
    EXPECT_FALSE(test::process_running(pid));
}

}  // namespace
}  // namespace kyr::task
