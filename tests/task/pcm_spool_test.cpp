// PCM spool statistics, copy into the WAV writer, the int24 clip policy with
// its terminal prompt (driven through a pseudo-terminal) and the spooled
// product that appears at its path only when complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "task/event_bus.h"
#include "task/pcm_spool.h"
#include "tools/test_env.h"
#include "writers/output_file.h"

namespace kyr::task {
namespace {

namespace fs = std::filesystem;

struct Events {
    std::vector<kyr_event> list;
    static void on_event(void* user, const kyr_event* e) { static_cast<Events*>(user)->list.push_back(*e); }
    kyr_event_sink sink() {
        kyr_event_sink s{};
        s.struct_size = sizeof(s);
        s.callback = &Events::on_event;
        s.user = this;
        return s;
    }
};

class Spool : public ::testing::Test {
protected:
    std::string path(const char* name) const { return dir_.file(name); }
    test::TempDir dir_;
};

TEST_F(Spool, StatisticsCountFramesNotValues) {
    PcmSpool spool;
    spool.channels = 2;
    ASSERT_TRUE(spool.open(path("a.wav")).ok());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> frames = {1.5f, -2.0f, 0.5f, nan, 1.0f, -1.0f, 0.0f, 1.25f};
    ASSERT_TRUE(spool.write(frames.data(), 4).ok());
    EXPECT_EQ(spool.over_unity_frames, 2u);  // (1.5, -2) once, (0, 1.25) once
    EXPECT_DOUBLE_EQ(spool.peak, 2.0);
    EXPECT_EQ(spool.frames_written, 4u);
    EXPECT_FALSE(spool.any_above);  // no tail tracking
    std::fflush(spool.file);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(spool.path, ec), 32u);
    // Zero frames change nothing.
    ASSERT_TRUE(spool.write(frames.data(), 0).ok());
    EXPECT_EQ(spool.frames_written, 4u);
}

// The first sample that is not a finite number is noted where it lies,
// counted from the first frame written; a later one does not move it, and
// the largest float is finite.  The words of the failure place it.
TEST_F(Spool, NotesTheFirstSampleThatIsNotFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        size_t frame;  // of the second write, after 10 frames
        size_t channel;
        float value;
        const char* words;
    };
    const Case cases[] = {
        {"+Inf", 4, 2, inf, "frame 7: the rendered output is not finite: +Inf in channel 2 at sample 14 of the output"},
        {"-Inf", 0, 0, -inf,
         "frame 7: the rendered output is not finite: -Inf in channel 0 at sample 10 of the output"},
        {"NaN", 5, 1, nan, "frame 7: the rendered output is not finite: NaN in channel 1 at sample 15 of the output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmSpool spool;
        spool.channels = 3;
        ASSERT_TRUE(spool.open(path("n.wav")).ok());
        std::vector<float> frames(3 * 10, -largest);
        ASSERT_TRUE(spool.write(frames.data(), 10).ok());
        EXPECT_FALSE(spool.nonfinite.found);
        EXPECT_TRUE(nonfinite_output_failure(spool, "frame 6").ok());
        frames.assign(3 * 6, 0.5f);
        frames[3 * c.frame + c.channel] = c.value;
        frames[3 * 5 + 2] = inf;  // a later one (the same frame's last channel for the NaN)
        ASSERT_TRUE(spool.write(frames.data(), 6).ok());
        ASSERT_TRUE(spool.nonfinite.found);
        EXPECT_EQ(spool.nonfinite.frame, 10 + c.frame);
        EXPECT_EQ(spool.nonfinite.channel, c.channel);
        const Status failed = nonfinite_output_failure(spool, "frame 7");
        EXPECT_EQ(failed.code, KYR_ERR_RENDER_FAILED);
        EXPECT_EQ(failed.stage, "render");
        EXPECT_EQ(failed.message, c.words);
    }
}

TEST_F(Spool, TailTrackingAcrossWrites) {
    PcmSpool spool;
    spool.channels = 2;
    spool.track_tail = true;
    spool.tail_threshold = 1e-8;
    ASSERT_TRUE(spool.open(path("t.wav")).ok());
    std::vector<float> silent(2 * 100, 0.0f);
    ASSERT_TRUE(spool.write(silent.data(), 100).ok());
    EXPECT_FALSE(spool.any_above);
    std::vector<float> tail(2 * 50, 0.0f);
    tail[2 * 30 + 1] = 1e-7f;  // frame 130 of the spool
    tail[2 * 31] = 1e-9f;      // below the threshold
    ASSERT_TRUE(spool.write(tail.data(), 50).ok());
    EXPECT_TRUE(spool.any_above);
    EXPECT_EQ(spool.last_above, 130u);
}

// The spool takes a name of its own beside the output, made exclusively: a
// file at the former fixed name (the input, a leftover, a second task's
// spool) is never touched, and only the spool itself is deleted.
TEST_F(Spool, OpenTakesANameOfItsOwnAndDestructionDeletesOnlyIt) {
    const std::string out = path("x.wav");
    const std::string other = out + ".spool.f32";
    test::write_file(other, std::vector<uint8_t>(100, 7));
    std::string made;
    {
        PcmSpool spool;
        spool.channels = 1;
        ASSERT_TRUE(spool.open(out).ok());
        made = spool.path;
        PcmSpool second;
        second.channels = 1;
        ASSERT_TRUE(second.open(out).ok());
        EXPECT_NE(second.path, made);
        EXPECT_EQ(made.rfind(out + ".", 0), 0u) << made;
        EXPECT_EQ(made.substr(made.size() - 10), ".spool.f32") << made;
        EXPECT_TRUE(fs::exists(made));
        std::error_code ec;
        EXPECT_EQ(fs::file_size(made, ec), 0u);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(test::read_file(other), std::vector<uint8_t>(100, 7));
    PcmSpool bad;
    bad.channels = 1;
    const Status s = bad.open(path("missing-dir/y.wav"));
    EXPECT_EQ(s.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "cannot open " + path("missing-dir/y.wav") + ".<n>.spool.f32: No such file or directory");
}

TEST_F(Spool, WriteFailureKeepsTheFrameCount) {
    PcmSpool spool;
    spool.channels = 2;
    spool.file = std::fopen("/dev/full", "wb");
    if (spool.file == nullptr) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(spool.file, nullptr, _IONBF, 0);
    spool.path = path("never-made");
    std::vector<float> pcm(2 * 1536, 3.0f);
    const Status s = spool.write(pcm.data(), 1536);
    EXPECT_EQ(s.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(s.stage, "output");
    // The reason is the system's: a full disk here, the file-size limit
    // (EFBIG) under ulimit -f.
    EXPECT_EQ(s.message, "cannot write the PCM spool " + path("never-made") + ": No space left on device");
    EXPECT_EQ(spool.frames_written, 0u);
    EXPECT_EQ(spool.over_unity_frames, 1536u);  // statistics keep the frames
}

TEST_F(Spool, CopyInChunksWithProgressAndShortSpool) {
    PcmSpool spool;
    spool.channels = 1;
    ASSERT_TRUE(spool.open(path("c.wav")).ok());
    std::vector<float> ramp(10000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 16384.0f;
    ASSERT_TRUE(spool.write(ramp.data(), ramp.size()).ok());

    io::WavWriter writer;
    const std::string wav = path("c.wav");
    ASSERT_TRUE(writer.open(wav, 1, 48000, io::SampleFormat::float32, 10000).ok());
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ASSERT_TRUE(spool.copy_to(&writer, 10000, [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); }).ok());
    ASSERT_TRUE(writer.finalize().ok());
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{4096, 10000}, {8192, 10000}, {10000, 10000}};
    EXPECT_EQ(calls, want);
    // The data are the last 40000 bytes of the file, equal to the ramp.
    const std::vector<uint8_t> bytes = test::read_file(wav);
    ASSERT_GE(bytes.size(), 40000u);
    EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 40000, ramp.data(), 40000), 0);

