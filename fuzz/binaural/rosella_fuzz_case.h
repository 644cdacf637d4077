// One case of the personalized-headphone runtime's fuzz targets, read from
// the input: options, two pinned object positions (NaN and huge values
// included), a programme to render, and a small valid model edited by the
// input (any value written into any coefficient table, tables shortened or
// grown, words and scalars replaced, profile values replaced).
//
// Input layout: mode, filterbank and programme (bit 0 the bank kind, bits 1
// and 2 the programme), room impulse slots, six doubles of pins, then up to
// 16 edits.  rosella_runtime opens the runtime on the case; rosella_render
// opens it and renders the programme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binaural/rosella_renderer.h"

namespace kyr::fuzz::rosella {

using hrtf::RosellaModel;

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
    float f32() {
        const uint32_t bits = u32();
        float v = 0.0f;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64() {
        const uint64_t bits = u32() | (static_cast<uint64_t>(u32()) << 32);
        double v = 0.0;
        std::memcpy(&v, &bits, 8);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline RosellaModel make_base_model() {
    RosellaModel m;
    m.qmf_channels = 64;
    m.a_pair_words = {1, 2, 3};
    m.a_pair_values = {0.5f, 0.4f, 0.3f};
    m.a_grid_16.assign(1280, 0.1f);
    m.a_length_words = {5, 7, 11, 13};
    m.a_word_1049 = 4;
    m.a_grid_8.assign(640, 0.5f);
    m.a_values_16.assign(16, -0.5f);
    for (size_t i = 0; i < 4; ++i) m.a_values_16[5 * i] = 0.5f;
    m.a_grid_4.assign(320, 0.3f);
    m.a_item_words = {2, 3};
    m.a_item_grids.assign(320, 0.08f);
    m.a_item_values.assign(32, 0.1f);
    m.sample_rate = 48000;
    m.ear_terms_0.assign(36, 0.0f);
    m.ear_terms_1.assign(36, 0.0f);
    m.ear_terms_0[2] = -0.3f;
    m.ear_terms_1[2] = 0.3f;
    m.field_0.resize(5760);
    m.field_1.resize(5760);
    for (size_t i = 0; i < 5760; ++i) {
        m.field_0[i] = static_cast<float>((i * 37) % 101) / 100.0f - 0.5f;
        m.field_1[i] = static_cast<float>((i * 53) % 97) / 100.0f - 0.5f;
    }
    m.hybrid_group_flags = {1, 0, 2, 1, 0, 0, 1, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    m.hybrid_values = {-0.1f, -0.2f, -0.3f, -0.4f, -0.5f};
    m.b_values_5 = {0.1f, 1.0f, 1.0f, 0.5f, 0.5f};
    m.b_scalar_0 = 0.25f;
    m.b_scalar_1 = 1.0f;
    m.b_word_0 = 1;
    for (auto& p : m.distance_profiles) p.values = {-2, 2, -2, 2, -2, 2, 2.0f, 0.04f, 1, 1, 1, 0.2f};
    return m;
}

// Made once per process: every case starts from a copy.
inline const RosellaModel& base_model() {
    static const RosellaModel model = make_base_model();
    return model;
}

inline std::vector<float>* float_table(RosellaModel& m, uint8_t id) {
    std::vector<float>* tables[] = {&m.a_pair_values, &m.a_grid_16,     &m.a_grid_8,    &m.a_values_16, &m.a_grid_4,
                                    &m.a_item_grids,  &m.a_item_values, &m.ear_terms_0, &m.ear_terms_1, &m.field_0,
                                    &m.field_1,       &m.hybrid_values, &m.b_values_5};
    return tables[id % (sizeof(tables) / sizeof(tables[0]))];
}

inline std::vector<int32_t>* int_table(RosellaModel& m, uint8_t id) {
    std::vector<int32_t>* tables[] = {&m.a_pair_words, &m.a_item_words, &m.hybrid_group_flags};
    return tables[id % 3];
}

inline void edit(RosellaModel& m, Bytes& in) {
    switch (in.u8() % 7) {
        case 0: {
            std::vector<float>* t = float_table(m, in.u8());
            const size_t index = in.u16();
            const float v = in.f32();
            if (!t->empty()) (*t)[index % t->size()] = v;
            break;
        }
        case 1: {
            std::vector<float>* t = float_table(m, in.u8());
            t->resize(in.u16() % 6000);
            break;
        }
        case 2: {
            std::vector<int32_t>* t = int_table(m, in.u8());
            const size_t index = in.u8();
            const int32_t v = static_cast<int32_t>(in.u32());
            if (!t->empty()) (*t)[index % t->size()] = v;
            break;
        }
        case 3: {
            std::vector<int32_t>* t = int_table(m, in.u8());
            t->resize(in.u8() % 100, static_cast<int32_t>(in.u8() % 8));
            break;
        }
        case 4: {
            const uint8_t which = in.u8() % 7;
            const uint32_t v = which == 6 ? in.u32() : in.u16();
            if (which < 4) m.a_length_words[which] = v;
            if (which == 4) m.a_word_1049 = v;
            if (which == 5) m.qmf_channels = v;
            if (which == 6) m.sample_rate = v;
            break;
        }
        case 5: {
            const uint8_t which = in.u8() % 4;
            const uint32_t bits = in.u32();
            float v = 0.0f;
            std::memcpy(&v, &bits, 4);
            if (which == 0) m.a_mode_value = v;
            if (which == 1) m.b_scalar_0 = v;
            if (which == 2) m.b_scalar_1 = v;
            if (which == 3) m.b_word_0 = static_cast<int32_t>(bits);
            break;
        }
        default: {
            const uint8_t which = in.u8();
            m.distance_profiles[(which >> 4) % 4].values[(which & 15) % 12] = in.f32();
            break;
        }
    }
}

// What rosella_render does after a successful open.  Every programme but
// the last renders one frame (three blocks) with its update, which gives
// the pins to the timeline; a tail is silence rendered by finish.  The room
// convolution's transform size follows the slots of a call: a one-block
// tail always takes another size than the frame, a two-block tail the same
// one when the room impulse is 2 to 9 slots long.
enum class Programme {
    frame,              // the frame, rendered as it is submitted; no tail
    frame_and_tail,     // the frame, then a one-block tail
    buffered_and_tail,  // the frame held in a two-frame chunk, rendered by finish before a two-block tail
    tail,               // a one-block tail alone: no update, the timeline at its start
};

inline uint32_t tail_frames(Programme p) {
    switch (p) {
        case Programme::frame: return 0;
        case Programme::buffered_and_tail: return 1024;
        default: return 512;
    }
}

struct Case {
    hrtf::RosellaRenderOptions options;
    Programme programme = Programme::frame;
    double pins[2][3] = {};
    RosellaModel model;
};

// Fills `c` (which may hold an earlier case: its model's arrays are
// reused).  The room impulse's cost grows with its length; up to 16 slots
// still both stop short of the base model's longest FDN delay (13 slots)
// and run through it.
inline void read_case(const uint8_t* data, size_t size, Case& c) {
    Bytes in(data, size);
    c.options = hrtf::RosellaRenderOptions{};
    c.options.mode = static_cast<int32_t>(in.u8() % 5);
    const uint8_t bank_and_programme = in.u8();
    c.options.filterbank = 1 + bank_and_programme % 2;
    c.programme = static_cast<Programme>((bank_and_programme >> 1) % 4);
    c.options.room_impulse_slots = 1 + in.u8() % 16;
    c.options.chunk_frames = c.programme == Programme::buffered_and_tail ? 2 : 1;
    for (auto& p : c.pins) {
        for (double& v : p) v = in.f64();
    }
    c.model = base_model();
    for (int edits = 0; edits < 16 && in.more(); ++edits) edit(c.model, in);
}

}  // namespace kyr::fuzz::rosella
