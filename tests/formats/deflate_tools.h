// Test tools for raw DEFLATE: a least-significant-bit-first bit writer with
// helpers for hand-made blocks, and a plain bit-at-a-time decoder that reads
// canonical codes exactly as RFC 1951 describes them (no tables), used as the
// reference the table-driven decoder is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyr::test {

class LsbBitWriter {
public:
    // n bits of `value`, least significant first.
    void put(uint32_t value, unsigned n) {
        // Writes n bits of value starting from its lowest bit, the order DEFLATE uses for header
        // fields and extra bits; for example, put(5, 3) writes 1, 0, 1.
        for (unsigned i = 0; i < n; ++i) put_bit((value >> i) & 1u);
    }
    // A Huffman code of `length` bits, most significant code bit first.
    void put_code(uint32_t code, unsigned length) {
        // Writes Huffman codes in the opposite order, top bit first; for example, put_code(6, 3)
        // writes 1, 1, 0. A length of 0 writes nothing, because the countdown loop stops at once.
        for (unsigned i = length; i-- > 0;) put_bit((code >> i) & 1u);
    }
    // Pads with zero bits up to the next byte boundary, as a stored block needs before its LEN
    // field; it does nothing when already aligned.
    void align() {
        while (bits_ % 8 != 0) put_bit(0);
    }
    void put_byte(uint8_t b) { put(b, 8); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t bit_count() const { return bits_; }

private:
    // A fresh zero byte is appended whenever bits_ sits on a byte boundary, so bytes_ always holds
    // ceil(bits_ / 8) bytes, and the unused high bits of the last byte stay zero.
    void put_bit(uint32_t bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(bit << (bits_ % 8));
        ++bits_;
    }
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Canonical codes (RFC 1951, 3.2.2) of the given lengths; codes of lengths
// that over-subscribe come out as the bit-at-a-time procedure numbers them.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
    // Lengths must lie in 0..15, the range of count; a length of 0 marks an unused symbol.
    uint32_t count[16] = {};
    for (uint8_t l : lengths) ++count[l];
    // Clearing count[0] keeps unused symbols from shifting the first code of every real length.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    // Example: lengths {2,1,3,3} give count[1]=1, count[2]=1, count[3]=2, so next[1]=0, next[2]=2,
    // next[3]=6. The codes are then s0=10, s1=0, s2=110, s3=111.
    for (int len = 1; len < 16; ++len) {
        next[len] = code;
        code = (code + count[len]) << 1;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    }
    return codes;
}

// Header of a dynamic block (BTYPE 2, BFINAL as given) whose code-length code
// gives every length 0..15 a 4-bit code (symbol s has code s) and no repeat
// symbols, followed by the literal/length and distance lengths.
inline void put_dynamic_header(LsbBitWriter& w, bool final_block, const std::vector<uint8_t>& lit,
                               const std::vector<uint8_t>& dist) {
    // The order the RFC sends the 19 code-length code lengths in.
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.put(final_block ? 1 : 0, 1);
    w.put(2, 2);
    // HLIT and HDIST are stored minus their minimum, so lit must hold 257..288 lengths and dist
    // 1..32 to fit the 5-bit fields.
    w.put(static_cast<uint32_t>(lit.size() - 257), 5);
    w.put(static_cast<uint32_t>(dist.size() - 1), 5);
    w.put(15, 4);  // 19 code-length code lengths
    // Symbols 0..15 get length 4 and the repeat symbols 16..18 get 0. Sixteen codes of one length
    // are numbered in symbol order, so symbol s gets code s.
    for (uint8_t sym : kOrder) w.put(sym < 16 ? 4 : 0, 3);
    // Each length is sent as its own 4-bit code, top bit first, so only lengths 0..15 can be
    // written.
    for (uint8_t l : lit) w.put_code(l, 4);
    for (uint8_t l : dist) w.put_code(l, 4);
}

// The bit-at-a-time decoder.  False for malformed data, for data ending
// before a final block, and when the output would pass max_output.
class ReferenceInflater {
public:
    // Only the pointer is stored, so the data must stay alive through run().
    ReferenceInflater(const uint8_t* data, size_t size, size_t max_output)
        : data_(data), size_(size), max_(max_output) {}

