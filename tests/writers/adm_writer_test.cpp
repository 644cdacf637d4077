// RF64 ADM master container: header and patches, track placement, buffer
// straddling, chunk padding, state errors and deletion of unfinished files.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tools/test_env.h"
#include "writers/adm_writer.h"
#include "writers/int24_pack.h"
#include "writers/le_bytes.h"
#include "writers/wav_writer.h"

namespace kyr::io {
namespace {

using test::le16;
using test::le32;
using test::le64;
using test::read_file;
using test::tag;

constexpr size_t kPlane = 1536;

// A frame whose every sample is distinct: plane k, sample j, frame f.
std::vector<float> numbered_frame(int f) {
    std::vector<float> frame(16 * kPlane);
    for (size_t k = 0; k < 16; ++k) {
        for (size_t j = 0; j < kPlane; ++j) {
            frame[k * kPlane + j] = static_cast<float>(
                static_cast<double>(f * 16 * 1536 + static_cast<int>(k * kPlane + j)) / 80000.0 - 0.6);
        }
    }
    return frame;
}

std::vector<uint8_t> packed(float v) {
    std::string out;
    pack_int24(&v, 1, 1, out);
    return test::bytes_of(out);
}

std::vector<uint8_t> write_master(const std::string& path, uint64_t block_frames, int frames) {
    AdmBwfWriter w;
    EXPECT_TRUE(w.open(path, block_frames).ok());
    for (int f = 0; f < frames; ++f) {
        const auto frame = numbered_frame(f);
        EXPECT_TRUE(w.write_objects16(frame.data()).ok());
    }
    EXPECT_TRUE(w.finalize("", "", "").ok());
    return read_file(path);
}

TEST(AdmBwfWriter, BlockFramesMustHoldOneFrame) {
    test::TempDir dir;
    AdmBwfWriter w;
    const Status st = w.open(dir.file("m.wav"), 1535);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "output");
    EXPECT_EQ(st.message, "ADM block size must hold at least one E-AC-3 frame");
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.wav")));
    EXPECT_TRUE(w.open(dir.file("m.wav"), 1536).ok());
}

// A block size whose buffer length (x 25 tracks) wraps around 64 bits would
// leave a tiny buffer behind: it is refused before anything is touched.
TEST(AdmBwfWriter, RefusesBlockSizeWhoseBufferWraps) {
    test::TempDir dir;
    const uint64_t wraps = UINT64_MAX / 25 + 1;  // x 25 = 2^64 + 9 -> 9
    for (const uint64_t block_frames : {wraps, UINT64_MAX}) {
        AdmBwfWriter w;
        const Status st = w.open(dir.file("m.wav"), block_frames);
        EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(st.stage, "output");
        EXPECT_EQ(st.message, "ADM block size is too large");
        EXPECT_FALSE(w.is_open());
        EXPECT_FALSE(std::filesystem::exists(dir.file("m.wav")));
    }
}

TEST(AdmBwfWriter, EmptyMasterHeaderAndChunks) {
    test::TempDir dir;
    const std::string path = dir.file("empty.wav");
    AdmBwfWriter w;
    ASSERT_TRUE(w.open(path, 131072).ok());
    ASSERT_TRUE(w.finalize("abc", "wxyz", "").ok());
    EXPECT_TRUE(w.finalised());
    const auto b = read_file(path);
    // 80 header + (8 + 3 + 1 pad) + (8 + 4) + 8
    ASSERT_EQ(b.size(), 80u + 12u + 12u + 8u);
    EXPECT_EQ(tag(b, 0), "RF64");
    EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(tag(b, 8), "WAVE");
    EXPECT_EQ(tag(b, 12), "ds64");
    EXPECT_EQ(le32(b, 16), 28u);
    EXPECT_EQ(le64(b, 20), b.size() - 8);
    EXPECT_EQ(le64(b, 28), 0u);
    EXPECT_EQ(le64(b, 36), 0u);
    EXPECT_EQ(le32(b, 44), 0u);
    EXPECT_EQ(tag(b, 48), "fmt ");
    EXPECT_EQ(le32(b, 52), 16u);
    EXPECT_EQ(le16(b, 56), 1u);
    EXPECT_EQ(le16(b, 58), 25u);
    EXPECT_EQ(le32(b, 60), 48000u);
    EXPECT_EQ(le32(b, 64), 3600000u);
    EXPECT_EQ(le16(b, 68), 75u);
    EXPECT_EQ(le16(b, 70), 24u);
    EXPECT_EQ(tag(b, 72), "data");
    EXPECT_EQ(le32(b, 76), 0u);
    EXPECT_EQ(tag(b, 80), "axml");
    EXPECT_EQ(le32(b, 84), 3u);  // odd length, then one zero byte
    EXPECT_EQ(std::string(b.begin() + 88, b.begin() + 91), "abc");
    EXPECT_EQ(b[91], 0u);
    EXPECT_EQ(tag(b, 92), "chna");
    EXPECT_EQ(le32(b, 96), 4u);
    EXPECT_EQ(tag(b, 104), "dbmd");
    EXPECT_EQ(le32(b, 108), 0u);
}

// The header a finished master carries is known from its frames and its
// length alone (what a digest taken while the master is written relies on).
TEST(AdmBwfWriter, FinalHeaderIsTheFinishedFilesHeader) {
    test::TempDir dir;
    for (const int frames : {0, 3}) {
        SCOPED_TRACE(frames);
        const std::string path = dir.file("m.wav");
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(path, 4096).ok());
        for (int f = 0; f < frames; ++f) {
            const auto frame = numbered_frame(f);
            ASSERT_TRUE(w.write_objects16(frame.data()).ok());
        }
        ASSERT_TRUE(w.finalize("<axml/>", std::string(1004, 'c'), "dbmd!").ok());
        const auto b = read_file(path);
        const std::string header = AdmBwfWriter::final_header(static_cast<uint64_t>(frames) * 1536, b.size());
        ASSERT_EQ(header.size(), kAdmHeaderBytes);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 80), header);
    }
}

