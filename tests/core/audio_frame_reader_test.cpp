// Syncframes grouped into audio frames: the push side in pieces of every
// size gives the same events as one whole push, and the file side reads in
// chunks and stops when asked.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/audio_frame_reader.h"
#include "tools/syncframe.h"

namespace kyr::eac3 {
namespace {

using test::Eac3HeaderSpec;
using test::make_ac3_frame;
using test::make_eac3_frame;

std::vector<uint8_t> frame(unsigned strmtyp, unsigned substream, unsigned bytes) {
    Eac3HeaderSpec h;
    h.strmtyp = strmtyp;
    h.substreamid = substream;
    h.frame_bytes = bytes;
    if (strmtyp == 1) h.chanmap = 0x0100;
    return make_eac3_frame(h);
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) {
    out.insert(out.end(), part.begin(), part.end());
}

// One character per event: s(yncframe, with its audio frame index), e(nd of
// audio frame, with its index), E(nd of input), F(ailed).
// `failure` (may be null) receives the reader's failure as owners report it.
std::string events_in_pieces(const std::vector<uint8_t>& bytes, size_t piece, Status* failure = nullptr) {
    AudioFrameSplitter splitter;
    std::string out;
    size_t at = 0;
    for (;;) {
        Frame f;
        const AudioFrameEvent e = splitter.next(&f);
        if (e == AudioFrameEvent::need_input) {
            if (at == bytes.size()) {
                splitter.finish();
            } else {
                const size_t n = std::min(piece, bytes.size() - at);
                splitter.push(bytes.data() + at, n);
                at += n;
            }
            continue;
        }
        if (e == AudioFrameEvent::syncframe) {
            out += "s" + std::to_string(splitter.audio_frame()) + "@" + std::to_string(f.offset) + " ";
        } else if (e == AudioFrameEvent::frame_end) {
            out += "e" + std::to_string(splitter.audio_frame()) + " ";
        } else {
            out += e == AudioFrameEvent::end ? "E" : "F";
            out += splitter.frame_open() ? "+open" : "";
            if (failure != nullptr) *failure = splitter.reader().failed ? failure_status(splitter.reader()) : Status{};
            return out;
        }
    }
}

TEST(AudioFrames, RepeatedKeysEndAudioFramesWhateverThePieces) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string events;
    };
    std::vector<Case> cases;
    {
        // Independent + dependent substream: two syncframes per audio frame.
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; ++i) {
            append(b, frame(0, 0, 600));
            append(b, frame(1, 0, 300));
        }
        cases.push_back({"pairs", b, "s0@0 s0@600 e0 s1@900 s1@1500 e1 s2@1800 s2@2400 e2 E"});
    }
    {
        // AC-3 syncframes share one key: each is an audio frame.
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; ++i) append(b, make_ac3_frame(0, 8, 2, false, 256));
        cases.push_back({"ac3", b, "s0@0 e0 s1@256 e1 s2@512 e2 E"});
    }
    {
        // Two independent substreams, then a repeat of the second only.
        std::vector<uint8_t> b;
        append(b, frame(0, 0, 200));
        append(b, frame(0, 1, 200));
        append(b, frame(0, 1, 200));
        cases.push_back({"substreams", b, "s0@0 s0@200 e0 s1@400 e1 E"});
    }
    {
        // Garbage after two audio frames: the third stays open.
        std::vector<uint8_t> b;
        for (int i = 0; i < 2; ++i) append(b, frame(0, 0, 200));
        append(b, frame(1, 0, 200));
        b.insert(b.end(), 8, 0xAB);
        cases.push_back({"failure", b, "s0@0 e0 s1@200 s1@400 F+open"});
    }
    cases.push_back({"empty", {}, "E"});
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, size_t{300}, size_t{4096}}) {
            EXPECT_EQ(events_in_pieces(c.bytes, piece), c.events) << c.name << " in pieces of " << piece;
        }
    }
}

std::vector<uint8_t> frame_at(unsigned strmtyp, unsigned bytes, unsigned fscod, unsigned fscod2 = 3) {
    Eac3HeaderSpec h;
    h.strmtyp = strmtyp;
    h.frame_bytes = bytes;
    h.fscod = fscod;
    h.numblkscod = fscod2;
    return make_eac3_frame(h);
}

