// The scan of an MPEG-TS's own packets for the PIDs asked: files written by
// ffmpeg (188-byte packets, M2TS, and 204-byte packets made from them) with
// a track from the start, one 3 s in and one its tables list without a
// packet, found where ffprobe lists their first packets; the flaws that
// leave a PID unknown (lost sync, garbage, a packet marked as damaged, no
// MPEG-TS at all) beside the ends that do not (a file cut inside its last
// packet, a PID's packets without payload); the same answers for pieces of
// every size; and the file reader's own ends (a read that fails, a file
// that changes while it is read, a cancellation, the early stop).
#include "formats/mpegts_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/generated.h"

namespace kyr::io {
namespace {

using test::fixture_step;
using test::quoted;
using test::read_bytes;
using test::TempDir;
using test::write_file;

using Bytes = std::vector<uint8_t>;

// A file ffmpeg wrote: its tracks' PIDs as ffprobe lists them, and where
// ffprobe says each track's first packet starts (-1: none).
struct Written {
    Bytes bytes;
    size_t packet = 188;
    size_t sync = 0;
    std::vector<unsigned> pids;
    std::vector<long long> first;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

Written probe(const std::string& path, size_t packet, size_t sync) {
    Written w;
    w.bytes = read_bytes(path);
    w.packet = packet;
    w.sync = sync;
    // ffprobe lists the programme's streams, then the file's.
    for (const std::string& line :
         lines_of(fixture_step("ffprobe -v error -show_entries stream=id -of csv=p=0 " + quoted(path)).output)) {
        const unsigned pid = static_cast<unsigned>(std::stoul(line, nullptr, 16));
        if (std::find(w.pids.begin(), w.pids.end(), pid) == w.pids.end()) w.pids.push_back(pid);
    }
    for (size_t s = 0; s < w.pids.size(); ++s) {
        const std::vector<std::string> pos =
            lines_of(fixture_step("ffprobe -v error -select_streams a:" + std::to_string(s) +
                                  " -show_entries packet=pos -of csv=p=0 " + quoted(path))
                         .output);
        w.first.push_back(pos.empty() ? -1 : std::stoll(pos.front()));
    }
    return w;
}

// `ts` with `check` bytes after each of its 188-byte packets.
Bytes with_check_bytes(const Bytes& ts) {
    Bytes out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                   ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        for (uint8_t k = 0; k < 16; ++k) out.push_back(static_cast<uint8_t>(at / 188 * 7 + k));
    }
    return out;
}

Bytes inserted(Bytes bytes, size_t at, const Bytes& more) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    return bytes;
}

// Bytes no packet starts in: a sync byte now and then, never four at any
// of the strides.
Bytes garbage(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i % 97 == 50 ? 0x47 : static_cast<uint8_t>(i * 37 + 11);
    return out;
}

// One 188-byte packet of `pid` with flags `b1` (above the PID) and
// adaptation_field_control `afc`: an adaptation field filling it for 2, a
// payload of 0xAA for 1.
Bytes packet_of(unsigned pid, uint8_t b1, unsigned afc) {
    Bytes p(188, 0xAA);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(b1 | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(afc << 4);
    if (afc == 2) {
        p[4] = 183;
        p[5] = 0;
        std::fill(p.begin() + 6, p.end(), 0xFF);
    }
    return p;
}

std::string answer_name(PidPackets p) {
    switch (p) {
        case PidPackets::found: return "found";
        case PidPackets::absent: return "absent";
        case PidPackets::unknown: return "unknown";
    }
    return "?";
}

std::string outcome_name(ScanOutcome o) {
    switch (o) {
        case ScanOutcome::complete: return "complete";
        case ScanOutcome::unsure: return "unsure";
        case ScanOutcome::cancelled: return "cancelled";
        case ScanOutcome::failed: return "failed";
    }
    return "?";
}

// Everything a result says, in one line to compare and show.
std::string said(const MpegTsScanResult& r) {
    std::string s = outcome_name(r.outcome) + " \"" + r.reason + "\" size " + std::to_string(r.packet_size) +
                    " packets " + std::to_string(r.packets) + " bytes " + std::to_string(r.bytes);
    for (const PidFinding& f : r.pids) {
        s += " " + std::to_string(f.pid) + ":" + answer_name(f.packets);
        if (f.packets == PidPackets::found) s += "@" + std::to_string(f.first_offset);
    }
    return s;
}

MpegTsScanResult push_in_pieces(const Bytes& bytes, const std::vector<unsigned>& pids, size_t piece) {
    MpegTsScan scan(pids);
    for (size_t at = 0; at < bytes.size(); at += piece)
        scan.push(bytes.data() + at, std::min(piece, bytes.size() - at));
    return scan.finish();
}

MpegTsScanResult scan_path(const std::string& path, const std::vector<unsigned>& pids,
                           const std::function<bool()>& cancelled = {}, size_t chunk = kMpegTsScanChunk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const MpegTsScanResult r = scan_mpegts_file(fd, pids, cancelled, chunk);
    ::close(fd);
    return r;
}

class MpegTsScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::require_program("ffmpeg");
        test::require_program("ffprobe");
        dir_ = new TempDir;
        const std::string tone = dir_->file("tone.ac3");
        fixture_step("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=2:sample_rate=48000 -c:a ac3 " +
                     quoted(tone));
        // A tone from the start, a track 3 s in, and a track whose tables
        // list it with no packet.
        const std::string tracks =
            "-f lavfi -i sine=duration=4:sample_rate=48000 -itsoffset 3 -f lavfi -i "
            "sine=frequency=880:duration=1:sample_rate=48000 -t 0 -i " +
            quoted(tone) + " -map 0:a -map 1:a -map 2:a -c:a:0 ac3 -c:a:1 eac3 -c:a:2 copy ";
        for (const std::string name : {"three.ts", "three.m2ts"}) {
            fixture_step("ffmpeg -nostdin -v error -y " + tracks + quoted(dir_->file(name)));
        }
        ts_ = new Written(probe(dir_->file("three.ts"), 188, 0));
        m2ts_ = new Written(probe(dir_->file("three.m2ts"), 192, 4));
        // The 188-byte file with check bytes: the same packets, each 16
        // bytes further on per packet before it.
        ts204_ = new Written(*ts_);
        ts204_->bytes = with_check_bytes(ts_->bytes);
        ts204_->packet = 204;
        for (long long& f : ts204_->first) f = f < 0 ? f : f / 188 * 204;
        for (const Written* w : {ts_, m2ts_, ts204_}) {
            if (w->pids.size() != 3 || w->first[0] < 0 || w->first[1] < 0 || w->first[2] >= 0) {
                test::fixture_failed("ffprobe does not list the three tracks as made");
            }
        }
    }
    static void TearDownTestSuite() {
        delete ts_;
        delete m2ts_;
        delete ts204_;
        delete dir_;
    }

