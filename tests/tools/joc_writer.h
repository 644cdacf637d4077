// Builds JOC payloads (EMDF payload ID 14) for tests: header, object
// information and Huffman-coded data written with the library's code trees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/joc_huffman_tables.h"
#include "tools/bit_writer.h"

namespace kyr::test {

// symbol -> (code bits, length) of one tree, found by walking it.
inline std::map<int, std::pair<uint64_t, unsigned>> huffman_codes(const joc::Tree& tree) {
    std::map<int, std::pair<uint64_t, unsigned>> codes;
    struct Item {
        int32_t node;
        uint64_t bits;
        unsigned len;
    };
    std::vector<Item> stack{{0, 0, 0}};
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        // The depth guard keeps every code within the 64-bit word, and it also ends the walk if a
        // tree's nodes loop back on themselves.
        if (it.len > 40) throw std::runtime_error("huffman_codes: tree too deep");
        for (unsigned bit = 0; bit < 2; ++bit) {
            const int32_t e = tree.nodes[it.node][bit];
            const uint64_t bits = (it.bits << 1) | bit;
            if (e < 0) {
                // A negative entry is a leaf holding the symbol as its bitwise complement, so -1
                // is symbol 0 and -3 is symbol 2; the bits are gathered first bit first, one shift
                // per level.
                codes[~e] = {bits, it.len + 1};
            } else {
                stack.push_back({e, bits, it.len + 1});
            }
        }
    }
    return codes;
}

inline void put_huffman(BitWriter& w, const joc::Tree& tree, int symbol) {
    // Codes of the trees met so far (tests are single-threaded here).
    static std::map<const void*, std::map<int, std::pair<uint64_t, unsigned>>> cache;
    // The cache is keyed by the tree's node array, so each tree is walked only once, on the first
    // symbol written with it.
    auto found = cache.find(tree.nodes);
    if (found == cache.end()) found = cache.emplace(tree.nodes, huffman_codes(tree)).first;
    const auto& codes = found->second;
    const auto it = codes.find(symbol);
    // Only symbols that appear as leaves of the tree can be written; any other symbol throws.
    if (it == codes.end()) throw std::invalid_argument("put_huffman: no code for symbol " + std::to_string(symbol));
    w.put(it->second.first, it->second.second);
}

// One object's JOC information and data; `generic` is used when `sparse` is false, and the three
// sparse fields when it is true.
struct JocObjectSpec {
    bool present = true;
    unsigned bands_idx = 0;  // 0..7 -> 1, 3, 5, 7, 9, 12, 15, 23 bands
    bool sparse = false;
    bool fine = false;
    bool slope = false;
    unsigned dpoints = 1;  // 1 or 2
    unsigned offset_ts[2] = {0, 0};
    // Per data point; missing entries are symbol 0.
    std::vector<std::vector<std::vector<int>>> generic;  // [d][c][b]
    unsigned initial_channel[2] = {0, 0};                // sparse
    std::vector<std::vector<int>> positions;             // [d][b - 1], sparse
    std::vector<std::vector<int>> coeffs;                // [d][b], sparse
};

struct JocPayloadSpec {
    unsigned dmx = 0;                          // joc_dmx_config_idx
    // When set, the written object count can differ from the number of objects whose information
    // and data follow.
    std::optional<unsigned> num_objects_bits;  // default objects.size() - 1
    unsigned ext = 0;
    unsigned clip_x = 4;
    unsigned clip_y = 0;
    unsigned seq = 0;
    std::vector<JocObjectSpec> objects;
};

inline unsigned joc_bands(unsigned idx) {
    static const unsigned kBands[8] = {1, 3, 5, 7, 9, 12, 15, 23};
    // The index is masked to three bits, so 9 reads as 1, giving 3 bands.
    return kBands[idx & 7];
}

