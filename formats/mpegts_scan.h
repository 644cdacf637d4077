// Whether an MPEG-TS or M2TS file holds any packet of the PIDs asked, told
// from the file's own packets, with the evidence each answer rests on.
//
// ffmpeg describes a track of such a file by its packets alone, and looks
// for them near the file's start only: a track the programme tables list
// but ffmpeg did not describe either starts later or holds no packet at
// all.  This scan tells which, walking every packet from the first byte.
//
// Packets are 188 bytes (sync byte 0x47 first), 192 (M2TS: a 4-byte time
// code, then a 188-byte packet) or 204 (188 bytes, then 16 check bytes).
// The size is the first of 188, 192, 204 at whose stride four sync bytes
// follow one another from the input's first byte, as the task's sniff of a
// container's head decides.  Once in sync, each packet needs its own sync
// byte at the stride; where one is missing the scan has lost sync, and it
// searches forward for the next place where four sync bytes follow one
// another at a stride (of any of the three sizes).  That search tries each
// byte of the input as a packet's start once, with at most 12 bytes read
// for it: garbage costs time in proportion to its length.
//
// Answers, per PID asked:
// - found: a packet of the PID that carries payload (the payload bit of its
//   adaptation_field_control) was read in sync without its
//   transport_error_indicator.  It stays found whatever comes later.
// - absent: the whole input was read, every byte of it in a packet in sync
//   from the first byte on, no packet was marked as damaged, and no packet
//   of the PID carried payload.  A packet of an adaptation field alone
//   holds nothing of a track and does not count.  The input may end inside
//   its last packet (a file cut off): that packet counts as any other when
//   its sync byte and 3 header bytes are there, and is otherwise too short
//   to carry any payload; a sync byte missing there is lost sync.
// - unknown: anything else; the result's reason says what stood in the way.
//
// Between pieces the scan keeps at most one partial packet, or the 612
// bytes one place of a sync search looks at.  Nothing throws but memory
// exhaustion (std::bad_alloc: the result's texts and lists, those bytes).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kyr::io {

// PIDs 0..8190 may be asked; 8191 is the null packets'.
inline constexpr unsigned kMpegTsLastPid = 8190;
// The file reader's piece: its memory whatever the file's size.
inline constexpr size_t kMpegTsScanChunk = size_t{1} << 20;

enum class PidPackets : uint8_t { unknown, found, absent };

struct PidFinding {
    unsigned pid = 0;
    PidPackets packets = PidPackets::unknown;
    // Found only: the offset of the first such packet's sync byte (for
    // M2TS, 4 bytes past the packet's first byte).
    uint64_t first_offset = 0;
};

enum class ScanOutcome : uint8_t {
    complete,   // every PID asked is found or absent
    unsure,     // some are unknown: the input is not in sync or not whole
    cancelled,  // stopped by the caller before every PID was found
    failed,     // the system failed a look at the file before that
};

struct MpegTsScanResult {
    ScanOutcome outcome = ScanOutcome::complete;
    // Why PIDs are unknown, in words that follow the file's name: the first
    // flaw of the input ("it has no packet sync at its start", "it loses
    // packet sync at byte N", "packet K at byte N is marked as damaged",
    // with K counted from 0 and N the packet's first byte), or what stopped
    // the reading, which may be the cause of such a flaw and so comes first
    // ("a read failed: <system's reason>", "it changed while it was read",
    // "the scan was cancelled", "it is not a regular file", "its size
    // cannot be read: <system's reason>", "out of memory").  A flaw met
    // before the last PID was found stays here beside `complete`.
    std::string reason;
    size_t packet_size = 0;        // 188, 192 or 204 of the last run in sync; 0 when none
    uint64_t packets = 0;          // whole packets read in sync
    uint64_t bytes = 0;            // bytes of input taken
    std::vector<PidFinding> pids;  // each PID asked once, ascending

    // The finding for `pid`; null when it was not asked.
    const PidFinding* find(unsigned pid) const;
};

// The scan of an input given in pieces of any size: the answers do not
// depend on where the input is cut.
class MpegTsScan {
public:
    // Looks for the packets of `pids`; a PID past kMpegTsLastPid is not asked.
    explicit MpegTsScan(const std::vector<unsigned>& pids);

    // The next `size` bytes of the input.  Once every PID is found the
    // bytes are counted and not looked at.
    void push(const uint8_t* data, size_t size);

    // Every PID asked is found (true at once when none is asked).
    bool all_found() const { return unfound_ == 0; }

    // The answers of an input that ended after the bytes pushed; once, as
    // the last call.
    MpegTsScanResult finish();

    // The answers of a reading stopped before the input's end, by
    // `outcome` (unsure, cancelled or failed) for `reason`: no PID is
    // absent, and one not found makes the outcome that.
    MpegTsScanResult stopped(ScanOutcome outcome, std::string reason) const;

private:
    struct Layout {
        size_t size = 0;
        size_t sync = 0;  // where the sync byte lies in each packet
    };
    enum class Search { synced, none, wait };

    uint8_t at(uint64_t offset) const;
    void walk(bool at_end);
    void read_packet(bool cut);
    Search try_layouts(bool at_end);
    void note_flaw(std::string flaw);
    void keep_unread();
    // `whole`: the input was read to its end, in sync throughout.
    MpegTsScanResult answers(bool whole, ScanOutcome unknown_outcome, std::string reason) const;

    std::bitset<kMpegTsLastPid + 1> asked_;
    std::bitset<kMpegTsLastPid + 1> seen_;
    std::vector<PidFinding> pids_;
    size_t unfound_ = 0;

    bool synced_ = false;
    Layout layout_;
    // The next packet's first byte when in sync, the next place tried
    // when searching.
    uint64_t pos_ = 0;
    // Bytes of earlier pieces not yet read (from carry_at_ on), then the
    // piece being pushed (from piece_at_ to end_).
    std::vector<uint8_t> carry_;
    uint64_t carry_at_ = 0;
    const uint8_t* piece_ = nullptr;
    uint64_t piece_at_ = 0;
    uint64_t end_ = 0;

    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
    std::string flaw_;
    bool finished_ = false;
};

// Scans the regular file open at `fd` from its first byte with pread, in
// pieces of `chunk_bytes` (at most that much memory whatever the file's
// size; the descriptor's offset is not moved), asking `cancelled` (may be
// empty) before each read, and stops as soon as every PID is found.  A
// PID may be absent only when the file was read to its end, that end is
// where the file ended when the scan began, and the file's size and time
// of change after the reading are those it had before.
MpegTsScanResult scan_mpegts_file(int fd, const std::vector<unsigned>& pids,
                                  const std::function<bool()>& cancelled = {}, size_t chunk_bytes = kMpegTsScanChunk);

}  // namespace kyr::io
