// A small file system of a test's own: a tmpfs of a chosen size mounted on a
// folder of the test, to make a full disk or a read-only one for real.
//
// The mount lives in a mount namespace of the calling thread's own (made on
// first use, with every mount below it private), so nothing is seen or left
// outside the test program, whatever way it ends; programs the test starts
// from this thread see it.  Mounting needs root (CAP_SYS_ADMIN): where it
// cannot be had, available() says why and the test skips with that text.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace kyr::test {

class ScratchMount {
public:
    // Whether mounts can be made here; otherwise `why` says what failed.
    static bool available(std::string* why) {
        static int state = 0;  // 0 unknown, 1 ready, -1 refused
        static std::string reason;
        if (state == 0) {
            if (::geteuid() != 0) {
                reason = "mounting a scratch file system needs root";
            } else if (::unshare(CLONE_NEWNS) != 0) {
                reason = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
            } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                reason = std::string("making the mounts private failed: ") + std::strerror(errno);
            }
            state = reason.empty() ? 1 : -1;
        }
        if (why != nullptr) *why = reason;
        return state == 1;
    }

    // Mounts a tmpfs of `bytes` bytes on `folder` (made when missing).
    ScratchMount(const std::filesystem::path& folder, size_t bytes) : folder_(folder) {
        if (!available(&error_)) return;
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::string("mounting tmpfs failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ScratchMount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Remounts read-only (true) or writable (false).
    bool set_read_only(bool read_only) {
        if (!mounted_) return false;
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return ::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
    }

    // Fills the file system with one file until no byte more fits.
    bool fill(const std::string& name = "filler") {
        if (!mounted_) return false;
        const std::string path = (folder_ / name).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {}
        std::fclose(f);
        // What is left is less than a block: take it byte by byte.
        f = std::fopen(path.c_str(), "ab");
        if (f == nullptr) return false;
        std::setvbuf(f, nullptr, _IONBF, 0);
        while (std::fputc(0, f) != EOF) {}
        std::fclose(f);
        return true;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kyr::test