inline unsigned joc_core_channels(unsigned dmx) {
    // Downmix indices 0 and 3 give 5 core channels; all others give 7, which sets the channel loop
    // and the sparse position tree below.
    return (dmx == 0 || dmx == 3) ? 5 : 7;
}

// Writes the payload bits (not aligned); returns the bit where joc_data ends.
inline size_t put_joc_payload(BitWriter& w, const JocPayloadSpec& s) {
    const unsigned nob = s.num_objects_bits.value_or(static_cast<unsigned>(s.objects.size()) - 1);
    // The header is 3+6+3+3+5+10 = 30 bits.
    w.put(s.dmx, 3).put(nob, 6).put(s.ext, 3).put(s.clip_x, 3).put(s.clip_y, 5).put(s.seq, 10);
    // A downmix index above 4 ends the payload after the header.
    if (s.dmx > 4) return w.bit_count();
    const unsigned C = joc_core_channels(s.dmx);
    // The information of every object comes first; the data of all objects follows in a second
    // pass.
    for (const JocObjectSpec& o : s.objects) {
        w.put_bit(o.present);
        if (!o.present) continue;
        w.put(o.bands_idx, 3).put_bit(o.sparse).put_bit(o.fine).put_bit(o.slope).put(o.dpoints - 1, 1);
        if (o.slope) {
            for (unsigned d = 0; d < o.dpoints; ++d) w.put(o.offset_ts[d], 5);
        }
    }
    // Returns the element, or a static empty value when the index is past the end, so short or
    // missing vectors are written as symbol 0.
    auto at = [](const auto& v, size_t i) -> decltype(auto) {
        using T = std::decay_t<decltype(v[0])>;
        static const T kEmpty{};
        return i < v.size() ? v[i] : kEmpty;
    };
    for (const JocObjectSpec& o : s.objects) {
        if (!o.present) continue;
        const unsigned B = joc_bands(o.bands_idx);
        for (unsigned d = 0; d < o.dpoints; ++d) {
            // Sparse data writes a 3-bit initial channel, then B-1 position codes, then B
            // coefficient codes; with bands_idx 1 (3 bands) that is 2 positions and 3
            // coefficients.
            if (o.sparse) {
                w.put(o.initial_channel[d], 3);
                const joc::Tree& pos =
                    C == 5 ? joc::joc_huff_code_5ch_pos_index_sparse : joc::joc_huff_code_7ch_pos_index_sparse;
                const auto& positions = at(o.positions, d);
                for (unsigned b = 1; b < B; ++b) put_huffman(w, pos, b - 1 < positions.size() ? positions[b - 1] : 0);
                const joc::Tree& coeff =
                    o.fine ? joc::joc_huff_code_fine_coeff_sparse : joc::joc_huff_code_coarse_coeff_sparse;
                const auto& coeffs = at(o.coeffs, d);
                for (unsigned b = 0; b < B; ++b) put_huffman(w, coeff, b < coeffs.size() ? coeffs[b] : 0);
            } else {
                const joc::Tree& tree = o.fine ? joc::joc_huff_code_fine_generic : joc::joc_huff_code_coarse_generic;
                const auto& dp = at(o.generic, d);
                // Generic data writes C × B codes per data point, so dmx 0 with a single band
                // gives 5 codes.
                for (unsigned c = 0; c < C; ++c) {
                    const auto& ch = at(dp, c);
                    for (unsigned b = 0; b < B; ++b) put_huffman(w, tree, b < ch.size() ? ch[b] : 0);
                }
            }
        }
    }
    return w.bit_count();
}

// The payload as whole bytes (zero padding after joc_data).
inline std::vector<uint8_t> joc_payload_bytes(const JocPayloadSpec& s, size_t* data_end_bit = nullptr) {
    BitWriter w;
    const size_t end = put_joc_payload(w, s);
    // The end is taken before alignment, so a caller can tell the data's last bit from the zero
    // padding.
    if (data_end_bit != nullptr) *data_end_bit = end;
    w.align();
    return w.bytes();
}

}  // namespace kyr::test
