// The six constant Huffman trees of the JOC payload.
#pragma once

#include <cstdint>

namespace kyr::joc {

// A Huffman tree as node pairs: nodes[node][bit] is the next node when
// non-negative, else a leaf holding the ones' complement of the symbol
// (-1 is symbol 0).  Decoding starts at node 0.
struct Tree {
    const int32_t (*nodes)[2];
    int32_t node_count;
};

extern const Tree joc_huff_code_coarse_generic;        // 95 nodes, 96 symbols
extern const Tree joc_huff_code_fine_generic;          // 191 nodes, 192 symbols
extern const Tree joc_huff_code_coarse_coeff_sparse;   // 95 nodes, 96 symbols
extern const Tree joc_huff_code_fine_coeff_sparse;     // 191 nodes, 192 symbols
extern const Tree joc_huff_code_5ch_pos_index_sparse;  // 4 nodes, 5 symbols
extern const Tree joc_huff_code_7ch_pos_index_sparse;  // 6 nodes, 7 symbols

}  // namespace kyr::joc