TEST(AdmBwfWriter, DataSizeFieldSaturatesAt32Bits) {
    EXPECT_EQ(adm_data_size_field(0), 0u);
    EXPECT_EQ(adm_data_size_field(37282ull * 1536), 4294886400u);
    EXPECT_EQ(adm_data_size_field(37283ull * 1536), 0xFFFFFFFFu);
    EXPECT_EQ(37283ull * 1536 * 75, 4295001600ull);  // what the ds64 chunk then holds
}

TEST(AdmBwfWriter, TracksHoldLfeAndObjects) {
    test::TempDir dir;
    const auto b = write_master(dir.file("m.wav"), 131072, 2);
    ASSERT_EQ(le64(b, 28), 2u * 1536 * 75);
    ASSERT_EQ(le64(b, 36), 2u * 1536);
    ASSERT_EQ(le32(b, 76), 2u * 1536 * 75);
    const std::vector<uint8_t> zero(3, 0);
    for (int f = 0; f < 2; ++f) {
        const auto frame = numbered_frame(f);
        for (size_t j = 0; j < kPlane; ++j) {
            const size_t row = 80 + (static_cast<size_t>(f) * kPlane + j) * 75;
            for (size_t track = 1; track <= 25; ++track) {
                const std::vector<uint8_t> got(b.begin() + static_cast<long>(row + (track - 1) * 3),
                                               b.begin() + static_cast<long>(row + track * 3));
                std::vector<uint8_t> want = zero;
                if (track == 4) want = packed(frame[j]);
                if (track >= 11) want = packed(frame[(track - 10) * kPlane + j]);
                ASSERT_EQ(got, want) << "frame " << f << " sample " << j << " track " << track;
            }
        }
    }
}

TEST(AdmBwfWriter, StraddlingTheBufferGivesTheSameBytes) {
    test::TempDir dir;
    const auto reference = write_master(dir.file("a.wav"), 131072, 3);
    EXPECT_EQ(write_master(dir.file("b.wav"), 2000, 3), reference);  // flushes mid-frame
    EXPECT_EQ(write_master(dir.file("c.wav"), 1536, 3), reference);  // flushes every frame
    EXPECT_EQ(reference.size(), 80u + 3u * 1536 * 75 + 24u);
}

