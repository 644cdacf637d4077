// Building blocks for object audio metadata (OAMD) test payloads, written
// field by field with BitWriter: payload header, programme assignment
// shapes, element headers with declared sizes, and the final padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/bit_writer.h"

namespace kyr::test::oamd {

// Appends every bit of `body` to `w`.
inline void append_bits(BitWriter& w, const BitWriter& body) {
    const std::vector<uint8_t>& bytes = body.bytes();
    for (size_t i = 0; i < body.bit_count(); ++i) {
        w.put_bit(((bytes[i / 8] >> (7 - i % 8)) & 1u) != 0);
    }
}

// oa_md_version_bits (3 escapes to 3 + 3 bits) and object_count_bits
// (31 escapes to 31 + 7 bits); object_count is 1..159.
inline void put_header(BitWriter& w, unsigned version, unsigned object_count) {
    if (version < 3) {
        w.put(version, 2);
    } else {
        w.put(3, 2).put(version - 3, 3);
    }
    const unsigned field = object_count - 1;
    if (field < 31) {
        w.put(field, 5);
    } else {
        w.put(31, 5).put(field - 31, 7);
    }
}

// program_assignment of a programme with only dynamic objects declared
// through the content mask (dynamic bit), `count` of them.
inline void put_dynamic_program(BitWriter& w, unsigned count) {
    w.put(0, 1);    // b_dyn_object_only_program
    w.put(0x4, 4);  // content_description_mask: dynamic
    const unsigned field = count - 1;
    if (field < 31) {
        w.put(field, 5);
    } else {
        w.put(31, 5).put(field - 31, 7);
    }
}

// b_alternate_object_data_present and oa_element_count_bits (15 escapes to
// 15 + 5 bits).
inline void put_element_list_header(BitWriter& w, bool alternate, unsigned count) {
    w.put(alternate ? 1 : 0, 1);
    if (count < 15) {
        w.put(count, 4);
    } else {
        w.put(15, 4).put(count - 15, 5);
    }
}

// One element: oa_element_id_idx, oa_element_size_bits (declared_bytes - 1,
// 4-bit groups with continuation bits), the alternate id when the list
// declares alternate data, b_discard_unknown_element, then the body.  When
// declared_bytes is 0 the body's byte length is declared.  The body is
// padded with zero bits up to the declared size when it is shorter; a longer
// body overruns its declared size.
inline void put_element(BitWriter& w, unsigned id, const BitWriter& body, size_t declared_bytes = 0,
                        bool alternate_present = false, unsigned alternate_id = 0) {
    const size_t body_bits = body.bit_count() + (alternate_present ? 5 : 1);
    if (declared_bytes == 0) declared_bytes = (body_bits + 7) / 8;
    w.put(id, 4);
    w.variable_bits(declared_bytes - 1, 4);
    const size_t start = w.bit_count();
    if (alternate_present) w.put(alternate_id, 4);
    w.put(0, 1);
    append_bits(w, body);
    while (w.bit_count() < start + declared_bytes * 8) w.put_bit(false);
}

// Zero bits to the next byte boundary; the payload bytes.
inline std::vector<uint8_t> finish(BitWriter& w) {
    w.align();
    return w.bytes();
}

}  // namespace kyr::test::oamd
