/*
 * Decides, for each PID asked, whether a transport stream fed in pieces holds a packet of it with
 * payload. Bytes are addressed by absolute input offset: at() reads older ones from carry_ and
 * newer ones from the pushed piece, so packets and sync searches may straddle pieces. push walks
 * carry and piece, then keep_unread saves the bytes from pos_ on; finish walks once more with
 * at_end set. scan_mpegts_file feeds it pread pieces and compares fstat before the reading and
 * after reading to the end.
 */
#include "formats/mpegts_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "base/fs_utf8.h"

namespace kyr::io {
namespace {

constexpr uint8_t kSyncByte = 0x47;
// Sync bytes in a row at a stride that make a packet size (as the task's
// sniff of a container's head asks).
constexpr size_t kSyncRun = 4;
constexpr size_t kHeaderBytes = 4;  // sync byte, PID and flags, counter

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

const PidFinding* MpegTsScanResult::find(unsigned pid) const {
    const auto it =
        std::lower_bound(pids.begin(), pids.end(), pid, [](const PidFinding& f, unsigned p) { return f.pid < p; });
    return it != pids.end() && it->pid == pid ? &*it : nullptr;
}

// The bitset drops duplicates and the ascending sweep orders pids_, as the lower_bound searches
// need: asking {5, 5, 9000, 3} gives pids_ [3, 5] and unfound_ 2.
MpegTsScan::MpegTsScan(const std::vector<unsigned>& pids) {
    for (const unsigned pid : pids) {
        if (pid <= kMpegTsLastPid) asked_.set(pid);
    }
    unfound_ = asked_.count();
    pids_.reserve(unfound_);
    for (unsigned pid = 0; pid <= kMpegTsLastPid; ++pid) {
        if (asked_[pid]) pids_.push_back(PidFinding{pid, PidPackets::unknown, 0});
    }
}

// Callers keep carry_at_ <= offset < end_; during finish piece_at_ equals end_, so every offset
// then falls in carry_.
uint8_t MpegTsScan::at(uint64_t offset) const {
    return offset < piece_at_ ? carry_[offset - carry_at_] : piece_[offset - piece_at_];
}

// bytes_ counts every piece, even once nothing more is looked at; piece_ is cleared after the walk
// because the caller's buffer is only borrowed for this call.
void MpegTsScan::push(const uint8_t* data, size_t size) {
    bytes_ += size;
    if (unfound_ == 0 || size == 0) return;
    piece_ = data;
    piece_at_ = carry_at_ + carry_.size();
    end_ = piece_at_ + size;
    walk(false);
    keep_unread();
    piece_ = nullptr;
}

// The bytes from pos_ to end_ become the carry: a slice of the piece when pos_ lies in it, else
// the old carry trimmed at its front plus the whole piece. Setting piece_at_ to end_ places the
// next piece right after them.
void MpegTsScan::keep_unread() {
    if (unfound_ == 0) {
        carry_.clear();
        carry_at_ = end_;
        return;
    }
    // Everything from the next packet or place to try on: less than a
    // packet in sync, less than one search's look while searching.
    if (pos_ >= piece_at_) {
        carry_.assign(piece_ + (pos_ - piece_at_), piece_ + (end_ - piece_at_));
    } else {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(pos_ - carry_at_));
        carry_.insert(carry_.end(), piece_, piece_ + (end_ - piece_at_));
    }
    carry_at_ = pos_;
    piece_at_ = end_;
}

// A packet cut by the input's end is read only when at_end says no more bytes come. Search::synced
// resumes packet reading at pos_ itself, while none moves the search one byte on.
void MpegTsScan::walk(bool at_end) {
    while (unfound_ > 0) {
        if (synced_) {
            if (pos_ + layout_.size > end_) {
                if (at_end && pos_ < end_) read_packet(true);
                return;
            }
            read_packet(false);
            continue;
        }
        const Search search = try_layouts(at_end);
        if (search == Search::wait) return;
        if (search == Search::none) {
            if (pos_ == 0) note_flaw("it has no packet sync at its start");
            if (pos_ >= end_) return;
            ++pos_;
        }
    }
}

// A missing sync byte leaves pos_ at this packet's start, so the next search begins there and may
// resync at once with another packet size. A cut packet moves pos_ to end_ and is not counted in
// packets_.
void MpegTsScan::read_packet(bool cut) {
    const uint64_t left = end_ - pos_;
    const uint64_t sync = pos_ + layout_.sync;
    if (cut && left <= layout_.sync) {
        pos_ = end_;
        return;
    }
    if (at(sync) != kSyncByte) {
        note_flaw("it loses packet sync at byte " + std::to_string(pos_));
        synced_ = false;
        if (cut) pos_ = end_;
        return;
    }
    if (!cut || left >= layout_.sync + kHeaderBytes) {
        const uint8_t flags_and_pid = at(sync + 1);
        // The PID is the low 5 bits of header byte 1 above byte 2: bytes 0x41 0x00 give PID 256.
        const unsigned pid = (flags_and_pid & 0x1Fu) << 8 | at(sync + 2);
        const bool payload = (at(sync + 3) & 0x10u) != 0;
        if ((flags_and_pid & 0x80u) != 0) {
            // Its PID may be any other: no PID can be absent now.
            note_flaw("packet " + std::to_string(packets_) + " at byte " + std::to_string(pos_) +
                      " is marked as damaged");
        } else if (payload && pid <= kMpegTsLastPid && asked_[pid] && !seen_[pid]) {
            // seen_ lets only a PID's first payload packet set its finding; the lower_bound always
            // hits, since every asked PID has an entry in pids_.
            seen_.set(pid);
            --unfound_;
            const auto it = std::lower_bound(pids_.begin(), pids_.end(), pid,
                                             [](const PidFinding& f, unsigned p) { return f.pid < p; });
            it->packets = PidPackets::found;
            it->first_offset = sync;
        }
    }
    if (cut) {
        pos_ = end_;
        return;
    }
    ++packets_;
    pos_ += layout_.size;
}

// Sizes are tried as 188, 192, 204, and the first run of four sync bytes wins. At pos_ 0 the
// fourth sync byte of 188-byte packets is at offset 564, so 565 bytes are needed; 581 for 192 and
// 613 for 204.
MpegTsScan::Search MpegTsScan::try_layouts(bool at_end) {
    static constexpr std::array<Layout, 3> kLayouts{{{188, 0}, {192, 4}, {204, 0}}};
    for (const Layout& layout : kLayouts) {
        const uint64_t first = pos_ + layout.sync;
        if (first + (kSyncRun - 1) * layout.size >= end_) {
            // Decided only on bytes that are there: the same answer
            // wherever the input was cut.
            if (!at_end) return Search::wait;
            continue;
        }
        bool run = true;
        for (size_t k = 0; k < kSyncRun && run; ++k) run = at(first + k * layout.size) == kSyncByte;
        if (run) {
            layout_ = layout;
            synced_ = true;
            return Search::synced;
        }
    }
    return Search::none;
}

void MpegTsScan::note_flaw(std::string flaw) {
    if (flaw_.empty()) flaw_ = std::move(flaw);
}

// A second call only recomputes the answers. piece_at_ and end_ move to the carry's end so at()
// reads carried bytes alone; an input that never synced, such as an empty one with PIDs asked,
// gets the start flaw.
MpegTsScanResult MpegTsScan::finish() {
    if (finished_) return answers(flaw_.empty(), ScanOutcome::unsure, flaw_);
    finished_ = true;
    piece_ = nullptr;
    piece_at_ = end_ = carry_at_ + carry_.size();
    walk(true);
    if (unfound_ > 0 && layout_.size == 0) note_flaw("it has no packet sync at its start");
    return answers(flaw_.empty(), ScanOutcome::unsure, flaw_);
}

MpegTsScanResult MpegTsScan::stopped(ScanOutcome outcome, std::string reason) const {
    return answers(false, outcome, std::move(reason));
}

// With no unfound entry the outcome is complete whatever unknown_outcome says, so a stop after
// every PID was found still reports complete beside its reason.
MpegTsScanResult MpegTsScan::answers(bool whole, ScanOutcome unknown_outcome, std::string reason) const {
    MpegTsScanResult result;
    result.reason = std::move(reason);
    result.packet_size = layout_.size;
    result.packets = packets_;
    result.bytes = bytes_;
    result.pids = pids_;
    bool unknown = false;
    for (PidFinding& f : result.pids) {
        if (f.packets == PidPackets::found) continue;
        f.packets = whole ? PidPackets::absent : PidPackets::unknown;
        unknown = unknown || !whole;
    }
    result.outcome = unknown ? unknown_outcome : ScanOutcome::complete;
    return result;
}

// Past the size seen at the start one byte is asked: with size 1000 and a 1 MiB chunk the reads
// ask 1000 bytes, then 1, which must return 0. Once every PID is found it returns without reading
// on or checking the file again.
MpegTsScanResult scan_mpegts_file(int fd, const std::vector<unsigned>& pids, const std::function<bool()>& cancelled,
                                  size_t chunk_bytes) {
    MpegTsScan scan(pids);
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return scan.stopped(ScanOutcome::failed, "its size cannot be read: " + fs_utf8::system_reason(errno));
    }
    if (!S_ISREG(before.st_mode)) return scan.stopped(ScanOutcome::failed, "it is not a regular file");
    const uint64_t size = static_cast<uint64_t>(before.st_size);
    const size_t chunk = std::max<size_t>(chunk_bytes, 1);
    const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk]);
    if (!buffer) return scan.stopped(ScanOutcome::failed, "out of memory");
    const auto changed = [&] { return scan.stopped(ScanOutcome::unsure, "it changed while it was read"); };
    uint64_t at = 0;
    for (;;) {
        if (scan.all_found()) return scan.finish();
        if (cancelled && cancelled()) return scan.stopped(ScanOutcome::cancelled, "the scan was cancelled");
        // Never past the size the file had: one byte there tells a file
        // that grew, and a file written on for ever is not read for ever.
        const size_t want = at < size ? static_cast<size_t>(std::min<uint64_t>(chunk, size - at)) : 1;
        const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return scan.stopped(ScanOutcome::failed, "a read failed: " + fs_utf8::system_reason(errno));
        }
        if (got == 0) break;
        if (at >= size) return changed();
        scan.push(buffer.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    // End of file before the starting size means the file shrank.
    if (at < size) return changed();
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        return scan.stopped(ScanOutcome::failed, "its size cannot be read: " + fs_utf8::system_reason(errno));
    }
    if (!same_file_state(before, after)) return changed();
    return scan.finish();
}

}  // namespace kyr::io
