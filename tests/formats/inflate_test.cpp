// Raw DEFLATE: streams written by zlib with every block type, strategy and
// flush; hand-made blocks at the edges of the format (distance 32768,
// incomplete and over-subscribed codes, bad headers); the output limit
// against a decompression bomb; and random streams decoded alike by the
// table-driven decoder and the bit-at-a-time reference.
#include "formats/inflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "formats/deflate_tools.h"
#include "formats/generated.h"

namespace kyr::io {
namespace {

using test::canonical_codes;
using test::LsbBitWriter;
using test::put_dynamic_header;
using test::ReferenceInflater;

std::vector<uint8_t> fixed_lengths() {
    std::vector<uint8_t> l(288, 8);
    for (int s = 144; s < 256; ++s) l[s] = 9;
    for (int s = 256; s < 280; ++s) l[s] = 7;
    return l;
}

// Writes one symbol of the fixed literal/length code.
void put_fixed(LsbBitWriter& w, int symbol) {
    static const std::vector<uint8_t> lengths = fixed_lengths();
    static const std::vector<uint32_t> codes = canonical_codes(lengths);
    w.put_code(codes[symbol], lengths[symbol]);
}

bool inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint64_t limit = kInflateDefaultLimit,
             InflateFailure* why = nullptr) {
    return inflate_raw(in.data(), in.size(), &out, limit, why);
}

TEST(Inflate, SmallStreams) {
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"final stored block of length 0", {0x01, 0x00, 0x00, 0xFF, 0xFF}, true, ""},
        {"bytes after the final block ignored", {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xDE, 0xAD, 0x07}, true, ""},
        {"stored block without the final bit", {0x00, 0x00, 0x00, 0xFF, 0xFF}, false, ""},
        {"NLEN not the complement of LEN", {0x01, 0x01, 0x00, 0xFF, 0xFF, 0x41}, false, ""},
        {"LEN past the data", {0x01, 0x05, 0x00, 0xFA, 0xFF, 0x41, 0x42}, false, ""},
        {"stored header cut", {0x01, 0x00, 0x00, 0xFF}, false, ""},
        {"stored bytes", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'}, true, "xyz"},
        {"fixed block abc", {0x4B, 0x4C, 0x4A, 0x06, 0x00}, true, "abc"},
        {"literal then distance 1", {0x4B, 0x4C, 0x84, 0x01, 0x00}, true, "aaaaaaaaaa"},
        {"fixed block cut", {0x4B, 0x4C, 0x4A}, false, ""},
        {"block type 3", {0x07}, false, ""},
        {"block header only", {0x03}, false, ""},
        {"empty input", {}, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = {1, 2, 3};
        EXPECT_EQ(inflate(c.in, out), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(test::text_of(out), c.out) << c.what;
        }
    }
    std::vector<uint8_t> out;
    EXPECT_FALSE(inflate_raw(nullptr, 0, &out));
    const uint8_t one[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_FALSE(inflate_raw(one, sizeof one, nullptr));
}

TEST(Inflate, DistancesReachTheWholeOutputAndNoFurther) {
    // 32768 stored bytes, then a fixed block copying 258 bytes from 32768
    // back (distance code 29 with all 13 extra bits set).
    std::vector<uint8_t> first(32768);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    LsbBitWriter w;
    for (size_t at = 0; at < first.size(); at += 16384) {
        w.put(0, 1);
        w.put(0, 2);
        w.align();
        w.put(16384, 16);
        w.put(~16384u & 0xFFFF, 16);
        for (size_t k = 0; k < 16384; ++k) w.put_byte(first[at + k]);
    }
    w.put(1, 1);
    w.put(1, 2);
    put_fixed(w, 285);  // length 258
    w.put_code(29, 5);
    w.put(8191, 13);
    put_fixed(w, 256);
    std::vector<uint8_t> out;
    ASSERT_TRUE(inflate(w.bytes(), out));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), first.begin(), first.begin() + 258);
    EXPECT_EQ(out, expected);