TEST(AdmBwfWriter, OutOfRangeAndNanSamples) {
    test::TempDir dir;
    const std::string path = dir.file("m.wav");
    std::vector<float> frame(16 * kPlane, 0.0f);
    frame[0] = 2.0f;                                                   // LFE, sample 0
    frame[1 * kPlane + 0] = -3.0f;                                     // object 1, sample 0
    frame[15 * kPlane + 0] = std::numeric_limits<float>::quiet_NaN();  // object 15, sample 0
    AdmBwfWriter w;
    ASSERT_TRUE(w.open(path, 131072).ok());
    ASSERT_TRUE(w.write_objects16(frame.data()).ok());
    ASSERT_TRUE(w.finalize("", "", "").ok());
    const auto b = read_file(path);
    std::vector<uint8_t> row(b.begin() + 80, b.begin() + 155);
    std::vector<uint8_t> want(75, 0);
    want[9] = 0xFF, want[10] = 0xFF, want[11] = 0x7F;   // track 4
    want[30] = 0x01, want[31] = 0x00, want[32] = 0x80;  // track 11
    EXPECT_EQ(row, want);                               // track 25 NaN -> 00 00 00
}

// The samples as they were before their conversion: the peak and the
// sample frames over full scale (a row counts once however many of its
// tracks go over; exactly 1.0 does not; a NaN raises nothing), and the
// first sample that is NaN or an infinity, the same however the frames
// straddle the buffer.
TEST(AdmBwfWriter, LevelsOfTheSamplesBeforeTheirConversion) {
    test::TempDir dir;
    std::vector<float> loud(16 * kPlane, 0.25f);
    loud[0] = 2.0f;                                                   // LFE, sample 0
    loud[1 * kPlane + 0] = -3.0f;                                     // object 1, sample 0: the same row
    loud[7 * kPlane + 100] = 1.0f;                                    // full scale, not over it
    loud[3 * kPlane + 1535] = -1.0000001f;                            // the frame's last row
    loud[15 * kPlane + 9] = std::numeric_limits<float>::quiet_NaN();  // stored as 0
    loud[9 * kPlane + 9] = 1.5f;                                      // over, beside the NaN
    for (const uint64_t block_frames : {uint64_t{131072}, uint64_t{2000}, uint64_t{1536}}) {
        SCOPED_TRACE(block_frames);
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(dir.file("m.wav"), block_frames).ok());
        EXPECT_EQ(w.peak(), 0.0);
        const auto quiet = numbered_frame(1);  // within +-0.6
        double quiet_peak = 0.0;
        for (const float v : quiet) quiet_peak = std::max(quiet_peak, std::fabs(static_cast<double>(v)));
        ASSERT_TRUE(w.write_objects16(quiet.data()).ok());
        EXPECT_EQ(w.over_unity_frames(), 0u);
        EXPECT_EQ(w.peak(), quiet_peak);
        EXPECT_FALSE(w.first_nonfinite().found);
        for (int f = 0; f < 2; ++f) ASSERT_TRUE(w.write_objects16(loud.data()).ok());
        EXPECT_EQ(w.peak(), 3.0);
        EXPECT_EQ(w.over_unity_frames(), 6u);
        std::vector<float> infinite(16 * kPlane, 0.0f);
        infinite[12 * kPlane + 700] = -std::numeric_limits<float>::infinity();
        ASSERT_TRUE(w.write_objects16(infinite.data()).ok());
        EXPECT_EQ(w.peak(), std::numeric_limits<double>::infinity());
        EXPECT_EQ(w.over_unity_frames(), 7u);
        // The first sample that is not finite: the NaN of frame 1, not the
        // infinity after it.
        const dsp::NonfiniteSample& at = w.first_nonfinite();
        EXPECT_TRUE(at.found);
        EXPECT_EQ(at.frame, 1u);
        EXPECT_EQ(at.channel, 15u);
        EXPECT_EQ(at.sample, 9u);
        EXPECT_TRUE(std::isnan(at.value));
        ASSERT_TRUE(w.finalize("", "", "").ok());
        // A new master starts from nothing.
        ASSERT_TRUE(w.open(dir.file("n.wav"), block_frames).ok());
        EXPECT_EQ(w.peak(), 0.0);
        EXPECT_EQ(w.over_unity_frames(), 0u);
        EXPECT_FALSE(w.first_nonfinite().found);
        ASSERT_TRUE(w.write_objects16(infinite.data()).ok());
        EXPECT_EQ(w.first_nonfinite().frame, 0u);
        EXPECT_EQ(w.first_nonfinite().channel, 12u);
        EXPECT_EQ(w.first_nonfinite().sample, 700u);
    }
}

