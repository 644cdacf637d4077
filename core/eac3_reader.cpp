/*
 * Parses AC-3 and E-AC-3 syncframe headers and cuts a byte stream into whole syncframes.
 * parse_syncframe_header reads bit fields most-significant-bit first through HeaderBits. It takes
 * the frame length from the 11-bit E-AC-3 size field or from the AC-3 length table, and reports
 * incomplete rather than reading past the bytes it holds. FrameReader buffers pushed chunks and
 * hands out one frame per next() call by advancing pos; consumed bytes are dropped only on the
 * following push and added to base_offset, so offsets stay absolute. Once fail() has run, push
 * ignores input and next keeps returning 2.
 */
#include "core/eac3_reader.h"

#include <algorithm>
#include <utility>

namespace kyr::eac3 {

const uint16_t kAc3FrameWords[3][38] = {
    {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160, 160, 192, 192,  224,  224,  256,  256,  320,
     320, 384, 384, 448, 448, 512, 512, 640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280},
    {69,  70,  87,  88,  104, 105, 121, 122, 139, 140, 174, 175, 208, 209,  243,  244,  278,  279,  348,
     349, 417, 418, 487, 488, 557, 558, 696, 697, 835, 836, 975, 976, 1114, 1115, 1253, 1254, 1393, 1394},
    {96,  96,  120, 120, 144, 144, 168, 168, 192, 192,  240,  240,  288,  288,  336,  336,  384,  384,  480,
     480, 576, 576, 672, 672, 768, 768, 960, 960, 1152, 1152, 1344, 1344, 1536, 1536, 1728, 1728, 1920, 1920},
};

namespace {

// Sample rates in Hz by fscod, and by fscod2 when fscod is 3 (E-AC-3 only;
// the last code is reserved).
constexpr uint32_t kRates[3] = {48000, 44100, 32000};
constexpr uint32_t kHalfRates[4] = {24000, 22050, 16000, 0};

// Bit fields of a header held in `avail` bytes starting at `p`.
struct HeaderBits {
    const uint8_t* p;
    size_t avail;

    // True when every bit of [bit, bit + width) lies within the bytes held.
    bool has(size_t bit, unsigned width) const { return (bit + width - 1) / 8 < avail; }

    // Bit 0 is the top bit of p[0], and fields may cross byte boundaries. Callers must check has()
    // first, except for bits inside the six bytes the parser requires up front.
    uint32_t get(size_t bit, unsigned width) const {
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            const size_t b = bit + i;
            v = (v << 1) | ((p[b >> 3] >> (7u - (b & 7u))) & 1u);
        }
        return v;
    }
};

}  // namespace

HeaderResult parse_syncframe_header(const uint8_t* data, size_t len, size_t pos, Frame* frame) {
    // Six bytes cover bits 0..47. Every field read before the first has() call ends by bit 44, so
    // those reads need no bound check.
    if (data == nullptr || pos > len || len - pos < 6) return HeaderResult::invalid;
    const HeaderBits h{data + pos, len - pos};
    if (h.get(0, 16) != 0x0B77) return HeaderResult::invalid;

    Frame f;
    f.data = data + pos;
    f.offset = pos;
    f.bsid = static_cast<uint8_t>(h.get(40, 5));

    // bsid above 8 selects the E-AC-3 layout; bsid 8 and below are read as AC-3.
    if (f.bsid > 8) {
        f.eac3 = true;
        f.strmtyp = static_cast<uint8_t>(h.get(16, 2));
        f.substreamid = static_cast<uint8_t>(h.get(18, 3));
        // The field holds the length in 16-bit words minus one: 767 gives (767 + 1) * 2 = 1536
        // bytes.
        f.size = (static_cast<uint64_t>(h.get(21, 11)) + 1u) * 2u;
        const uint32_t fscod = h.get(32, 2);
        f.sample_rate = fscod == 3 ? kHalfRates[h.get(34, 2)] : kRates[fscod];
        f.acmod = static_cast<uint8_t>(h.get(36, 3));
        f.lfeon = h.get(39, 1) != 0;
        if (!h.has(50, 1)) return HeaderResult::incomplete;
        // A set flag at bit 50 inserts 8 more bits, so the next field starts at 59 instead of 51.
        const size_t p = h.get(50, 1) ? 59 : 51;
        size_t q = p;
        // acmod 0 repeats the 5-bit field and its flag for the second channel, moving q by 6 bits,
        // or by 14 when that flag is set.
        if (f.acmod == 0) {
            if (!h.has(p + 5, 1)) return HeaderResult::incomplete;
            q = h.get(p + 5, 1) ? p + 14 : p + 6;
        }
        // Only dependent substreams (strmtyp 1) carry the chanmap, behind a one-bit presence flag
        // at q.
        if (f.strmtyp == 1) {
            if (!h.has(q, 1)) return HeaderResult::incomplete;
            if (h.get(q, 1)) {
                if (!h.has(q + 1, 16)) return HeaderResult::incomplete;
                f.chanmap_present = true;
                f.chanmap = static_cast<uint16_t>(h.get(q + 1, 16));
            }
        }
    } else {
        const uint32_t fscod = h.get(32, 2);
        const uint32_t frmsizecod = h.get(34, 6);
        // fscod 3 cannot index the AC-3 tables, and a frmsizecod above 37 runs off the table, so
        // both are invalid rather than incomplete.
        if (fscod == 3 || frmsizecod > 37) return HeaderResult::invalid;
        f.size = 2u * static_cast<uint64_t>(kAc3FrameWords[fscod][frmsizecod]);
        f.sample_rate = kRates[fscod];
        // Bits 48..55 hold acmod and every position the LFE flag can take.
        if (!h.has(48, 8)) return HeaderResult::incomplete;
        f.acmod = static_cast<uint8_t>(h.get(48, 3));
        size_t lfe_bit = 51;
        // Each optional 2-bit field that acmod brings in moves the LFE flag two bits on: one field
        // for acmod 2, 3, 4 and 6, two for 5 and 7.
        if (f.acmod == 2 || f.acmod == 3 || f.acmod == 4 || f.acmod == 6) lfe_bit = 53;
        if (f.acmod == 5 || f.acmod == 7) lfe_bit = 55;
        f.lfeon = h.get(lfe_bit, 1) != 0;
    }
    if (frame != nullptr) *frame = f;
    return HeaderResult::parsed;
}