    // The answer of `bytes` pushed whole; pushed in pieces of 1, 187, 188
    // and 4096 bytes, and read from a file 4096 bytes and 1 MiB at a time,
    // it must be the same.
    static MpegTsScanResult scan_every_way(const Bytes& bytes, const std::vector<unsigned>& pids) {
        const MpegTsScanResult whole = push_in_pieces(bytes, pids, std::max<size_t>(bytes.size(), 1));
        for (const size_t piece : {size_t{1}, size_t{187}, size_t{188}, size_t{4096}}) {
            EXPECT_EQ(said(push_in_pieces(bytes, pids, piece)), said(whole)) << "pieces of " << piece;
        }
        const std::string path = dir_->file("scanned.ts");
        write_file(path, bytes);
        for (const size_t chunk : {size_t{4096}, kMpegTsScanChunk}) {
            EXPECT_EQ(said(scan_path(path, pids, {}, chunk)), said(whole)) << "file read " << chunk << " at a time";
        }
        return whole;
    }

    static inline TempDir* dir_ = nullptr;
    static inline Written* ts_ = nullptr;
    static inline Written* m2ts_ = nullptr;
    static inline Written* ts204_ = nullptr;
};

TEST_F(MpegTsScanTest, FindsEachTrackWhereFfprobeListsItsFirstPacketAndTheListedTrackAbsent) {
    for (const Written* w : {ts_, m2ts_, ts204_}) {
        SCOPED_TRACE(w->packet);
        const MpegTsScanResult r = scan_every_way(w->bytes, w->pids);
        EXPECT_EQ(r.outcome, ScanOutcome::complete);
        EXPECT_EQ(r.reason, "");
        EXPECT_EQ(r.packet_size, w->packet);
        EXPECT_EQ(r.packets, w->bytes.size() / w->packet);
        EXPECT_EQ(r.bytes, w->bytes.size());
        ASSERT_EQ(r.pids.size(), 3u);
        for (size_t k = 0; k < 2; ++k) {
            const PidFinding* f = r.find(w->pids[k]);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->packets, PidPackets::found) << k;
            EXPECT_EQ(f->first_offset, static_cast<uint64_t>(w->first[k]) + w->sync) << k;
        }
        EXPECT_EQ(r.find(w->pids[2])->packets, PidPackets::absent);
    }
}

