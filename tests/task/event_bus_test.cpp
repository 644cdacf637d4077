// The event bus: record contents, numbering with gaps, type filtering,
// truncation, stages, and serialised delivery from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "task/event_bus.h"
#include "task/task_records.h"

namespace kyr::telemetry {
namespace {

struct Capture {
    std::vector<kyr_event> events;
    static void callback(void* user, const kyr_event* event) { static_cast<Capture*>(user)->events.push_back(*event); }
    kyr_event_sink sink(uint32_t min_type = 0, uint32_t max_type = 0) {
        kyr_event_sink s{};
        s.struct_size = 32;
        s.callback = &Capture::callback;
        s.user = this;
        s.min_type = min_type;
        s.max_type = max_type;
        return s;
    }
};

// Every byte of a text field after its terminating NUL is zero.
void expect_zero_tail(const char* field, size_t size) {
    const size_t len = strnlen(field, size);
    ASSERT_LT(len, size);
    for (size_t i = len; i < size; ++i) EXPECT_EQ(field[i], 0) << i;
}

TEST(EventBus, StageNames) {
    const char* names[] = {"idle", "input", "metadata", "decode", "joc", "render", "output", "done"};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(stage_name(i), names[i]);
    EXPECT_STREQ(stage_name(8), "unknown");
    EXPECT_STREQ(stage_name(9), "unknown");
}

TEST(EventBus, NoSinkOrNoCallbackDeliversNothing) {
    EventBus none(nullptr);
    EXPECT_FALSE(none.enabled());
    none.emit(KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started");
    none.progress(1, 2, 3, 0, 0.5);
    none.error(KYR_ERR_IO, "output", "x");
    kyr_event_sink sink{};
    sink.user = &sink;
    EventBus no_callback(&sink);
    EXPECT_FALSE(no_callback.enabled());
    no_callback.stage(KYR_STAGE_DECODE, "decoding");
}

TEST(EventBus, EmittedRecord) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    bus.emit(KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started");
    bus.set_totals(100, 153600);
    bus.emit(KYR_EVENT_TASK_FAILED, KYR_STAGE_DONE, KYR_LEVEL_ERROR, "boom", KYR_ERR_RENDER_FAILED);
    ASSERT_EQ(cap.events.size(), 2u);
    const kyr_event& a = cap.events[0];
    EXPECT_EQ(a.struct_size, 408u);
    EXPECT_EQ(a.type, KYR_EVENT_TASK_STARTED);
    EXPECT_EQ(a.sequence, 1u);
    EXPECT_EQ(a.frames_total, 0u);
    EXPECT_EQ(a.fraction, -1.0);  // no totals yet
    EXPECT_EQ(a.stage, KYR_STAGE_INPUT);
    EXPECT_STREQ(a.stage_name, "input");
    EXPECT_EQ(a.level, KYR_LEVEL_INFO);
    EXPECT_EQ(a.code, 0);
    EXPECT_STREQ(a.message, "task started");
    EXPECT_EQ(a.frames_done, 0u);
    EXPECT_EQ(a.speed, 0.0);
    EXPECT_EQ(a.reserved0, 0u);
    EXPECT_EQ(a.reserved1, 0u);
    EXPECT_GE(a.elapsed_seconds, 0.0);
    EXPECT_LE(static_cast<double>(a.timestamp_us), a.elapsed_seconds * 1e6 + 1.0);
    expect_zero_tail(a.message, sizeof(a.message));
    expect_zero_tail(a.stage_name, sizeof(a.stage_name));

    const kyr_event& b = cap.events[1];
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_EQ(b.frames_total, 100u);
    EXPECT_EQ(b.samples_total, 153600u);
    EXPECT_EQ(b.fraction, 0.0);  // totals set, nothing done in a plain event
    EXPECT_EQ(b.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(b.level, KYR_LEVEL_ERROR);
    EXPECT_STREQ(b.stage_name, "done");
    EXPECT_GE(b.timestamp_us, a.timestamp_us);
}

TEST(EventBus, ProgressRecord) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    bus.progress(5, 7680, 7000, 0, 0.25);  // before totals and before any stage
    bus.set_totals(20, 30720);
    bus.stage(KYR_STAGE_DECODE, "decoding the 5.1 core PCM with ffmpeg");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bus.progress(5, 7680, 7000, 0, 0.25);
    ASSERT_EQ(cap.events.size(), 3u);
    const kyr_event& p0 = cap.events[0];
    EXPECT_EQ(p0.type, KYR_EVENT_PROGRESS);
    EXPECT_EQ(p0.level, KYR_LEVEL_TRACE);
    EXPECT_EQ(p0.stage, KYR_STAGE_IDLE);
    EXPECT_STREQ(p0.stage_name, "idle");
    EXPECT_EQ(p0.fraction, -1.0);
    const kyr_event& st = cap.events[1];
    EXPECT_EQ(st.type, KYR_EVENT_STAGE);
    EXPECT_EQ(st.stage, KYR_STAGE_DECODE);
    EXPECT_EQ(st.level, KYR_LEVEL_INFO);
    EXPECT_STREQ(st.message, "decoding the 5.1 core PCM with ffmpeg");
    const kyr_event& p = cap.events[2];
    EXPECT_EQ(p.stage, KYR_STAGE_DECODE);  // the current stage
    EXPECT_EQ(p.frames_done, 5u);
    EXPECT_EQ(p.samples_done, 7680u);
    EXPECT_EQ(p.output_samples, 7000u);
    EXPECT_EQ(p.output_seconds, 0.25);
    EXPECT_EQ(p.fraction, 0.25);
    EXPECT_STREQ(p.message, "");
    EXPECT_EQ(p.code, 0);
    ASSERT_GT(p.elapsed_seconds, 0.0);
    EXPECT_DOUBLE_EQ(p.speed, 7680.0 / 48000.0 / p.elapsed_seconds);
    EXPECT_EQ(p.sequence, 3u);
}

TEST(EventBus, FilteringKeepsNumbering) {
    Capture cap;
    const kyr_event_sink sink = cap.sink(0x200, 0x2ff);
    EventBus bus(&sink);
    bus.emit(KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started");  // 1
    bus.stage(KYR_STAGE_INPUT, "extracting the E-AC-3 elementary stream");              // 2
    bus.emit(KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame 0");               // 3
    bus.progress(1, 1536, 1536, 0, 0.032);                                              // 4
    bus.emit(KYR_EVENT_WARNING, KYR_STAGE_IDLE, KYR_LEVEL_WARNING, "w");                // 5
    bus.progress(2, 3072, 3072, 0, 0.064);                                              // 6
    ASSERT_EQ(cap.events.size(), 3u);
    EXPECT_EQ(cap.events[0].sequence, 2u);
    EXPECT_EQ(cap.events[1].sequence, 4u);
    EXPECT_EQ(cap.events[2].sequence, 6u);

    // Bounds are inclusive; max 0 means no upper bound.
    Capture lo;
    const kyr_event_sink lo_sink = lo.sink(KYR_EVENT_PROGRESS, 0);
    EventBus bus2(&lo_sink);
    bus2.emit(0x200, KYR_STAGE_IDLE, 0, "below");
    bus2.emit(KYR_EVENT_PROGRESS, KYR_STAGE_IDLE, 0, "at");
    bus2.emit(KYR_EVENT_ERROR, KYR_STAGE_IDLE, 5, "above");
    ASSERT_EQ(lo.events.size(), 2u);
    EXPECT_STREQ(lo.events[0].message, "at");
    EXPECT_STREQ(lo.events[1].message, "above");

    Capture all;
    const kyr_event_sink all_sink = all.sink(0, 0);
    EventBus bus3(&all_sink);
    for (uint32_t t : {0x001u, 0x101u, 0x303u, 0x503u, 0xffffu}) {
        bus3.emit(t, KYR_STAGE_IDLE, 0, "");
    }
    EXPECT_EQ(all.events.size(), 5u);
}

TEST(EventBus, SinkIsCopiedAtConstruction) {
    Capture cap;
    kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    sink.callback = nullptr;
    sink.min_type = 0xffff;
    bus.emit(KYR_EVENT_INPUT, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "input: x");
    EXPECT_EQ(cap.events.size(), 1u);
}

TEST(EventBus, MessagesAreCut) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    const std::string long_text(300, 'x');
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, long_text);
    bus.error(KYR_ERR_IO, "output", long_text);
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_EQ(std::string(cap.events[0].message), std::string(255, 'x'));
    // After its stage word a message keeps its start and its end: the
    // reason a message ends with is never the part that is lost.
    EXPECT_EQ(std::string(cap.events[1].message), "output: " + std::string(122, 'x') + "..." + std::string(122, 'x'));
}

// A cut never splits a character: the bytes of one that does not fit are
// all left out, and what arrives is UTF-8.  A validation warning after its
// field keeps its end as an error does.
TEST(EventBus, CutsFallBetweenCharacters) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    const std::string name = "\xE5\x90\x8D";  // one character, three bytes
    std::string text(254, 'x');
    text += name + "tail";
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, text);
    std::string words = "cannot write /" + std::string(120, 'd') + "/";
    for (int i = 0; i < 40; ++i) words += name;
    words += ": No space left on device";
    bus.error(KYR_ERR_OUTPUT_WRITE, "output", words);
    bus.warning("metadata_json_path", words);
    ASSERT_EQ(cap.events.size(), 3u);
    EXPECT_EQ(std::string(cap.events[0].message), std::string(254, 'x'));
    for (int i = 1; i < 3; ++i) {
        const std::string m = cap.events[i].message;
        SCOPED_TRACE(m);
        EXPECT_LE(m.size(), 255u);
        EXPECT_EQ(m.rfind(i == 1 ? "output: cannot write /ddd" : "metadata_json_path: cannot write /ddd", 0), 0u);
        EXPECT_EQ(m.substr(m.size() - 28), name + ": No space left on device");
        // Every character around the cut is whole.
        const size_t cut = m.find("...");
        ASSERT_NE(cut, std::string::npos);
        const std::string after = m.substr(cut + 3, m.size() - cut - 3 - 25);
        ASSERT_EQ(after.size() % 3, 0u);
        for (size_t k = 0; k < after.size(); k += 3) EXPECT_EQ(after.substr(k, 3), name);
    }
    EXPECT_EQ(cap.events[2].type, KYR_EVENT_WARNING);
    EXPECT_EQ(cap.events[2].level, KYR_LEVEL_WARNING);
}

// Messages show texts from outside escaped: a cut never ends inside an
// escape ("\x0B", the doubled backslash, the escapes of one character's
// bytes), which would stand for other bytes than the text held, and the end
// kept after "..." starts at an escape, not inside one.
TEST(EventBus, CutsFallBetweenEscapes) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    const std::string x253(253, 'x');
    // Each escape straddles byte 255: what precedes it is kept.
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, x253 + "\\x0B tail");
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, std::string(254, 'x') + "\\\\ tail");
    // U+2028 escaped byte by byte, its second escape across byte 255.
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, std::string(250, 'x') + "\\xE2\\x80\\xA8 tail");
    // A doubled backslash and "x41" after it: no escape straddles.
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, x253 + "\\\\x41");
    // After its stage word (8 bytes) a message keeps its first 122 bytes and
    // its last 122 around "...": an escape at each cut is left out whole.
    const std::string ends = std::string(120, 'a') + "\\x0B" + std::string(76, 'c') + "\\x1B" + std::string(120, 'b');
    bus.error(KYR_ERR_IO, "output", ends);
    ASSERT_EQ(cap.events.size(), 5u);
    EXPECT_EQ(std::string(cap.events[0].message), x253);
    EXPECT_EQ(std::string(cap.events[1].message), std::string(254, 'x'));
    EXPECT_EQ(std::string(cap.events[2].message), std::string(250, 'x'));
    EXPECT_EQ(std::string(cap.events[3].message), x253 + "\\\\");
    EXPECT_EQ(std::string(cap.events[4].message), "output: " + std::string(120, 'a') + "..." + std::string(120, 'b'));
    for (const kyr_event& e : cap.events) expect_zero_tail(e.message, sizeof(e.message));
}

