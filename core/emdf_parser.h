// EMDF containers inside E-AC-3 syncframes: syncword scan, container parse,
// payload and container extraction, and the choice of the one container of
// a syncframe that carries the OAMD (ID 11) and JOC (ID 14) payloads.
//
// Bit positions are absolute within the syncframe buffer handed in, most
// significant bit first: bit p is bit 7 - p % 8 of byte p / 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"

namespace kyr::emdf {

inline constexpr unsigned kMaxPayloads = 16;
inline constexpr uint16_t kSyncword = 0x5838;
inline constexpr uint8_t kPayloadIdOamd = 11;
inline constexpr uint8_t kPayloadIdJoc = 14;

struct Payload {
    uint8_t id = 0;              // emdf_payload_id, low 8 bits
    uint32_t sample_offset = 0;  // smploffst when present, else 0
    uint64_t bit_offset = 0;     // first bit of the payload's bytes
    uint64_t size = 0;           // bytes
    uint8_t group_id = 0;        // low 8 bits of groupid when present
    bool group_id_present = false;
};

struct Container {
    uint64_t bit_offset = 0;     // first bit of the 0x5838 syncword
    uint64_t total_bytes = 0;    // emdf_container_length + 4
    uint64_t payload_count = 0;  // 0..16
    Payload payloads[kMaxPayloads] = {};
};

// Rates one candidate container for the JOC selection; > 0 is acceptable,
// higher is better.  Gets the same buffer and size as the selection call.
using Scorer = int (*)(const uint8_t* data, size_t size, const Container& container);

// Every bit offset (any alignment) where the 16-bit syncword 0x5838 starts,
// ascending.  `out` is replaced.
void marker_offsets(const uint8_t* data, size_t size, std::vector<uint64_t>& out);

// Parses one container whose syncword starts at `bit_offset`; `out` is
// written whole, only on success.
Status parse_at(const uint8_t* data, size_t size, uint64_t bit_offset, Container* out);

// Whether the payload's bytes lie within the `size` bytes of the syncframe:
// the refusal extract_payload_bytes gives when they do not.
Status check_payload_bounds(size_t size, const Payload& payload);

// Copies the payload's bytes (any bit alignment) into *out.  The bounds are
// checked before anything is allocated; on failure *out is left empty.
Status extract_payload_bytes(const uint8_t* data, size_t size, const Payload& payload, std::vector<uint8_t>* out);

// Copies the container's bytes, syncword first, into `out`; zeros when the
// container does not lie within the buffer.
void extract_container_bytes(const uint8_t* data, size_t size, const Container& container, std::vector<uint8_t>& out);

// The container's first payload with this id, or null.
inline const Payload* first_payload(const Container& container, uint8_t id) {
    for (uint64_t i = 0; i < container.payload_count && i < kMaxPayloads; ++i) {
        if (container.payloads[i].id == id) return &container.payloads[i];
    }
    return nullptr;
}

// Chooses the one top-level container carrying IDs 11 and 14.  Code 10 when
// there is none or when several remain undecided.
Status find_joc_emdf(const uint8_t* data, size_t size, Container* out, Scorer scorer, bool* auto_selected);

// As find_joc_emdf, but a frame without such a container is a success with
// *present false.  *present is written only on success.
Status find_joc_emdf_optional(const uint8_t* data, size_t size, bool* present, Container* out, Scorer scorer,
                              bool* auto_selected);

}  // namespace kyr::emdf