    // One byte, then distance 2: before the start of the output.
    LsbBitWriter bad;
    bad.put(1, 1);
    bad.put(1, 2);
    put_fixed(bad, 'a');
    put_fixed(bad, 257);
    bad.put_code(1, 5);  // distance 2
    put_fixed(bad, 256);
    EXPECT_FALSE(inflate(bad.bytes(), out));
}

// A dynamic block with the given lengths whose data are `symbols` (literal/
// length symbols; a length symbol is followed by its extra bits value and a
// distance symbol with its extra value).
std::vector<uint8_t> dynamic_block(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                                   const std::vector<int>& symbols) {
    LsbBitWriter w;
    put_dynamic_header(w, true, lit, dist);
    const std::vector<uint32_t> lc = canonical_codes(lit);
    const std::vector<uint32_t> dc = canonical_codes(dist);
    for (size_t i = 0; i < symbols.size(); ++i) {
        const int s = symbols[i];
        w.put_code(lc[s], lit[s]);
        if (s > 256) {
            w.put(static_cast<uint32_t>(symbols[++i]), s < 265 || s == 285 ? 0 : (s - 261) / 4);
            const int d = symbols[++i];
            w.put_code(dc[d], dist[d]);
            w.put(static_cast<uint32_t>(symbols[++i]), d < 4 ? 0 : (d - 2) / 2);
        }
    }
    return w.bytes();
}

TEST(Inflate, DynamicBlockEdges) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> lit(257, 0);
    std::vector<uint8_t> dist(1, 1);
    lit['a'] = 1;
    lit[256] = 1;
    EXPECT_TRUE(inflate(dynamic_block(lit, dist, {'a', 'a', 256}), out));
    EXPECT_EQ(test::text_of(out), "aa");

    // Incomplete code: two 2-bit codes out of four.
    lit['a'] = 2;
    lit[256] = 2;
    EXPECT_TRUE(inflate(dynamic_block(lit, dist, {'a', 'a', 'a', 256}), out));
    EXPECT_EQ(test::text_of(out), "aaa");

    // Over-subscribed: end of block 1 bit (code 0), a, b, c 2 bits; a gets
    // code 10, b 11, c (code 4) can never be reached.
    lit.assign(257, 0);
    lit[256] = 1;
    lit['a'] = 2;
    lit['b'] = 2;
    lit['c'] = 2;
    EXPECT_TRUE(inflate(dynamic_block(lit, dist, {'a', 'b', 'b', 256}), out));
    EXPECT_EQ(test::text_of(out), "abb");

    // Distance lengths all zero: a literals-only block is refused.
    lit.assign(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    EXPECT_FALSE(inflate(dynamic_block(lit, std::vector<uint8_t>(1, 0), {'a', 256}), out));
    // No literal/length code at all.
    EXPECT_FALSE(inflate(dynamic_block(std::vector<uint8_t>(257, 0), dist, {}), out));

    // HLIT 30 (287 codes) and HDIST 30 (31 codes).
    for (const auto& [nlit, ndist] : {std::pair{287, 1}, std::pair{257, 31}}) {
        LsbBitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        w.put(static_cast<uint32_t>(nlit - 257), 5);
        w.put(static_cast<uint32_t>(ndist - 1), 5);
        w.put(15, 4);
        for (int i = 0; i < 19 + 60; ++i) w.put(4, 3);
        EXPECT_FALSE(inflate(w.bytes(), out)) << nlit << " " << ndist;
    }

    // A repeat-previous code length as the first symbol, and a repeat running
    // past the end of the lengths.
    for (const std::vector<std::pair<uint32_t, unsigned>>& seq :
         {std::vector<std::pair<uint32_t, unsigned>>{{16, 0}},
          std::vector<std::pair<uint32_t, unsigned>>{{18, 127}, {18, 127}, {18, 127}}}) {
        LsbBitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(15, 4);
        // Code-length code: all 19 symbols 5 bits long.
        for (int i = 0; i < 19; ++i) w.put(5, 3);
        std::vector<uint8_t> cl(19, 5);
        const std::vector<uint32_t> codes = canonical_codes(cl);
        for (const auto& [sym, extra] : seq) {
            w.put_code(codes[sym], 5);
            w.put(extra, sym == 16 ? 2 : sym == 17 ? 3 : 7);
        }
        EXPECT_FALSE(inflate(w.bytes(), out));
    }

    // Fixed-code literal/length symbols 286 and 287 decode but mean nothing.
    for (int sym : {286, 287}) {
        LsbBitWriter w;
        w.put(1, 1);
        w.put(1, 2);
        put_fixed(w, 'a');
        put_fixed(w, sym);
        put_fixed(w, 256);
        EXPECT_FALSE(inflate(w.bytes(), out)) << sym;
    }
}