TEST_F(MpegTsScanTest, PidsAreAnsweredOnceInOrderAndOnlyWithinRange) {
    const Written& w = *ts_;
    const MpegTsScanResult r =
        scan_every_way(w.bytes, {w.pids[2], 8191, w.pids[0], w.pids[2], 0x1FFFFu, kMpegTsLastPid});
    ASSERT_EQ(r.pids.size(), 3u);
    EXPECT_EQ(r.pids[0].pid, w.pids[0]);
    EXPECT_EQ(r.pids[1].pid, w.pids[2]);
    EXPECT_EQ(r.pids[2].pid, kMpegTsLastPid);
    EXPECT_EQ(r.find(8191), nullptr);
    EXPECT_EQ(r.find(kMpegTsLastPid)->packets, PidPackets::absent);
    EXPECT_EQ(r.outcome, ScanOutcome::complete);
}

// Ends that leave the answers whole: a file cut inside its last packet,
// packets of the listed track without payload.
TEST_F(MpegTsScanTest, ACutLastPacketOrPacketsWithoutPayloadLeaveTheTrackAbsent) {
    struct Case {
        const char* name;
        const Written* from;
        Bytes bytes;
    };
    const Written& ts = *ts_;
    const Written& m2 = *m2ts_;
    const size_t mid = ts.bytes.size() / 188 / 2 * 188;
    const Bytes adaptation_only = packet_of(ts.pids[2], 0x40, 2);
    const std::vector<Case> cases = {
        {"cut in a packet's payload", &ts, Bytes(ts.bytes.begin(), ts.bytes.end() - 88)},
        {"cut after a packet's sync byte", &ts, Bytes(ts.bytes.begin(), ts.bytes.end() - 187)},
        {"cut in an M2TS packet's time code", &m2, Bytes(m2.bytes.begin(), m2.bytes.end() - 190)},
        {"cut in an M2TS packet's header", &m2, Bytes(m2.bytes.begin(), m2.bytes.end() - 186)},
        {"cut in a 204-byte packet's check bytes", ts204_, Bytes(ts204_->bytes.begin(), ts204_->bytes.end() - 5)},
        {"adaptation field alone", &ts, inserted(ts.bytes, mid, adaptation_only)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MpegTsScanResult r = scan_every_way(c.bytes, c.from->pids);
        EXPECT_EQ(r.outcome, ScanOutcome::complete);
        EXPECT_EQ(r.reason, "");
        EXPECT_EQ(r.find(c.from->pids[1])->packets, PidPackets::found);
        EXPECT_EQ(r.find(c.from->pids[2])->packets, PidPackets::absent);
    }
    // A cut last packet whose header is whole is a packet of its PID: the
    // track is not passed over as holding nothing.
    Bytes cut_listed = inserted(ts.bytes, ts.bytes.size(), packet_of(ts.pids[2], 0x40, 1));
    cut_listed.resize(ts.bytes.size() + 4);
    const MpegTsScanResult r = scan_every_way(cut_listed, ts.pids);
    EXPECT_EQ(r.outcome, ScanOutcome::complete);
    EXPECT_EQ(r.packets, ts.bytes.size() / 188);
    EXPECT_EQ(r.find(ts.pids[2])->packets, PidPackets::found);
    EXPECT_EQ(r.find(ts.pids[2])->first_offset, ts.bytes.size());
}

// Flaws that leave the listed track unknown; what was found stays found.
TEST_F(MpegTsScanTest, FlawsLeaveTheTrackNotFoundUnknownWithTheFirstFlawSaid) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
        long long late_at;  // where the late track is found; -1: it is not
    };
    const Written& ts = *ts_;
    const size_t size = ts.bytes.size();
    const size_t mid = size / 188 / 2 * 188;
    ASSERT_LT(mid + 188, static_cast<size_t>(ts.first[1]));
    Bytes damaged = ts.bytes;
    damaged[mid + 1] |= 0x80;
    Bytes shifted = ts.bytes;
    shifted.erase(shifted.begin() + static_cast<std::ptrdiff_t>(mid + 40));
    const Bytes damaged_of_listed = packet_of(ts.pids[2], 0x80 | 0x40, 1);
    const std::string at_mid = std::to_string(mid);
    const long long late = ts.first[1];
    const std::vector<Case> cases = {
        {"garbage between packets", inserted(ts.bytes, mid, garbage(1000)), "it loses packet sync at byte " + at_mid,
         late + 1000},
        {"a byte lost", shifted, "it loses packet sync at byte " + std::to_string(mid + 188), late - 1},
        {"a packet marked as damaged", damaged,
         "packet " + std::to_string(mid / 188) + " at byte " + at_mid + " is marked as damaged", late},
        {"a damaged packet of the listed track", inserted(ts.bytes, mid, damaged_of_listed),
         "packet " + std::to_string(mid / 188) + " at byte " + at_mid + " is marked as damaged", late + 188},
        {"bytes after the last packet", inserted(ts.bytes, size, Bytes(100, 0)),
         "it loses packet sync at byte " + std::to_string(size), late},
        {"garbage before the first packet", inserted(ts.bytes, 0, garbage(100)), "it has no packet sync at its start",
         late + 100},
        {"three packets", Bytes(ts.bytes.begin(), ts.bytes.begin() + 3 * 188), "it has no packet sync at its start",
         -1},
        {"nothing", Bytes(), "it has no packet sync at its start", -1},
        {"an AC-3 stream", read_bytes(dir_->file("tone.ac3")), "it has no packet sync at its start", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MpegTsScanResult r = scan_every_way(c.bytes, ts.pids);
        EXPECT_EQ(r.outcome, ScanOutcome::unsure);
        EXPECT_EQ(r.reason, c.reason);
        const PidFinding& found = *r.find(ts.pids[1]);
        if (c.late_at < 0) {
            EXPECT_EQ(found.packets, PidPackets::unknown);
        } else {
            EXPECT_EQ(found.packets, PidPackets::found);
            EXPECT_EQ(found.first_offset, static_cast<uint64_t>(c.late_at));
        }
        EXPECT_EQ(r.find(ts.pids[2])->packets, PidPackets::unknown);
    }
}