    io::WavWriter second;
    ASSERT_TRUE(second.open(path("d.wav"), 1, 48000, io::SampleFormat::float32, 10001).ok());
    const Status s = spool.copy_to(&second, 10001, {});
    EXPECT_EQ(s.code, KYR_ERR_IO);
    EXPECT_EQ(s.message, "cannot read the PCM spool " + spool.path + ": it holds fewer than 10001 frames");

    PcmSpool closed;
    EXPECT_EQ(closed.copy_to(&second, 1, {}).code, KYR_ERR_STATE);
    EXPECT_EQ(closed.copy_to(&second, 1, {}).message, "the PCM spool is closed");
}

Settings pcm24(uint32_t action) {
    Settings s;
    s.output_format = KYR_OUTPUT_FORMAT_PCM24;
    s.clip_action = action;
    return s;
}

// What a clip decision returned and printed on standard output and error.
struct Said {
    Status status;
    std::string out;
    std::string err;
};

Said saying(const std::function<Status()>& decide) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Said said;
    said.status = decide();
    said.out = testing::internal::GetCapturedStdout();
    said.err = testing::internal::GetCapturedStderr();
    return said;
}

// A refusal is the output stage's.
void expect_decision(const Status& s, kyr_error code, const char* message) {
    EXPECT_EQ(s.code, code);
    EXPECT_EQ(s.message, message);
    if (!s.ok()) {
        EXPECT_EQ(s.stage, "output");
    }
}

