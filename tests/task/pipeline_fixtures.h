// Synthetic programmes for the conversion pipeline tests: streams of E-AC-3
// syncframes carrying JOC and OAMD payloads (or none), and interleaved
// float32 core PCM to go with them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/joc_syncframe.h"
#include "tools/syncframe.h"

namespace kyr::test {

// Three objects whose JOC matrices are not zero, so that the rebuilt
// object planes carry signal.
inline JocFrameSpec audible_spec() {
    JocFrameSpec s;
    s.objects = 3;
    return s;
}

// An independent 5.1 syncframe whose EMDF container holds `oamd` and a JOC
// payload that routes core channel k into object k + 1 with a non-zero
// coefficient, so that the rebuilt object planes carry signal.
inline std::vector<uint8_t> audible_frame_with(const EmdfPayloadSpec& oamd) {
    const JocFrameSpec s = audible_spec();
    JocPayloadSpec joc;
    joc.dmx = s.dmx;
    joc.objects.resize(s.objects);
    for (size_t o = 0; o < joc.objects.size(); ++o) {
        joc.objects[o].generic = {std::vector<std::vector<int>>(5, std::vector<int>{0})};
        joc.objects[o].generic[0][o][0] = 20;
    }
    Eac3HeaderSpec header;
    header.frame_bytes = s.frame_bytes;
    std::vector<uint8_t> frame = make_eac3_frame(header);
    EmdfContainerSpec container;
    container.payloads.push_back(oamd);
    container.payloads.push_back(payload(14, joc_payload_bytes(joc)));
    const std::vector<uint8_t> bytes = emdf_container_bytes(container);
    for (size_t i = 0; i < bytes.size() && s.container_byte + i < frame.size(); ++i) {
        frame[s.container_byte + i] = bytes[i];
    }
    return frame;
}

inline std::vector<uint8_t> audible_joc_frame() {
    return audible_frame_with(payload(11, oamd_payload_for(audible_spec())));
}

// An audible JOC syncframe whose three objects sit at coarse x position
// `cx` and whose OAMD payload carries the EMDF sample offset `oamd_offset`.
inline std::vector<uint8_t> joc_frame_at(unsigned cx, std::optional<uint32_t> oamd_offset) {
    const unsigned objects = audible_spec().objects;
    BitWriter body;
    oamd_test::put_update_info(body);
    for (unsigned k = 0; k < objects; ++k) oamd_test::put_dynamic_block0(body, cx, 20 + k, 0);
    BitWriter w;
    oamd::put_header(w, 0, objects);
    oamd::put_dynamic_program(w, objects);
    oamd::put_element_list_header(w, false, 1);
    oamd::put_element(w, 1, body);
    EmdfPayloadSpec oamd_payload = payload(11, oamd::finish(w));
    oamd_payload.sample_offset = oamd_offset;
    return audible_frame_with(oamd_payload);
}

// `frames` syncframes: frame f carries JOC when `with_joc(f)`, else it is a
// plain 5.1 syncframe.
inline std::vector<uint8_t> joc_programme(uint64_t frames, const std::function<bool(uint64_t)>& with_joc = nullptr) {
    const std::vector<uint8_t> joc = audible_joc_frame();
    const std::vector<uint8_t> plain = make_eac3_frame(Eac3HeaderSpec{});
    std::vector<uint8_t> out;
    for (uint64_t f = 0; f < frames; ++f) {
        const std::vector<uint8_t>& src = (!with_joc || with_joc(f)) ? joc : plain;
        out.insert(out.end(), src.begin(), src.end());
    }
    return out;
}

// Interleaved float32 core PCM: channel c is a sine of 150 * (c + 1) Hz at
// `amplitude`.
inline std::vector<float> core_pcm(uint64_t frames, int channels, float amplitude) {
    const uint64_t samples = frames * 1536;
    std::vector<float> out(samples * static_cast<uint64_t>(channels));
    for (uint64_t t = 0; t < samples; ++t) {
        for (int c = 0; c < channels; ++c) {
            const double phase = 2.0 * 3.14159265358979323846 * 150.0 * (c + 1) * static_cast<double>(t) / 48000.0;
            out[t * static_cast<uint64_t>(channels) + static_cast<uint64_t>(c)] =
                amplitude * static_cast<float>(std::sin(phase));
        }
    }
    return out;
}

inline std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(float));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}

inline std::string as_string(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

}  // namespace kyr::test
