// The SHA-256 digest of the ADM master, taken while the master is written
// instead of by reading the whole file again once it is finished.
//
// The master's header holds the file's length, which the axml document at
// its end decides, so no byte can be hashed before that length is known.  A
// thread of this object's own foresees it: it runs the conversion's metadata
// road over the stream (the bitstream stage without core PCM or object
// planes, the trajectories and the axml document, counted and not kept),
// hashes the header that length gives, then the samples as they reach the
// file.  Once the master is complete its real header is compared with the
// foreseen one: the same bytes mean the same hash, and only the chunks after
// the samples are left to hash; otherwise (which a successful conversion
// never gives) the caller hashes the file as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/oamd_types.h"
#include "task/task_settings.h"

namespace kyr::task {

class MasterDigest {
public:
    // What the metadata road needs: the stream and what the preparation
    // found in it, and the task's settings.
    struct Programme {
        const Settings* settings = nullptr;
        std::string stream_path;
        int stream_config = -1;
        int joc_core_channels = 5;
        uint64_t frames = 0;  // audio frames the conversion renders
        bool trim_found = false;
        oamd::OamdTrim trim{};
    };

    MasterDigest() = default;
    ~MasterDigest();
    MasterDigest(const MasterDigest&) = delete;
    MasterDigest& operator=(const MasterDigest&) = delete;

    // Starts the thread for the master being written at `master_path`,
    // read through a copy of `master_fd` (the writer's own descriptor of
    // it) when that is given, else opened at that path.
    void start(const Programme& programme, const std::string& master_path, int master_fd = -1);

    // The master is complete (header patched, chunks written and closed):
    // the digest as 64 lower-case hexadecimal digits, or empty when it could
    // not be taken this way.
    std::string finish();

    // Gives up (the master will not be finished); the thread ends.
    void stop();

private:
    void run();
    bool foresee(std::string* header);
    bool hash_to(int fd, uint64_t end, bool wait_for_bytes);
    // stop() was called, or the task was cancelled.
    bool stopped() const;

    Programme programme_;
    std::string path_;
    int fd_ = -1;  // the master, read by the thread (a copy of the writer's descriptor)
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool complete_ = false;  // the master is finished (under mutex_)
    std::string result_;     // written by the thread before it ends

    // The thread's own hash state.
    struct Hash;
    Hash* hash_ = nullptr;
};

}  // namespace kyr::task
