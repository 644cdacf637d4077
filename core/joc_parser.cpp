// JOC payload parser.
#include "core/joc_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace kyr::joc {

namespace {

constexpr const char* kStage = "joc";

// Parameter bands per 3-bit band index.
constexpr uint8_t kBandsOfIndex[8] = {1, 3, 5, 7, 9, 12, 15, 23};

// Returns a remainder in 0..m-1 for positive m, even when value is negative: mod(-5, 96) is 91,
// where % alone gives -5.
int64_t mod(int64_t value, int64_t m) {
    int64_t r = value % m;
    if (r < 0) r += m;
    return r;
}

// Recomputes the mask from the present flags of the first num_objects slots, bit i for slot i. On
// truncation, slots after the cut still hold present 0.
void rebuild_object_mask(kyr_frame_params* params) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < params->num_objects && i < kMaxObjects; ++i) {
        if (params->objects[i].present != 0) mask |= 1u << i;
    }
    params->object_mask = mask;
}

// Tail at bit position `pos` of a payload of `size` bytes (64-bit
// arithmetic; the payload is at most kMaxPayloadBytes long).
void record_tail(kyr_frame_params* params, uint64_t pos, const uint8_t* data, size_t size) {
    const uint64_t total = static_cast<uint64_t>(size) * 8u;
    params->tail_bit = static_cast<uint32_t>(pos);
    params->tail_bits_left = static_cast<int32_t>(static_cast<int64_t>(total) - static_cast<int64_t>(pos));
    // Copies up to 8 bytes starting at the byte that holds pos: with size 10 and pos 75, that is
    // byte 9 alone. Nothing is copied when pos is at or past the end.
    const uint64_t byte = pos / 8u;
    if (data != nullptr && byte < size) {
        const uint64_t n = std::min<uint64_t>(8u, size - byte);
        std::memcpy(params->tail_bytes, data + byte, static_cast<size_t>(n));
    }
}

// Levels and matrix of one present object.
Status rebuild_object(kyr_frame_params* params, unsigned slot, ObjectSymbols& sym) {
    // Turns decoded symbols into levels in 0..M-1, then into matrix values. Coarse quantization
    // uses M 96, H 48, O 50 and divisor 4096; fine quantization doubles all four.
    kyr_frame_object& obj = params->objects[slot];
    const unsigned C = params->num_core_channels;
    const unsigned B = obj.num_bands;
    const bool fine = obj.quant_idx != 0;
    const int64_t M = fine ? 192 : 96;
    const int64_t H = fine ? 96 : 48;
    const int64_t O = fine ? 100 : 50;
    const double divisor = (fine ? 2.0 : 1.0) * 4096.0;
    for (unsigned d = 0; d < obj.num_dpoints && d < kMaxDataPoints; ++d) {
        int64_t(&level)[kMaxCoreChannels][kMaxBands] = sym.levels[d];
        // Sparse coding gives one channel per band. All levels start at H (matrix 0.0); band 0
        // sets the initial channel, and each later band moves the channel by its position symbol
        // modulo C and adds its coefficient symbol to the running level.
        if (obj.sparse != 0) {
            if (C != 5 && C != 7) {
                return Status::fail(KYR_ERR_JOC_UNSUPPORTED_VARIANT, kStage,
                                    "sparse JOC requires 5 or 7 core channels, got " + std::to_string(C));
            }
            // The initial channel is a 3-bit field, so its value can reach C; such a value is
            // refused only here, after parsing, as a syntax failure.
            unsigned k = sym.sparse_channels[d][0];
            if (k >= C) {
                return syntax_fail("sparse JOC initial channel " + std::to_string(k) + " out of range for " +
                                   std::to_string(C) + " channels");
            }
            for (unsigned c = 0; c < C; ++c) {
                for (unsigned b = 0; b < B; ++b) level[c][b] = H;
            }
            // Coarse example: initial symbol 46 gives (46 + 50) mod 96 = 0. With C 5, k 3 and
            // position symbol 4, the next band's channel is (3 + 4) mod 5 = 2.
            int64_t v = mod(sym.sparse_symbols[d][0] + O, M);
            level[k][0] = v;
            for (unsigned b = 1; b < B; ++b) {
                k = static_cast<unsigned>(mod(static_cast<int64_t>(k) + sym.sparse_channels[d][b], C));
                v = mod(v + sym.sparse_symbols[d][b], M);
                level[k][b] = v;
            }
        } else {
            for (unsigned c = 0; c < C; ++c) {
                // Generic coding is differential along the bands of each channel. Band 0 is the
                // symbol plus H, and each later band adds its symbol to the previous level, all
                // modulo M; for coarse, symbol 0 in band 0 gives level 48.
                level[c][0] = mod(sym.generic_symbols[d][c][0] + H, M);
                for (unsigned b = 1; b < B; ++b) level[c][b] = mod(level[c][b - 1] + sym.generic_symbols[d][c][b], M);
            }
        }
        for (unsigned c = 0; c < C; ++c) {
            for (unsigned b = 0; b < B; ++b) {
                // Centred on M/2, so level H maps to 0.0. Coarse level 95 gives (95 - 48) * 820 /
                // 4096, about 9.41, and fine level 191 gives (191 - 96) * 820 / 8192, about 9.51.
                obj.matrix[d][c][b] =
                    (static_cast<double>(level[c][b]) - static_cast<double>(M) * 0.5) * 820.0 / divisor;
            }
        }
    }
    return Status{};
}

