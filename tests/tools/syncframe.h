// Synthetic AC-3 / E-AC-3 syncframes for tests: a header with the fields the
// reader looks at, then filler up to the declared length.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/bit_writer.h"

namespace kyr::test {

struct Eac3HeaderSpec {
    unsigned strmtyp = 0;
    unsigned substreamid = 0;
    unsigned frame_bytes = 1536;  // even, 2..4096
    unsigned fscod = 0;
    unsigned numblkscod = 3;
    unsigned acmod = 7;
    bool lfeon = true;
    unsigned bsid = 16;
    unsigned dialnorm = 27;
    std::optional<unsigned> compr;    // compre = 1 when set
    std::optional<unsigned> compr2;   // acmod 0 only
    std::optional<uint16_t> chanmap;  // dependent frames: chanmape = 1
    uint8_t filler = 0;               // value of the bytes after the header
};

// E-AC-3 syncframe of exactly header.frame_bytes bytes.
inline std::vector<uint8_t> make_eac3_frame(const Eac3HeaderSpec& s) {
    BitWriter w;
    w.put(0x0B77, 16).put(s.strmtyp, 2).put(s.substreamid, 3).put(s.frame_bytes / 2 - 1, 11);
    w.put(s.fscod, 2).put(s.numblkscod, 2).put(s.acmod, 3).put(s.lfeon ? 1 : 0, 1);
    w.put(s.bsid, 5).put(s.dialnorm, 5);
    w.put_bit(s.compr.has_value());
    if (s.compr) w.put(*s.compr, 8);
    if (s.acmod == 0) {
        w.put(s.dialnorm, 5);
        w.put_bit(s.compr2.has_value());
        if (s.compr2) w.put(*s.compr2, 8);
    }
    if (s.strmtyp == 1) {
        w.put_bit(s.chanmap.has_value());
        if (s.chanmap) w.put(*s.chanmap, 16);
    }
    w.align();
    std::vector<uint8_t> out = w.bytes();
    out.resize(s.frame_bytes, s.filler);
    return out;
}

// AC-3 syncframe (bsid 8) of the length the frame-size code gives.
inline std::vector<uint8_t> make_ac3_frame(unsigned fscod, unsigned frmsizecod, unsigned acmod, bool lfeon,
                                           unsigned frame_bytes) {
    BitWriter w;
    w.put(0x0B77, 16).put(0, 16);  // crc1
    w.put(fscod, 2).put(frmsizecod, 6).put(8, 5).put(0, 3).put(acmod, 3);
    if ((acmod & 1) && acmod != 1) w.put(0, 2);
    if (acmod & 4) w.put(0, 2);
    if (acmod == 2) w.put(0, 2);
    w.put(lfeon ? 1 : 0, 1);
    w.align();
    std::vector<uint8_t> out = w.bytes();
    out.resize(frame_bytes, 0);
    return out;
}

}  // namespace kyr::test
