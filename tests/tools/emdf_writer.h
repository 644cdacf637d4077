// Builds EMDF containers bit by bit for tests: payload configuration fields,
// payload bytes, terminator and an exact container length, written at any
// bit position of a BitWriter.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tools/bit_writer.h"

namespace kyr::test {

struct EmdfPayloadSpec {
    uint32_t id = 0;                        // 1..; 31 and above use the extended form
    std::optional<uint32_t> sample_offset;  // smploffste = 1 when set
    std::optional<uint32_t> duration;       // duratione = 1 when set
    std::optional<uint32_t> group_id;       // groupide = 1 when set
    std::optional<uint8_t> codec_data;      // codecdatae = 1 when set
    bool discard_unknown = false;
    bool frame_aligned = false;  // written only when discard_unknown = 0 and no sample offset
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> declared_size;  // emdf_payload_size other than bytes.size()

    EmdfPayloadSpec& with_sample_offset(uint32_t v) {
        sample_offset = v;
        return *this;
    }
    EmdfPayloadSpec& with_duration(uint32_t v) {
        duration = v;
        return *this;
    }
    EmdfPayloadSpec& with_group(std::optional<uint32_t> v) {
        group_id = v;
        return *this;
    }
    EmdfPayloadSpec& with_codec_data(uint8_t v) {
        codec_data = v;
        return *this;
    }
    EmdfPayloadSpec& discarding() {
        discard_unknown = true;
        return *this;
    }
    EmdfPayloadSpec& aligned() {
        frame_aligned = true;
        return *this;
    }
    EmdfPayloadSpec& declaring(uint32_t size) {
        declared_size = size;
        return *this;
    }
};

inline EmdfPayloadSpec payload(uint32_t id, std::vector<uint8_t> bytes) {
    EmdfPayloadSpec p;
    p.id = id;
    p.bytes = std::move(bytes);
    return p;
}

struct EmdfContainerSpec {
    uint32_t version = 0;  // 0..2 plain; 3 and above extended
    uint32_t key_id = 0;   // 0..6 plain; 7 and above extended
    std::vector<EmdfPayloadSpec> payloads;
    bool terminator = true;
    std::vector<bool> after_terminator;  // bits written after the terminator
    std::optional<uint32_t> length;      // emdf_container_length other than the body's size
};

inline void put_emdf_payload_id(BitWriter& w, uint32_t id) {
    if (id < 31) {
        w.put(id, 5);
    } else {
        w.put(31, 5).variable_bits(id - 31, 5);
    }
}

// The container body (everything after the 16-bit length field), padded to
// whole bytes with zeros.
inline std::vector<bool> emdf_body_bits(const EmdfContainerSpec& s) {
    BitWriter w;
    if (s.version < 3) {
        w.put(s.version, 2);
    } else {
        w.put(3, 2).variable_bits(s.version - 3, 2);
    }
    if (s.key_id < 7) {
        w.put(s.key_id, 3);
    } else {
        w.put(7, 3).variable_bits(s.key_id - 7, 3);
    }
    for (const EmdfPayloadSpec& p : s.payloads) {
        put_emdf_payload_id(w, p.id);
        w.put_bit(p.sample_offset.has_value());
        if (p.sample_offset) w.variable_bits(*p.sample_offset, 11);
        w.put_bit(p.duration.has_value());
        if (p.duration) w.variable_bits(*p.duration, 11);
        w.put_bit(p.group_id.has_value());
        if (p.group_id) w.variable_bits(*p.group_id, 2);
        w.put_bit(p.codec_data.has_value());
        if (p.codec_data) w.put(*p.codec_data, 8);
        w.put_bit(p.discard_unknown);
        bool aligned = false;
        if (!p.discard_unknown && !p.sample_offset) {
            aligned = p.frame_aligned;
            w.put_bit(aligned);
            if (aligned) w.put(0, 2);
        }
        if (!p.discard_unknown && (p.sample_offset || aligned)) w.put(0, 7);
        w.variable_bits(p.declared_size.value_or(static_cast<uint32_t>(p.bytes.size())), 8);
        w.put_bytes(p.bytes);
    }
    if (s.terminator) w.put(0, 5);
    for (bool b : s.after_terminator) w.put_bit(b);
    w.align();
    std::vector<bool> bits;
    for (size_t i = 0; i < w.bit_count(); ++i) bits.push_back(((w.bytes()[i / 8] >> (7 - i % 8)) & 1) != 0);
    return bits;
}

// Appends the whole container (syncword, length, body) to `w` at its
// current bit position; returns the bit offset of the syncword.
inline size_t put_emdf_container(BitWriter& w, const EmdfContainerSpec& s) {
    const std::vector<bool> body = emdf_body_bits(s);
    const size_t at = w.bit_count();
    w.put(0x5838, 16);
    w.put(s.length.value_or(static_cast<uint32_t>(body.size() / 8)), 16);
    for (bool b : body) w.put_bit(b);
    return at;
}

inline std::vector<uint8_t> emdf_container_bytes(const EmdfContainerSpec& s) {
    BitWriter w;
    put_emdf_container(w, s);
    return w.bytes();
}

// Writes the `nbits` first bits of `bits_src` over `buf` from bit `at`
// (most significant bit first); `buf` grows with zero bytes when needed.
inline void place_bits(std::vector<uint8_t>& buf, size_t at, const std::vector<uint8_t>& bits_src, size_t nbits) {
    if ((at + nbits + 7) / 8 > buf.size()) buf.resize((at + nbits + 7) / 8, 0);
    for (size_t i = 0; i < nbits; ++i) {
        const bool bit = ((bits_src[i / 8] >> (7 - i % 8)) & 1) != 0;
        const size_t p = at + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
        if (bit) {
            buf[p / 8] |= mask;
        } else {
            buf[p / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

// Writes a whole container over `buf` from bit `at`; returns its length in bits.
inline size_t place_emdf_container(std::vector<uint8_t>& buf, size_t at, const EmdfContainerSpec& s) {
    BitWriter w;
    put_emdf_container(w, s);
    place_bits(buf, at, w.bytes(), w.bit_count());
    return w.bit_count();
}

}  // namespace kyr::test
