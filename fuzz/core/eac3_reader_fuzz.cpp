// Syncframe reader over arbitrary bytes, pushed in chunks chosen by the input.
#include <cstddef>
#include <cstdint>

#include "core/eac3_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The chunk size runs from 1 to 64 and comes from the first byte, which is then dropped from
    // the input. For example, data[0] = 70 gives 70 % 64 = 6, so chunks are 7 bytes.
    const size_t chunk = 1 + data[0] % 64;
    data += 1;
    size -= 1;
    kyr::eac3::FrameReader reader{};
    size_t fed = 0;
    uint64_t expected_offset = 0;
    for (;;) {
        kyr::eac3::Frame frame;
        // A return of 0 yields a frame and 2 ends the loop. Any other value leads below, to
        // pushing more bytes or setting eof.
        const int rc = reader.next(&frame);
        if (rc == 0) {
            // Frames must be contiguous and non-empty. Each offset must equal the sum of the sizes
            // of the frames before it.
            if (frame.offset != expected_offset || frame.size == 0) __builtin_trap();
            expected_offset += frame.size;
            continue;
        }
        if (rc == 2) break;
        // Once all bytes are pushed, eof is set and next is tried once more. A second pass here
        // with eof already set stops the loop.
        if (fed == size) {
            if (reader.eof) break;
            reader.eof = true;
            continue;
        }
        const size_t n = size - fed < chunk ? size - fed : chunk;
        reader.push(data + fed, n);
        fed += n;
    }
    size_t out = 0;
    // frame_bytes is probed directly on the whole input at the first 16 offsets, and its result is
    // ignored.
    for (size_t off = 0; off < size && off < 16; ++off) {
        (void)kyr::eac3::FrameReader::frame_bytes(data, size, off, &out);
    }
    return 0;
}
