// ekyr_speaker_renderer_process over arbitrary arguments: layout, block
// count, controls (raw bytes, so sizes, versions and modes may be wrong),
// events with arbitrary offsets, ramps, positions, regions and gains, and
// any of the optional arrays left out.  Every call must return 0 with an
// empty error text and finite samples, or -1 with a text, and write nothing
// outside `out`.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ekyr_speaker.h"

namespace {

// The first input byte picks one of these thirteen layout bitfields, by its value mod 13.
const uint32_t kBitfields[13] = {1, 7, 9, 15, 31, 1039, 2575, 1055, 2591, 2719, 3743, 25, 63};

// Bytes reads the input front to back. Past its end every read yields 0, so input of any length
// still supplies every argument.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Two byte reads are combined into 16 bits. u32 below combines two 16-bit reads in the same
    // way.
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
    // fill copies n bytes. Bytes beyond the input are written as 0.
    void fill(void* dst, size_t n) {
        auto* d = static_cast<uint8_t*>(dst);
        for (size_t i = 0; i < n; ++i) d[i] = u8();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const uint32_t bitfield = kBitfields[in.u8() % 13];
    ekyr_speaker_renderer* r = ekyr_speaker_renderer_create(bitfield);
    // The layout's renderer may fail to be created. The input then ends with nothing tested.
    if (r == nullptr) return 0;
    const size_t channels = static_cast<size_t>(ekyr_speaker_layout_channel_count(bitfield));
    const uint8_t flags = in.u8();
    // Bit 0 of flags gives one or two process calls on the same renderer.
    const int calls = 1 + (flags & 1);
    for (int call = 0; call < calls; ++call) {
        const uint8_t shape = in.u8();
        // Mostly whole blocks (0 to 4), sometimes a stray count.
        uint32_t samples = 32u * (shape & 7u) / 2u;
        // Bit 3 of shape replaces the block-based count with any byte value from 0 to 255.
        if ((shape & 8u) != 0) samples = in.u8();
        // Bits 4 and 5 of shape give 0 to 3 events.
        const uint32_t events = (shape >> 4) & 3u;
        // In present, bit 0 passes controls and bit 1 passes the renderer. Bits 2 to 7 each pass
        // null for pcm, offsets, ramps, positions, regions or gains.
        const uint8_t present = in.u8();

        // The input always holds 16 channels per sample, whatever the layout.
        std::vector<float> pcm(static_cast<size_t>(samples) * 16);
        // Each byte is read as signed and divided by 64, giving -2.0 up to about 1.98.
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(static_cast<int8_t>(in.u8())) / 64.0f;
        // At least one element, so that a call of 0 samples gets a valid pointer.
        std::vector<double> out(std::max<size_t>(1, static_cast<size_t>(samples) * channels));

        ekyr_speaker_controls controls;
        // Controls start zeroed with size 72 and version 1. Bit 0 of which then overwrites the
        // whole struct with raw bytes, size and version included.
        std::memset(&controls, 0, sizeof controls);
        controls.struct_size = 72;
        controls.struct_version = 1;
        if ((present & 1u) != 0) {
            const uint8_t which = in.u8();
            if ((which & 1u) != 0) in.fill(&controls, sizeof controls);
            // Bits 1 and 2 of which keep the raw warp and trim modes. Otherwise warp gets 0 to 3
            // and trim gets 0 to 2.
            controls.warp_mode = (which & 2u) != 0 ? controls.warp_mode : in.u8() % 4u;
            controls.trim_mode = (which & 4u) != 0 ? controls.trim_mode : in.u8() % 3u;
        }

        std::vector<uint32_t> offsets(events), ramps(events);
        // Each event holds 45 positions, three for each of 15 entries, plus 15 regions, elevations
        // and gains.
        std::vector<uint16_t> positions(events * 45);
        std::vector<uint8_t> regions(events * 15), elevation(events * 15);
        std::vector<double> gains(events * 15);
        for (uint32_t e = 0; e < events; ++e) {
            // A set high bit in the first byte chooses a full 32-bit offset, otherwise a single
            // byte. Ramps choose between 32 and 16 bits the same way.
            offsets[e] = (in.u8() & 0x80u) != 0 ? in.u32() : in.u8();
            ramps[e] = (in.u8() & 0x80u) != 0 ? in.u32() : in.u16();
            // Bit 0 keeps the top bit of the position, otherwise it is masked to 0..0x7FFF.
            for (size_t i = 0; i < 45; ++i) positions[e * 45 + i] = (in.u8() & 1u) != 0 ? in.u16() : in.u16() & 0x7FFF;
            for (size_t k = 0; k < 15; ++k) {
                regions[e * 15 + k] = in.u8() % 8u;
                elevation[e * 15 + k] = in.u8();
                const uint8_t g = in.u8();
                // A gain byte of 255 gives infinity, 254 the maximum gain constant and 253 the
                // most negative double. Any other byte g gives g/100, that is 0 to 2.52.
                gains[e * 15 + k] = g == 255   ? std::numeric_limits<double>::infinity()
                                    : g == 254 ? EKYR_SPEAKER_MAX_GAIN
                                    : g == 253 ? -std::numeric_limits<double>::max()
                                               : g / 100.0;
            }
        }
        // Elevation is always passed, while every other array may be null.
        const int32_t rc = ekyr_speaker_renderer_process(
            (present & 2u) != 0 ? r : nullptr, (present & 4u) != 0 ? nullptr : pcm.data(), samples, events,
            (present & 8u) != 0 ? nullptr : offsets.data(), (present & 16u) != 0 ? nullptr : ramps.data(),
            (present & 32u) != 0 ? nullptr : positions.data(), (present & 64u) != 0 ? nullptr : regions.data(),
            elevation.data(), (present & 128u) != 0 ? nullptr : gains.data(), (present & 1u) != 0 ? &controls : nullptr,
            out.data());
        // The error text is read from the created renderer even when the call was given null.
        const char* text = ekyr_speaker_renderer_last_error(r);
        if (rc != 0 && rc != -1) __builtin_trap();
        if ((present & 2u) != 0) {
            // The text is checked only when the renderer was passed: it must be empty exactly when
            // the call returned 0.
            if ((rc == 0) != (text[0] == '\0')) __builtin_trap();
        }
        // Within the ranges every sample rendered is finite.
        if (rc == 0) {
            // Only the first samples times channels values are checked. out has one extra element
            // when samples is 0.
            for (size_t i = 0; i < static_cast<size_t>(samples) * channels; ++i) {
                if (!std::isfinite(out[i])) __builtin_trap();
            }
        }
    }
    // The renderer is destroyed once, after all calls.
    ekyr_speaker_renderer_destroy(r);
    return 0;
}