TEST(Inflate, StreamsWrittenByZlib) {
    test::require_program("/usr/bin/python3");
    test::TempDir dir;
    ASSERT_TRUE(test::run_generator("make_deflate_fixtures.py", dir.path().string()));
    const auto rows = test::read_manifest(dir.file("MANIFEST"), ' ');
    ASSERT_GE(rows.size(), 40u);
    for (const auto& row : rows) {
        const std::vector<uint8_t> raw = test::read_bytes(dir.file(row[0]));
        const std::vector<uint8_t> stream = test::read_bytes(dir.file(row[1]));
        std::vector<uint8_t> out;
        ASSERT_TRUE(inflate(stream, out)) << row[1];
        ASSERT_TRUE(out == raw) << row[1];

        // A limit of exactly the size passes; one byte less stops.
        InflateFailure why = InflateFailure::none;
        if (raw.size() < 100000 || row[1].find("level6") != std::string::npos) {
            EXPECT_TRUE(inflate(stream, out, raw.size(), &why)) << row[1];
        }
        if (!raw.empty()) {
            EXPECT_FALSE(inflate(stream, out, raw.size() - 1, &why)) << row[1];
            EXPECT_EQ(why, InflateFailure::output_limit) << row[1];
            EXPECT_LE(out.size(), raw.size() - 1);
        }

        // Cut streams fail: the data end before the final block completes.
        if (stream.size() > 16) {
            for (size_t cut : {stream.size() / 2, stream.size() - 3}) {
                const std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
                EXPECT_FALSE(inflate(part, out, kInflateDefaultLimit, &why)) << row[1] << " cut at " << cut;
                EXPECT_EQ(why, InflateFailure::bad_data);
            }
        }
    }
}

// A dynamic block whose pairs of 1-bit codes (length 258, distance 1) expand
// 2 bits into 258 bytes: `pair_bytes` bytes of them inflate to 1032 times as
// much.
std::vector<uint8_t> bomb(size_t pair_bytes) {
    std::vector<uint8_t> lit(286, 0);
    lit[0] = 2;
    lit[256] = 2;
    lit[285] = 1;
    LsbBitWriter w;
    put_dynamic_header(w, true, lit, {1});
    const std::vector<uint32_t> lc = canonical_codes(lit);
    w.put_code(lc[0], 2);
    while (w.bit_count() % 8 != 0) w.put(0, 1);  // pairs: code 0 for 285, code 0 for distance 1
    std::vector<uint8_t> bytes = w.bytes();
    bytes.resize(bytes.size() + pair_bytes, 0x00);
    return bytes;
}

TEST(Inflate, BombStopsAtTheLimit) {
    const std::vector<uint8_t> stream = bomb(2 << 20);  // would give about 2 GiB
    std::vector<uint8_t> out;
    InflateFailure why = InflateFailure::none;
    EXPECT_FALSE(inflate(stream, out, 1 << 20, &why));
    EXPECT_EQ(why, InflateFailure::output_limit);
    EXPECT_LE(out.size(), size_t{1} << 20);
    EXPECT_LE(out.capacity(), size_t{1} << 20);

    // Up to the limit the output is right (zeros); the limit may fall inside
    // a match.
    EXPECT_FALSE(inflate(stream, out, 3000000, &why));
    EXPECT_EQ(why, InflateFailure::output_limit);
    EXPECT_GT(out.size(), 3000000u - 258);
    for (size_t i = 0; i < out.size(); i += 4099) ASSERT_EQ(out[i], 0) << i;

    EXPECT_FALSE(inflate(stream, out, 0, &why));
    EXPECT_EQ(why, InflateFailure::output_limit);
}