// Texts from outside reach messages escaped ("\x1B" for ESC): a cut, in an
// event or a record's field, falls between two escapes too, never leaving
// one broken ("\x1").
TEST(EventBus, CutsFallBetweenEscapesInEventsAndFields) {
    const auto escapes = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "\\x1B";
        return out;
    };
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, std::string(253, 'x') + escapes(1));
    // 247 bytes after "output: ": 122 of the start, 122 of the end, each
    // cut between escapes.
    bus.error(KYR_ERR_HRTF_FORMAT, "output", "values " + escapes(100) + " end");
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_EQ(std::string(cap.events[0].message), std::string(253, 'x'));
    EXPECT_EQ(std::string(cap.events[1].message), "output: values " + escapes(28) + "..." + escapes(29) + " end");

    char field[8];
    task::copy_text(field, sizeof field, "abcd" + escapes(1));
    EXPECT_STREQ(field, "abcd");
    task::copy_text(field, sizeof field, "ab" + escapes(1) + "cd");
    EXPECT_STREQ(field, ("ab" + escapes(1) + "c").c_str());
}

TEST(EventBus, ErrorMessages) {
    Capture cap;
    const kyr_event_sink sink = cap.sink();
    EventBus bus(&sink);
    bus.error(KYR_ERR_INVALID_CONFIG, "", "x");
    bus.stage(KYR_STAGE_OUTPUT, "finalizing the output");
    bus.error(KYR_ERR_INVALID_CONFIG, "config", "x");
    ASSERT_EQ(cap.events.size(), 3u);
    EXPECT_EQ(cap.events[0].type, KYR_EVENT_ERROR);
    EXPECT_STREQ(cap.events[0].message, "x");
    EXPECT_EQ(cap.events[0].stage, KYR_STAGE_IDLE);
    EXPECT_EQ(cap.events[0].level, KYR_LEVEL_ERROR);
    EXPECT_EQ(cap.events[0].code, KYR_ERR_INVALID_CONFIG);
    EXPECT_STREQ(cap.events[2].message, "config: x");
    EXPECT_EQ(cap.events[2].stage, KYR_STAGE_OUTPUT);
    EXPECT_EQ(bus.current_stage(), KYR_STAGE_OUTPUT);
}

