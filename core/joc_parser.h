// JOC payload parser (EMDF payload ID 14): header, object information,
// Huffman-coded matrix data, differential decoding and dequantisation into
// kyr_frame_params, plus the JOC layer's failure builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bit_reader.h"
#include "base/status.h"
#include "core/joc_huffman_tables.h"
#include "core/joc_params.h"
#include "kyr_inspect.h"

namespace kyr::joc {

inline constexpr const char* kTextTreeWalk = "Huffman tree walk left the valid node range";

// The largest payload an EMDF container can carry (its length field is 16
// bits); longer payloads are refused as an argument error.
inline constexpr size_t kMaxPayloadBytes = 0xffff;

// Decodes one JOC payload into *params (zeroed first).  `symbols` may be
// null; the parser then uses a scratch record of its own.
Status parse_id14(const uint8_t* data, size_t size, kyr_frame_params* params, FrameSymbols* symbols);

// Decodes one codeword; false with the reader's error set (16 when the
// payload ends, 12 when the walk leaves the tree).
bool huff_decode(const Tree& tree, bits::BitReader& reader, int16_t* symbol);

// Records the reader's position as the tail of *params (tail_bit,
// tail_bits_left, tail_bytes).
void tail_info(kyr_frame_params* params, const bits::BitReader& reader, const uint8_t* data, size_t size);

// Ends a parse whose reader failed: a truncation becomes frame status 7
// (success), any other reader error a syntax failure.
Status truncated_frame(const bits::BitReader& reader, kyr_frame_params* params, const uint8_t* data, size_t size);

// {12, "joc", message}.
Status syntax_fail(const std::string& message);

// {13, stage, kind + ": " + detail}; *reason (when given) receives the same text.
Status variant_error(const char* stage, const char* kind, const std::string& detail, std::string* reason);

}  // namespace kyr::joc
