// JOC payload parser: header, object information, generic and sparse data,
// levels and matrices, frame statuses and tails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "core/joc_params.h"
#include "core/joc_parser.h"
#include "tools/bit_writer.h"
#include "tools/joc_writer.h"

namespace kyr::joc {
namespace {

using test::BitWriter;
using test::JocObjectSpec;
using test::JocPayloadSpec;

// Quantisation steps for coarse and fine coefficients; the fine step is exactly half the coarse
// step.
constexpr double kCoarseStep = 0.2001953125;
constexpr double kFineStep = 0.10009765625;

struct Parsed {
    Status status;
    kyr_frame_params params;
    FrameSymbols symbols;
};

// Heap-held: the records are large.
std::unique_ptr<Parsed> parse(const std::vector<uint8_t>& bytes) {
    auto p = std::make_unique<Parsed>();
    // Distinct fill bytes make any field that parse_id14 leaves unwritten show up in the
    // comparisons.
    std::memset(&p->params, 0xAB, sizeof(p->params));
    std::memset(&p->symbols, 0xCD, sizeof(p->symbols));
    p->status = parse_id14(bytes.data(), bytes.size(), &p->params, &p->symbols);
    return p;
}

// Every matrix entry outside (dp, channel, band) in `set` is 0.0.
void expect_only(const kyr_frame_object& obj, const std::vector<std::tuple<int, int, int, double>>& set) {
    // The loop bounds 2, 7 and 23 are the largest data-point, channel and band counts, which
    // TooShortForTheHeader and JocParams confirm.
    for (int d = 0; d < 2; ++d) {
        for (int c = 0; c < 7; ++c) {
            for (int b = 0; b < 23; ++b) {
                double want = 0.0;
                for (const auto& [sd, sc, sb, v] : set) {
                    if (sd == d && sc == c && sb == b) want = v;
                }
                EXPECT_EQ(obj.matrix[d][c][b], want) << "dp " << d << " ch " << c << " band " << b;
            }
        }
    }
}

TEST(JocParse, TooShortForTheHeader) {
    const uint8_t byte = 0xA0;
    auto p = std::make_unique<Parsed>();
    std::memset(&p->params, 0xAB, sizeof(p->params));
    // Length 0 fails, yet params are first cleared to zeros with struct_size and version set.
    Status st = parse_id14(&byte, 0, &p->params, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(st.message, "JOC bitstream truncated: bit read past end of buffer");
    kyr_frame_params zero{};
    zero.struct_size = 38936;
    zero.version = 2;
    EXPECT_EQ(std::memcmp(&p->params, &zero, sizeof(zero)), 0);
    // 0xA0 begins with the bits 101, so the 3-bit downmix index 5 is stored before the read runs
    // out. One byte is still a hard error.
    st = parse_id14(&byte, 1, &p->params, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    zero.joc_dmx_config_idx = 5;
    EXPECT_EQ(std::memcmp(&p->params, &zero, sizeof(zero)), 0);

    std::memset(&p->params, 0xAB, sizeof(p->params));
    // A null payload returns before params are touched.
    st = parse_id14(nullptr, 4, &p->params, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null payload or output");
    EXPECT_EQ(p->params.struct_size, 0xABABABABu);  // untouched
    EXPECT_EQ(parse_id14(&byte, 1, nullptr, nullptr).code, KYR_ERR_INVALID_ARGUMENT);
}

TEST(JocParse, TwoAndThreeBytePayloadsStopInTheClipGain) {
    // Header layout as written in UnsupportedDownmixStopsAtBit30: 3 downmix bits, 6 object-count
    // bits, 3 more bits, 3 bits of clipgain_x, 5 bits of clipgain_y and 10 bits of seq_count. With
    // 0x00 0x01, clipgain_y would start at bit 15 but only one bit remains, so parsing stops
    // there.
    auto p = parse({0x00, 0x01});
    ASSERT_TRUE(p->status.ok());
    EXPECT_EQ(p->status.stage, "none");
    EXPECT_EQ(p->params.frame_status, 7);
    // A field that does not fit is not consumed: tail_bit points at its start. tail_bytes begins
    // at the byte holding that bit and is zero past the end.
    EXPECT_EQ(p->params.tail_bit, 15u);
    EXPECT_EQ(p->params.tail_bits_left, 1);
    EXPECT_EQ(p->params.tail_bytes[0], 0x01);
    EXPECT_EQ(p->params.tail_bytes[1], 0x00);
    EXPECT_EQ(p->params.clip_gain, 0.0);
    EXPECT_EQ(p->params.num_core_channels, 5);
    // An object count field of 0 means one object.
    EXPECT_EQ(p->params.num_objects, 1);
    auto q = parse({0x00, 0x01, 0xFF});
    EXPECT_EQ(q->params.frame_status, 7);
    // With a third byte, clipgain_y becomes 1 followed by 1111, which is 31. The 10-bit seq_count
    // would need bits 20 to 29 of 24, so parsing stops at 20.
    EXPECT_EQ(q->params.tail_bit, 20u);
    EXPECT_EQ(q->params.clipgain_y, 31);  // bit 15 and the first four bits of byte 2
    EXPECT_EQ(q->params.seq_count, 0u);
}

TEST(JocParse, UnsupportedDownmixStopsAtBit30) {
    BitWriter w;
    // Downmix 5 is unsupported, so parsing ends after the 30-bit header. The last two bits (value
    // 3) are left as tail.
    w.put(5, 3).put(3, 6).put(0, 3).put(2, 3).put(17, 5).put(777, 10).put(3, 2);
    auto p = parse(w.bytes());
    ASSERT_TRUE(p->status.ok());
    EXPECT_EQ(p->params.frame_status, 2);
    EXPECT_EQ(p->params.joc_dmx_config_idx, 5);
    EXPECT_EQ(p->params.num_objects_bits, 3);
    // The header fields are kept, but the object and channel counts stay 0 for an unsupported
    // downmix.
    EXPECT_EQ(p->params.num_objects, 0);
    EXPECT_EQ(p->params.num_core_channels, 0);
    EXPECT_EQ(p->params.clipgain_x, 2);
    EXPECT_EQ(p->params.clipgain_y, 17);
    EXPECT_EQ(p->params.seq_count, 777u);
    // The expected gains here and in ClipGainExtremes fit (1 + y/32) * 2^(x-4): for example, x=2
    // and y=17 give 49/32 * 1/4 = 0.3828125.
    EXPECT_EQ(p->params.clip_gain, 0.3828125);
    EXPECT_EQ(p->params.tail_bit, 30u);
    EXPECT_EQ(p->params.tail_bits_left, 2);
    EXPECT_EQ(p->params.tail_bytes[0], w.bytes()[3]);
    EXPECT_EQ(p->params.tail_bytes[1], 0);
    std::vector<uint8_t> three(w.bytes().begin(), w.bytes().begin() + 3);
    // Cut to 24 bits, seq_count does not fit, and truncation (status 7) is reported instead of
    // status 2.
    EXPECT_EQ(parse(three)->params.frame_status, 7);
}

TEST(JocParse, ClipGainExtremes) {
    for (const auto& [x, y, gain] : std::vector<std::tuple<unsigned, unsigned, double>>{
             {0, 0, 0.0625}, {4, 0, 1.0}, {7, 31, 15.75}, {5, 16, 3.0}}) {
        JocPayloadSpec s;
        s.clip_x = x;
        s.clip_y = y;
        s.objects.emplace_back();
        s.objects.back().present = false;
        auto p = parse(test::joc_payload_bytes(s));
        EXPECT_EQ(p->params.clip_gain, gain) << x << "/" << y;
    }
}

TEST(JocParse, GenericCoefficientsCoarseAndFine) {
    JocPayloadSpec s;
    s.objects.resize(3);
    s.objects[0].generic = {{{1}, {95}, {48}, {47}, {0}}};  // coarse, one band
    s.objects[1].fine = true;
    s.objects[1].generic = {{{0}, {100}, {95}, {96}, {191}}};  // fine, one band
    s.objects[2].bands_idx = 1;                                // coarse, three bands, differential
    s.objects[2].generic = {{{1, 2, 95}, {0, 0, 0}, {50, 50, 0}}};
    size_t end = 0;
    // end is the bit where the writer finished joc_data, and the parser's tail must land on the
    // same bit.
    auto p = parse(test::joc_payload_bytes(s, &end));
    ASSERT_TRUE(p->status.ok()) << p->status.message;
    EXPECT_EQ(p->params.frame_status, 0);
    EXPECT_EQ(p->params.tail_bit, end);
    EXPECT_EQ(p->params.object_mask, 7u);
    // With one band, each symbol is mapped to a level on its own: (48 + s) mod 96, minus 48, in
    // steps. Symbol 95 gives 47 - 48 = -1, symbol 48 gives -48 and symbol 47 gives +47.
    expect_only(p->params.objects[0],
                {{0, 0, 0, kCoarseStep}, {0, 1, 0, -kCoarseStep}, {0, 2, 0, -9.609375}, {0, 3, 0, 9.4091796875}});
    // Fine uses 192 levels centred at 96: 100 gives 196 mod 192 = 4, that is -92; 96 gives 0, that
    // is -96; 191 gives -1.
    expect_only(p->params.objects[1],
                {{0, 1, 0, -92 * kFineStep}, {0, 2, 0, 9.50927734375}, {0, 3, 0, -9.609375}, {0, 4, 0, -kFineStep}});
    // Levels 49, 51, 50 / 48, 48, 48 / 2, 52, 52.
    expect_only(p->params.objects[2], {{0, 0, 0, kCoarseStep},
                                       {0, 0, 1, 3 * kCoarseStep},
                                       {0, 0, 2, 2 * kCoarseStep},
                                       {0, 2, 0, -46 * kCoarseStep},
                                       {0, 2, 1, 4 * kCoarseStep},
                                       {0, 2, 2, 4 * kCoarseStep}});
    EXPECT_EQ(p->symbols.objects[2].levels[0][2][0], 2);
    EXPECT_EQ(p->symbols.objects[2].generic_symbols[0][0][2], 95);
    EXPECT_EQ(p->symbols.num_objects, 3);
    EXPECT_EQ(p->symbols.num_core_channels, 5);
}

TEST(JocParse, SparseWorkedExampleFiveChannels) {
    JocPayloadSpec s;
    JocObjectSpec o;
    o.sparse = true;
    o.bands_idx = 1;  // three bands
    o.initial_channel[0] = 2;
    o.positions = {{1, 4}};
    o.coeffs = {{0, 1, 95}};
    s.objects.push_back(o);
    auto p = parse(test::joc_payload_bytes(s));
    ASSERT_TRUE(p->status.ok()) << p->status.message;
    EXPECT_EQ(p->params.frame_status, 0);
    // Sparse data keeps one channel per band. Each position is added to the previous channel
    // modulo 5: 2, then 2+1 = 3, then 3+4 = 7 mod 5 = 2. Levels start from 50: 50+0, then 51, then
    // 51+95 = 146 mod 96 = 50.
    expect_only(p->params.objects[0], {{0, 2, 0, 0.400390625}, {0, 3, 1, 0.6005859375}, {0, 2, 2, 0.400390625}});
    const ObjectSymbols& sym = p->symbols.objects[0];
    EXPECT_EQ(sym.levels[0][2][0], 50);
    EXPECT_EQ(sym.levels[0][3][1], 51);
    // Channels not chosen by any band stay at the centre level 48, which is zero.
    EXPECT_EQ(sym.levels[0][0][0], 48);
    EXPECT_EQ(sym.sparse_channels[0][0], 2);
    EXPECT_EQ(sym.sparse_channels[0][1], 1);
    EXPECT_EQ(sym.sparse_channels[0][2], 4);
    EXPECT_EQ(sym.sparse_symbols[0][2], 95);
}

TEST(JocParse, SparseFineSevenChannelsTwoDataPoints) {
    JocPayloadSpec s;
    s.dmx = 1;
    JocObjectSpec o;
    o.sparse = true;
    o.fine = true;
    o.bands_idx = 2;  // five bands
    o.dpoints = 2;
    o.initial_channel[0] = 6;
    o.positions = {{1, 6, 2, 0}, {}};
    o.coeffs = {{0, 191, 1, 1, 0}, {}};
    o.initial_channel[1] = 4;  // second data point: all symbols 0
    s.objects.push_back(o);
    auto p = parse(test::joc_payload_bytes(s));
    ASSERT_TRUE(p->status.ok()) << p->status.message;
    EXPECT_EQ(p->params.num_core_channels, 7);
    // Channels 6, 0, 6, 1, 1; levels 100, 99, 100, 101, 101.  The second data
    // point stays on channel 4 at level 100.
    expect_only(p->params.objects[0], {{0, 6, 0, 4 * kFineStep},
                                       {0, 0, 1, 3 * kFineStep},
                                       {0, 6, 2, 4 * kFineStep},
                                       {0, 1, 3, 5 * kFineStep},
                                       {0, 1, 4, 5 * kFineStep},
                                       {1, 4, 0, 0.400390625},
                                       {1, 4, 1, 0.400390625},
                                       {1, 4, 2, 0.400390625},
                                       {1, 4, 3, 0.400390625},
                                       {1, 4, 4, 0.400390625}});
}

TEST(JocParse, SparseInitialChannelOutOfRange) {
    JocPayloadSpec s;
    JocObjectSpec o;
    o.sparse = true;
    o.initial_channel[0] = 6;
    s.objects.push_back(o);
    auto p = parse(test::joc_payload_bytes(s));
    EXPECT_EQ(p->status.code, KYR_ERR_JOC_SYNTAX);
    EXPECT_EQ(p->status.stage, "joc");
    // Six is outside the five channels of downmix 0, and this is a hard syntax error, not a frame
    // status.
    EXPECT_EQ(p->status.message, "sparse JOC initial channel 6 out of range for 5 channels");
    // Even on a syntax error, the record's identity fields are set.
    EXPECT_EQ(p->params.struct_size, 38936u);
    EXPECT_EQ(p->params.version, 2u);
}

TEST(JocParse, MoreThanFifteenObjectsAreCapped) {
    // The declared count is the field plus one: 14 declares 15 objects, while 15 and 63 declare
    // more. The parser keeps 15, sets objects_capped and reports status 3.
    for (unsigned bits : {14u, 15u, 63u}) {
        JocPayloadSpec s;
        s.num_objects_bits = bits;
        for (unsigned i = 0; i < 15; ++i) {
            JocObjectSpec o;
            o.present = (i % 3) != 1;
            o.generic = {{{static_cast<int>(i)}}};
            s.objects.push_back(o);
        }
        auto p = parse(test::joc_payload_bytes(s));
        ASSERT_TRUE(p->status.ok());
        EXPECT_EQ(p->params.num_objects_bits, bits);
        EXPECT_EQ(p->params.num_objects, 15);
        EXPECT_EQ(p->params.objects_capped, bits > 14 ? 1 : 0);
        EXPECT_EQ(p->params.frame_status, bits > 14 ? 3 : 0);
        // Only the 15 written objects are parsed: less than a byte remains, so the parser does not
        // look for the extra declared objects.
        EXPECT_LT(p->params.tail_bits_left, 8);
        // Object i is absent when i mod 3 is 1. 0x2492 sets bits 1, 4, 7, 10 and 13.
        EXPECT_EQ(p->params.object_mask, 0x7fffu & ~0x2492u);  // slots 1, 4, 7, 10, 13 absent
        EXPECT_EQ(p->params.objects[12].matrix[0][0][0], 12 * kCoarseStep);
    }
}

TEST(JocParse, OffsetTimeSlots) {
    struct Case {
        unsigned dpoints;
        unsigned ts0, ts1;
        uint8_t status;
    };
    // The expected statuses fit this rule: each slot is at most 23, and with two data points the
    // slots must rise strictly. So 7,7 and 23,0 give 5, while 0,23 gives 0.
    const std::vector<Case> cases{{2, 7, 7, 5},  {1, 24, 0, 5}, {2, 0, 23, 0}, {1, 23, 0, 0},
                                  {2, 23, 0, 5}, {2, 3, 24, 5}, {2, 31, 30, 5}};
    for (const Case& c : cases) {
        JocPayloadSpec s;
        JocObjectSpec o;
        o.slope = true;
        o.dpoints = c.dpoints;
        o.offset_ts[0] = c.ts0;
        o.offset_ts[1] = c.ts1;
        o.generic = {{{1}}, {{2}}};
        s.objects.push_back(o);
        auto p = parse(test::joc_payload_bytes(s));
        ASSERT_TRUE(p->status.ok());
        SCOPED_TRACE(testing::Message() << c.dpoints << " " << c.ts0 << " " << c.ts1);
        // Status 5 does not stop parsing: the slots and both data points' matrices are still
        // filled in.
        EXPECT_EQ(p->params.frame_status, c.status);
        EXPECT_EQ(p->params.objects[0].offset_ts[0], c.ts0);
        // With one data point, the second slot is reported as 0.
        EXPECT_EQ(p->params.objects[0].offset_ts[1], c.dpoints == 2 ? c.ts1 : 0u);
        EXPECT_EQ(p->params.objects[0].matrix[0][0][0], kCoarseStep);
        EXPECT_EQ(p->params.objects[0].matrix[1][0][0], c.dpoints == 2 ? 2 * kCoarseStep : 0.0);
    }
}

TEST(JocParse, TrailingBytesAndTheExtensionIndex) {
    JocPayloadSpec s;
    s.objects.push_back({});
    std::vector<uint8_t> bytes = test::joc_payload_bytes(s);
    auto exact = parse(bytes);
    EXPECT_EQ(exact->params.frame_status, 0);
    EXPECT_LT(exact->params.tail_bits_left, 8);
    bytes.push_back(0);
    auto extra = parse(bytes);
    // One extra byte beyond joc_data gives status 6. The data of the default object decodes as
    // zero.
    EXPECT_EQ(extra->params.frame_status, 6);
    EXPECT_GE(extra->params.tail_bits_left, 8);
    EXPECT_EQ(extra->params.objects[0].matrix[0][0][0], 0.0);
    s.ext = 1;
    bytes = test::joc_payload_bytes(s);
    bytes.push_back(0);
    auto ext = parse(bytes);
    // A non-zero extension index allows trailing bytes, so the same extra byte leaves status 0.
    EXPECT_EQ(ext->params.frame_status, 0);
    EXPECT_GE(ext->params.tail_bits_left, 8);
}

TEST(JocParse, TruncationInsideInfoAndData) {
    // Object 0: present, coarse generic, 1 band; its first symbol 48 has a
    // long code.  Header 30 bits + info 8 bits = data from bit 38.
    JocPayloadSpec s;
    s.objects.push_back({});
    s.objects[0].generic = {{{48}, {0}, {0}, {0}, {0}}};
    std::vector<uint8_t> full = test::joc_payload_bytes(s);
    std::vector<uint8_t> cut(full.begin(), full.begin() + 6);
    auto p = parse(cut);
    ASSERT_TRUE(p->status.ok());
    EXPECT_EQ(p->params.frame_status, 7);
    // A Huffman code cut by the end consumes bits up to the end of the buffer, so the tail lands
    // at bit 48 with nothing left. The partly decoded matrix is discarded, while the info fields
    // read before it stay.
    EXPECT_EQ(p->params.tail_bit, 48u);
    EXPECT_EQ(p->params.tail_bits_left, 0);
    EXPECT_EQ(p->params.object_mask, 1u);
    EXPECT_EQ(p->params.objects[0].num_bands, 1);
    expect_only(p->params.objects[0], {});

    // Two objects; the second's band index would begin at bit 39 of 40.
    JocPayloadSpec two;
    two.objects.resize(2);
    std::vector<uint8_t> b2 = test::joc_payload_bytes(two);
    b2.resize(5);
    auto q = parse(b2);
    ASSERT_TRUE(q->status.ok());
    EXPECT_EQ(q->params.frame_status, 7);
    // Two objects' info fields both come before any data: object 1's present bit is bit 38, and
    // its band index would start at 39. The tail stays at the start of that field.
    EXPECT_EQ(q->params.tail_bit, 39u);
    EXPECT_EQ(q->params.tail_bits_left, 1);
    EXPECT_EQ(q->params.tail_bytes[0], b2[4]);
    EXPECT_EQ(q->params.object_mask, 3u);
    EXPECT_EQ(q->params.objects[1].present, 1);
    // Object 1 is marked present, but its bands and data points are left at 0 because their fields
    // were not read.
    EXPECT_EQ(q->params.objects[1].num_bands, 0);
    EXPECT_EQ(q->params.objects[1].num_dpoints, 0);

    // Cut inside the four flag bits: four absent objects, then object 4
    // present (bit 34), band index 7 (35-37), sparse 1 (38), quant 1 (39);
    // slope (40) and the data point bit lie past a 5-byte cut.
    BitWriter w;
    // Header with downmix 0, object count field 4 (five objects) and clipgain_x 4.
    w.put(0, 3).put(4, 6).put(0, 3).put(4, 3).put(0, 5).put(0, 10);  // 30 bits
    for (int i = 0; i < 4; ++i) w.put_bit(false);
    w.put_bit(true).put(7, 3).put_bit(true).put_bit(true).put_bit(true).put_bit(true);
    std::vector<uint8_t> b3 = w.bytes();
    ASSERT_EQ(b3.size(), 6u);
    auto r = parse(std::vector<uint8_t>(b3.begin(), b3.begin() + 5));
    ASSERT_TRUE(r->status.ok());
    EXPECT_EQ(r->params.frame_status, 7);
    EXPECT_EQ(r->params.tail_bit, 40u);
    EXPECT_EQ(r->params.object_mask, 0x10u);
    const kyr_frame_object& o4 = r->params.objects[4];
    // Band index 7 gives 23 bands. The slope and data-point fields were not read, so they keep the
    // values 0, 0 and 1 they get before being read.
    EXPECT_EQ(o4.num_bands, 23);
    EXPECT_EQ(o4.sparse, 1);
    EXPECT_EQ(o4.quant_idx, 1);
    EXPECT_EQ(o4.slope_idx, 0);
    EXPECT_EQ(o4.num_dpoints_bits, 0);
    EXPECT_EQ(o4.num_dpoints, 1);
}

TEST(JocParse, EveryPrefixOfAValidPayloadParses) {
    JocPayloadSpec s;
    s.dmx = 4;
    s.objects.resize(4);
    s.objects[0].bands_idx = 7;
    s.objects[0].fine = true;
    s.objects[0].dpoints = 2;
    s.objects[1].sparse = true;
    s.objects[1].bands_idx = 5;
    s.objects[2].present = false;
    s.objects[3].slope = true;
    s.objects[3].offset_ts[0] = 3;
    const std::vector<uint8_t> full = test::joc_payload_bytes(s);
    // Length 1 is a hard error (see TooShortForTheHeader), so prefixes start at 2 bytes. Each one
    // must end with status 7 and a tail inside the buffer.
    for (size_t n = 2; n < full.size(); ++n) {
        auto p = parse(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
        ASSERT_TRUE(p->status.ok()) << n;
        EXPECT_EQ(p->params.frame_status, 7) << n;
        EXPECT_LE(p->params.tail_bit, n * 8);
        EXPECT_EQ(p->params.tail_bits_left, static_cast<int32_t>(n * 8 - p->params.tail_bit));
    }
    EXPECT_EQ(parse(full)->params.frame_status, 0);
}

// A length no EMDF container can carry is refused; 32-bit tail fields stay
// exact for the longest payload that can occur.
TEST(JocParse, PayloadLengthIsBoundedByTheContainer) {
    std::vector<uint8_t> big(65536, 0);
    auto p = std::make_unique<Parsed>();
    // 65536 bytes is refused with an error, but params are still stamped with struct_size.
    Status st = parse_id14(big.data(), big.size(), &p->params, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(p->params.struct_size, 38936u);
    st = parse_id14(big.data(), static_cast<size_t>(-1), &p->params, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    st = parse_id14(big.data(), 65535, &p->params, nullptr);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(p->params.frame_status, 6);
    EXPECT_EQ(p->params.tail_bit, 31u);  // one absent object
    // 65535 zero bytes are one absent object (header 30 bits plus one present bit), leaving 524249
    // bits. That value still fits the 32-bit tail fields.
    EXPECT_EQ(p->params.tail_bits_left, 65535 * 8 - 31);
}

TEST(JocParse, RandomPayloadsRoundTripTheirSymbols) {
    std::mt19937 rng(7);  // 32-bit results
    for (int round = 0; round < 60; ++round) {
        JocPayloadSpec s;
        // Only the supported downmix indices 0 to 4 are drawn.
        s.dmx = static_cast<unsigned>(rng() % 5);
        const unsigned C = test::joc_core_channels(s.dmx);
        s.objects.resize(1 + rng() % 15);
        for (JocObjectSpec& o : s.objects) {
            o.present = rng() % 4 != 0;
            o.bands_idx = static_cast<unsigned>(rng() % 8);
            o.sparse = rng() % 2;
            o.fine = rng() % 2;
            o.dpoints = static_cast<unsigned>(1 + rng() % 2);
            const unsigned B = test::joc_bands(o.bands_idx);
            // Symbol alphabets: 96 coarse and 192 fine, the symbol counts of the generic trees.
            const unsigned M = o.fine ? 192 : 96;
            o.generic.assign(o.dpoints, std::vector<std::vector<int>>(C, std::vector<int>(B)));
            // Band 0 uses the initial channel, so a sparse data point carries B-1 positions.
            o.positions.assign(o.dpoints, std::vector<int>(B - 1));
            o.coeffs.assign(o.dpoints, std::vector<int>(B));
            for (unsigned d = 0; d < o.dpoints; ++d) {
                o.initial_channel[d] = static_cast<unsigned>(rng() % C);
                for (auto& ch : o.generic[d]) {
                    for (int& v : ch) v = static_cast<int>(rng() % M);
                }
                for (int& v : o.positions[d]) v = static_cast<int>(rng() % C);
                for (int& v : o.coeffs[d]) v = static_cast<int>(rng() % M);
            }
        }
        auto p = parse(test::joc_payload_bytes(s));
        ASSERT_TRUE(p->status.ok()) << p->status.message;
        ASSERT_EQ(p->params.frame_status, 0) << round;
        ASSERT_EQ(p->symbols.num_objects, s.objects.size());
        for (size_t i = 0; i < s.objects.size(); ++i) {
            const JocObjectSpec& o = s.objects[i];
            const ObjectSymbols& sym = p->symbols.objects[i];
            ASSERT_EQ(sym.present, o.present ? 1 : 0);
            if (!o.present) continue;
            const unsigned B = test::joc_bands(o.bands_idx);
            for (unsigned d = 0; d < o.dpoints; ++d) {
                if (o.sparse) {
                    ASSERT_EQ(sym.sparse_channels[d][0], o.initial_channel[d]);
                    for (unsigned b = 1; b < B; ++b) ASSERT_EQ(sym.sparse_channels[d][b], o.positions[d][b - 1]);
                    for (unsigned b = 0; b < B; ++b) ASSERT_EQ(sym.sparse_symbols[d][b], o.coeffs[d][b]);
                } else {
                    for (unsigned c = 0; c < C; ++c) {
                        for (unsigned b = 0; b < B; ++b) ASSERT_EQ(sym.generic_symbols[d][c][b], o.generic[d][c][b]);
                    }
                }
                // Every matrix value lies on the quantisation grid.
                const double step = o.fine ? kFineStep : kCoarseStep;
                for (unsigned c = 0; c < C; ++c) {
                    for (unsigned b = 0; b < B; ++b) {
                        const double q = p->params.objects[i].matrix[d][c][b] / step;
                        ASSERT_EQ(q, std::round(q));
                        // Each level minus its centre (48 coarse, 96 fine) equals the matrix value
                        // divided by the step.
                        ASSERT_EQ(q + (o.fine ? 96 : 48), static_cast<double>(sym.levels[d][c][b]));
                    }
                }
            }
        }
    }
}

TEST(JocParams, Lookups) {
    const std::vector<std::pair<unsigned, int>> channels{{0, 5}, {1, 7},  {2, 7},  {3, 5},
                                                         {4, 7}, {5, -1}, {7, -1}, {4294967295u, -1}};
    for (const auto& [idx, want] : channels) EXPECT_EQ(num_channels_for_config(idx), want) << idx;
    const std::vector<std::pair<unsigned, int>> bands{{0, 1},  {1, 3},  {2, 5},  {3, 7}, {4, 9},
                                                      {5, 12}, {6, 15}, {7, 23}, {8, -1}};
    for (const auto& [idx, want] : bands) EXPECT_EQ(num_bands_for_index(idx), want) << idx;
}

TEST(JocParams, SilentFrame) {
    // A null record is accepted and nothing is written.
    make_silent_frame_params(nullptr);
    auto p = std::make_unique<kyr_frame_params>();
    std::memset(p.get(), 0x5A, sizeof(*p));
    make_silent_frame_params(p.get());
    kyr_frame_params want;
    std::memset(&want, 0, sizeof(want));
    want.struct_size = 38936;
    want.version = 2;
    want.num_objects = 15;
    want.num_core_channels = 5;
    want.object_mask = 0x7fff;
    want.clip_gain = 1.0;
    // A silent frame has all 15 objects present, each with one band, one data point and an
    // all-zero matrix. Clip gain is 1.0, and every other byte, padding included, is zero.
    for (auto& o : want.objects) {
        o.present = 1;
        o.num_bands = 1;
        o.num_dpoints = 1;
    }
    EXPECT_EQ(std::memcmp(p.get(), &want, sizeof(want)), 0);
}

TEST(JocFailures, VariantErrorAndSyntaxFail) {
    std::string reason = "old";
    // The message is "reason: detail", and it overwrites whatever the reason string held before.
    Status st = variant_error("eac3", "core_channel_count_mismatch", "6 vs 8", &reason);
    EXPECT_EQ(st.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(st.stage, "eac3");
    EXPECT_EQ(st.message, "core_channel_count_mismatch: 6 vs 8");
    EXPECT_EQ(reason, st.message);
    // The reason output may be null.
    st = variant_error("joc", "unsupported_configuration", "x", nullptr);
    EXPECT_EQ(st.message, "unsupported_configuration: x");
    st = syntax_fail("abc");
    EXPECT_EQ(st.code, KYR_ERR_JOC_SYNTAX);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(st.message, "abc");
}

}  // namespace
}  // namespace kyr::joc
