// Exported inspection functions of JOC payloads and EMDF containers.
#include "kyr_inspect.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "core/joc_parser.h"
#include "core/kyr_api.h"

namespace {

// Records an out-of-memory detail and returns its code. If building that detail throws in turn, an
// empty Status is recorded instead, so no exception leaves this noexcept function.
kyr_error out_of_memory() noexcept {
    try {
        kyr::record_error_detail(kyr::Status::fail(KYR_ERR_OUT_OF_MEMORY, "core", "out of memory"));
    } catch (...) {
        kyr::record_error_detail(kyr::Status{});
    }
    return KYR_ERR_OUT_OF_MEMORY;
}

// Follows the same pattern as out_of_memory, for any other exception caught at the C boundary, and
// returns KYR_ERR_INTERNAL.
kyr_error internal_failure() noexcept {
    try {
        kyr::record_error_detail(kyr::Status::fail(KYR_ERR_INTERNAL, "core", "unexpected failure"));
    } catch (...) {
        kyr::record_error_detail(kyr::Status{});
    }
    return KYR_ERR_INTERNAL;
}

// Keeps only the low 32 bits for the 32-bit fields of kyr_emdf_info; for example 0x100000010
// becomes 0x10.
uint32_t low32(uint64_t value) {
    return static_cast<uint32_t>(value & 0xffffffffu);
}

// Zeroes the whole struct first, so payload slots past payload_count read as 0. It then copies at
// most kMaxPayloads (16) payload references.
void fill_emdf_info(const kyr::emdf::Container& c, kyr_emdf_info* info) {
    std::memset(info, 0, sizeof(*info));
    info->struct_size = sizeof(kyr_emdf_info);
    info->version = 2;
    info->container_bit_offset = low32(c.bit_offset);
    info->container_bytes = low32(c.total_bytes);
    const uint64_t count = c.payload_count < kyr::emdf::kMaxPayloads ? c.payload_count : kyr::emdf::kMaxPayloads;
    info->payload_count = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        const kyr::emdf::Payload& p = c.payloads[i];
        kyr_payload_ref& ref = info->payloads[i];
        ref.id = p.id;
        ref.sample_offset = p.sample_offset;
        ref.bit_offset = low32(p.bit_offset);
        ref.size = low32(p.size);
    }
}

}  // namespace

// Decodes a bare ID 14 payload without the symbol record. A payload that is too long is refused
// here as an argument error before the parser sees it.
extern "C" KYR_API kyr_error kyr_parse_id14(const uint8_t* payload, size_t payload_len, kyr_frame_params* params) {
    if (payload == nullptr || payload_len == 0 || params == nullptr) {
        return kyr::api::arg_fail("kyr_parse_id14 requires a non-empty payload and an output struct");
    }
    if (payload_len > kyr::joc::kMaxPayloadBytes) {
        return kyr::api::arg_fail("kyr_parse_id14 payload is longer than any EMDF container can carry");
    }
    try {
        const kyr::Status st = kyr::joc::parse_id14(payload, payload_len, params, nullptr);
        // The detail is recorded on success as well as on failure, and the status code is returned
        // as it is.
        kyr::record_error_detail(st);
        return st.code;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (...) {
        return internal_failure();
    }
}

// Selection, extraction and decoding all happen in parse_eac3_frame. *info is optional and is
// filled only on success, from the container that was chosen.
extern "C" KYR_API kyr_error kyr_parse_eac3_frame(const uint8_t* frame, size_t frame_len, kyr_frame_params* params,
                                                  kyr_emdf_info* info) {
    if (frame == nullptr || frame_len == 0 || params == nullptr) {
        return kyr::api::arg_fail("kyr_parse_eac3_frame requires a frame and an output struct");
    }
    try {
        kyr::emdf::Container container{};
        const kyr::Status st = kyr::joc::parse_eac3_frame(frame, frame_len, params, &container, nullptr);
        if (!st.ok()) return kyr::api::record_failure(st);
        if (info != nullptr) fill_emdf_info(container, info);
        return KYR_OK;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (...) {
        return internal_failure();
    }
}

// Works as a two-call protocol. With out null, only *out_size is answered; otherwise out_capacity
// must hold the whole payload.
extern "C" KYR_API kyr_error kyr_extract_payload(const uint8_t* frame, size_t frame_len, const kyr_payload_ref* payload,
                                                 void* out, size_t out_capacity, size_t* out_size) {
    if (payload == nullptr || out_size == nullptr || frame == nullptr) {
        return kyr::api::arg_fail("kyr_extract_payload requires frame, payload and out_size");
    }
    try {
        kyr::emdf::Payload p;
        p.id = payload->id;
        p.sample_offset = payload->sample_offset;
        p.bit_offset = payload->bit_offset;
        p.size = payload->size;
        // The reference is judged against the frame before its size is
        // answered: a size query never promises bytes the frame lacks, and
        // a refused reference leaves *out_size as it was.
        if (const kyr::Status bounds = kyr::emdf::check_payload_bounds(frame_len, p); !bounds.ok()) {
            return kyr::api::record_failure(bounds);
        }
        *out_size = payload->size;
        if (out == nullptr) return KYR_OK;
        if (out_capacity < payload->size) return kyr::api::arg_fail("kyr_extract_payload output buffer too small");
        std::vector<uint8_t> bytes;
        // Checks the bounds before it sizes `bytes`.
        const kyr::Status st = kyr::emdf::extract_payload_bytes(frame, frame_len, p, &bytes);
        if (!st.ok()) return kyr::api::record_failure(st);
        // memcpy is skipped for an empty payload, whose data() may be null. *out_size is then
        // rewritten with the count actually copied.
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        *out_size = bytes.size();
        return KYR_OK;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (...) {
        return internal_failure();
    }
}

// trailing_bits may be null, and the length limit mirrors kyr_parse_id14.
extern "C" KYR_API kyr_error kyr_check_id14_padding(const uint8_t* payload, size_t payload_len,
                                                    uint32_t* trailing_bits) {
    if (payload == nullptr || payload_len == 0) {
        return kyr::api::arg_fail("kyr_check_id14_padding requires a payload");
    }
    if (payload_len > kyr::joc::kMaxPayloadBytes) {
        return kyr::api::arg_fail("kyr_check_id14_padding payload is longer than any EMDF container can carry");
    }
    try {
        // The code is returned directly, including a padding failure that has still filled
        // *trailing_bits.
        const kyr::Status st = kyr::joc::check_id14_padding(payload, payload_len, trailing_bits);
        kyr::record_error_detail(st);
        return st.code;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (...) {
        return internal_failure();
    }
}
