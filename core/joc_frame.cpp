// JOC frame entry points.
#include "core/joc_frame.h"

#include <new>
#include <string>
#include <vector>

#include "core/joc_parser.h"

namespace kyr::joc {

namespace {

constexpr const char* kStage = "joc";

// Returns 0 unless both ID 14 and ID 11 are present and the ID 14 payload extracts and decodes
// with no failure and no dmx_unsupported, unknown_bands or truncated status. Otherwise it returns
// 2 when both payloads carry an equal group id, else 1.
int score(const uint8_t* frame, size_t size, const emdf::Container& container) {
    const emdf::Payload* joc = emdf::first_payload(container, emdf::kPayloadIdJoc);
    const emdf::Payload* oamd = emdf::first_payload(container, emdf::kPayloadIdOamd);
    if (joc == nullptr || oamd == nullptr) return 0;
    std::vector<uint8_t> bytes;
    if (!emdf::extract_payload_bytes(frame, size, *joc, &bytes).ok()) return 0;
    kyr_frame_params params;
    FrameSymbols symbols;
    // A zero-byte payload is passed as null, which parse_id14 refuses, so such a container scores
    // 0.
    if (!parse_id14(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &params, &symbols).ok()) return 0;
    switch (frame_status_of(params)) {
        case FrameStatus::dmx_unsupported:
        case FrameStatus::unknown_bands:
        case FrameStatus::truncated: return 0;
        default: break;
    }
    if (joc->group_id_present && oamd->group_id_present && joc->group_id == oamd->group_id) return 2;
    return 1;
}

}  // namespace

// Wraps score so that no exception, such as a failed allocation of the payload copy, escapes into
// the selection. Any exception scores 0.
int score_container_as_joc(const uint8_t* frame, size_t size, const emdf::Container& container) {
    try {
        return score(frame, size, container);
    } catch (...) {
        return 0;
    }
}

Status parse_eac3_frame(const uint8_t* frame, size_t size, kyr_frame_params* params, emdf::Container* container,
                        FrameSymbols* symbols) {
    if (frame == nullptr || params == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null frame or output");
    }
    emdf::Container selected;
    // Candidates are rated by score_container_as_joc, and auto_selected is not requested.
    Status st = emdf::find_joc_emdf(frame, size, &selected, score_container_as_joc, nullptr);
    if (!st.ok()) return st;
    if (container != nullptr) *container = selected;
    const emdf::Payload* joc = emdf::first_payload(selected, emdf::kPayloadIdJoc);
    if (joc == nullptr) {
        return Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf", "EMDF container has no ID14 (JOC) payload");
    }
    std::vector<uint8_t> bytes;
    st = emdf::extract_payload_bytes(frame, size, *joc, &bytes);
    if (!st.ok()) return st;
    // A payload of zero bytes reaches the parser as no data at all.
    st = parse_id14(bytes.empty() ? nullptr : bytes.data(), bytes.size(), params, symbols);
    if (!st.ok()) return st;
    // Only dmx_unsupported becomes a failure here. Every other frame_status, truncated included,
    // returns success with the status left in *params for the caller.
    if (frame_status_of(*params) == FrameStatus::dmx_unsupported) {
        return Status::fail(KYR_ERR_JOC_UNSUPPORTED_VARIANT, kStage,
                            "downmix_config_unsupported: ID14 declares joc_dmx_config_idx=" +
                                std::to_string(params->joc_dmx_config_idx) + " (legal values are 0..4)");
    }
    return Status{};
}

Status check_id14_padding(const uint8_t* payload, size_t size, uint32_t* trailing_bits) {
    kyr_frame_params params;
    FrameSymbols symbols;
    Status st = parse_id14(payload, size, &params, &symbols);
    if (!st.ok()) return st;
    switch (frame_status_of(params)) {
        case FrameStatus::dmx_unsupported:
            return Status::fail(KYR_ERR_JOC_UNSUPPORTED_VARIANT, kStage,
                                "downmix_config_unsupported: joc_dmx_config_idx outside 0..4");
        case FrameStatus::unknown_bands:
            return Status::fail(KYR_ERR_JOC_SYNTAX, kStage, "unknown JOC num_bands index stops the payload");
        case FrameStatus::truncated:
            return Status::fail(KYR_ERR_BITSTREAM_TRUNCATED, kStage,
                                "the ID14 payload ends before its joc_data is complete");
        default: break;
    }
    // The payload is at most kMaxPayloadBytes long (the parser refuses
    // longer ones), so the tail fits its 32-bit fields; count in 64 bits.
    const uint64_t total = static_cast<uint64_t>(size) * 8u;
    // Every status that reaches this point was parsed through joc_data, so tail_bit is the first
    // bit after it.
    const uint64_t tail = params.tail_bit;
    // Example: a 10-byte payload has 80 bits; with tail_bit 75, t is 5 and bits 75..79 must all be
    // zero.
    const uint64_t t = total > tail ? total - tail : 0;
    // Written before the limit and zero-bit checks, so the count is reported even when the padding
    // is refused.
    if (trailing_bits != nullptr) *trailing_bits = static_cast<uint32_t>(t);
    // More than 7 bits means at least one whole byte follows joc_data.
    if (t > 7) {
        return Status::fail(KYR_ERR_BITSTREAM_PADDING, kStage,
                            "more than 7 bits left after joc_data (" + std::to_string(t) + ")");
    }
    for (uint64_t p = tail; p < total; ++p) {
        if ((payload[p / 8u] >> (7u - p % 8u)) & 1u) {
            return Status::fail(KYR_ERR_BITSTREAM_PADDING, kStage,
                                "non-zero trailing padding bit at " + std::to_string(p));
        }
    }
    return Status{};
}

}  // namespace kyr::joc