Status parse_into(const uint8_t* data, size_t size, kyr_frame_params* params, FrameSymbols& symbols) {
    // Zeroed and stamped before any check, so every return, failures included, leaves a zeroed
    // frame with struct_size and version. frame_status starts as complete (0).
    std::memset(params, 0, sizeof(*params));
    params->struct_size = kFrameParamsSize;
    params->version = kFrameParamsVersion;
    std::memset(&symbols, 0, sizeof(symbols));

    if (size > kMaxPayloadBytes) {
        return Status::fail(
            KYR_ERR_INVALID_ARGUMENT, kStage,
            "JOC payload of " + std::to_string(size) + " bytes is longer than any EMDF container can carry");
    }
    bits::BitReader r = bits::make_reader(data, size);
    // Below 2 bytes the call fails outright, unlike later truncation, which truncated_frame turns
    // into success. A single byte still yields its top 3 bits as joc_dmx_config_idx.
    if (size < 2) {
        if (size == 1) params->joc_dmx_config_idx = static_cast<uint8_t>(data[0] >> 5);
        return Status::fail(KYR_ERR_BITSTREAM_TRUNCATED, kStage,
                            std::string("JOC bitstream truncated: ") + bits::kTextReadPastEnd);
    }

    // joc_header
    params->joc_dmx_config_idx = static_cast<uint8_t>(r.read(3));
    params->num_objects_bits = static_cast<uint8_t>(r.read(6));
    params->joc_ext_config_idx = static_cast<uint8_t>(r.read(3));
    // Config indices 5..7 give -1, which sets status dmx_unsupported and leaves num_core_channels
    // and num_objects at 0.
    const int channels = num_channels_for_config(params->joc_dmx_config_idx);
    if (channels < 0) {
        set_frame_status(params, FrameStatus::dmx_unsupported);
    } else {
        params->num_core_channels = static_cast<uint8_t>(channels);
        // The 6-bit field encodes 1..64 objects, but only the first 15 are read. For example,
        // field 20 means 21 objects, which is capped to 15 with objects_capped.
        const unsigned objects = params->num_objects_bits + 1u;
        if (objects > kMaxObjects) {
            params->num_objects = kMaxObjects;
            params->objects_capped = 1;
            set_frame_status(params, FrameStatus::objects_capped);
        } else {
            params->num_objects = static_cast<uint8_t>(objects);
        }
    }

    params->clipgain_x = static_cast<uint8_t>(r.read(3));
    params->clipgain_y = static_cast<uint8_t>(r.read(5));
    params->seq_count = r.read(10);
    if (r.error != 0) return truncated_frame(r, params, data, size);
    // clip_gain = (1 + y/32) * 2^(x - 4): x 4, y 0 gives 1.0; x 0, y 16 gives 1.5/16 = 0.09375.
    params->clip_gain = (1.0 + params->clipgain_y * 0.03125) * std::ldexp(1.0, params->clipgain_x - 4);

    // Without a channel count the rest cannot be parsed. The call succeeds with only the header,
    // and the tail is at bit 30.
    if (frame_status_of(*params) == FrameStatus::dmx_unsupported) {
        tail_info(params, r, data, size);
        return Status{};
    }

    // joc_info
    const unsigned num_objects = params->num_objects;
    for (unsigned i = 0; i < num_objects; ++i) {
        kyr_frame_object& obj = params->objects[i];
        obj.present = static_cast<uint8_t>(r.read(1));
        if (r.error != 0) return truncated_frame(r, params, data, size);
        if (obj.present == 0) continue;
        obj.num_bands_idx = static_cast<uint8_t>(r.read(3));
        if (r.error != 0) return truncated_frame(r, params, data, size);
        obj.num_bands = kBandsOfIndex[obj.num_bands_idx & 7u];
        obj.sparse = static_cast<uint8_t>(r.read(1));
        obj.quant_idx = static_cast<uint8_t>(r.read(1));
        obj.slope_idx = static_cast<uint8_t>(r.read(1));
        obj.num_dpoints_bits = static_cast<uint8_t>(r.read(1));
        obj.num_dpoints = static_cast<uint8_t>(obj.num_dpoints_bits + 1u);
        if (r.error != 0) return truncated_frame(r, params, data, size);
        // Offsets are read only for a non-zero slope_idx. Each offset must be at most 23, and two
        // offsets must rise strictly. A bad value sets bad_offset_ts only while the status is
        // still complete, so objects_capped is kept.
        if (obj.slope_idx != 0) {
            obj.offset_ts[0] = static_cast<uint8_t>(r.read(5));
            if (obj.num_dpoints == 2) obj.offset_ts[1] = static_cast<uint8_t>(r.read(5));
            if (r.error != 0) return truncated_frame(r, params, data, size);
            bool valid = obj.offset_ts[0] <= 23;
            if (obj.num_dpoints == 2) valid = valid && obj.offset_ts[1] <= 23 && obj.offset_ts[0] < obj.offset_ts[1];
            if (!valid && frame_status_of(*params) == FrameStatus::complete)
                set_frame_status(params, FrameStatus::bad_offset_ts);
        }
    }

    // joc_data
    const unsigned C = params->num_core_channels;
    for (unsigned i = 0; i < num_objects; ++i) {
        const kyr_frame_object& obj = params->objects[i];
        if (obj.present == 0) continue;
        ObjectSymbols& sym = symbols.objects[i];
        sym.present = 1;
        sym.sparse = obj.sparse;
        sym.num_bands = obj.num_bands;
        sym.num_dpoints = obj.num_dpoints;
        sym.num_core_channels = static_cast<uint8_t>(C);
        const bool fine = obj.quant_idx != 0;
        for (unsigned d = 0; d < obj.num_dpoints; ++d) {
            if (obj.sparse != 0) {
                // Per data point, a sparse object carries a 3-bit initial channel, then a position
                // symbol for each band from band 1, then a coefficient symbol for each band. A
                // generic object carries C times num_bands symbols, channel by channel.
                sym.sparse_channels[d][0] = static_cast<uint8_t>(r.read(3));
                if (r.error != 0) return truncated_frame(r, params, data, size);
                const Tree& pos_tree = C == 5 ? joc_huff_code_5ch_pos_index_sparse : joc_huff_code_7ch_pos_index_sparse;
                for (unsigned b = 1; b < obj.num_bands; ++b) {
                    int16_t s = 0;
                    if (!huff_decode(pos_tree, r, &s)) return truncated_frame(r, params, data, size);
                    sym.sparse_channels[d][b] = static_cast<uint8_t>(s);
                }
                const Tree& coeff_tree = fine ? joc_huff_code_fine_coeff_sparse : joc_huff_code_coarse_coeff_sparse;
                for (unsigned b = 0; b < obj.num_bands; ++b) {
                    if (!huff_decode(coeff_tree, r, &sym.sparse_symbols[d][b])) {
                        return truncated_frame(r, params, data, size);
                    }
                }
            } else {
                const Tree& tree = fine ? joc_huff_code_fine_generic : joc_huff_code_coarse_generic;
                for (unsigned c = 0; c < C; ++c) {
                    for (unsigned b = 0; b < obj.num_bands; ++b) {
                        if (!huff_decode(tree, r, &sym.generic_symbols[d][c][b])) {
                            return truncated_frame(r, params, data, size);
                        }
                    }
                }
            }
        }
    }

    tail_info(params, r, data, size);
    const uint64_t total = static_cast<uint64_t>(size) * 8u;
    // The stop position is rounded up to a byte boundary. trailing_bits marks a whole byte or more
    // left after it, and only when joc_ext_config_idx is 0 and the status is still complete.
    // Example: with 80 bits, bit_pos 61 rounds to 64, so it is set; bit_pos 75 rounds to 80, so it
    // is not.
    const uint64_t rounded = (r.bit_pos + 7u) / 8u * 8u;
    if (frame_status_of(*params) == FrameStatus::complete && params->joc_ext_config_idx == 0 && rounded < total) {
        set_frame_status(params, FrameStatus::trailing_bits);
    }

    // Matrices are rebuilt only after a complete read. A failure from rebuild_object returns with
    // the earlier objects already filled.
    for (unsigned i = 0; i < num_objects; ++i) {
        if (params->objects[i].present == 0) continue;
        params->object_mask |= 1u << i;
        Status st = rebuild_object(params, i, symbols.objects[i]);
        if (!st.ok()) return st;
    }
    symbols.num_objects = params->num_objects;
    symbols.num_core_channels = params->num_core_channels;
    return Status{};
}

}  // namespace

