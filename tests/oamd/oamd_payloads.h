// Small writers of object element fields shared by the OAMD test files.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bit_reader.h"
#include "tools/bit_writer.h"
#include "tools/oamd_writer.h"

namespace oamd_test {

using kyr::test::BitWriter;

// md_update_info: sample_offset_code 0, `blocks` blocks with offset factor
// 0 and ramp code 0, b_reserved_data_not_present 1.
inline void put_update_info(BitWriter& w, unsigned blocks = 1) {
    w.put(0, 2).put(blocks - 1, 3);
    for (unsigned b = 0; b < blocks; ++b) w.put(0, 6).put(0, 2);
    w.put(1, 1);
}

// Block 0 of an active dynamic object: 0 dB, default priority, absolute
// coarse position (cx, cy, cz), no distance, zone 0, elevation `elevation`,
// no size, no screen reference, no snap, no additional data.
inline void put_dynamic_block0(BitWriter& w, unsigned cx, unsigned cy, int cz, bool elevation = true) {
    w.put(0, 1);              // active
    w.put(0, 2).put(1, 1);    // gain idx 0, default priority
    w.put(cx, 6).put(cy, 6);  // x, y
    w.put(cz >= 0 ? 1 : 0, 1).put(static_cast<unsigned>(cz >= 0 ? cz : -cz), 4);
    w.put(0, 1);                            // no distance
    w.put(0, 3).put(elevation ? 1 : 0, 1);  // zone, elevation
    w.put(0, 2);                            // size idx 0
    w.put(0, 1);                            // no screen reference
    w.put(0, 1);                            // no snap
    w.put(0, 1);                            // no additional data
}

// Block 0 of an active bed or ISF object: 0 dB, default priority.
inline void put_fixed_block0(BitWriter& w) {
    w.put(0, 1).put(0, 2).put(1, 1).put(0, 1);
}

// An inactive block without additional data.
inline void put_inactive_block(BitWriter& w) {
    w.put(1, 1).put(0, 1);
}

// Object element body of `n` dynamic objects in one block at coarse
// positions (10 + k, 20 + k, k % 16).
inline BitWriter dynamic_objects_body(unsigned n) {
    BitWriter w;
    put_update_info(w);
    for (unsigned k = 0; k < n; ++k) put_dynamic_block0(w, 10 + k % 50, 20 + k % 40, static_cast<int>(k % 16));
    return w;
}

// A whole payload: version 0, `n` dynamic objects, one object element.
inline std::vector<uint8_t> dynamic_payload(unsigned n, unsigned version = 0) {
    BitWriter w;
    kyr::test::oamd::put_header(w, version, n);
    kyr::test::oamd::put_dynamic_program(w, n);
    kyr::test::oamd::put_element_list_header(w, false, 1);
    kyr::test::oamd::put_element(w, 1, dynamic_objects_body(n));
    return kyr::test::oamd::finish(w);
}

// A reader over exactly the bits written.
inline kyr::bits::BitReader exact_reader(const BitWriter& w) {
    kyr::bits::BitReader r = kyr::bits::make_reader(w.bytes().data(), w.bytes().size());
    r.bit_limit = w.bit_count();
    return r;
}

}  // namespace oamd_test
