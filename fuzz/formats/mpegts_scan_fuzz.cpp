// The MPEG-TS packet scan on arbitrary bytes.  The first four bytes steer:
// where the input is cut in two (bytes 0-1), a PID asked beside a fixed few
// (bytes 2-3, 13 bits); the rest is the input.  The answers must be the
// same whole, cut in two, and in pieces of a size the input picks (byte 0);
// a found PID's offset must point at a sync byte inside the input whose
// packet is of that PID, carries payload and is not marked as damaged; a
// PID may be absent only when nothing stood in the way; and a reading
// stopped part way leaves no PID absent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/mpegts_scan.h"

namespace {

using kyr::io::MpegTsScan;
using kyr::io::MpegTsScanResult;
using kyr::io::PidPackets;
using kyr::io::ScanOutcome;

MpegTsScanResult in_pieces(const uint8_t* data, size_t size, const std::vector<unsigned>& pids, size_t cut,
                           size_t piece) {
    MpegTsScan scan(pids);
    scan.push(data, cut);
    for (size_t at = cut; at < size; at += piece) scan.push(data + at, size - at < piece ? size - at : piece);
    return scan.finish();
}

bool same(const MpegTsScanResult& a, const MpegTsScanResult& b) {
    if (a.outcome != b.outcome || a.reason != b.reason || a.packet_size != b.packet_size || a.packets != b.packets ||
        a.bytes != b.bytes || a.pids.size() != b.pids.size()) {
        return false;
    }
    for (size_t i = 0; i < a.pids.size(); ++i) {
        const auto& x = a.pids[i];
        const auto& y = b.pids[i];
        if (x.pid != y.pid || x.packets != y.packets || x.first_offset != y.first_offset) return false;
    }
    return true;
}

void check(const MpegTsScanResult& r, const uint8_t* data, size_t size) {
    if (r.bytes != size) std::abort();
    if (r.packet_size != 0 && r.packet_size != 188 && r.packet_size != 192 && r.packet_size != 204) std::abort();
    if (r.packets * 188 > size) std::abort();
    bool unknown = false;
    for (const auto& f : r.pids) {
        if (f.packets == PidPackets::found) {
            const uint64_t at = f.first_offset;
            if (at + 3 >= size || data[at] != 0x47 || (data[at + 1] & 0x80) != 0 || (data[at + 3] & 0x10) == 0) {
                std::abort();
            }
            if ((static_cast<unsigned>(data[at + 1] & 0x1F) << 8 | data[at + 2]) != f.pid) std::abort();
        }
        if (f.packets == PidPackets::absent && !r.reason.empty()) std::abort();
        unknown = unknown || f.packets == PidPackets::unknown;
    }
    if (unknown != (r.outcome != ScanOutcome::complete)) std::abort();
    if (unknown && r.reason.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const unsigned steer = data[0] | static_cast<unsigned>(data[1]) << 8;
    const unsigned extra = (data[2] | static_cast<unsigned>(data[3]) << 8) & 0x1FFF;
    data += 4;
    size -= 4;
    const std::vector<unsigned> pids{0, 0x11, 0x100, 0x101, 0x1100, extra};
    const MpegTsScanResult whole = in_pieces(data, size, pids, size, 1);
    check(whole, data, size);
    const size_t cut = steer % (size + 1);
    if (!same(whole, in_pieces(data, size, pids, cut, size))) std::abort();
    if (!same(whole, in_pieces(data, size, pids, 0, 1 + (steer & 0xFF)))) std::abort();

    MpegTsScan part(pids);
    part.push(data, cut);
    const MpegTsScanResult stopped = part.stopped(ScanOutcome::cancelled, "the scan was cancelled");
    for (const auto& f : stopped.pids) {
        if (f.packets == PidPackets::absent) std::abort();
        // What a part of the input showed, the whole shows as well.
        const auto* in_whole = whole.find(f.pid);
        if (f.packets == PidPackets::found &&
            (in_whole->packets != PidPackets::found || in_whole->first_offset != f.first_offset)) {
            std::abort();
        }
    }
    return 0;
}
