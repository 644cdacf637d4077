// Whole-file WAV reader over arbitrary bytes.  The decoded sample count can
// never exceed the data chunk's byte count, and a failure leaves the output
// record untouched.
#include <cstddef>
#include <cstdint>

#include "writers/wav_pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kyr::io::WavAudio audio;
    audio.sample_rate = 12345;
    const kyr::Status st = kyr::io::read_wav_bytes(data, size, "fuzz.wav", &audio);
    if (st.ok()) {
        if (audio.channels == 0 || audio.sample_rate == 0) __builtin_trap();
        if (audio.samples.size() % audio.channels != 0) __builtin_trap();
        if (audio.samples.size() > size) __builtin_trap();
    } else if (audio.sample_rate != 12345 || !audio.samples.empty()) {
        __builtin_trap();
    }
    return 0;
}
