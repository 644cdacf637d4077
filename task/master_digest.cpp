/*
 * Computes the SHA-256 of the ADM master while the writer is still producing it, so the finished
 * file need not be read again. start() launches a thread that runs run(). In run(), foresee()
 * replays the metadata-only bitstream stage and counts the axml bytes to predict the final header.
 * hash_to() then hashes that header, followed by the sample bytes as they appear in the file.
 * finish() sets complete_ under mutex_ and joins; the thread then compares the header on disk with
 * the predicted one and hashes the trailing chunks. stop() or task cancellation ends the thread
 * with an empty result.
 */
#include "task/master_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "base/sha256.h"
#include "task/adm_master_sink.h"
#include "task/bitstream_stage.h"
#include "task/pipeline.h"
#include "task/task_records.h"
#include "writers/adm_metadata.h"
#include "writers/adm_writer.h"

namespace kyr::task {

namespace {

// What one read of the master hands to the hash.
constexpr size_t kReadChunk = size_t{1} << 20;
// How long the thread waits for the writer between two looks at the file.
constexpr auto kPoll = std::chrono::milliseconds(2);

// The master's length for `frames` audio frames: header, samples and the
// three chunks, each padded to an even length.
uint64_t master_length(uint64_t frames, uint64_t axml, uint64_t chna, uint64_t dbmd) {
    // Each chunk is an 8-byte id and size, its body, and one pad byte when the body is odd: a
    // 101-byte body takes 8 + 101 + 1 = 110 bytes.
    const auto chunk = [](uint64_t body) { return 8 + body + (body & 1); };
    return io::kAdmHeaderBytes + frames * kFrameSamples * io::kAdmBlockAlign + chunk(axml) + chunk(chna) + chunk(dbmd);
}

// Reads exactly `size` bytes at offset `at`, looping over short reads and retrying on EINTR; end
// of file or any other error gives false. pread leaves the descriptor's offset alone, and that
// offset is shared with the writer's descriptor through the duplicate.
bool read_at(int fd, uint64_t at, char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct MasterDigest::Hash {
    crypto::Sha256 sha;
    uint64_t position = 0;  // bytes of the file hashed
    std::vector<char> buffer;
};

// stop() joins the thread first, so it no longer touches hash_ or fd_ when they are freed and
// closed.
MasterDigest::~MasterDigest() {
    stop();
    delete hash_;
    if (fd_ >= 0) ::close(fd_);
}

bool MasterDigest::stopped() const {
    return stop_.load() || (programme_.settings != nullptr && cancel_requested(programme_.settings->cancel_token));
}

void MasterDigest::start(const Programme& programme, const std::string& master_path, int master_fd) {
    // A second start() ends the previous thread before replacing the hash state it uses.
    stop();
    delete hash_;
    hash_ = new Hash;
    programme_ = programme;
    path_ = master_path;
    if (fd_ >= 0) ::close(fd_);
    // The writer's file itself, not whatever its name leads to meanwhile.
    fd_ = master_fd >= 0 ? ::fcntl(master_fd, F_DUPFD_CLOEXEC, 0) : -1;
    stop_ = false;
    complete_ = false;
    result_.clear();
    // The thread captures `this`, so the object must outlive it; the destructor's stop() joins it.
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            result_.clear();  // the caller reads the file instead
        }
    });
}

// Without a started thread there is nothing to wait for and the digest is empty. complete_ is set
// under the lock so that the thread's check in hash_to() or its wait in run() sees it; the join
// makes result_ visible here.
std::string MasterDigest::finish() {
    if (!thread_.joinable()) return std::string();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        complete_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return result_;
}

