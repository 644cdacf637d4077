// Raw DEFLATE decoding with two-level lookup tables.
//
// A code is looked up by its first few bits (10 for literals/lengths, 8 for
// distances, 7 for code lengths); longer codes continue in a second-level
// table.  The tables give exactly what reading the canonical code one bit at
// a time would give, also for the incomplete and over-subscribed codes that
// a stream may carry: in that bit-by-bit procedure the k-th symbol of length
// L matches the L-bit code first(L) + k, with first(1) = 0 and
// first(L + 1) = 2 * (first(L) + count(L)), and a code of L bits at or above
// 2^L can never be reached.  Reachable codes therefore form a prefix-free
// set, and every bit pattern that matches none of them fails, as it does when
// read bit by bit.
#include "formats/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace kyr::io {
namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kLitRootBits = 10;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kCodeLenRootBits = 7;

// Table entry: bits 0-4 the code bits to consume (the root bits for a link),
// bits 5-7 the kind, bits 8-11 the extra bits (for a link: the index bits of
// its second-level table), bits 16-31 the value (literal byte, length or
// distance base, code-length symbol, or the link's table offset).
enum Kind : uint32_t { kLiteral = 0, kBase = 1, kEnd = 2, kLink = 3, kInvalid = 4 };

constexpr uint32_t make_entry(Kind kind, uint32_t value, uint32_t extra, uint32_t bits) {
    return (value << 16) | (extra << 8) | (static_cast<uint32_t>(kind) << 5) | bits;
}
constexpr uint32_t kInvalidEntry = make_entry(kInvalid, 0, 0, 0);

inline uint32_t entry_bits(uint32_t e) {
    return e & 31u;
}
inline uint32_t entry_kind(uint32_t e) {
    return (e >> 5) & 7u;
}
inline uint32_t entry_extra(uint32_t e) {
    return (e >> 8) & 15u;
}
inline uint32_t entry_value(uint32_t e) {
    return e >> 16;
}

enum class Alphabet { literal_length, distance, code_length };

uint32_t symbol_entry(Alphabet alphabet, unsigned symbol) {
    switch (alphabet) {
        case Alphabet::literal_length:
            if (symbol < 256) return make_entry(kLiteral, symbol, 0, 0);
            if (symbol == 256) return make_entry(kEnd, 0, 0, 0);
            // 286 and 287 have codes in the fixed code but no meaning.
            if (symbol > 285) return kInvalidEntry;
            return make_entry(kBase, kLengthBase[symbol - 257], kLengthExtra[symbol - 257], 0);
        case Alphabet::distance:
            if (symbol >= 30) return kInvalidEntry;
            return make_entry(kBase, kDistanceBase[symbol], kDistanceExtra[symbol], 0);
        case Alphabet::code_length: return make_entry(kLiteral, symbol, 0, 0);
    }
    return kInvalidEntry;
}

uint32_t reverse_bits(uint32_t code, unsigned length) {
    uint32_t r = 0;
    for (unsigned i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    return r;
}

struct HuffmanTable {
    std::vector<uint32_t> entries;  // root table, then the second-level tables
    unsigned root_bits = 0;
};

// Builds the lookup table of the canonical code given by `lengths` (0..15,
// n symbols).  False when no symbol has a code.
bool build_table(const uint8_t* lengths, unsigned n, unsigned root_bits, Alphabet alphabet, HuffmanTable& table) {
    std::array<uint32_t, 16> count{};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    bool any = false;
    for (unsigned len = 1; len < 16; ++len) any = any || count[len] != 0;
    if (!any) return false;

    std::array<uint32_t, 16> next{};
    uint32_t first = 0;
    for (unsigned len = 1; len < 16; ++len) {
        next[len] = first;
        first = (first + count[len]) << 1;
    }

    const uint32_t root_size = 1u << root_bits;
    table.root_bits = root_bits;
    table.entries.assign(root_size, kInvalidEntry);
    // Reversed code of each reachable symbol longer than the root (0 marks
    // none), and the widest second-level index each root prefix needs.
    std::array<uint16_t, 288> long_code{};
    std::array<uint8_t, 1u << kLitRootBits> sub_bits{};
    bool any_long = false;
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const uint32_t code = next[len]++;
        if ((code >> len) != 0) continue;  // never reached
        const uint32_t rev = reverse_bits(code, len);
        if (len <= root_bits) {
            const uint32_t e = symbol_entry(alphabet, s) | len;
            for (uint32_t i = rev; i < root_size; i += 1u << len) table.entries[i] = e;
        } else {
            long_code[s] = static_cast<uint16_t>(rev | 0x8000u);
            uint8_t& w = sub_bits[rev & (root_size - 1)];
            w = std::max(w, static_cast<uint8_t>(len - root_bits));
            any_long = true;
        }
    }
    if (!any_long) return true;

    std::array<uint32_t, 1u << kLitRootBits> sub_offset{};
    uint32_t total = root_size;
    for (uint32_t p = 0; p < root_size; ++p) {
        if (sub_bits[p] == 0) continue;
        sub_offset[p] = total;
        table.entries[p] = make_entry(kLink, total, sub_bits[p], root_bits);
        total += 1u << sub_bits[p];
    }
    table.entries.resize(total, kInvalidEntry);
    for (unsigned s = 0; s < n; ++s) {
        if (long_code[s] == 0) continue;
        const uint32_t rev = long_code[s] & 0x7FFFu;
        const unsigned len = lengths[s];
        const uint32_t prefix = rev & (root_size - 1);
        const unsigned rest = len - root_bits;
        const uint32_t e = symbol_entry(alphabet, s) | rest;
        const uint32_t size = 1u << sub_bits[prefix];
        for (uint32_t i = rev >> root_bits; i < size; i += 1u << rest) table.entries[sub_offset[prefix] + i] = e;
    }
    return true;
}