TEST(AdmBwfWriter, StateErrors) {
    test::TempDir dir;
    const std::vector<float> frame(16 * kPlane, 0.0f);
    AdmBwfWriter w;
    Status st = w.write_objects16(frame.data());
    EXPECT_EQ(st.code, KYR_ERR_STATE);
    EXPECT_EQ(st.message, "ADM writer is not open");
    EXPECT_EQ(w.finalize("", "", "").code, KYR_ERR_STATE);

    ASSERT_TRUE(w.open(dir.file("m.wav"), 131072).ok());
    st = w.write_objects16(nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null frame");
    ASSERT_TRUE(w.finalize("", "", "").ok());
    st = w.finalize("", "", "");
    EXPECT_EQ(st.code, KYR_ERR_STATE);
    EXPECT_EQ(st.stage, "output");
    EXPECT_EQ(st.message, "ADM writer is not open");
    EXPECT_EQ(w.write_objects16(frame.data()).code, KYR_ERR_STATE);

    AdmBwfWriter a;
    ASSERT_TRUE(a.open(dir.file("n.wav"), 131072).ok());
    a.abort();
    a.abort();  // harmless
    EXPECT_EQ(a.write_objects16(frame.data()).code, KYR_ERR_STATE);
}

TEST(AdmBwfWriter, UnfinishedFilesAreDeleted) {
    test::TempDir dir;
    const std::vector<float> frame(16 * kPlane, 0.25f);
    const std::string aborted = dir.file("aborted.wav");
    {
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(aborted, 1536).ok());
        ASSERT_TRUE(w.write_objects16(frame.data()).ok());
        w.abort();
        EXPECT_FALSE(std::filesystem::exists(aborted));
    }
    const std::string dropped = dir.file("dropped.wav");
    {
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(dropped, 131072).ok());
        ASSERT_TRUE(w.write_objects16(frame.data()).ok());
        EXPECT_TRUE(std::filesystem::exists(dropped));
    }
    EXPECT_FALSE(std::filesystem::exists(dropped));
    const std::string kept = dir.file("sub/dir/kept.wav");  // parents created
    {
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(kept, 131072).ok());
        ASSERT_TRUE(w.finalize("", "", "").ok());
        w.abort();
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(AdmBwfWriter, FailedOpenDeletesNothing) {
    test::TempDir dir;
    const std::string path = dir.file("taken");
    std::filesystem::create_directory(path);
    test::write_file(dir.file("taken/inside"), {1});
    AdmBwfWriter w;
    const Status st = w.open(path, 131072);
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(st.message, "cannot open " + path + ": Is a directory");
    w.abort();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::exists(dir.file("taken/inside")));
}