// A syncframe, independent or dependent, E-AC-3 or AC-3, that is not coded
// at 48 kHz fails the reader where it starts, as an unreadable header
// would: the audio frame before it stays open, and nothing after it is
// read, however the bytes arrive.
TEST(AudioFrames, OnlySyncframesAt48kHzAreHandedOut) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string events;
        std::string message;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b;
        for (int i = 0; i < 3; ++i) append(b, frame_at(0, 400, 1));
        cases.push_back(
            {"44.1 kHz from the start", b, "F", "syncframe coded at 44.1 kHz (only 48 kHz is read) at byte 0"});
    }
    {
        std::vector<uint8_t> b;
        append(b, frame_at(0, 600, 0));
        append(b, frame_at(1, 300, 2));
        append(b, frame_at(0, 600, 0));
        cases.push_back({"a dependent substream at 32 kHz", b, "s0@0 F+open",
                         "syncframe coded at 32 kHz (only 48 kHz is read) at byte 600"});
    }
    {
        std::vector<uint8_t> b;
        for (int i = 0; i < 2; ++i) append(b, make_ac3_frame(0, 8, 2, false, 256));
        append(b, make_ac3_frame(1, 8, 2, false, 278));
        cases.push_back({"the third AC-3 syncframe at 44.1 kHz", b, "s0@0 e0 s1@256 F+open",
                         "syncframe coded at 44.1 kHz (only 48 kHz is read) at byte 512"});
    }
    {
        std::vector<uint8_t> b;
        append(b, frame_at(0, 400, 0));
        append(b, frame_at(0, 400, 3, 1));
        cases.push_back(
            {"a half rate", b, "s0@0 F+open", "syncframe coded at 22.05 kHz (only 48 kHz is read) at byte 400"});
    }
    cases.push_back({"the reserved code", frame_at(0, 400, 3, 3), "F",
                     "syncframe with the reserved sample-rate code (only 48 kHz is read) at byte 0"});
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, size_t{300}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            Status failure;
            EXPECT_EQ(events_in_pieces(c.bytes, piece, &failure), c.events);
            EXPECT_EQ(failure.code, KYR_ERR_INPUT_FORMAT);
            EXPECT_EQ(failure.stage, "eac3_transport");
            EXPECT_EQ(failure.message, c.message);
        }
    }

    // The failure is sticky: more bytes of 48 kHz syncframes change nothing.
    AudioFrameSplitter splitter;
    const std::vector<uint8_t> bad = frame_at(0, 400, 2);
    const std::vector<uint8_t> good = frame_at(0, 400, 0);
    splitter.push(bad.data(), bad.size());
    EXPECT_EQ(splitter.next(nullptr), AudioFrameEvent::failed);
    splitter.push(good.data(), good.size());
    splitter.finish();
    EXPECT_EQ(splitter.next(nullptr), AudioFrameEvent::failed);
    EXPECT_EQ(failure_status(splitter.reader()).message, "syncframe coded at 32 kHz (only 48 kHz is read) at byte 0");
}

TEST(AudioFrames, FileReaderReadsInChunksAndStopsBeforeARead) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) append(b, frame(0, 0, 1000));
    std::istringstream in(std::string(b.begin(), b.end()));
    int reads = 0;
    AudioFrameReader reader(in, 1500, [&] { return ++reads == 3; });
    std::string seen;
    Frame f;
    for (;;) {
        const AudioFrameEvent e = reader.next(&f);
        if (e == AudioFrameEvent::syncframe) seen += "s" + std::to_string(reader.splitter().audio_frame());
        if (e == AudioFrameEvent::frame_end) seen += "e";
        if (e == AudioFrameEvent::stopped) seen += "|stopped";
        if (e != AudioFrameEvent::syncframe && e != AudioFrameEvent::frame_end) break;
    }
    // Two chunks of 1500 bytes hold three whole frames; the third read is
    // refused by the stop check.
    EXPECT_EQ(seen, "s0es1es2|stopped");

    std::istringstream again(std::string(b.begin(), b.end()));
    AudioFrameReader whole(again, 1500);
    uint64_t ended = 0;
    for (AudioFrameEvent e = whole.next(nullptr); e != AudioFrameEvent::end; e = whole.next(nullptr)) {
        ASSERT_NE(e, AudioFrameEvent::failed);
        if (e == AudioFrameEvent::frame_end) ++ended;
    }
    EXPECT_EQ(ended, 4u);
    EXPECT_EQ(whole.splitter().frames_ended(), 4u);
}

}  // namespace
}  // namespace kyr::eac3
