// EMDF container parser and JOC container selection.
#include "core/emdf_parser.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/bit_reader.h"

namespace kyr::emdf {

namespace {

constexpr const char* kStage = "emdf";
// Group limit passed to bits::variable_bits for every extensible field read here; a value needing
// more groups leaves an error in the reader, and reader_fail then reports it.
constexpr unsigned kMaxGroups = 8;

Status syntax_fail(std::string message) {
    return Status::fail(KYR_ERR_EMDF_SYNTAX, kStage, std::move(message));
}

// Appends the reader's own error text, so the message names where the read ran out.
Status truncated_fail(const bits::BitReader& reader) {
    return Status::fail(KYR_ERR_BITSTREAM_TRUNCATED, kStage,
                        std::string("EMDF bitstream truncated: ") + reader.error_text);
}

// The reader's sticky error as a Status: 11 (variable_bits groups) keeps the
// reader's text, anything else is a truncation.
Status reader_fail(const bits::BitReader& reader) {
    if (reader.error == KYR_ERR_EMDF_SYNTAX) return syntax_fail(reader.error_text);
    return truncated_fail(reader);
}

// Buffer length in bits, saturated (a buffer cannot really reach 2^61 bytes).
uint64_t bit_size(size_t size) {
    const uint64_t n = static_cast<uint64_t>(size);
    // The division avoids overflowing the multiplication; such a size reports the largest bit
    // count instead.
    if (n > std::numeric_limits<uint64_t>::max() / 8u) return std::numeric_limits<uint64_t>::max();
    return n * 8u;
}

// Bits left before the reader's limit.
uint64_t bits_left(const bits::BitReader& r) {
    // Yields 0 rather than wrapping when the position has passed the limit, so a caller comparing
    // against a minimum sees too few bits.
    return r.bit_pos >= r.bit_limit ? 0 : r.bit_limit - r.bit_pos;
}

// variable_bits with the EMDF group limit; false leaves the error in the reader.
bool vbits(bits::BitReader& r, unsigned n, uint32_t* value) {
    return bits::variable_bits(r, n, kMaxGroups, value);
}

// Copies `count` bytes starting at absolute bit `bit_offset` (already
// bounds-checked) into `dst`.
void copy_bits(const uint8_t* data, uint64_t bit_offset, uint64_t count, uint8_t* dst) {
    // Unaligned case, e.g. bit_offset 13: start 1, shift 5; each output byte joins the low 3 bits
    // of data[start + i] with the top 5 bits of data[start + i + 1]. Reading that next byte stays
    // in range because, when shift is not zero, bit_offset + 8 * count <= 8 * size forces start +
    // count < size.
    const uint64_t start = bit_offset / 8u;
    const unsigned shift = static_cast<unsigned>(bit_offset % 8u);
    if (shift == 0) {
        std::memcpy(dst, data + start, static_cast<size_t>(count));
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned hi = static_cast<unsigned>(data[start + i]) << shift;
        const unsigned lo = static_cast<unsigned>(data[start + i + 1]) >> (8u - shift);
        dst[i] = static_cast<uint8_t>((hi | lo) & 0xffu);
    }
}

// True when `count` bytes from bit `bit_offset` lie within `size` bytes
// (written so that nothing can overflow).
bool bytes_fit(size_t size, uint64_t bit_offset, uint64_t count) {
    // Subtracting before dividing keeps every value in range; e.g. size 10 (80 bits) and offset 13
    // leave 67 bits, so at most 8 whole bytes fit.
    const uint64_t total = bit_size(size);
    if (bit_offset > total) return false;
    return count <= (total - bit_offset) / 8u;
}

bool has_id(const Container& c, uint8_t id) {
    return first_payload(c, id) != nullptr;
}

Status find_joc_emdf_impl(const uint8_t* data, size_t size, Container* out, Scorer scorer, bool* auto_selected) {
    // Every marker is parsed in turn; failures are only counted, and just the first one's position
    // and message are kept for the final error.
    std::vector<uint64_t> markers;
    marker_offsets(data, size, markers);

    std::vector<Container> candidates;
    uint64_t failures = 0;
    std::string first_failure;
    for (uint64_t marker : markers) {
        Container c;
        Status st = parse_at(data, size, marker, &c);
        if (!st.ok()) {
            if (failures == 0) first_failure = "@bit" + std::to_string(marker) + ": " + st.message;
            ++failures;
            continue;
        }
        // A candidate must carry both the OAMD and the JOC payload ids; containers with only one
        // of them are dropped.
        if (has_id(c, kPayloadIdOamd) && has_id(c, kPayloadIdJoc)) candidates.push_back(c);
    }

    if (candidates.empty()) {
        std::string msg = "no contiguous EMDF container carrying ID11+ID14 in this syncframe (markers=" +
                          std::to_string(markers.size()) + ", parse_failures=" + std::to_string(failures) + ")";
        if (failures > 0) msg += "; first candidate error " + first_failure;
        return Status::fail(KYR_ERR_EMDF_TRANSPORT, kStage, std::move(msg));
    }

    // Markers come ascending, so the candidates are already sorted by
    // bit_offset (and offsets are distinct).
    std::vector<const Container*> top;
    // Keeps only top-level containers: one whose start lies strictly inside the span of an already
    // kept container is nested and skipped. It is compared only against kept containers, and the
    // ascending order guarantees any enclosing one came first.
    for (const Container& c : candidates) {
        bool inside = false;
        for (const Container* k : top) {
            const uint64_t end = k->bit_offset + 8u * k->total_bytes;
            if (k->bit_offset < c.bit_offset && c.bit_offset < end) {
                inside = true;
                break;
            }
        }
        if (!inside) top.push_back(&c);
    }

    // A single top-level container is taken without consulting the scorer, and auto_selected is
    // left as it was.
    if (top.size() == 1) {
        *out = *top.front();
        return Status{};
    }
    // The scorer can only pick a unique, strictly positive best score. Scores 3, 5, 5 give best 5
    // with count 2 and no choice; scores 5, 3, 7 reset the count on 7 and choose it. Scores of
    // zero or below are never chosen.
    if (scorer != nullptr) {
        int best = 0;
        const Container* chosen = nullptr;
        unsigned count = 0;
        for (const Container* c : top) {
            const int score = scorer(data, size, *c);
            if (score > best) {
                best = score;
                chosen = c;
                count = 1;
            } else if (score == best && score > 0) {
                ++count;
            }
        }
        if (best > 0 && count == 1 && chosen != nullptr) {
            *out = *chosen;
            if (auto_selected != nullptr) *auto_selected = true;
            return Status{};
        }
    }
    // Reached with several top-level containers and no scorer, a tie, or no positive score.
    return Status::fail(KYR_ERR_EMDF_TRANSPORT, kStage,
                        "multiple top-level JOC EMDF containers (" + std::to_string(top.size()) +
                            "); automatic selection is not defined");
}

}  // namespace

void marker_offsets(const uint8_t* data, size_t size, std::vector<uint64_t>& out) {
    out.clear();
    if (data == nullptr || size < 4) return;
    const uint64_t total = bit_size(size);
    // A syncword at bit 8i + s (s = 0..7) covers all of byte i + 1, which must
    // then hold (0x5838 >> s) & 0xff; the mask of the shifts a middle byte
    // allows skips most positions.  Each 24-bit window over bytes i, i+1,
    // i+2 is tested only for those shifts; offsets come out ascending.
    static constexpr auto kShifts = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned sh = 0; sh < 8; ++sh) t[(kSyncword >> sh) & 0xffu] |= static_cast<uint8_t>(1u << sh);
        return t;
    }();
    // The loop runs to the second-to-last byte because byte i + 1 is always part of the window.
    for (size_t i = 0; i + 1 < size; ++i) {
        const unsigned mask = kShifts[data[i + 1]];
        if (mask == 0) continue;
        // A missing third byte reads as zero; every shift that would need it also fails the length
        // test below.
        const uint32_t window = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) |
                                (i + 2 < size ? static_cast<uint32_t>(data[i + 2]) : 0u);
        for (unsigned sh = 0; sh < 8; ++sh) {
            if ((mask & (1u << sh)) == 0) continue;
            const uint64_t p = static_cast<uint64_t>(i) * 8u + sh;
            // Shifts are tried in ascending order, so once one runs past the buffer every larger
            // one does too.
            if (p + 16u > total) break;
            if (((window >> (8u - sh)) & 0xffffu) == kSyncword) out.push_back(p);
        }
    }
}