const char* const kNotice = "[clip] int24 将发生削波：peak=2.5，超出 [-1,1] 的样本值=7";
const char* const kPrompt = "继续写 int24 并截断 [i] / 改为 float32 [f，默认] / 取消 [a]：";

TEST(ClipPolicy, NothingCanClip) {
    uint32_t format = 9;
    Settings f32;
    f32.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(decide_output_format(f32, nullptr, 3.0, 100, &format).ok());
    EXPECT_EQ(format, 0u);
    // PCM24 at exactly full scale: no over-unity frame, no question.
    EXPECT_TRUE(decide_output_format(pcm24(KYR_CLIP_ABORT), nullptr, 1.0, 0, &format).ok());
    EXPECT_EQ(format, 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ClipPolicy, EachActionWithoutAsking) {
    struct Case {
        uint32_t action;
        kyr_error code;
        uint32_t format;
        const char* out;
        const char* message;
    };
    const Case cases[] = {
        {KYR_CLIP_CONTINUE, KYR_OK, 1, "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。\n", ""},
        {KYR_CLIP_FLOAT32, KYR_OK, 0, "[clip] 已切换为 float32 WAV，不执行截断。\n", ""},
        {KYR_CLIP_ABORT, KYR_ERR_OUTPUT_CLIP_ABORT, 1, "", "用户因 int24 削波取消输出"},
        {7, KYR_ERR_INVALID_CONFIG, 1, "", "unknown clip action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Events events;
        const kyr_event_sink sink = events.sink();
        telemetry::EventBus bus(&sink);
        uint32_t format = 9;
        const Said said = saying([&] { return decide_output_format(pcm24(c.action), &bus, 2.5, 7, &format); });
        expect_decision(said.status, c.code, c.message);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(said.out, c.out);
        EXPECT_EQ(said.err, std::string(kNotice) + "\n");
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].type, KYR_EVENT_WARNING);
        EXPECT_EQ(events.list[0].level, KYR_LEVEL_WARNING);
        EXPECT_STREQ(events.list[0].message, kNotice);
    }
}