struct FixedTables {
    HuffmanTable literal_length;
    HuffmanTable distance;
};

const FixedTables& fixed_tables() {
    static const FixedTables tables = [] {
        FixedTables t;
        std::array<uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, uint8_t{8});
        std::fill(lit.begin() + 144, lit.begin() + 256, uint8_t{9});
        std::fill(lit.begin() + 256, lit.begin() + 280, uint8_t{7});
        std::fill(lit.begin() + 280, lit.end(), uint8_t{8});
        build_table(lit.data(), 288, kLitRootBits, Alphabet::literal_length, t.literal_length);
        std::array<uint8_t, 30> dist{};
        dist.fill(5);
        build_table(dist.data(), 30, kDistRootBits, Alphabet::distance, t.distance);
        return t;
    }();
    return tables;
}

// Least-significant-bit-first reader with a 64-bit buffer.  Past the end of
// the data it feeds zero bytes and counts them, so a read past the end is
// seen as consumed bits beyond the data (ok() false).
class LsbBitReader {
public:
    LsbBitReader(const uint8_t* data, size_t size) : begin_(data), next_(data), end_(data + size), size_(size) {}

    // At least 56 bits in the buffer afterwards.  False when bits past the
    // end of the data have already been consumed.
    bool refill() {
        if (end_ - next_ >= 8) {
            uint64_t word;
            std::memcpy(&word, next_, 8);
            buf_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        const bool within = padded_ * 8 <= count_;
        while (count_ <= 56) {
            if (next_ < end_) {
                buf_ |= static_cast<uint64_t>(*next_++) << count_;
            } else {
                ++padded_;
            }
            count_ += 8;
        }
        return within;
    }

    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1)); }
    void consume(unsigned n) {
        buf_ >>= n;
        count_ -= n;
    }
    // Reads n (at most 32) bits, first bit least significant.
    uint32_t bits(unsigned n) {
        if (count_ < n) refill();
        const uint32_t v = peek(n);
        consume(n);
        return v;
    }

    uint64_t consumed_bits() const {
        return (static_cast<uint64_t>(next_ - begin_) + padded_) * 8 - static_cast<uint64_t>(count_);
    }
    bool ok() const { return padded_ * 8 <= count_; }
    bool at_end() const { return consumed_bits() >= static_cast<uint64_t>(size_) * 8; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return begin_; }

    // Continues at byte `pos` with an empty buffer.
    void restart_at(size_t pos) {
        next_ = begin_ + pos;
        buf_ = 0;
        count_ = 0;
        padded_ = 0;
    }

private:
    const uint8_t* begin_;
    const uint8_t* next_;
    const uint8_t* end_;
    size_t size_;
    uint64_t buf_ = 0;
    unsigned count_ = 0;
    uint64_t padded_ = 0;
};

// Copies slack: fast match copies may write up to this many bytes past the
// end of the match (inside the buffer, later overwritten or cut off).
constexpr size_t kCopySlack = 16;

class Inflater {
public:
    Inflater(const uint8_t* data, size_t size, std::vector<uint8_t>* out, uint64_t limit)
        : in_(data, size), out_(out), limit_(limit) {}