// Random dynamic blocks (any lengths, so incomplete, over-subscribed and
// 15-bit codes) carrying random reachable symbols, sometimes followed or
// replaced by random bits: both decoders agree on success and, when they
// succeed, on the bytes.
TEST(Inflate, AgreesWithTheBitByBitReference) {
    std::mt19937 rng(7);
    size_t successes = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> lit(257 + rng() % 30, 0);
        std::vector<uint8_t> dist(1 + rng() % 30, 0);
        // A few symbols with codes (sparse, so that codes of every kind
        // occur: complete, incomplete, over-subscribed).
        const int max_len = 1 + static_cast<int>(rng() % 15);
        auto length = [&] { return static_cast<uint8_t>(1 + rng() % max_len); };
        for (int k = static_cast<int>(2 + rng() % 40); k > 0; --k) lit[rng() % lit.size()] = length();
        for (int k = static_cast<int>(1 + rng() % 8); k > 0; --k) dist[rng() % dist.size()] = length();
        if (round % 4 != 0) lit[256] = static_cast<uint8_t>(1 + rng() % 4);
        const std::vector<uint32_t> lc = canonical_codes(lit);
        const std::vector<uint32_t> dc = canonical_codes(dist);
        auto reachable = [](const std::vector<uint8_t>& l, const std::vector<uint32_t>& c) {
            std::vector<int> r;
            for (size_t s = 0; s < l.size(); ++s) {
                if (l[s] != 0 && (c[s] >> l[s]) == 0) r.push_back(static_cast<int>(s));
            }
            return r;
        };
        const std::vector<int> lits = reachable(lit, lc);
        const std::vector<int> dists = reachable(dist, dc);

        LsbBitWriter w;
        put_dynamic_header(w, true, lit, dist);
        const int symbols = round % 5 == 0 ? 0 : static_cast<int>(rng() % 200);
        for (int i = 0; i < symbols && !lits.empty(); ++i) {
            const int s = lits[rng() % lits.size()];
            if (s == 256) continue;
            w.put_code(lc[s], lit[s]);
            if (s > 256 && s < 286) {
                w.put(static_cast<uint32_t>(rng()), s < 265 || s == 285 ? 0 : (s - 261) / 4);
                if (dists.empty()) break;
                const int d = dists[rng() % std::min<size_t>(dists.size(), 6)];
                w.put_code(dc[d], dist[d]);
                w.put(static_cast<uint32_t>(rng() & 1), d < 4 ? 0 : (d - 2) / 2);
            }
        }
        if (lit[256] != 0 && (lc[256] >> lit[256]) == 0) w.put_code(lc[256], lit[256]);
        const size_t tail = round % 3 == 0 ? rng() % 16 : 0;
        for (size_t i = 0; i < tail; ++i) w.put(rng() & 0xFF, 8);
        const std::vector<uint8_t>& in = w.bytes();

        std::vector<uint8_t> ours;
        std::vector<uint8_t> ref;
        ReferenceInflater reference(in.data(), in.size(), 1 << 20);
        const bool ref_ok = reference.run(ref);
        const bool our_ok = inflate(in, ours);
        ASSERT_EQ(our_ok, ref_ok) << "round " << round;
        if (ref_ok) {
            ASSERT_EQ(ours, ref) << "round " << round;
            ++successes;
        }
    }
    EXPECT_GT(successes, 300u);

    // Fixed-code streams of random bits after a literal.
    for (int round = 0; round < 2000; ++round) {
        LsbBitWriter w;
        w.put(rng() % 4 == 0 ? 0 : 1, 1);
        w.put(1, 2);
        put_fixed(w, 'q');
        const size_t tail = rng() % 40;
        for (size_t i = 0; i < tail; ++i) w.put(rng() & 0xFF, 8);
        std::vector<uint8_t> ours;
        std::vector<uint8_t> ref;
        ReferenceInflater reference(w.bytes().data(), w.bytes().size(), 1 << 20);
        const bool ref_ok = reference.run(ref);
        ASSERT_EQ(inflate(w.bytes(), ours), ref_ok) << "fixed round " << round;
        if (ref_ok) {
            ASSERT_EQ(ours, ref);
        }
    }
}

}  // namespace
}  // namespace kyr::io
