/*
 * Reads WAV files into interleaved float samples and writes 32-bit float WAV files. read_wav_file
 * loads the whole file into memory and hands it to read_wav_bytes. That function walks the chunks,
 * keeps the last fmt and data chunks it finds, checks the format and converts every sample to
 * float. write_wav_float32 checks that the sizes fit the 32-bit and 16-bit header fields, builds
 * the 44-byte header, and writes it followed by the samples in one pass.
 */
#include "writers/wav_pcm.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fs_utf8.h"
#include "base/utf8_text.h"

namespace kyr::io {

namespace {

constexpr const char* kReadStage = "foundation";
constexpr const char* kWriteStage = "output";

void write_u16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v & 0xFF));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void write_u32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to uint32_t before its shift, so a top byte above 0x7F shifts in unsigned
// arithmetic.
uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The unique_ptr deleter closes the file on every return path.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

Status input_format(const std::string& message) {
    return Status::fail(KYR_ERR_INPUT_FORMAT, kReadStage, message);
}

}  // namespace

Status read_wav_file(const std::string& path, WavAudio* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kReadStage, "WAV output pointer is null");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return Status::fail(KYR_ERR_IO, kReadStage, "cannot open WAV file: " + fs_utf8::shown_path(path));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) bytes.insert(bytes.end(), buf, buf + n);
    return read_wav_bytes(bytes.data(), bytes.size(), path, out);
}

Status read_wav_bytes(const uint8_t* data, size_t size, const std::string& path, WavAudio* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kReadStage, "WAV output pointer is null");
    // A null buffer counts as empty, so it fails the check below with the not-RIFF message.
    if (data == nullptr) size = 0;
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        return input_format("not a RIFF/WAVE file: " + fs_utf8::shown_path(path));
    }
    const std::string unusable = "WAV file has no usable fmt/data chunk: " + fs_utf8::shown_path(path);
    // 20 bytes is the 12-byte RIFF header plus one 8-byte chunk header.
    if (size < 20) return input_format(unusable);

    bool have_fmt = false;
    bool have_data = false;
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t block_align_field = 0;
    uint16_t bits = 0;
    uint64_t data_offset = 0;
    uint64_t data_size = 0;

    uint64_t pos = 12;
    // The loop runs while a full chunk header remains; pos <= size guards the unsigned
    // subtraction, since padding can push pos past the end: with size 21 and a 1-byte chunk at 12,
    // pos becomes 12+8+1+1 = 22.
    while (pos <= size && size - pos >= 8) {
        const uint8_t* chunk = data + pos;
        const uint32_t chunk_size = get_u32(chunk + 4);
        const uint64_t body = pos + 8;
        // body <= size holds here because pos + 8 <= size, so the subtraction cannot wrap.
        if (chunk_size > size - body) {
            return input_format("truncated WAV chunk: " +
                                utf8::escaped(std::string_view(reinterpret_cast<const char*>(chunk), 4)));
        }
        const uint8_t* b = data + body;
        // An fmt chunk shorter than 16 bytes is skipped, and a later fmt or data chunk overrides
        // an earlier one.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && chunk_size >= 16) {
            tag = get_u16(b);
            channels = get_u16(b + 2);
            rate = get_u32(b + 4);
            block_align_field = get_u16(b + 12);
            bits = get_u16(b + 14);
            // For the extensible format the real tag is the first field of the subformat; with a
            // chunk under 40 bytes the tag stays 0xFFFE and is refused below.
            if (tag == 0xFFFE && chunk_size >= 40) tag = get_u16(b + 24);
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data_offset = body;
            data_size = chunk_size;
            have_data = true;
        }
        // Chunk bodies are padded to an even length.
        pos = body + chunk_size + (chunk_size & 1u);
    }

    if (!have_fmt || !have_data || channels == 0 || rate == 0) return input_format(unusable);
    // 1 is integer PCM and 3 is IEEE float.
    if (tag != 1 && tag != 3) return input_format("unsupported WAV sample format");
    // Integer division: bits below 8 give 0 and are refused.
    const uint32_t bytes_per_sample = bits / 8u;
    // IEEE float data is read at 32 and 64 bits only; other float depths
    // are refused like the depths below 8 bits.
    if (bytes_per_sample == 0 || (tag == 3 && bits != 32 && bits != 64)) {
        return input_format("unsupported WAV bit depth");
    }
    const uint64_t min_align = uint64_t{channels} * bytes_per_sample;
    // A zero field is read as tightly packed frames.
    const uint64_t block_align = block_align_field == 0 ? min_align : block_align_field;
    if (block_align < min_align) return input_format("invalid WAV block alignment");

    // block_align >= channels, so the sample count never exceeds the data
    // chunk's byte count.
    const uint64_t frames = data_size / block_align;
    // Interleaved storage: channel c of frame f sits at f * channels + c.
    std::vector<float> samples(frames * channels);
    for (uint64_t f = 0; f < frames; ++f) {
        // Stepping by block_align skips any padding at the end of each frame.
        const uint8_t* frame = data + data_offset + f * block_align;
        for (uint32_t c = 0; c < channels; ++c) {
            const uint8_t* p = frame + uint64_t{c} * bytes_per_sample;
            float v = 0.0f;
            if (tag == 3) {
                if (bits == 32) {
                    std::memcpy(&v, p, 4);
                } else {
                    double d = 0.0;
                    std::memcpy(&d, p, 8);
                    v = static_cast<float>(d);
                }
            } else if (bits == 16) {
                // Scaled by 1/32768: -32768 gives -1.0, and 32767 gives about 0.99997.
                v = static_cast<float>(static_cast<int16_t>(get_u16(p))) * (1.0f / 32768.0f);
            } else if (bits == 24) {
                int32_t s = static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16));
                // Sign extension: 0xFFFFFF becomes 16777215 - 16777216 = -1.
                if ((s & 0x800000) != 0) s -= 0x1000000;
                v = static_cast<float>(s) * (1.0f / 8388608.0f);
            } else if (bits == 32) {
                const auto s = static_cast<int32_t>(get_u32(p));
                // Scaled in double precision, then narrowed to float.
                v = static_cast<float>(static_cast<double>(s) * (1.0 / 2147483648.0));
            }
            samples[f * channels + c] = v;
        }
    }
    out->sample_rate = rate;
    out->channels = channels;
    out->samples = std::move(samples);
    return Status{};
}

