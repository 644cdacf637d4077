// JOC payload parser and padding check over arbitrary payload bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/joc_frame.h"
#include "core/joc_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto params = std::make_unique<kyr_frame_params>();
    auto symbols = std::make_unique<kyr::joc::FrameSymbols>();
    const kyr::Status st = kyr::joc::parse_id14(data, size, params.get(), symbols.get());
    // With null data nothing is checked about the outputs, only that the calls return.
    if (data != nullptr) {
        // struct_size and version must be filled in whatever the parse returns.
        if (params->struct_size != 38936 || params->version != 2) __builtin_trap();
        if (st.ok()) {
            if (params->num_objects > 15 || params->tail_bit > size * 8) __builtin_trap();
            // tail_bits_left must count the bits after tail_bit. With size 10 (80 bits) and
            // tail_bit 70, it must be 10.
            if (params->tail_bits_left != static_cast<int32_t>(size * 8 - params->tail_bit)) __builtin_trap();
        }
    }
    uint32_t trailing = 0;
    (void)kyr::joc::check_id14_padding(data, size, &trailing);
    return 0;
}
