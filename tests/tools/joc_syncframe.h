// Whole E-AC-3 syncframes that carry one EMDF container with an OAMD
// payload (ID 11) and a JOC payload (ID 14), for tests of the code that
// walks streams frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "oamd/oamd_payloads.h"
#include "tools/bit_writer.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/oamd_writer.h"
#include "tools/syncframe.h"

namespace kyr::test {

struct JocFrameSpec {
    unsigned objects = 3;       // JOC objects (1..15), also the OAMD dynamic objects
    unsigned oamd_objects = 0;  // OAMD dynamic objects when not 0
    unsigned dmx = 0;           // joc_dmx_config_idx
    unsigned clip_x = 4;        // clip gain (1 + clip_y / 32) * 2^(clip_x - 4)
    unsigned clip_y = 0;
    bool trim = false;       // OAMD carries a trim element after the objects
    unsigned warp_mode = 1;  // of that trim element
    unsigned frame_bytes = 2048;
    unsigned container_byte = 64;  // where the container starts in the frame
};

// OAMD payload: `n` dynamic objects in one block, optionally a trim element.
inline std::vector<uint8_t> oamd_payload_for(const JocFrameSpec& s) {
    const unsigned n = s.oamd_objects != 0 ? s.oamd_objects : s.objects;
    BitWriter w;
    oamd::put_header(w, 0, n);
    oamd::put_dynamic_program(w, n);
    oamd::put_element_list_header(w, false, s.trim ? 2 : 1);
    oamd::put_element(w, 1, oamd_test::dynamic_objects_body(n));
    if (s.trim) {
        BitWriter trim;
        trim.put(s.warp_mode, 2).put(0, 2).put(0, 2).put(0, 1);
        oamd::put_element(w, 2, trim);
    }
    return oamd::finish(w);
}

inline std::vector<uint8_t> joc_payload_for(const JocFrameSpec& s) {
    JocPayloadSpec joc;
    joc.dmx = s.dmx;
    joc.clip_x = s.clip_x;
    joc.clip_y = s.clip_y;
    joc.objects.resize(s.objects);
    return joc_payload_bytes(joc);
}

// An independent 5.1 E-AC-3 syncframe with the container inside it.
inline std::vector<uint8_t> make_joc_syncframe(const JocFrameSpec& s) {
    Eac3HeaderSpec header;
    header.frame_bytes = s.frame_bytes;
    std::vector<uint8_t> frame = make_eac3_frame(header);
    EmdfContainerSpec container;
    container.payloads.push_back(payload(11, oamd_payload_for(s)));
    container.payloads.push_back(payload(14, joc_payload_for(s)));
    const std::vector<uint8_t> bytes = emdf_container_bytes(container);
    for (size_t i = 0; i < bytes.size() && s.container_byte + i < frame.size(); ++i) {
        frame[s.container_byte + i] = bytes[i];
    }
    return frame;
}

}  // namespace kyr::test