TEST_F(MpegTsScanTest, AFileThatCannotBeReadFails) {
    const std::string path = dir_->file("write_only.ts");
    write_file(path, ts_->bytes);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    MpegTsScanResult r = scan_mpegts_file(fd, ts_->pids);
    ::close(fd);
    EXPECT_EQ(r.outcome, ScanOutcome::failed);
    EXPECT_EQ(r.reason, "a read failed: Bad file descriptor");
    EXPECT_EQ(r.bytes, 0u);
    for (const PidFinding& f : r.pids) EXPECT_EQ(f.packets, PidPackets::unknown);

    const int folder = ::open(dir_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    r = scan_mpegts_file(folder, ts_->pids);
    ::close(folder);
    EXPECT_EQ(r.outcome, ScanOutcome::failed);
    EXPECT_EQ(r.reason, "it is not a regular file");
    EXPECT_EQ(r.find(ts_->pids[2])->packets, PidPackets::unknown);
}

// The reader's question between its reads is where the file is changed:
// after the first 4096 bytes, which hold the first track's first packet.
TEST_F(MpegTsScanTest, AFileChangedWhileItIsReadLeavesTheTrackUnknown) {
    ASSERT_LT(ts_->first[0] + 188, 4096);
    const std::string path = dir_->file("changing.ts");
    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"shrunk", [&] { std::filesystem::resize_file(path, ts_->bytes.size() / 2); }},
        {"grown",
         [&] {
             std::FILE* f = std::fopen(path.c_str(), "ab");
             const Bytes null_packet = packet_of(0x1FFF, 0, 1);
             std::fwrite(null_packet.data(), 1, null_packet.size(), f);
             std::fclose(f);
         }},
        {"rewritten in place",
         [&] {
             std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        write_file(path, ts_->bytes);
        int asked = 0;
        const MpegTsScanResult r = scan_path(
            path, ts_->pids,
            [&] {
                if (++asked == 2) change.make();
                return false;
            },
            4096);
        EXPECT_EQ(r.outcome, ScanOutcome::unsure);
        EXPECT_EQ(r.reason, "it changed while it was read");
        EXPECT_EQ(r.find(ts_->pids[0])->packets, PidPackets::found);
        EXPECT_EQ(r.find(ts_->pids[2])->packets, PidPackets::unknown);
    }
}

TEST_F(MpegTsScanTest, CancellingStopsBetweenReadsWithWhatWasFound) {
    const std::string path = dir_->file("cancelled.ts");
    write_file(path, ts_->bytes);
    int asked = 0;
    const MpegTsScanResult r = scan_path(
        path, ts_->pids, [&] { return ++asked == 3; }, 4096);
    EXPECT_EQ(r.outcome, ScanOutcome::cancelled);
    EXPECT_EQ(r.reason, "the scan was cancelled");
    EXPECT_EQ(r.bytes, 2 * 4096u);
    EXPECT_EQ(r.find(ts_->pids[0])->packets, PidPackets::found);
    EXPECT_EQ(r.find(ts_->pids[1])->packets, PidPackets::unknown);
    EXPECT_EQ(r.find(ts_->pids[2])->packets, PidPackets::unknown);
}

// Tracks that have packets are told without reading the rest of the file.
TEST_F(MpegTsScanTest, TheReadingStopsOnceEveryPidIsFound) {
    const std::string path = dir_->file("found.ts");
    write_file(path, ts_->bytes);
    const uint64_t late_end = static_cast<uint64_t>(ts_->first[1]) + 188;
    MpegTsScanResult r = scan_path(path, {ts_->pids[0], ts_->pids[1]}, {}, 4096);
    EXPECT_EQ(r.outcome, ScanOutcome::complete);
    EXPECT_EQ(r.bytes, (late_end + 4095) / 4096 * 4096);
    EXPECT_LT(r.bytes, ts_->bytes.size());
    EXPECT_EQ(r.find(ts_->pids[1])->first_offset, static_cast<uint64_t>(ts_->first[1]));

    int asked = 0;
    r = scan_path(path, {}, [&] { return ++asked > 0; });
    EXPECT_EQ(r.outcome, ScanOutcome::complete);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace kyr::io