Status parse_at(const uint8_t* data, size_t size, uint64_t bit_offset, Container* out) {
    if (data == nullptr || out == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null buffer or output");
    }
    const uint64_t total = bit_size(size);
    const uint64_t b = bit_offset;
    // At least the 16 syncword bits must lie in the buffer; the test is written so that it cannot
    // wrap.
    if (b > total || total - b < 16u) return syntax_fail("EMDF syncword position beyond buffer");

    bits::BitReader r;
    r.data = data;
    r.bit_pos = b;
    r.bit_limit = total;

    const uint32_t sync = r.read(16);
    if (r.error != 0 || sync != kSyncword) {
        return syntax_fail("EMDF syncword mismatch at bit " + std::to_string(b));
    }
    const uint32_t length = r.read(16);
    if (r.error != 0) return truncated_fail(r);
    // b + 32 <= total here, and 8 * length < 2^19: no overflow.
    const uint64_t end = b + 32u + 8u * static_cast<uint64_t>(length);
    if (end > total) {
        return syntax_fail("EMDF container length " + std::to_string(length) + " exceeds buffer at bit " +
                           std::to_string(b));
    }
    // From here all reads are bounded by the container's declared end, so a malformed body reports
    // an error instead of reading the bytes that follow.
    r.bit_limit = end;

    // A value of 3 escapes to a variable_bits extension added on top; key_id below does the same
    // with 7. Only version 0 with key_id 0 is then accepted.
    uint32_t version = r.read(2);
    if (r.error == 0 && version == 3) {
        uint32_t ext = 0;
        if (vbits(r, 2, &ext)) version = 3u + ext;
    }
    if (r.error != 0) return reader_fail(r);
    uint32_t key_id = r.read(3);
    if (r.error == 0 && key_id == 7) {
        uint32_t ext = 0;
        if (vbits(r, 3, &ext)) key_id = 7u + ext;
    }
    if (r.error != 0) return reader_fail(r);
    if (version != 0 || key_id != 0) {
        return syntax_fail("unsupported EMDF version/key_id " + std::to_string(version) + "/" + std::to_string(key_id));
    }

    Container c;
    c.bit_offset = b;
    // The container size counts the 16-bit syncword and the 16-bit length field (4 bytes) plus the
    // declared body length.
    c.total_bytes = static_cast<uint64_t>(length) + 4u;
    uint64_t m = 0;
    for (;;) {
        // Payload descriptors repeat until id 0; fewer than 5 bits left means the terminator is
        // missing.
        if (bits_left(r) < 5u) return syntax_fail("EMDF container has no payload id 0 terminator");
        uint32_t id = r.read(5);
        if (r.error != 0) return reader_fail(r);
        if (id == 0) break;
        if (id == 31) {
            uint32_t ext = 0;
            if (!vbits(r, 5, &ext)) return reader_fail(r);
            id = 31u + ext;
        }
        // The id is stored as 8 bits, and the duplicate test compares those stored values.
        const uint8_t id8 = static_cast<uint8_t>(id & 0xffu);
        for (uint64_t i = 0; i < m; ++i) {
            if (c.payloads[i].id == id8) return syntax_fail("duplicate EMDF payload id " + std::to_string(id));
        }
        if (m == kMaxPayloads) return syntax_fail("EMDF payload count exceeds " + std::to_string(kMaxPayloads));

        Payload p;
        p.id = id8;
        // emdf_payload_config
        const bool smploffste = r.read(1) != 0;
        if (smploffste && !vbits(r, 11, &p.sample_offset)) return reader_fail(r);
        const bool duratione = r.read(1) != 0;
        if (duratione) {
            uint32_t duration = 0;
            if (!vbits(r, 11, &duration)) return reader_fail(r);
        }
        p.group_id_present = r.read(1) != 0;
        if (p.group_id_present) {
            uint32_t group = 0;
            if (!vbits(r, 2, &group)) return reader_fail(r);
            p.group_id = static_cast<uint8_t>(group & 0xffu);
        }
        const bool codecdatae = r.read(1) != 0;
        if (codecdatae) r.read(8);
        const bool discard_unknown = r.read(1) != 0;
        bool frame_aligned = false;
        if (!discard_unknown && !smploffste) {
            frame_aligned = r.read(1) != 0;
            if (frame_aligned) r.read(2);  // create_duplicate, remove_duplicate
        }
        if (!discard_unknown && (smploffste || frame_aligned)) r.read(7);  // priority, proc_allowed
        // The plain reads above do not check errors one by one; the reader's error is sticky, so
        // one check after them catches a read that ran out at any point.
        if (r.error != 0) return reader_fail(r);

        uint32_t payload_size = 0;
        if (!vbits(r, 8, &payload_size)) return reader_fail(r);
        const uint64_t pos = r.bit_pos;
        const uint64_t payload_bits = 8u * static_cast<uint64_t>(payload_size);
        // Written as a comparison with end - pos so that a large payload size cannot overflow the
        // sum.
        if (pos > end || payload_bits > end - pos) {
            return syntax_fail("EMDF payload id " + std::to_string(id) + " extends past container body (size " +
                               std::to_string(payload_size) + " at bit " + std::to_string(pos) + ")");
        }
        p.bit_offset = pos;
        p.size = payload_size;
        c.payloads[m] = p;
        ++m;
        // Jumps over the payload body to the next descriptor; the body itself is not read here.
        r.bit_pos = pos + payload_bits;
    }
    c.payload_count = m;
    *out = c;
    return Status{};
}