void FrameReader::push(const uint8_t* bytes, size_t n) {
    if (failed || bytes == nullptr || n == 0) return;
    // Compacting before the insert drops frames already handed out. Frame::data from an earlier
    // next() points into buffer and must not be used after a push.
    if (pos != 0) compact();
    buffer.insert(buffer.end(), bytes, bytes + n);
}

void FrameReader::compact() {
    if (pos == 0) return;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    // base_offset keeps the stream offset of buffer[0], so base_offset + pos is the absolute read
    // position.
    base_offset += pos;
    pos = 0;
}

void FrameReader::fail(kyr_error code, std::string text) {
    failed = true;
    error = code;
    message = std::move(text);
}

int FrameReader::next(Frame* frame) {
    if (failed) return 2;
    const uint64_t left = buffer.size() - pos;
    if (left == 0) return 1;
    // With three bytes or fewer, no header can be judged. Before eof this waits for more input; at
    // eof it is a truncated header.
    if (left <= 3) {
        if (!eof) return 1;
        fail(KYR_ERR_EAC3_SYNCFRAME, kTextHeaderTruncated);
        return 2;
    }
    const uint8_t* start = buffer.data() + pos;
    Frame f;
    switch (parse_syncframe_header(start, static_cast<size_t>(left), 0, &f)) {
        case HeaderResult::invalid:
            // Four or five bytes fail the parser's six-byte minimum, which counts as an invalid
            // header only once no more input can come.
            if (left <= 5 && !eof) return 1;
            fail(KYR_ERR_EAC3_SYNCFRAME, kTextInvalidHeader);
            return 2;
        case HeaderResult::incomplete:
            if (!eof) return 1;
            fail(KYR_ERR_EAC3_SYNCFRAME, kTextHeaderTruncated);
            return 2;
        case HeaderResult::parsed: break;
    }
    // The header is whole, but the rest of the frame is not yet buffered.
    if (f.size > left) {
        if (!eof) return 1;
        fail(KYR_ERR_BITSTREAM_TRUNCATED, "last syncframe extends past end of input (declared " +
                                              std::to_string(f.size) + " bytes, remaining " + std::to_string(left) +
                                              ")");
        return 2;
    }
    if (frame != nullptr) {
        // The parser worked at offset 0 of the buffered bytes, so the offset is rebased to the
        // stream; f.data points into buffer.
        f.offset = base_offset + pos;
        *frame = f;
    }
    // The buffer is not compacted here; the next push does it.
    pos += f.size;
    return 0;
}

Status failure_status(const FrameReader& reader) {
    // A failed reader takes no more input, so its read position stays
    // where the stream broke.
    return Status::fail(reader.error, "eac3_transport",
                        reader.message + " at byte " + std::to_string(reader.base_offset + reader.pos));
}

kyr_error FrameReader::frame_bytes(const uint8_t* data, size_t len, size_t offset, size_t* out) {
    if (data == nullptr || out == nullptr) return KYR_ERR_INVALID_ARGUMENT;
    Frame f;
    if (parse_syncframe_header(data, len, offset, &f) != HeaderResult::parsed) {
        return KYR_ERR_EAC3_SYNCFRAME;
    }
    // offset <= len holds here, because the parser returns invalid otherwise, so the subtraction
    // cannot wrap.
    if (f.size > len - offset) return KYR_ERR_BITSTREAM_TRUNCATED;
    *out = static_cast<size_t>(f.size);
    return KYR_OK;
}

}  // namespace kyr::eac3
