// EMDF marker scan, container parse, payload extraction and JOC container
// selection over arbitrary syncframe bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/emdf_parser.h"
#include "core/joc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;  // a syncframe is at most 4096 bytes
    std::vector<uint64_t> markers;
    kyr::emdf::marker_offsets(data, size, markers);
    uint64_t previous = 0;
    for (size_t i = 0; i < markers.size(); ++i) {
        // Marker offsets must strictly increase, so there are no duplicates and no reordering.
        if (i > 0 && markers[i] <= previous) __builtin_trap();
        previous = markers[i];
        kyr::emdf::Container c;
        if (!kyr::emdf::parse_at(data, size, markers[i], &c).ok()) continue;
        if (c.payload_count > kyr::emdf::kMaxPayloads) __builtin_trap();
        // The container's bits must lie within the input. With size 100 (800 bits), bit_offset 16
        // and total_bytes 98 end exactly at bit 800 and pass. A total_bytes of 99 traps.
        if (c.bit_offset + 8 * c.total_bytes > 8 * static_cast<uint64_t>(size)) __builtin_trap();
        std::vector<uint8_t> bytes;
        for (uint64_t p = 0; p < c.payload_count; ++p) {
            // Every payload of a container that parsed must extract, and its length must equal its
            // declared size.
            if (!kyr::emdf::extract_payload_bytes(data, size, c.payloads[p], &bytes).ok()) __builtin_trap();
            if (bytes.size() != c.payloads[p].size) __builtin_trap();
        }
        // The same vector is reused here for the whole container. Its length must come out as
        // total_bytes.
        kyr::emdf::extract_container_bytes(data, size, c, bytes);
        if (bytes.size() != c.total_bytes) __builtin_trap();
        (void)kyr::joc::score_container_as_joc(data, size, c);
    }
    kyr::emdf::Container chosen;
    bool present = false;
    // present and automatic are never checked. chosen goes on to parse_eac3_frame as
    // find_joc_emdf_optional left it, whether or not a JOC container was selected.
    bool automatic = false;
    (void)kyr::emdf::find_joc_emdf_optional(data, size, &present, &chosen, kyr::joc::score_container_as_joc,
                                            &automatic);
    // make_unique value-initializes the parameters on the heap before the frame parse fills them.
    auto params = std::make_unique<kyr_frame_params>();
    (void)kyr::joc::parse_eac3_frame(data, size, params.get(), &chosen, nullptr);
    return 0;
}