    bool run() {
        const uint64_t initial = std::min<uint64_t>(limit_, std::max<uint64_t>(uint64_t{64} << 10, in_.size() * 4ull));
        if (!resize_buffer(static_cast<size_t>(initial))) return finish(false);
        for (;;) {
            if (in_.at_end()) return fail(InflateFailure::bad_data);  // no final block
            in_.refill();
            const uint32_t final_block = in_.bits(1);
            const uint32_t type = in_.bits(2);
            if (!in_.ok()) return fail(InflateFailure::bad_data);
            bool good = false;
            switch (type) {
                case 0: good = inflate_stored(); break;
                case 1: good = inflate_fixed(); break;
                case 2: good = inflate_dynamic(); break;
                default: failure_ = InflateFailure::bad_data; break;
            }
            if (!good) return finish(false);
            if (final_block != 0) return finish(true);
        }
    }

    InflateFailure failure() const { return failure_; }

private:
    bool fail(InflateFailure why) {
        failure_ = why;
        return finish(false);
    }
    bool bad() {
        failure_ = InflateFailure::bad_data;
        return false;
    }

    bool finish(bool result) {
        out_->resize(produced());
        return result;
    }

    size_t produced() const { return static_cast<size_t>(op_ - base_); }

    bool resize_buffer(size_t capacity) {
        const size_t used = produced();
        try {
            // Exactly this much: the growth policy, not the vector's, bounds
            // the memory held.
            out_->reserve(capacity);
            out_->resize(capacity);
        } catch (const std::bad_alloc&) {
            // The vector is unchanged when its growth fails.
            failure_ = InflateFailure::out_of_memory;
            return false;
        }
        base_ = out_->data();
        op_ = base_ + used;
        end_ = base_ + capacity;
        return true;
    }

    // Room for n more bytes; fails when the output would pass the limit.
    bool reserve(size_t n) {
        if (static_cast<size_t>(end_ - op_) >= n) return true;
        const uint64_t need = static_cast<uint64_t>(produced()) + n;
        if (need > limit_) {
            failure_ = InflateFailure::output_limit;
            return false;
        }
        const uint64_t doubled = static_cast<uint64_t>(end_ - base_) * 2;
        const uint64_t capacity = std::min<uint64_t>(limit_, std::max<uint64_t>(need + 4096, doubled));
        return resize_buffer(static_cast<size_t>(capacity));
    }

    bool inflate_stored() {
        const size_t size = in_.size();
        const uint8_t* data = in_.data();
        size_t pos = static_cast<size_t>((in_.consumed_bits() + 7) / 8);
        if (pos > size || size - pos < 4) return bad();
        const uint32_t len = data[pos] | (uint32_t{data[pos + 1]} << 8);
        const uint32_t nlen = data[pos + 2] | (uint32_t{data[pos + 3]} << 8);
        if (nlen != (~len & 0xFFFFu)) return bad();
        pos += 4;
        if (size - pos < len) return bad();
        if (!reserve(len)) return false;
        if (len != 0) std::memcpy(op_, data + pos, len);
        op_ += len;
        in_.restart_at(pos + len);
        return true;
    }

    bool inflate_fixed() {
        const FixedTables& t = fixed_tables();
        return inflate_block_data(t.literal_length, t.distance);
    }