// The ADM master is 24-bit whatever the task's format: the notice always
// comes; abort refuses it, every other action keeps it clipped and says so,
// never asking (standard input here is not a terminal, which would fail
// "ask" on the spooled roads); nothing clips, nothing is said.
TEST(ClipPolicy, MasterKeptOrRefusedWithoutAsking) {
    const std::string kept = "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。\n";
    struct Case {
        uint32_t action;
        uint32_t format;  // the task's format, which the master ignores
        uint64_t over;
        kyr_error code;
        std::string out;
        const char* message;
    };
    const Case cases[] = {
        {KYR_CLIP_ASK, KYR_OUTPUT_FORMAT_FLOAT32, 7, KYR_OK, kept, ""},
        {KYR_CLIP_CONTINUE, KYR_OUTPUT_FORMAT_PCM24, 7, KYR_OK, kept, ""},
        {KYR_CLIP_FLOAT32, KYR_OUTPUT_FORMAT_PCM24, 7, KYR_OK, kept, ""},
        {KYR_CLIP_ABORT, KYR_OUTPUT_FORMAT_FLOAT32, 7, KYR_ERR_OUTPUT_CLIP_ABORT, "", "用户因 int24 削波取消输出"},
        {KYR_CLIP_ABORT, KYR_OUTPUT_FORMAT_PCM24, 0, KYR_OK, "", ""},
    };
    const int saved = ::dup(STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, STDIN_FILENO);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.action << " " << c.over);
        Events events;
        const kyr_event_sink sink = events.sink();
        telemetry::EventBus bus(&sink);
        Settings settings = pcm24(c.action);
        settings.output_format = c.format;
        const Said said = saying([&] { return decide_master_clip(settings, &bus, c.over == 0 ? 1.0 : 2.5, c.over); });
        expect_decision(said.status, c.code, c.message);
        EXPECT_EQ(said.out, c.out);
        EXPECT_EQ(said.err, c.over == 0 ? "" : std::string(kNotice) + "\n");
        ASSERT_EQ(events.list.size(), c.over == 0 ? 0u : 1u);
        if (c.over != 0) {
            EXPECT_EQ(events.list[0].type, KYR_EVENT_WARNING);
            EXPECT_STREQ(events.list[0].message, kNotice);
        }
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null_fd);
}

TEST(ClipPolicy, AskWithoutATerminalFailsWithoutReading) {
    const int saved = ::dup(STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, STDIN_FILENO);
    uint32_t format = 9;
    testing::internal::CaptureStderr();
    const Status s = decide_output_format(pcm24(KYR_CLIP_ASK), nullptr, 2.5, 7, &format);
    const std::string err = testing::internal::GetCapturedStderr();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null_fd);
    EXPECT_EQ(s.code, KYR_ERR_OUTPUT_CLIP_ABORT);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message,
              "检测到 int24 削波，但当前不是交互终端；请使用 --clip-action continue、--clip-action float32 或 "
              "--clip-action abort");
    EXPECT_EQ(err, std::string(kNotice) + "\n");
}

