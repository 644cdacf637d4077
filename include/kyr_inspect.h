/* JOC frame parameters and the E-AC-3/JOC inspection functions. */
#ifndef KYR_INSPECT_H
#define KYR_INSPECT_H

#include "kyr_base.h"

KYR_EXTERN_C_BEGIN

/* One object slot of kyr_frame_params (kyr_frame_params::object in C++). */
struct kyr_frame_object {
    uint8_t present;          /* 1 when the object is coded in this frame */
    uint8_t num_bands_idx;    /* 3-bit parameter band index */
    uint8_t num_bands;        /* 1, 3, 5, 7, 9, 12, 15 or 23 */
    uint8_t sparse;           /* 1 when sparse-coded (one active core channel per band) */
    uint8_t quant_idx;        /* 1 fine, 0 coarse */
    uint8_t slope_idx;        /* 1 when each data point carries an offset_ts */
    uint8_t num_dpoints_bits; /* 1-bit data point count field */
    uint8_t num_dpoints;      /* num_dpoints_bits + 1 */
    uint8_t offset_ts[2];     /* time-slot offset per data point (slope_idx 1) */
    /* Upmix coefficients [data point][core channel][parameter band]; entries
     * outside num_dpoints x num_core_channels x num_bands are 0.0. */
    double matrix[2][7][23];
};

/* The decoded JOC payload of one frame.  Filled by the library: every byte
 * zeroed, then struct_size 38936 and version 2. */
typedef struct kyr_frame_params {
    uint32_t struct_size; /* 38936 */
    uint32_t version;     /* 2 */
    uint8_t joc_dmx_config_idx;
    uint8_t num_objects_bits;
    uint8_t joc_ext_config_idx;
    uint8_t num_objects;       /* at most 15; 0 at frame status 2 */
    uint8_t num_core_channels; /* 5 or 7; 0 at frame status 2 */
    uint8_t clipgain_x;
    uint8_t clipgain_y;
    uint8_t objects_capped; /* 1 when more than 15 objects were declared */
    uint32_t seq_count;
    uint32_t object_mask; /* bit i: object i present */
    /* 0 complete, 2 unsupported downmix, 3 objects capped, 4 band index
     * without a band count, 5 bad offset_ts, 6 8+ bits after joc_data,
     * 7 payload ends early, 8 no JOC parameters for this frame. */
    uint8_t frame_status;
    uint32_t tail_bit;      /* bit position (from the payload's first bit) where parsing stopped */
    int32_t tail_bits_left; /* payload bits minus tail_bit */
    uint8_t tail_bytes[8];  /* payload bytes from the byte holding tail_bit, at most 8 */
    double clip_gain;       /* (1 + clipgain_y / 32) * 2^(clipgain_x - 4) */
    struct kyr_frame_object objects[15];
#ifdef __cplusplus
    typedef kyr_frame_object object;
#endif
} kyr_frame_params;

KYR_STATIC_ASSERT(sizeof(struct kyr_frame_object) == 2592, "kyr_frame_params object record is 2592 bytes");
KYR_STATIC_ASSERT(sizeof(kyr_frame_params) == 38936, "kyr_frame_params is 38936 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, version) == 4, "kyr_frame_params.version offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, joc_dmx_config_idx) == 8, "kyr_frame_params.joc_dmx_config_idx offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, objects_capped) == 15, "kyr_frame_params.objects_capped offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, seq_count) == 16, "kyr_frame_params.seq_count offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, object_mask) == 20, "kyr_frame_params.object_mask offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, frame_status) == 24, "kyr_frame_params.frame_status offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, tail_bit) == 28, "kyr_frame_params.tail_bit offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, tail_bits_left) == 32, "kyr_frame_params.tail_bits_left offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, tail_bytes) == 36, "kyr_frame_params.tail_bytes offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, clip_gain) == 48, "kyr_frame_params.clip_gain offset");
KYR_STATIC_ASSERT(offsetof(kyr_frame_params, objects) == 56, "kyr_frame_params.objects offset");
KYR_STATIC_ASSERT(offsetof(struct kyr_frame_object, offset_ts) == 8, "object offset_ts offset");
KYR_STATIC_ASSERT(offsetof(struct kyr_frame_object, matrix) == 16, "object matrix offset");