Status syntax_fail(const std::string& message) {
    return Status::fail(KYR_ERR_JOC_SYNTAX, kStage, message);
}

// Builds "kind: detail", copies it to *reason when given, and fails with
// KYR_ERR_JOC_UNSUPPORTED_VARIANT under the caller's stage.
Status variant_error(const char* stage, const char* kind, const std::string& detail, std::string* reason) {
    std::string message = std::string(kind) + ": " + detail;
    if (reason != nullptr) *reason = message;
    return Status::fail(KYR_ERR_JOC_UNSUPPORTED_VARIANT, stage, std::move(message));
}

void tail_info(kyr_frame_params* params, const bits::BitReader& reader, const uint8_t* data, size_t size) {
    if (params == nullptr) return;
    record_tail(params, reader.bit_pos, data, size);
}

Status truncated_frame(const bits::BitReader& reader, kyr_frame_params* params, const uint8_t* data, size_t size) {
    // Only running out of bits counts as truncation; any other reader error, such as a bad tree
    // walk, becomes a syntax failure with the reader's text. Truncation succeeds with status
    // truncated, a mask of the present bits read so far, and the tail, but rebuilds no matrices.
    if (reader.error != KYR_ERR_BITSTREAM_TRUNCATED) return syntax_fail(reader.error_text);
    set_frame_status(params, FrameStatus::truncated);
    rebuild_object_mask(params);
    record_tail(params, reader.bit_pos, data, size);
    return Status{};
}

