// Decoders of the object, extended object and trim elements of an OAMD
// payload.  Used by the payload parser (oamd_parser.cpp); declared here so
// that the element syntax can be exercised on its own.
#pragma once

#include "base/bit_reader.h"
#include "base/status.h"
#include "core/oamd_types.h"

namespace kyr::oamd {

// Object element (id 1): update info and one object_info_block per object
// and block.  `kinds` has `object_count` entries.  On success the reader
// stands after the last block and `state` holds block_count, sample_offset,
// blocks and exactly `object_count` elements.
Status parse_object_element(bits::BitReader& reader, unsigned object_count, const ObjectKind* kinds, FrameState* state,
                            unsigned* sample_offset_code, bool* reserved_data_not_present);

// Extended object element (id 5): divergence and fine position refinement of
// the render states already in `state`.
Status parse_extended_object_element(bits::BitReader& reader, FrameState* state);

// Trim element (id 2).  On success the whole record (object_count = the
// given count) replaces *trim; on failure *trim is left exactly as it was.
Status parse_trim_element(bits::BitReader& reader, unsigned object_count, OamdTrim* trim);

// Coarse position indices (cx, cy, cz) -> Q15 x, y, z.
void coarse_to_q15(const int* coarse, int* x, int* y, int* z);

}  // namespace kyr::oamd