// Runs the policy with action "ask" in a child whose terminal is a
// pseudo-terminal; `typed` is written to the terminal at once.  Returns
// everything the child showed on the terminal.
// With `cancel` the task's cancel token is requested once the prompt waits
// for an answer: it has been shown, and the child waits in poll() (the
// test sends SIGUSR1, which a thread of the child waits for).
std::string ask_through_terminal(const std::string& typed, bool cancel = false) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
    // Echo is switched off before anything is typed, so the terminal shows
    // only what the program writes.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return "no pty slave";
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave, TCSANOW, &t);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        uint32_t format = 9;
        Settings settings = pcm24(KYR_CLIP_ASK);
        settings.cancel_token = kyr_cancel_token_create();
        std::thread canceller;
        if (cancel) {
            sigset_t request;
            sigemptyset(&request);
            sigaddset(&request, SIGUSR1);
            ::pthread_sigmask(SIG_BLOCK, &request, nullptr);
            canceller = std::thread([&settings, request] {
                int got = 0;
                ::sigwait(&request, &got);
                kyr_cancel_token_request(settings.cancel_token);
            });
        }
        const Status s = decide_output_format(settings, nullptr, 2.5, 7, &format);
        if (canceller.joinable()) canceller.join();
        std::printf("<<RESULT %d %u %s>>\n", static_cast<int>(s.code), format, s.message.c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(slave);
    if (pid < 0) return "no child";
    if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return "write failed";
    std::string shown;
    char buf[4096];
    bool requested = !cancel;
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof(buf));
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
        // The result's whole line: the terminal may pass it on in pieces,
        // its line feed (shown as "\r\n") apart from the rest.
        if (shown.find(">>\r\n") != std::string::npos) break;
        if (!requested && shown.find(kPrompt) != std::string::npos) {
            // The child waits for the answer, however late a busy machine
            // got it there.
            test::wait_until([&] {
                const long call = test::waiting_call(pid, pid).number;
                return call == SYS_poll || call == SYS_ppoll;
            });
            ::kill(pid, SIGUSR1);
            requested = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    std::string clean;
    for (char c : shown) {
        if (c != '\r') clean.push_back(c);
    }
    return clean;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(ClipPolicy, PromptAnswersThroughAPseudoTerminal) {
    const std::string prompt = kPrompt;
    const std::string retry = "请输入 i、f 或 a。\n";
    const std::string to_float = "[clip] 已切换为 float32 WAV，不执行截断。\n<<RESULT 0 0 >>";
    const std::string to_int = "[clip] 将继续写 int24，超范围值会截断到 [-1,1]。\n<<RESULT 0 1 >>";
    const std::string aborted = "<<RESULT 27 1 用户因 int24 削波取消输出>>";
    struct Case {
        const char* typed;
        size_t prompts;
        std::string ending;
    };
    const Case cases[] = {
        {"F\n", 1, to_float},       {"Float32 \n", 1, to_float}, {"\n", 1, to_float},    {"float\r\n", 1, to_float},
        {"CONTINUE\n", 1, to_int},  {"i\n", 1, to_int},          {"Quit\n", 1, aborted}, {"n\n", 1, aborted},
        {" f\nx\na\n", 3, aborted}, {"\x04", 1, aborted},  // end of input at the prompt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string shown = ask_through_terminal(c.typed);
        EXPECT_EQ(shown.rfind(std::string(kNotice) + "\n" + prompt, 0), 0u) << shown;
        EXPECT_EQ(count_of(shown, prompt), c.prompts) << shown;
        EXPECT_EQ(count_of(shown, retry), c.prompts - 1) << shown;
        ASSERT_GE(shown.size(), c.ending.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - c.ending.size() - 1), c.ending + "\n") << shown;
    }
}

// A cancellation while the prompt waits for an answer ends the wait: the
// task is cancelled, not stuck until someone types a line.
TEST(ClipPolicy, CancellationEndsThePromptsWait) {
    const std::string shown = ask_through_terminal("", true);
    EXPECT_NE(shown.find("<<RESULT 29 1 task cancelled>>"), std::string::npos) << shown;
    // A line typed in part (no line feed yet) is no answer either.
    const std::string partial = ask_through_terminal("in", true);
    EXPECT_NE(partial.find("<<RESULT 29 1 task cancelled>>"), std::string::npos) << partial;
}

