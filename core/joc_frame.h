// JOC frame entry points: rating candidate EMDF containers, decoding the JOC
// payload of a whole syncframe, and checking the padding after joc_data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "core/emdf_parser.h"
#include "core/joc_params.h"
#include "kyr_inspect.h"

namespace kyr::joc {

// Score of one candidate container (the kyr::emdf::Scorer signature): 0 when
// its JOC payload is missing or unusable, 2 when the ID 11 and ID 14 payloads
// carry the same group id, else 1.  Never fails.
int score_container_as_joc(const uint8_t* frame, size_t size, const emdf::Container& container);

// Chooses the frame's JOC container, extracts its ID 14 payload and decodes
// it.  `container` (optional) receives the chosen container even when a
// later step fails; `symbols` is optional.
Status parse_eac3_frame(const uint8_t* frame, size_t size, kyr_frame_params* params, emdf::Container* container,
                        FrameSymbols* symbols);

// Decodes one ID 14 payload and checks that at most 7 zero bits follow
// joc_data; *trailing_bits (optional) receives the count of bits after it.
Status check_id14_padding(const uint8_t* payload, size_t size, uint32_t* trailing_bits);

}  // namespace kyr::joc
