// AC-3 / E-AC-3 syncframe header parser and the streaming syncframe reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "kyr_base.h"

namespace kyr::eac3 {

// One syncframe: where it is, how long it is, and the header fields the rest
// of the system needs.
struct Frame {
    const uint8_t* data = nullptr;  // first byte (the sync word)
    uint64_t size = 0;              // frame length in bytes
    uint64_t offset = 0;            // byte offset in the stream
    bool eac3 = false;              // bsid above 8
    uint8_t strmtyp = 0;            // 0 independent, 1 dependent, 2 converted
    uint8_t substreamid = 0;
    uint8_t acmod = 0;
    bool lfeon = false;
    uint8_t bsid = 0;
    bool chanmap_present = false;
    uint16_t chanmap = 0;
    // Hz, from fscod (and fscod2 for the half rates of E-AC-3); 0 for the
    // reserved code.  The parser reads every rate; AudioFrameSplitter
    // accepts only 48 kHz.
    uint32_t sample_rate = 0;
};

// AC-3 frame lengths in 16-bit words, [fscod][frmsizecod] (48, 44.1, 32 kHz).
extern const uint16_t kAc3FrameWords[3][38];

enum class HeaderResult { parsed, invalid, incomplete };

// Parses the header of the syncframe starting at byte `pos` of `len` bytes.
// Never reads a byte at or beyond `len`; `frame` is written only when parsed.
HeaderResult parse_syncframe_header(const uint8_t* data, size_t len, size_t pos, Frame* frame);

// Streaming reader: push chunks of any size, take whole frames with next().
// Each frame must start exactly where the previous one ended; anything else
// is a hard failure (the reader never resynchronises).  Value-initialise it.
struct FrameReader {
    std::vector<uint8_t> buffer;
    uint64_t pos = 0;
    uint64_t base_offset = 0;
    bool eof = false;  // set by the owner once no more input will come
    bool failed = false;
    kyr_error error = KYR_OK;
    std::string message;

    void push(const uint8_t* bytes, size_t n);
    void compact();
    // 0 a frame was handed out, 1 more input needed (or input used up),
    // 2 the reader has failed.  `frame` may be null.
    int next(Frame* frame);
    void fail(kyr_error code, std::string text);

    // Length of the frame at `offset`: 0, 1 (null argument), 9 (no valid,
    // complete header) or 16 (frame runs past len).  `out` written on success.
    static kyr_error frame_bytes(const uint8_t* data, size_t len, size_t offset, size_t* out);
};

// Syncframes of one audio frame have distinct (E-AC-3 flag, stream type,
// substream id) keys; a repeated key starts the next audio frame.
inline bool same_key(const Frame& a, const Frame& b) {
    return a.eac3 == b.eac3 && a.strmtyp == b.strmtyp && a.substreamid == b.substreamid;
}

// The failure of a failed reader as every owner reports it: the reader's
// code under the stage word "eac3_transport", its message, then " at byte "
// and the stream offset where the stream breaks (the first byte that could
// not be taken as a syncframe).
Status failure_status(const FrameReader& reader);

inline constexpr const char* kTextHeaderTruncated = "syncframe header truncated at end of input";
inline constexpr const char* kTextInvalidHeader = "invalid syncframe header (silent resynchronisation is not allowed)";

}  // namespace kyr::eac3