    bool inflate_dynamic() {
        in_.refill();
        const unsigned hlit = in_.bits(5) + 257;
        const unsigned hdist = in_.bits(5) + 1;
        const unsigned hclen = in_.bits(4) + 4;
        if (hlit > 286 || hdist > 30) return bad();
        std::array<uint8_t, 19> code_length_lengths{};
        for (unsigned i = 0; i < hclen; ++i) {
            code_length_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.bits(3));
        }
        if (!in_.ok()) return bad();
        if (!build_table(code_length_lengths.data(), 19, kCodeLenRootBits, Alphabet::code_length, code_lengths_)) {
            return bad();
        }
        std::array<uint8_t, 286 + 30> lengths{};
        const unsigned n = hlit + hdist;
        unsigned i = 0;
        while (i < n) {
            if (!in_.refill()) return bad();
            const uint32_t e = code_lengths_.entries[in_.peek(kCodeLenRootBits)];
            if (entry_kind(e) == kInvalid) return bad();
            in_.consume(entry_bits(e));
            const uint32_t symbol = entry_value(e);
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (i == 0) return bad();
                value = lengths[i - 1];
                repeat = 3 + in_.bits(2);
            } else if (symbol == 17) {
                repeat = 3 + in_.bits(3);
            } else {
                repeat = 11 + in_.bits(7);
            }
            if (repeat > n - i) return bad();
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }
        if (!in_.ok()) return bad();
        if (!build_table(lengths.data(), hlit, kLitRootBits, Alphabet::literal_length, literal_length_)) return bad();
        if (!build_table(lengths.data() + hlit, hdist, kDistRootBits, Alphabet::distance, distance_)) return bad();
        return inflate_block_data(literal_length_, distance_);
    }

    // Copies a match of `length` bytes from `distance` back; the buffer has
    // room for length + kCopySlack bytes at op_.
    static void copy_match(uint8_t* op, size_t distance, size_t length) {
        const uint8_t* src = op - distance;
        uint8_t* const stop = op + length;
        if (distance >= 16) {
            do {
                std::memcpy(op, src, 16);
                op += 16;
                src += 16;
            } while (op < stop);
        } else if (distance >= 8) {
            do {
                std::memcpy(op, src, 8);
                op += 8;
                src += 8;
            } while (op < stop);
        } else if (distance == 1) {
            std::memset(op, *src, length);
        } else {
            // The pattern repeats every `distance` bytes, so also every
            // `step` bytes, a multiple of it that allows 8-byte copies.
            const size_t step = distance * ((8 + distance - 1) / distance);
            const size_t head = std::min(step, length);
            for (size_t k = 0; k < head; ++k) op[k] = src[k];
            op += head;
            while (op < stop) {
                std::memcpy(op, op - step, 8);
                op += 8;
            }
        }
    }

    bool inflate_block_data(const HuffmanTable& lit, const HuffmanTable& dist) {
        const uint32_t* const lt = lit.entries.data();
        const uint32_t* const dt = dist.entries.data();
        const unsigned lroot = lit.root_bits;
        const unsigned droot = dist.root_bits;
        for (;;) {
            if (!in_.refill()) return bad();
            uint32_t e = lt[in_.peek(lroot)];
            if (entry_kind(e) == kLink) {
                in_.consume(lroot);
                e = lt[entry_value(e) + in_.peek(entry_extra(e))];
            }
            in_.consume(entry_bits(e));
            const uint32_t kind = entry_kind(e);
            if (kind == kLiteral) {
                if (op_ == end_ && !reserve(1)) return false;
                *op_++ = static_cast<uint8_t>(entry_value(e));
                continue;
            }
            if (kind != kBase) {
                if (kind == kEnd && in_.ok()) return true;
                return bad();
            }
            const uint32_t extra = entry_extra(e);
            const size_t length = entry_value(e) + in_.peek(extra);
            in_.consume(extra);

            uint32_t d = dt[in_.peek(droot)];
            if (entry_kind(d) == kLink) {
                in_.consume(droot);
                d = dt[entry_value(d) + in_.peek(entry_extra(d))];
            }
            in_.consume(entry_bits(d));
            if (entry_kind(d) != kBase) return bad();
            const uint32_t dextra = entry_extra(d);
            const size_t distance = entry_value(d) + in_.peek(dextra);
            in_.consume(dextra);
            if (distance > produced()) return bad();

            if (static_cast<size_t>(end_ - op_) < length + kCopySlack && !reserve(length + kCopySlack)) {
                if (failure_ != InflateFailure::output_limit) return false;
                // Close to the output limit: no room for the slack, so the
                // match is copied exactly, byte by byte.
                failure_ = InflateFailure::none;
                if (!reserve(length)) return false;
                const uint8_t* src = op_ - distance;
                for (size_t k = 0; k < length; ++k) op_[k] = src[k];
                op_ += length;
                continue;
            }
            copy_match(op_, distance, length);
            op_ += length;
        }
    }

    LsbBitReader in_;
    std::vector<uint8_t>* out_;
    uint64_t limit_;
    uint8_t* base_ = nullptr;
    uint8_t* op_ = nullptr;
    uint8_t* end_ = nullptr;
    InflateFailure failure_ = InflateFailure::none;
    HuffmanTable code_lengths_;
    HuffmanTable literal_length_;
    HuffmanTable distance_;
};

}  // namespace

bool inflate_raw(const uint8_t* data, size_t size, std::vector<uint8_t>* out, uint64_t max_output,
                 InflateFailure* failure) noexcept {
    if (failure != nullptr) *failure = InflateFailure::none;
    if (data == nullptr || out == nullptr) {
        if (failure != nullptr) *failure = InflateFailure::bad_data;
        return false;
    }
    out->clear();
    InflateFailure why = InflateFailure::none;
    bool ok = false;
    try {
        Inflater inflater(data, size, out, max_output);
        ok = inflater.run();
        why = inflater.failure();
    } catch (const std::bad_alloc&) {
        why = InflateFailure::out_of_memory;
        ok = false;
        out->clear();
    }
    if (!ok && why == InflateFailure::none) why = InflateFailure::bad_data;
    if (failure != nullptr) *failure = ok ? InflateFailure::none : why;
    return ok;
}

}  // namespace kyr::io
