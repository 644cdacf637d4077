// A folder made for runs of this user's, held by every run that made it or
// took it, so that whichever of them ends last removes it (when it is
// empty), however the making was shared.
//
// Runs started together with the same missing folder share it: one makes
// it, the others find it made, before their own validation or while they
// make it too.  Each run holding it has a read lock of its own on it (an
// open file description lock, fcntl F_OFD_SETLK, whole folder): the mark
// by which a run tells a folder made for runs from one that was there
// before (the user's, which no run holds), and by which the last of them
// knows it is the last (no lock but its own).  The lock goes with the
// run's descriptor, so a run that dies holds it no longer.
//
// Making a folder and taking its lock, taking a folder found made, and
// leaving one (the last run removing it) are done one run at a time for
// the folder they are in, under its flock (FolderLock): no run finds a
// folder just made before its maker holds it, and none takes a folder that
// the last run is removing (it then finds it gone, and makes it anew).
// Both kinds of lock are advisory and of this machine only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kyr::fs_utf8 {

// How long a run waits for the flock of a folder that another process
// keeps locked.
inline constexpr std::chrono::seconds kFolderLockWait{2};

// The folder open at `folder` held by one run, through the flock of the
// folder they are in: exclusive to make, take or remove a folder in it,
// shared to look at one found there.  Released when it goes.  A folder
// that cannot be opened for reading (one the user may only search), or
// that another process keeps locked past kFolderLockWait, is not locked:
// the steps in it then go on unserialised.
class FolderLock {
public:
    FolderLock(int folder, bool exclusive) noexcept;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// One folder made for runs of this user's, as this run holds it.
class FolderClaim {
public:
    FolderClaim() = default;
    // Closes what it holds (its lock goes with it); removes nothing.
    ~FolderClaim();
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    FolderClaim(FolderClaim&& other) noexcept;
    FolderClaim& operator=(FolderClaim&& other) noexcept;

    // Holds the folder open at `folder`, made (or found) as `name` in the
    // folder open at `parent`, for this run: its read lock taken on a
    // descriptor of its own.  The caller holds `parent`'s FolderLock.
    // False when the folder cannot be looked at; a folder this run may not
    // read is held without a lock (another run takes it as the user's).
    bool hold(int parent, const std::string& name, int folder);

    // Whether a run holds the folder open at `folder`, other than through
    // `folder`'s own lock.
    static bool held_by_a_run(int folder) noexcept;

    // Leaves the folder: released to the other runs that hold it, who
    // remove it when they end; when none does, removed if it is empty and
    // still the folder held (remove_empty_folder).  True when it is done
    // with (removed, no longer there, or left to the others); false when
    // it is not empty and no other run holds it: then it stays held.
    bool leave() noexcept;

    bool held() const noexcept { return self_ >= 0; }
    dev_t device() const noexcept { return device_; }
    ino_t inode() const noexcept { return inode_; }
    // The folder (this object's own descriptor).
    int descriptor() const noexcept { return self_; }

private:
    void release() noexcept;

    int parent_ = -1;  // the folder it was made in (O_PATH)
    std::string name_;
    int self_ = -1;  // the folder, read-only, the run's lock on it when `locked_`
    bool locked_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The folder `name` in the folder open at `parent`, found on the way to a
// name this run writes, held when it is this user's and another run holds
// it (one made for runs still going on): `*claim` then holds it.  Looked at under `parent`'s
// FolderLock.  False when nothing is at the name any more (the last run
// has just removed it): the walk finds it missing, to be made.
bool take_if_held(int parent, const std::string& name, FolderClaim* claim);

// Leaves the folders held, the deepest (the last taken) first: whatever
// stays (not empty, no other run holding it) is let go as it is.
void leave_all(std::vector<FolderClaim>* claims) noexcept;

}  // namespace kyr::fs_utf8