// An empty payload always passes, whatever its offset.
Status check_payload_bounds(size_t size, const Payload& payload) {
    if (payload.size == 0 || bytes_fit(size, payload.bit_offset, payload.size)) return Status{};
    return Status::fail(KYR_ERR_BITSTREAM_TRUNCATED, kStage, "payload bytes extend past the syncframe");
}

Status extract_payload_bytes(const uint8_t* data, size_t size, const Payload& payload, std::vector<uint8_t>* out) {
    if (data == nullptr || out == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null buffer or output");
    }
    out->clear();
    // A zero-size payload gives an empty output and success without touching the buffer.
    if (payload.size == 0) return Status{};
    // Bounds first, then the allocation: a descriptor that claims more bytes
    // than the syncframe holds never sizes the output.
    if (Status bounds = check_payload_bounds(size, payload); !bounds.ok()) return bounds;
    try {
        out->resize(static_cast<size_t>(payload.size));
    } catch (const std::bad_alloc&) {
        return Status::fail(KYR_ERR_OUT_OF_MEMORY, kStage, "out of memory extracting EMDF payload");
    }
    copy_bits(data, payload.bit_offset, payload.size, out->data());
    return Status{};
}

// Never fails: a container outside the buffer, or a null buffer, gives zeros of its size instead
// of its bytes.
void extract_container_bytes(const uint8_t* data, size_t size, const Container& container, std::vector<uint8_t>& out) {
    out.clear();
    if (container.total_bytes == 0) return;
    if (data != nullptr && bytes_fit(size, container.bit_offset, container.total_bytes)) {
        out.resize(static_cast<size_t>(container.total_bytes));
        copy_bits(data, container.bit_offset, container.total_bytes, out.data());
        return;
    }
    // Outside the buffer: zeros, but never more than the largest container
    // (a 16-bit length plus the syncword and length field).
    constexpr uint64_t kLargestContainer = 0xffffu + 4u;
    // A size beyond any container the 16-bit length field can express leaves the output empty.
    if (container.total_bytes <= kLargestContainer) out.assign(static_cast<size_t>(container.total_bytes), 0);
}

