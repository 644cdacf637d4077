// The six JOC Huffman trees: the constant tables against the node-pair
// listing they were converted from, and the code properties each must have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/bit_reader.h"
#include "core/joc_huffman_tables.h"
#include "core/joc_parser.h"
#include "tools/bit_writer.h"
#include "tools/joc_writer.h"

namespace kyr::joc {
namespace {

// Expected shape of one tree: node count, symbol count (always one more than the node count, as in
// a full binary tree) and the length of its longest code.
struct TreeInfo {
    const char* name;
    const Tree* tree;
    int nodes;
    int symbols;
    unsigned longest;
};

// A function-local static, built once on first use and shared by every test below.
const std::vector<TreeInfo>& trees() {
    static const std::vector<TreeInfo> kTrees{
        {"joc_huff_code_coarse_generic", &joc_huff_code_coarse_generic, 95, 96, 23},
        {"joc_huff_code_fine_generic", &joc_huff_code_fine_generic, 191, 192, 24},
        {"joc_huff_code_coarse_coeff_sparse", &joc_huff_code_coarse_coeff_sparse, 95, 96, 16},
        {"joc_huff_code_fine_coeff_sparse", &joc_huff_code_fine_coeff_sparse, 191, 192, 18},
        {"joc_huff_code_5ch_pos_index_sparse", &joc_huff_code_5ch_pos_index_sparse, 4, 5, 3},
        {"joc_huff_code_7ch_pos_index_sparse", &joc_huff_code_7ch_pos_index_sparse, 6, 7, 4},
    };
    return kTrees;
}

// symbol -> code as a string of '0'/'1'.
std::map<int, std::string> code_strings(const Tree& tree) {
    std::map<int, std::string> out;
    for (const auto& [sym, code] : test::huffman_codes(tree)) {
        std::string s;
        // huff_codes yields pairs of (code bits, length). Counting i down from length-1 writes the
        // most significant bit first; for example, (5, 3) becomes "101".
        for (unsigned i = code.second; i-- > 0;) s += ((code.first >> i) & 1u) ? '1' : '0';
        out[sym] = s;
    }
    return out;
}

TEST(JocHuffmanTables, MatchTheNodePairListing) {
    // KYR_DATA_DIR is a compile definition that points at the test data directory holding the
    // listing.
    std::ifstream in(std::string(KYR_DATA_DIR) + "/joc-huffman-trees.txt");
    ASSERT_TRUE(in.good()) << "cannot open " << KYR_DATA_DIR << "/joc-huffman-trees.txt";
    std::map<std::string, std::vector<std::pair<int, int>>> listed;
    std::string line, current;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        // rfind with start 0 matches only at the line start. A "table <name> <count>" line
        // switches the current table, and its count is used only to reserve space.
        if (line.rfind("table ", 0) == 0) {
            std::string word;
            int count = 0;
            fields >> word >> current >> count;
            listed[current].reserve(static_cast<size_t>(count));
            continue;
        }
        int a = 0, b = 0;
        // Any other line is one node's pair of child entries, appended in order to the current
        // table.
        fields >> a >> b;
        listed[current].push_back({a, b});
    }
    ASSERT_EQ(listed.size(), 6u);
    for (const TreeInfo& t : trees()) {
        SCOPED_TRACE(t.name);
        const auto& rows = listed[t.name];
        // Row count and order must match the compiled table exactly; node n is compared field by
        // field.
        ASSERT_EQ(static_cast<int>(rows.size()), t.tree->node_count);
        for (size_t n = 0; n < rows.size(); ++n) {
            EXPECT_EQ(t.tree->nodes[n][0], rows[n].first) << "node " << n;
            EXPECT_EQ(t.tree->nodes[n][1], rows[n].second) << "node " << n;
        }
    }
}

TEST(JocHuffmanTables, CompletePrefixCodesOverEverySymbolOnce) {
    for (const TreeInfo& t : trees()) {
        SCOPED_TRACE(t.name);
        // Each node stores a child for bit 0 and one for bit 1. A negative entry e is a leaf for
        // symbol ~e (for example, -1 is symbol 0 and -96 is symbol 95); a non-negative entry is a
        // node index.
        EXPECT_EQ(t.tree->node_count, t.nodes);
        // Every symbol exactly once as a leaf, every node but the root
        // referenced exactly once.
        std::vector<int> leaf_count(static_cast<size_t>(t.symbols), 0);
        std::vector<int> ref_count(static_cast<size_t>(t.nodes), 0);
        for (int n = 0; n < t.nodes; ++n) {
            for (int bit = 0; bit < 2; ++bit) {
                const int32_t e = t.tree->nodes[n][bit];
                if (e < 0) {
                    ASSERT_LT(~e, t.symbols);
                    ++leaf_count[static_cast<size_t>(~e)];
                } else {
                    ASSERT_LT(e, t.nodes);
                    // Children always have larger indices than their parent. This rules out
                    // cycles, so every walk from the root ends at a leaf.
                    ASSERT_GT(e, n) << "children follow their parent";
                    ++ref_count[static_cast<size_t>(e)];
                }
            }
        }
        for (int s = 0; s < t.symbols; ++s) EXPECT_EQ(leaf_count[static_cast<size_t>(s)], 1) << "symbol " << s;
        // The root is never a child, and every other node has exactly one parent: together with
        // the check above, the table forms one tree.
        EXPECT_EQ(ref_count[0], 0);
        for (int n = 1; n < t.nodes; ++n) EXPECT_EQ(ref_count[static_cast<size_t>(n)], 1) << "node " << n;
        // Kraft sum exactly 1 and the stated longest code.
        const auto codes = code_strings(*t.tree);
        ASSERT_EQ(static_cast<int>(codes.size()), t.symbols);
        double kraft = 0;
        size_t longest = 0;
        for (const auto& [sym, code] : codes) {
            // Each code of length L adds 2^-L. A sum of exactly 1 means no bit pattern is left
            // unused; for example, the 5-channel lengths 1, 3, 3, 3, 3 give 1/2 + 4/8 = 1.
            kraft += std::ldexp(1.0, -static_cast<int>(code.size()));
            longest = std::max(longest, code.size());
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0);
        EXPECT_EQ(longest, t.longest);
    }
}

// The number of codes at each length for the four large trees; the two position-index trees are
// skipped by the lookup below.
TEST(JocHuffmanTables, CodesPerLength) {
    const std::map<std::string, std::map<size_t, int>> expected{
        {"joc_huff_code_coarse_generic",
         {{1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {7, 2},  {8, 2},  {9, 2},  {10, 2}, {11, 2}, {12, 2},
          {13, 2}, {14, 2}, {15, 1}, {16, 3}, {17, 2}, {18, 3}, {19, 3}, {20, 3}, {21, 7}, {22, 7}, {23, 46}}},
        {"joc_huff_code_fine_generic",
         {{1, 1},  {3, 2},  {4, 2},  {5, 2},  {6, 2},  {7, 1},  {8, 3},  {9, 3},  {10, 3}, {11, 2}, {12, 4},  {13, 4},
          {14, 4}, {15, 3}, {16, 5}, {17, 4}, {18, 4}, {19, 7}, {20, 7}, {21, 2}, {22, 9}, {23, 6}, {24, 112}}},
        {"joc_huff_code_coarse_coeff_sparse",
         {{1, 1},
          {3, 2},
          {4, 2},
          {5, 1},
          {6, 3},
          {7, 2},
          {8, 4},
          {9, 3},
          {10, 3},
          {11, 4},
          {12, 7},
          {13, 9},
          {14, 22},
          {15, 15},
          {16, 18}}},
        {"joc_huff_code_fine_coeff_sparse",
         {{1, 1},
          {3, 2},
          {4, 1},
          {5, 2},
          {6, 3},
          {7, 4},
          {8, 5},
          {9, 6},
          {10, 7},
          {11, 7},
          {12, 7},
          {13, 10},
          {14, 13},
          {15, 20},
          {16, 44},
          {17, 36},
          {18, 24}}},
    };
    for (const TreeInfo& t : trees()) {
        const auto it = expected.find(t.name);
        if (it == expected.end()) continue;
        SCOPED_TRACE(t.name);
        std::map<size_t, int> counts;
        // Counts are keyed by code length, so the whole length profile is compared in one map
        // equality.
        for (const auto& [sym, code] : code_strings(*t.tree)) ++counts[code.size()];
        EXPECT_EQ(counts, it->second);
    }
}

TEST(JocHuffmanTables, ListedCodesAndFirstNodePairs) {
    // For each tree, the listed codes are the shortest ones, written as strings from the most
    // significant bit.
    const std::map<std::string, std::map<int, std::string>> listed{
        {"joc_huff_code_5ch_pos_index_sparse", {{0, "0"}, {3, "100"}, {2, "101"}, {1, "110"}, {4, "111"}}},
        {"joc_huff_code_7ch_pos_index_sparse",
         {{0, "0"}, {3, "110"}, {2, "111"}, {1, "1000"}, {4, "1001"}, {5, "1010"}, {6, "1011"}}},
        {"joc_huff_code_coarse_generic", {{0, "0"}, {1, "11"}, {95, "100"}, {2, "1011"}, {94, "10100"}}},
        {"joc_huff_code_fine_generic",
         {{0, "0"}, {1, "100"}, {191, "101"}, {2, "1101"}, {190, "1110"}, {3, "11110"}, {189, "11111"}}},
        {"joc_huff_code_coarse_coeff_sparse",
         {{0, "0"}, {1, "100"}, {95, "101"}, {94, "1101"}, {2, "1110"}, {3, "11110"}}},
        {"joc_huff_code_fine_coeff_sparse",
         {{0, "1"}, {1, "001"}, {191, "010"}, {2, "0111"}, {190, "00000"}, {189, "01101"}}},
    };
    // Nodes 0 to 3; a leaf of symbol s is written as ~s.
    const std::map<std::string, std::vector<std::pair<int, int>>> first_nodes{
        {"joc_huff_code_coarse_generic", {{~0, 1}, {2, ~1}, {~95, 3}, {4, ~2}}},
        {"joc_huff_code_fine_generic", {{~0, 1}, {2, 3}, {~1, ~191}, {4, 5}}},
        {"joc_huff_code_coarse_coeff_sparse", {{~0, 1}, {2, 3}, {~1, ~95}, {4, 5}}},
        {"joc_huff_code_fine_coeff_sparse", {{1, ~0}, {2, 3}, {4, ~1}, {~191, 5}}},
    };
    for (const TreeInfo& t : trees()) {
        SCOPED_TRACE(t.name);
        const auto codes = code_strings(*t.tree);
        for (const auto& [sym, code] : listed.at(t.name)) EXPECT_EQ(codes.at(sym), code) << "symbol " << sym;
        // The listed codes are the shortest ones: every other code is at least
        // as long as the longest listed one.
        size_t longest_listed = 0;
        for (const auto& [sym, code] : listed.at(t.name)) longest_listed = std::max(longest_listed, code.size());
        for (const auto& [sym, code] : codes) {
            if (listed.at(t.name).count(sym) == 0) {
                EXPECT_GE(code.size(), longest_listed) << "symbol " << sym;
            }
        }
        // Only the four large trees have first-node expectations.
        const auto fn = first_nodes.find(t.name);
        if (fn == first_nodes.end()) continue;
        for (size_t n = 0; n < fn->second.size(); ++n) {
            EXPECT_EQ(t.tree->nodes[n][0], fn->second[n].first) << "node " << n;
            EXPECT_EQ(t.tree->nodes[n][1], fn->second[n].second) << "node " << n;
        }
    }
}

TEST(JocHuffmanDecode, RandomSymbolSequencesRoundTrip) {
    // A fixed seed makes the random sequences the same on every run.
    std::mt19937 rng(99);
    for (const TreeInfo& t : trees()) {
        SCOPED_TRACE(t.name);
        std::vector<int> symbols(500);
        for (int& s : symbols) s = static_cast<int>(rng() % static_cast<unsigned>(t.symbols));
        test::BitWriter w;
        for (int s : symbols) test::put_huffman(w, *t.tree, s);
        // The end is recorded before byte alignment, so the check below shows decoding used
        // exactly the written bits and read none of the padding.
        const size_t end = w.bit_count();
        w.align();
        bits::BitReader r = bits::make_reader(w.bytes().data(), w.bytes().size());
        for (size_t i = 0; i < symbols.size(); ++i) {
            int16_t s = -1;
            ASSERT_TRUE(huff_decode(*t.tree, r, &s)) << i;
            ASSERT_EQ(s, symbols[i]) << i;
        }
        EXPECT_EQ(r.bit_pos, end);
    }
}

TEST(JocHuffmanDecode, FailuresOfTheWalk) {
    const uint8_t ones[2] = {0xFF, 0xFF};
    int16_t s = 7;
    // Out of bits: error 16 at the end of the window.
    {
        bits::BitReader r = bits::make_reader(ones, 2);
        // Bits 14 and 15 are "11", a complete code, so decoding ends exactly at the buffer end.
        r.bit_pos = 14;  // "11" is symbol 1 of the coarse generic code
        EXPECT_TRUE(huff_decode(joc_huff_code_coarse_generic, r, &s));
        EXPECT_EQ(s, 1);
        r.bit_pos = 15;
        // From bit 15 only one "1" remains, and the code needs more bits.
        EXPECT_FALSE(huff_decode(joc_huff_code_coarse_generic, r, &s));
        EXPECT_EQ(r.error, KYR_ERR_BITSTREAM_TRUNCATED);
        EXPECT_STREQ(r.error_text, "bit read past end of buffer");
        // The position stops at the end of the buffer instead of moving past it.
        EXPECT_EQ(r.bit_pos, 16u);
        // A failed reader reads nothing more.
        r.bit_pos = 0;
        EXPECT_FALSE(huff_decode(joc_huff_code_coarse_generic, r, &s));
        EXPECT_EQ(r.bit_pos, 0u);
    }
    // Empty tree, a child outside the table, and a loop.
    const int32_t outside[1][2] = {{-1, 5}};
    // outside's node 0 has a leaf for bit 0 (symbol 0) and node 5 for bit 1. loop's 0-branches go
    // from node 0 to node 1 and back.
    const int32_t loop[2][2] = {{1, -1}, {0, -2}};
    // Trees are built as {nodes, node_count}. With a count of 0 even the root is out of range;
    // with a count of 1, following bit 1 reaches node 5.
    const std::vector<Tree> bad{{outside, 0}, {outside, 1}, {loop, 2}};
    for (const Tree& tree : bad) {
        bits::BitReader r = bits::make_reader(ones, 2);
        const uint8_t zeros[2] = {0, 0};
        // The loop is fed zeros so the walk keeps taking the cycling 0-branches; with ones, it
        // would stop at the leaf in node 0. A syntax error, rather than truncation, shows the
        // cycle is caught before the 16 bits run out.
        if (tree.nodes == loop) r = bits::make_reader(zeros, 2);
        EXPECT_FALSE(huff_decode(tree, r, &s));
        EXPECT_EQ(r.error, KYR_ERR_JOC_SYNTAX);
        EXPECT_STREQ(r.error_text, "Huffman tree walk left the valid node range");
    }
}

}  // namespace
}  // namespace kyr::joc