// Walks from node 0, one bit per step, until it reaches a negative entry. The symbol is that
// entry's ones' complement, so -1 gives 0 and -5 gives 4.
bool huff_decode(const Tree& tree, bits::BitReader& reader, int16_t* symbol) {
    if (reader.error != 0) return false;
    if (tree.node_count <= 0 || tree.nodes == nullptr) {
        reader.set_error(KYR_ERR_JOC_SYNTAX, kTextTreeWalk);
        return false;
    }
    int32_t node = 0;
    int32_t steps = 0;
    for (;;) {
        if (reader.bit_pos >= reader.bit_limit) {
            reader.set_error(KYR_ERR_BITSTREAM_TRUNCATED, bits::kTextReadPastEnd);
            reader.failed_request = 1;
            return false;
        }
        // One bit, bounds checked above (same result as reader.read(1)).
        const uint64_t pos = reader.bit_pos++;
        const unsigned bit = (reader.data[pos >> 3] >> (7u - (pos & 7u))) & 1u;
        const int32_t entry = tree.nodes[node][bit];
        if (entry < 0) {
            if (symbol != nullptr) *symbol = static_cast<int16_t>(~entry);
            return true;
        }
        ++steps;
        // An entry past the table, or more steps than there are nodes, would let a malformed tree
        // loop, so the walk stops with a syntax error.
        if (entry >= tree.node_count || steps > tree.node_count) {
            reader.set_error(KYR_ERR_JOC_SYNTAX, kTextTreeWalk);
            return false;
        }
        node = entry;
    }
}

Status parse_id14(const uint8_t* data, size_t size, kyr_frame_params* params, FrameSymbols* symbols) {
    // Null data is refused, and callers pass a zero-byte payload as null, so such a payload ends
    // in this failure.
    if (data == nullptr || params == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null payload or output");
    }
    if (symbols != nullptr) return parse_into(data, size, params, *symbols);
    // Without a record from the caller, the symbols go to a local FrameSymbols and are discarded.
    FrameSymbols scratch;
    return parse_into(data, size, params, scratch);
}

}  // namespace kyr::joc