// A body of 4 GiB or more cannot be described by the 32-bit size field: it
// is refused instead of written with a wrapped size.  The view lies on a
// reserved, never touched mapping, so nothing of it is allocated.
TEST(AdmBwfWriter, RefusesChunkOf4GiB) {
    const size_t huge = (size_t{1} << 32);
    void* mem = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    test::TempDir dir;
    const std::string path = dir.file("m.wav");
    {
        AdmBwfWriter w;
        ASSERT_TRUE(w.open(path, 131072).ok());
        const std::string_view body(static_cast<const char*>(mem), huge);
        Status st = w.finalize("<x/>", body, "");
        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        EXPECT_EQ(st.stage, "output");
        EXPECT_EQ(st.message, "chunk body of 4294967296 bytes does not fit a 32-bit size");
        EXPECT_FALSE(w.finalised());
        EXPECT_TRUE(w.is_open());
        // Nothing of the refused chunk reached the file: 80 + axml (8 + 4).
        EXPECT_EQ(std::filesystem::file_size(path) <= 92u, true);
        st = w.finalize("<x/>", "", "");  // no retry on a half-finalised file
        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        w.abort();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    munmap(mem, huge);
}

// A failed audio write leaves bytes on disk that the counts no longer
// describe: every later write or finalize is refused until abort.
TEST(AdmBwfWriter, FailedAudioWriteIsSticky) {
    test::TempDir dir;
    const std::string path = dir.file("m.wav");
    const std::vector<float> frame(16 * kPlane, 0.125f);
    AdmBwfWriter w;
    ASSERT_TRUE(w.open(path, 1536).ok());
    ASSERT_TRUE(w.write_objects16(frame.data()).ok());

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 80 + 1536 * 75 + 1000;  // the second flush ends short
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status st = w.write_objects16(frame.data());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(st.message, "audio write failed for " + path + ": File too large");
    EXPECT_EQ(w.total_frames(), 1536u);
    const std::string refused = "ADM writer cannot continue after a failed write to " + path;
    EXPECT_EQ(w.write_objects16(frame.data()).message, refused);
    const Status fin = w.finalize("", "", "");
    EXPECT_EQ(fin.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(fin.message, refused);
    w.abort();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kyr::io

// The master under a temporary name beside the output, the chunks in
// pieces, and the packing straight into the rows.
namespace kyr::io {
namespace {

std::vector<std::string> names_in(const test::TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AdmBwfWriter, BesideTheOutputUntilCommitted) {
    test::TempDir dir;
    const std::string reference = dir.file("reference.wav");
    const auto want = write_master(reference, 2000, 3);
    std::filesystem::remove(reference);

    const std::string path = dir.file("m.wav");
    test::write_file(path, {1, 2, 3});  // an earlier file stays until the commit
    AdmBwfWriter w;
    ASSERT_TRUE(w.open_product(path, 2000).ok());
    const std::string temp = w.file_path();
    EXPECT_EQ(temp.rfind(path + ".", 0), 0u);
    EXPECT_EQ(temp.substr(temp.size() - 8), ".partial");
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(w.write_objects16(numbered_frame(f).data()).ok());
    ASSERT_TRUE(w.finalize("", "", "").ok());
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(read_file(temp), want);
    ASSERT_TRUE(w.commit().ok());
    EXPECT_EQ(w.file_path(), path);
    w.abort();  // nothing to drop any more
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.wav"});

    // Dropped before the commit, finished or not: nothing stays but the
    // output that was there.
    for (const bool finish : {false, true}) {
        AdmBwfWriter d;
        ASSERT_TRUE(d.open_product(path, 131072).ok());
        ASSERT_TRUE(d.write_objects16(numbered_frame(0).data()).ok());
        if (finish) {
            ASSERT_TRUE(d.finalize("", "", "").ok());
        }
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.wav"});
    EXPECT_EQ(read_file(path), want);

    // Two writers of one output never share a file.
    AdmBwfWriter a;
    AdmBwfWriter b;
    ASSERT_TRUE(a.open_product(path, 131072).ok());
    ASSERT_TRUE(b.open_product(path, 131072).ok());
    EXPECT_NE(a.file_path(), b.file_path());

    // An output folder that cannot be written: the message names the output.
    const std::string blocked = dir.file("m.wav/inside.wav");
    AdmBwfWriter c;
    const Status st = c.open_product(blocked, 131072);
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(st.message, "cannot open " + blocked + ": Not a directory");
    // A missing parent chain is made.
    AdmBwfWriter e;
    EXPECT_TRUE(e.open_product(dir.file("new/dir/x.wav"), 131072).ok());
}

TEST(AdmBwfWriter, ChunkInPiecesGivesTheSameBytes) {
    test::TempDir dir;
    std::string axml(300001, 'x');  // odd: one padding byte
    for (size_t i = 0; i < axml.size(); ++i) axml[i] = static_cast<char>('a' + i % 26);
    const std::string chna = "chna-body";
    const std::string dbmd = "dbmd-body!";
    AdmBwfWriter whole;
    ASSERT_TRUE(whole.open(dir.file("whole.wav"), 1536).ok());
    ASSERT_TRUE(whole.write_objects16(numbered_frame(0).data()).ok());
    ASSERT_TRUE(whole.finalize(axml, chna, dbmd).ok());

    AdmBwfWriter pieces;
    ASSERT_TRUE(pieces.open(dir.file("pieces.wav"), 1536).ok());
    ASSERT_TRUE(pieces.write_objects16(numbered_frame(0).data()).ok());
    ASSERT_TRUE(pieces.begin_chunk("axml").ok());
    for (size_t at = 0; at < axml.size(); at += 7777) {
        ASSERT_TRUE(pieces.append_chunk(std::string_view(axml).substr(at, 7777)).ok());
    }
    EXPECT_EQ(pieces.write_objects16(numbered_frame(1).data()).code, KYR_ERR_OUTPUT_WRITE);  // not inside a chunk
    ASSERT_TRUE(pieces.end_chunk().ok());
    ASSERT_TRUE(pieces.write_chunk("chna", chna).ok());
    ASSERT_TRUE(pieces.write_chunk("dbmd", dbmd).ok());
    ASSERT_TRUE(pieces.complete().ok());
    EXPECT_EQ(read_file(dir.file("pieces.wav")), read_file(dir.file("whole.wav")));
}

TEST(Int24, RowsPackedStraightFromThePlanesMatchTheOneRule) {
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              1.0000001f,
                              -1.0000001f,
                              0.5f,
                              -0.5f,
                              1e-8f,
                              -1e-8f,
                              0.99999994f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(),
                              3.0e38f,
                              -3.0e38f};
    std::vector<float> in(std::begin(specials), std::end(specials));
    uint32_t seed = 7;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in.push_back(static_cast<float>(static_cast<int32_t>(seed)) / 1.5e9f);
    }
    std::string want;
    pack_int24(in.data(), in.size(), 1, want);
    // Rows of 5 bytes, the sample in bytes 1 to 3, the bytes around stay.
    std::vector<uint8_t> rows(in.size() * 5 + 1, 0xEE);
    pack_int24_strided(in.data(), in.size(), rows.data() + 1, 5);
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i * 5 + 1], static_cast<uint8_t>(want[3 * i]));
        ASSERT_EQ(rows[i * 5 + 2], static_cast<uint8_t>(want[3 * i + 1]));
        ASSERT_EQ(rows[i * 5 + 3], static_cast<uint8_t>(want[3 * i + 2]));
        ASSERT_EQ(rows[i * 5 + 4], 0u);  // the byte after the sample
        if (i > 0) {
            ASSERT_EQ(rows[i * 5], 0xEE);
        }
        EXPECT_EQ(int24_of(in[i]), static_cast<uint32_t>(static_cast<uint8_t>(want[3 * i])) |
                                       static_cast<uint32_t>(static_cast<uint8_t>(want[3 * i + 1])) << 8 |
                                       static_cast<uint32_t>(static_cast<uint8_t>(want[3 * i + 2])) << 16);
    }
}

// Rows packed row by row from several planes, measured on the way: the
// same bytes as each plane packed in turn, and per row the largest
// magnitude (a NaN raises nothing), folded into the peak and the rows above
// 1.0; any count of rows, so that the eight-row steps and the rest both
// run.
TEST(Int24, RowsPackedRowByRowAreMeasured) {
    const size_t offsets[3] = {1, 4, 10};  // the bytes between stay as they are
    constexpr size_t kRow = 14;
    for (const size_t n : {size_t{0}, size_t{5}, size_t{8}, size_t{203}}) {
        SCOPED_TRACE(n);
        std::vector<float> planes(3 * n);
        uint32_t seed = 11;
        for (float& v : planes) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<int32_t>(seed)) / 1.8e9f;  // within +-1.2
        }
        if (n > 3) {
            planes[0 * n + 1] = 1.0f;                                     // full scale: not above it
            planes[1 * n + 2] = std::numeric_limits<float>::quiet_NaN();  // stored as 0
            planes[2 * n + 2] = -0.25f;
            planes[0 * n + 2] = 0.125f;
            planes[1 * n + 3] = -3.5f;
        }
        std::vector<uint8_t> want((n + 1) * kRow, 0xEE);
        for (size_t c = 0; c < 3; ++c) pack_int24_strided(planes.data() + c * n, n, want.data() + offsets[c], kRow);
        std::vector<uint8_t> got((n + 1) * kRow, 0xEE);
        const Int24RowLevels levels = pack_int24_rows(planes.data(), n, offsets, 3, n, got.data(), kRow);
        EXPECT_EQ(got, want);
        float peak = 0.0f;
        uint64_t over = 0;
        for (size_t i = 0; i < n; ++i) {
            float row = 0.0f;
            for (size_t c = 0; c < 3; ++c) {
                const float m = std::fabs(planes[c * n + i]);
                if (!std::isnan(m)) row = std::max(row, m);
            }
            peak = std::max(peak, row);
            over += row > 1.0f ? 1 : 0;
        }
        EXPECT_EQ(levels.peak, peak);
        EXPECT_EQ(levels.over_unity, over);
        EXPECT_EQ(levels.nonfinite, n > 3);  // the NaN
        if (n > 3) {
            EXPECT_EQ(levels.peak, 3.5f);
            EXPECT_GT(over, 1u);
        }
    }
}

