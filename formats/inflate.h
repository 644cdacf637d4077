// Raw DEFLATE decoder (RFC 1951 streams without a zlib or gzip wrapper), used
// for the deflated members of ZIP archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyr::io {

// Output cap of inflate_raw when the caller names none.  A stream of a few
// kilobytes can describe gigabytes; the decoder stops as soon as its output
// would pass the cap instead of growing without bound.
inline constexpr uint64_t kInflateDefaultLimit = uint64_t{256} << 20;

// Why inflate_raw returned false.
enum class InflateFailure {
    none,
    bad_data,       // malformed or truncated stream
    output_limit,   // the output would have passed max_output
    out_of_memory,  // the output buffer could not be allocated
};

// Decodes one raw DEFLATE stream: clears `out` and appends the decoded bytes.
// Returns false for a null `data` or `out`, for malformed data, when the data
// end before a final block, when the output would exceed `max_output` bytes,
// or when memory runs out; `failure` (optional) then says which.  On false
// `out` holds at most the bytes decoded before the failure.  Bytes after the
// final block are ignored.  Never throws.
bool inflate_raw(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                 uint64_t max_output = kInflateDefaultLimit, InflateFailure* failure = nullptr) noexcept;

}  // namespace kyr::io