/* One EMDF payload inside a syncframe. */
typedef struct kyr_payload_ref {
    uint8_t id;             /* EMDF payload id (11 OAMD, 14 JOC, ...) */
    uint8_t reserved[3];    /* written as 0, ignored on input */
    uint32_t sample_offset; /* smploffst, 0 when absent */
    uint32_t bit_offset;    /* bit position of the payload's first byte in the syncframe */
    uint32_t size;          /* payload length in bytes */
} kyr_payload_ref;

KYR_STATIC_ASSERT(sizeof(kyr_payload_ref) == 16, "kyr_payload_ref is 16 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_payload_ref, sample_offset) == 4, "kyr_payload_ref.sample_offset offset");
KYR_STATIC_ASSERT(offsetof(kyr_payload_ref, bit_offset) == 8, "kyr_payload_ref.bit_offset offset");
KYR_STATIC_ASSERT(offsetof(kyr_payload_ref, size) == 12, "kyr_payload_ref.size offset");

/* The EMDF container chosen for a syncframe (output only). */
typedef struct kyr_emdf_info {
    uint32_t struct_size;          /* 280 */
    uint32_t version;              /* 2 */
    uint32_t container_bit_offset; /* bit position of the EMDF sync word */
    uint32_t container_bytes;      /* container length including sync word and length field */
    uint32_t payload_count;        /* 0..16 */
    uint32_t reserved;             /* 0 */
    kyr_payload_ref payloads[16];  /* entries at and beyond payload_count are zero */
} kyr_emdf_info;

KYR_STATIC_ASSERT(sizeof(kyr_emdf_info) == 280, "kyr_emdf_info is 280 bytes");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, version) == 4, "kyr_emdf_info.version offset");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, container_bit_offset) == 8, "kyr_emdf_info.container_bit_offset offset");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, container_bytes) == 12, "kyr_emdf_info.container_bytes offset");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, payload_count) == 16, "kyr_emdf_info.payload_count offset");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, reserved) == 20, "kyr_emdf_info.reserved offset");
KYR_STATIC_ASSERT(offsetof(kyr_emdf_info, payloads) == 24, "kyr_emdf_info.payloads offset");

/* Decodes one bare JOC payload (EMDF payload id 14) into *params.
 * Clears the last error detail on success. */
KYR_API kyr_error kyr_parse_id14(const uint8_t* payload, size_t payload_len, kyr_frame_params* params);

/* Chooses the JOC EMDF container of one syncframe and decodes its id 14
 * payload; *info (optional) receives the chosen container on success. */
KYR_API kyr_error kyr_parse_eac3_frame(const uint8_t* frame, size_t frame_len, kyr_frame_params* params,
                                       kyr_emdf_info* info);

/* Copies one payload's bytes out of a syncframe.  A null `out` asks for the
 * size only (*out_size).  A reference whose bytes extend past the frame's
 * frame_len bytes is refused first (KYR_ERR_BITSTREAM_TRUNCATED), a size
 * query too, with *out_size left as it was; a buffer too small for a
 * reference that fits gets KYR_ERR_INVALID_ARGUMENT with the size needed in
 * *out_size. */
KYR_API kyr_error kyr_extract_payload(const uint8_t* frame, size_t frame_len, const kyr_payload_ref* payload, void* out,
                                      size_t out_capacity, size_t* out_size);

/* Decodes a bare JOC payload and checks the bits after joc_data;
 * *trailing_bits (optional) receives their count.  Clears the last error
 * detail on success. */
KYR_API kyr_error kyr_check_id14_padding(const uint8_t* payload, size_t payload_len, uint32_t* trailing_bits);

KYR_EXTERN_C_END

#endif /* KYR_INSPECT_H */