TEST(EventBus, PublishDeliversWithoutNumbering) {
    Capture cap;
    const kyr_event_sink sink = cap.sink(0, 0x4ff);
    EventBus bus(&sink);
    kyr_event built{};
    built.struct_size = 408;
    built.type = KYR_EVENT_OUTPUT_WRITTEN;
    built.sequence = 77;
    std::strcpy(built.message, "prebuilt");
    bus.publish(built);
    built.type = KYR_EVENT_ERROR;  // filtered like any other event
    bus.publish(built);
    bus.emit(KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO, "done");
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_EQ(cap.events[0].type, KYR_EVENT_OUTPUT_WRITTEN);
    EXPECT_EQ(cap.events[0].sequence, 77u);
    EXPECT_STREQ(cap.events[0].message, "prebuilt");
    EXPECT_EQ(cap.events[1].sequence, 1u);
}

// Several threads raise events at once: the callback is never entered twice
// at the same time and sequence numbers rise in delivery order.
struct Checker {
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<uint64_t> sequences;
    static void callback(void* user, const kyr_event* event) {
        auto* self = static_cast<Checker*>(user);
        if (self->inside.fetch_add(1) != 0) self->overlap = true;
        self->sequences.push_back(event->sequence);
        self->inside.fetch_sub(1);
    }
};

TEST(EventBus, ConcurrentRaisersAreSerialised) {
    Checker checker;
    kyr_event_sink sink{};
    sink.callback = &Checker::callback;
    sink.user = &checker;
    EventBus bus(&sink);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&bus, t] {
            for (int i = 0; i < kEach; ++i) {
                if (t == 0) {
                    bus.progress(static_cast<uint64_t>(i), 0, 0, 0, 0.0);
                } else if (t == 1) {
                    bus.error(KYR_ERR_IO, "output", "e");
                } else if (t == 2) {
                    bus.stage(KYR_STAGE_RENDER, "s");
                } else {
                    bus.emit(KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE, "frame");
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(checker.overlap);
    ASSERT_EQ(checker.sequences.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < checker.sequences.size(); ++i) {
        ASSERT_EQ(checker.sequences[i], i + 1);
    }
}

}  // namespace
}  // namespace kyr::telemetry