void MasterDigest::stop() {
    // stop_ is atomic and read by stopped() in the thread's wait predicates and loops; the notify
    // wakes a thread that is waiting for bytes.
    stop_ = true;
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool MasterDigest::foresee(std::string* header) {
    const Settings& s = *programme_.settings;
    std::ifstream stream = fs_utf8::open_input(programme_.stream_path);
    if (!stream) return false;
    adm::TrajectoryBuilder trajectories(kSampleRate, kTrajectoryGrid, static_cast<int64_t>(s.object_delay_samples));
    const std::filesystem::path folder = fs_utf8::to_path(path_).parent_path();
    // The trajectory builder spills into the master's folder, or "." when the path has no folder.
    if (!trajectories.spill_to(folder.empty() ? std::string(".") : fs_utf8::from_path(folder)).ok()) return false;

    StopRequest stop_request;
    FailureBoard board;
    FrameClassCounters counters;
    bool bed_layout_reported = false;
    double seconds = 0.0;
    uint64_t delivered = 0;
    BitstreamStageInputs in;
    in.stop = &stop_request;
    in.stream = &stream;
    in.frame_limit = programme_.frames;
    in.stream_config = programme_.stream_config;
    in.joc_core_channels = programme_.joc_core_channels;
    in.metadata_only = true;
    in.deliver = [&](JocJob& job) {
        feed_trajectories(trajectories, job);
        ++delivered;
        return !stopped();
    };
    in.board = &board;
    in.bed_layout_reported = &bed_layout_reported;
    in.counters = &counters;
    in.seconds = &seconds;
    run_bitstream_stage(in);
    StageFailure failure;
    if (stopped() || board.earliest(&failure) || delivered != programme_.frames) return false;

    const uint64_t total = programme_.frames * kFrameSamples;
    const oamd::OamdTrim* trim = programme_.trim_found ? &programme_.trim : nullptr;
    const BuiltTracks tracks(trajectories, static_cast<int64_t>(total), trajectory_mode(s));
    uint64_t axml = 0;
    const Status counted = adm::write_axml_from(tracks, static_cast<double>(total) / kSampleRate, kSampleRate, trim,
                                                [&](std::string_view piece) {
                                                    axml += piece.size();
                                                    return !stopped();
                                                });
    std::string dbmd;
    if (!counted.ok() || !adm::build_dbmd(25, static_cast<adm::BinauralMode>(s.adm_binaural_mode), &dbmd, trim).ok()) {
        return false;
    }
    *header = io::AdmBwfWriter::final_header(
        total, master_length(programme_.frames, axml, adm::build_chna().size(), dbmd.size()));
    return true;
}

// Hashes the file from h.position up to `end`, one chunk of at most 1 MiB per round, clamped to
// the current file size. With size 3 MiB, end 2.5 MiB and position 2 MiB, it reads 0.5 MiB. When
// nothing new is there, it returns false at once, or it waits up to kPoll and gives up once
// complete_ says no more bytes will come.
bool MasterDigest::hash_to(int fd, uint64_t end, bool wait_for_bytes) {
    Hash& h = *hash_;
    h.buffer.resize(kReadChunk);
    while (h.position < end) {
        if (stopped()) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        const uint64_t available = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), end);
        if (available > h.position) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(available - h.position, kReadChunk));
            if (!read_at(fd, h.position, h.buffer.data(), n)) return false;
            h.sha.update(h.buffer.data(), n);
            h.position += n;
            continue;
        }
        if (!wait_for_bytes) return false;
        // The writer has not got there yet; once the master is complete no
        // more bytes come.
        std::unique_lock<std::mutex> lock(mutex_);
        if (complete_) return false;
        changed_.wait_for(lock, kPoll);
    }
    return true;
}

// The hash begins with the predicted header, and position skips past it, so the header bytes the
// writer patches at the end are never read while streaming.
void MasterDigest::run() {
    std::string header;
    if (!foresee(&header)) return;
    const int fd = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Hash& h = *hash_;
    h.sha.update(header.data(), header.size());
    h.position = header.size();
    const uint64_t samples_end = io::kAdmHeaderBytes + programme_.frames * kFrameSamples * io::kAdmBlockAlign;
    bool going = hash_to(fd, samples_end, true);
    if (going) {
        std::unique_lock<std::mutex> lock(mutex_);
        // After the samples, the thread waits until finish() marks the master complete or it is
        // stopped.
        changed_.wait(lock, [this] { return complete_ || stopped(); });
        going = !stopped();
    }
    if (going) {
        // The same header on disk means the same bytes were hashed.
        std::string written(header.size(), '\0');
        struct stat st {};
        // The trailing chunks are hashed up to the final size without waiting, since the file is
        // already complete.
        going = read_at(fd, 0, written.data(), written.size()) && written == header && ::fstat(fd, &st) == 0 &&
                hash_to(fd, static_cast<uint64_t>(st.st_size), false);
    }
    ::close(fd);
    // result_ is set only when every step succeeded; otherwise finish() returns empty.
    if (going) result_ = h.sha.finish_hex();
}

}  // namespace kyr::task