    // Decodes blocks until the first final block and ignores any bytes after it. On failure, out
    // keeps whatever was produced before the error.
    bool run(std::vector<uint8_t>& out) {
        out.clear();
        out_ = &out;
        while (pos_ < size_ * 8) {
            const int final_block = bits(1);
            const int type = bits(2);
            // bit() reports running out of input through ok_, not through its return value, so ok_
            // is checked after each group of reads.
            if (!ok_) return false;
            bool good = false;
            if (type == 0) {
                good = stored();
            } else if (type == 1) {
                good = fixed();
            } else if (type == 2) {
                good = dynamic();
            }
            if (!good) return false;
            if (final_block) return true;
        }
        return false;
    }

    bool limit_hit() const { return limit_hit_; }

private:
    // symbol lists the symbols sorted by code length, then by symbol value. Its 288 slots fit the
    // largest alphabet.
    struct Huffman {
        uint16_t count[16] = {};
        uint16_t symbol[288] = {};
        int max_length = 0;
    };

    // A read past the end returns 0 and clears ok_. The flag never resets.
    int bit() {
        if (pos_ >= size_ * 8) {
            ok_ = false;
            return 0;
        }
        const int b = (data_[pos_ / 8] >> (pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    int bits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v |= bit() << i;
        return v;
    }
    // The limit is checked before the byte is appended, so output may reach exactly max_ bytes;
    // the next byte fails and sets limit_hit_.
    bool emit(uint8_t b) {
        if (out_->size() >= max_) {
            limit_hit_ = true;
            return false;
        }
        out_->push_back(b);
        return true;
    }

    // Fails only when every length is zero; any other set of lengths is accepted, complete or not.
    static bool build(Huffman& h, const uint8_t* lengths, int n) {
        for (int l = 0; l < 16; ++l) h.count[l] = 0;
        for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
        h.count[0] = 0;
        h.max_length = 0;
        for (int l = 1; l < 16; ++l) {
            if (h.count[l] != 0) h.max_length = l;
        }
        if (h.max_length == 0) return false;
        int offset[16] = {};
        // offset[l] is where the length-l symbols begin in symbol. With counts {1:1, 2:1, 3:2} the
        // offsets are 0, 1 and 2.
        for (int l = 1; l < 15; ++l) offset[l + 1] = offset[l] + h.count[l];
        for (int s = 0; s < n; ++s) {
            if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
        }
        return true;
    }

    // Reads one bit per length, top bit first, and checks whether the bits so far fall inside the
    // range of codes of that length. Trace for bits 1,1,0 with the lengths above: the length-1
    // check sees code 1 against first 0 and count 1, which misses; the length-2 check sees 3
    // against first 2, which misses; the length-3 check sees 6 against first 6, which gives
    // symbol[2] = s2. It returns -1 when input runs out or no code up to max_length matches.
    int decode(const Huffman& h) {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= h.max_length; ++len) {
            code |= bit();
            if (!ok_) return -1;
            const int count = h.count[len];
            if (code - first < count) return h.symbol[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    bool stored() {
        // A stored block starts at the next byte boundary. Its 16-bit LEN and NLEN are
        // little-endian, and NLEN must be the one's complement of LEN.
        pos_ = (pos_ + 7) / 8 * 8;
        size_t byte = pos_ / 8;
        if (byte + 4 > size_) return false;
        const unsigned len = data_[byte] | (data_[byte + 1] << 8);
        const unsigned nlen = data_[byte + 2] | (data_[byte + 3] << 8);
        if (nlen != (~len & 0xFFFFu)) return false;
        byte += 4;
        if (byte + len > size_) return false;
        for (unsigned i = 0; i < len; ++i) {
            if (!emit(data_[byte + i])) return false;
        }
        pos_ = (byte + len) * 8;
        return true;
    }

    bool fixed() {
        // The fixed lengths include literal/length symbols 286 and 287 so the code is complete.
        // block() still refuses those symbols and distance symbols above 29.
        uint8_t lengths[288 + 30];
        for (int s = 0; s < 144; ++s) lengths[s] = 8;
        for (int s = 144; s < 256; ++s) lengths[s] = 9;
        for (int s = 256; s < 280; ++s) lengths[s] = 7;
        for (int s = 280; s < 288; ++s) lengths[s] = 8;
        for (int s = 0; s < 30; ++s) lengths[288 + s] = 5;
        Huffman lit;
        Huffman dist;
        build(lit, lengths, 288);
        build(dist, lengths + 288, 30);
        return block(lit, dist);
    }

    bool dynamic() {
        static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int hlit = bits(5);
        const int hdist = bits(5);
        const int hclen = bits(4);
        // A value above 29 would mean more than 286 literal/length codes or more than 30 distance
        // codes.
        if (!ok_ || hlit > 29 || hdist > 29) return false;
        uint8_t cl[19] = {};
        // Code-length symbols left out of the first hclen + 4 keep length 0.
        for (int i = 0; i < hclen + 4; ++i) cl[kOrder[i]] = static_cast<uint8_t>(bits(3));
        if (!ok_) return false;
        Huffman clh;
        if (!build(clh, cl, 19)) return false;
        // The literal/length and distance lengths are read as one run, so a repeat may cross from
        // one table into the other.
        const int n = hlit + 257 + hdist + 1;
        uint8_t lengths[286 + 30] = {};
        int i = 0;
        while (i < n) {
            const int sym = decode(clh);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            int value = 0;
            int repeat = 0;
            if (sym == 16) {
                // Symbol 16 copies the previous length 3..6 times, so it cannot come first.
                // Symbols 17 and 18 write 3..10 and 11..138 zeros.
                if (i == 0) return false;
                value = lengths[i - 1];
                repeat = 3 + bits(2);
            } else if (sym == 17) {
                repeat = 3 + bits(3);
            } else {
                repeat = 11 + bits(7);
            }
            // A repeat that would run past the n declared lengths is refused.
            if (!ok_ || i + repeat > n) return false;
            while (repeat-- > 0) lengths[i++] = static_cast<uint8_t>(value);
        }
        Huffman lit;
        Huffman dist;
        if (!build(lit, lengths, hlit + 257)) return false;
        if (!build(dist, lengths + hlit + 257, hdist + 1)) return false;
        return block(lit, dist);
    }

    bool block(const Huffman& lit, const Huffman& dist) {
        static const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            const int sym = decode(lit);
            if (sym < 0) return false;
            if (sym < 256) {
                if (!emit(static_cast<uint8_t>(sym))) return false;
                continue;
            }
            if (sym == 256) return ok_;
            if (sym > 285) return false;
            // Example: symbol 266 is index 9, with base 13 and 1 extra bit, giving length 13 or
            // 14.
            const int length = kLenBase[sym - 257] + bits(kLenExtra[sym - 257]);
            const int dsym = decode(dist);
            if (dsym < 0 || dsym > 29) return false;
            // Example: distance symbol 4 has base 5 and 1 extra bit, giving a distance of 5 or 6.
            const size_t distance = kDistBase[dsym] + static_cast<size_t>(bits(kDistExtra[dsym]));
            // The distance may not reach back past the start of the output.
            if (!ok_ || distance > out_->size()) return false;
            // Copies one byte at a time, so a distance shorter than the length repeats new output.
            // For example, distance 1 with length 5 writes the last byte five more times.
            for (int k = 0; k < length; ++k) {
                if (!emit((*out_)[out_->size() - distance])) return false;
            }
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t max_;
    // pos_ counts bits, not bytes.
    size_t pos_ = 0;
    bool ok_ = true;
    bool limit_hit_ = false;
    std::vector<uint8_t>* out_ = nullptr;
};

}  // namespace kyr::test