// Whether a sample packed row by row was NaN or an infinity, in the
// eight-row steps (row 9) and in the rows after them (row 17); the largest
// float is finite.
TEST(Int24, RowsPackedRowByRowTellASampleThatIsNotFinite) {
    const size_t offsets[2] = {0, 3};
    constexpr size_t kRow = 7;
    constexpr size_t kRows = 19;
    const float values[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
    for (const size_t row : {size_t{9}, size_t{17}}) {
        for (const float v : values) {
            SCOPED_TRACE(std::to_string(row) + " " + std::to_string(v));
            std::vector<float> planes(2 * kRows, 0.25f);
            planes[kRows + row] = v;
            std::vector<uint8_t> rows((kRows + 1) * kRow, 0);
            const Int24RowLevels levels = pack_int24_rows(planes.data(), kRows, offsets, 2, kRows, rows.data(), kRow);
            EXPECT_EQ(levels.nonfinite, !std::isfinite(v));
        }
    }
}

// Every failure of a system call names the output and the system's reason,
// at whatever step the file stops taking bytes: here a file-size limit
// (SIGXFSZ ignored, so the write fails with EFBIG), placed in the audio, in
// a large chunk body, in the small chunks that wait in the stream's buffer
// until the size patch flushes them, and right after the chunks, where the
// header's data size patch is the first to write.  The file is one frame of
// audio (80 + 115200 bytes) and then the chunks.
TEST(AdmBwfWriter, EveryFailureNamesTheOutputAndTheReason) {
    struct Case {
        const char* name;
        rlim_t limit;
        std::string axml;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"audio", 1000, "", "audio write failed"},
        {"large chunk body", 80 + 115200 + 1000, std::string(300001, 'x'), "chunk body write failed"},
        {"buffered chunk", 80 + 115200 + 4, "<x/>", "chunk size patch failed"},
        {"data size patch", 80 + 115200, "", "data size patch failed"},
    };
    const auto frame = numbered_frame(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("m.wav");
        AdmBwfWriter w;
        ASSERT_TRUE(w.open_product(path, 1536).ok());
        const std::string partial = w.file_path();
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Status st = w.write_objects16(frame.data());
        if (st.ok()) st = w.finalize(c.axml, "", "");
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);

        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        EXPECT_EQ(st.stage, "output");
        EXPECT_EQ(st.message, std::string(c.words) + " for " + path + ": File too large");
        w.abort();
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A finished master that cannot take the output's name (a folder appeared
// there meanwhile) says so with the reason, and its file is gone.
TEST(AdmBwfWriter, CommitFailureNamesTheOutputAndTheReason) {
    test::TempDir dir;
    const std::string path = dir.file("m.wav");
    AdmBwfWriter w;
    ASSERT_TRUE(w.open_product(path, 1536).ok());
    const std::string partial = w.file_path();
    ASSERT_TRUE(w.write_objects16(numbered_frame(0).data()).ok());
    ASSERT_TRUE(w.finalize("", "", "").ok());
    EXPECT_EQ(w.file_bytes(), std::filesystem::file_size(partial));
    std::filesystem::create_directories(path + "/inside");
    const Status st = w.commit();
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(st.message, "cannot put the finished file in place at " + path + ": Is a directory");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

}  // namespace
}  // namespace kyr::io