// A clipping programme through the spool under each action: the int24 file
// saturates, the float32 file keeps the values, abort writes nothing.
TEST_F(Spool, ClippingProgrammeUnderEachAction) {
    for (uint32_t action : {KYR_CLIP_CONTINUE, KYR_CLIP_FLOAT32, KYR_CLIP_ABORT}) {
        SCOPED_TRACE(action);
        const std::string out = path("clip.wav");
        fs::remove(out);
        PcmSpool spool;
        spool.channels = 2;
        ASSERT_TRUE(spool.open(out).ok());
        const std::vector<float> pcm = {1.5f, -0.5f, 0.25f, -3.0f};
        ASSERT_TRUE(spool.write(pcm.data(), 2).ok());
        uint32_t format = 9;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Status decided =
            decide_output_format(pcm24(action), nullptr, spool.peak, spool.over_unity_frames, &format);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (action == KYR_CLIP_ABORT) {
            EXPECT_EQ(decided.code, KYR_ERR_OUTPUT_CLIP_ABORT);
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(decided.ok());
        ASSERT_TRUE(write_spooled_wav(spool, out, static_cast<io::SampleFormat>(format), 2, {}).ok());
        EXPECT_FALSE(fs::exists(out + ".partial"));
        const std::vector<uint8_t> bytes = test::read_file(out);
        if (action == KYR_CLIP_CONTINUE) {
            ASSERT_GE(bytes.size(), 12u);
            const uint8_t* d = bytes.data() + bytes.size() - 12;
            auto s24 = [&](int i) {
                int32_t v = d[3 * i] | (d[3 * i + 1] << 8) | (d[3 * i + 2] << 16);
                return v >= 0x800000 ? v - 0x1000000 : v;
            };
            EXPECT_EQ(s24(0), 8388607);
            EXPECT_EQ(s24(1), -4194303);  // -0.5 * 8388607 truncated toward zero
            EXPECT_EQ(s24(2), 2097151);
            EXPECT_EQ(s24(3), -8388607);
        } else {
            ASSERT_GE(bytes.size(), 16u);
            float v[4];
            std::memcpy(v, bytes.data() + bytes.size() - 16, 16);
            EXPECT_EQ(v[0], 1.5f);
            EXPECT_EQ(v[3], -3.0f);
        }
    }
}

TEST_F(Spool, FailedProductLeavesNothingAtTheOutputPath) {
    const std::string out = path("short.wav");
    PcmSpool spool;
    spool.channels = 2;
    ASSERT_TRUE(spool.open(out).ok());
    std::vector<float> pcm(2 * 100, 0.1f);
    ASSERT_TRUE(spool.write(pcm.data(), 100).ok());
    const Status s = write_spooled_wav(spool, out, io::SampleFormat::float32, 101, {});
    EXPECT_EQ(s.code, KYR_ERR_IO);
    EXPECT_EQ(s.stage, "output");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    // The complete copy appears at its path.
    ASSERT_TRUE(write_spooled_wav(spool, out, io::SampleFormat::float32, 100, {}).ok());
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
    // Nor under the unique temporary names.
    for (const auto& e : fs::directory_iterator(fs::path(out).parent_path())) {
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
    }
}

// A cancellation while the spool is copied stops the copy before its next
// chunk, and the unfinished WAV file beside the output is removed.
TEST_F(Spool, CancelledCopyStopsAtTheNextChunk) {
    const std::string out = path("cancelled.wav");
    PcmSpool spool;
    spool.channels = 2;
    ASSERT_TRUE(spool.open(out).ok());
    std::vector<float> pcm(2 * 10000, 0.25f);
    ASSERT_TRUE(spool.write(pcm.data(), 10000).ok());
    // The check is asked before every chunk; it answers true from the
    // second question on.
    int asked = 0;
    std::vector<uint64_t> copied;
    io::OutputFile product;
    std::FILE* stream = nullptr;
    ASSERT_TRUE(product.open(out, &stream).ok());
    const Status s = write_spooled_product(
        spool, out, io::SampleFormat::int24, 10000, [&](uint64_t d, uint64_t) { copied.push_back(d); }, &product,
        stream, nullptr, nullptr, [&] { return ++asked > 1; });
    EXPECT_EQ(s.code, KYR_ERR_CANCELLED);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "task cancelled");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(copied, std::vector<uint64_t>{4096});
    for (const auto& e : fs::directory_iterator(fs::path(out).parent_path())) {
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace kyr::task
