// Raw DEFLATE on arbitrary bytes, against the bit-at-a-time reference decoder
// of the tests: both succeed or fail alike and agree on the bytes.  The
// output is capped so that every input stays cheap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/deflate_tools.h"
#include "formats/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kLimit = 256 << 10;
    std::vector<uint8_t> ours;
    kyr::io::InflateFailure why = kyr::io::InflateFailure::none;
    const bool ok = kyr::io::inflate_raw(data, size, &ours, kLimit, &why);

    std::vector<uint8_t> ref;
    kyr::test::ReferenceInflater reference(data, size, kLimit);
    const bool ref_ok = reference.run(ref);
    if (reference.limit_hit()) {
        if (ok) std::abort();
        return 0;
    }
    if (ok != ref_ok) std::abort();
    if (ok && ours != ref) std::abort();
    if (ours.size() > kLimit) std::abort();
    return 0;
}