Status write_wav_float32(const std::string& path, uint32_t sample_rate, uint16_t channels, const float* samples,
                         uint64_t frames) {
    if (sample_rate == 0 || samples == nullptr || channels == 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kWriteStage,
                            "WAV writer needs channels, a sample rate and samples");
    }
    const uint32_t block_align = uint32_t{channels} * 4u;
    // Block align is a 16-bit field and the byte rate a 32-bit one: refuse
    // what would be stored wrapped.
    if (block_align > 0xFFFF || uint64_t{sample_rate} * block_align > 0xFFFFFFFFull) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kWriteStage,
                            "WAV channel count or rate does not fit the fmt chunk");
    }
    // 4294967259 is 0xFFFFFFFF - 36, so 36 + data_bytes still fits the RIFF size field; with
    // stereo (block_align 8) that allows up to 536870907 frames.
    if (frames > 4294967259u / block_align) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kWriteStage, "WAV output is too large for RIFF");
    }
    const auto data_bytes = static_cast<uint32_t>(frames * block_align);
    std::vector<uint8_t> header;
    header.reserve(44);
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    // 36 is 4 bytes for "WAVE", 24 for the fmt chunk with its header, and 8 for the data header.
    write_u32(&header, 36 + data_bytes);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    write_u32(&header, 16);
    // Format tag 3 marks IEEE float, matching the 32 bits declared below.
    write_u16(&header, 3);
    write_u16(&header, channels);
    write_u32(&header, sample_rate);
    write_u32(&header, sample_rate * block_align);
    write_u16(&header, static_cast<uint16_t>(block_align));
    write_u16(&header, 32);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    write_u32(&header, data_bytes);

    // "wb" creates the file or truncates an existing one.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return Status::fail(KYR_ERR_IO, kWriteStage, "cannot open WAV output: " + fs_utf8::shown_path(path));
    bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    // The floats are written as they lie in memory, with no byte swapping.
    if (ok && data_bytes > 0) ok = std::fwrite(samples, 1, data_bytes, file.get()) == data_bytes;
    // Flushing makes a write error held back by buffering show up here, before the closer runs.
    if (ok) ok = std::fflush(file.get()) == 0;
    if (!ok) return Status::fail(KYR_ERR_IO, kWriteStage, "cannot write WAV output: " + fs_utf8::shown_path(path));
    return Status{};
}

}  // namespace kyr::io