Status find_joc_emdf(const uint8_t* data, size_t size, Container* out, Scorer scorer, bool* auto_selected) {
    if (data == nullptr || out == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null buffer or output");
    }
    // The vectors and strings built during selection may throw bad_alloc; it becomes an
    // out-of-memory status here.
    try {
        return find_joc_emdf_impl(data, size, out, scorer, auto_selected);
    } catch (const std::bad_alloc&) {
        return Status::fail(KYR_ERR_OUT_OF_MEMORY, kStage, "out of memory selecting the JOC EMDF container");
    }
}

Status find_joc_emdf_optional(const uint8_t* data, size_t size, bool* present, Container* out, Scorer scorer,
                              bool* auto_selected) {
    if (present == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null presence flag");
    Status st = find_joc_emdf(data, size, out, scorer, auto_selected);
    if (st.ok()) {
        *present = true;
        return st;
    }
    // A transport failure means no container was found, reported as absent with success, except
    // when several top-level containers could not be told apart, which stays a failure. Other
    // error codes are returned as they are, and present is then left unchanged.
    if (st.code == KYR_ERR_EMDF_TRANSPORT) {
        // rfind with position 0 tests whether the message starts with this text.
        if (st.message.rfind("multiple top-level", 0) == 0) return st;
        *present = false;
        return Status{};
    }
    return st;
}

}  // namespace kyr::emdf
