/*
 * Decodes the object, extended object and trim elements of an OAMD payload from a bit reader.
 * parse_object_element reads the update info and block timings, then one info block per object and
 * block. Each info block is built in a Work record that can inherit from the same object's
 * previous block and can take the previous object's gain in the same block.
 * parse_extended_object_element then rewrites divergence and position in the render states already
 * stored in the FrameState, so it must run after parse_object_element on the same state.
 * parse_trim_element stands alone. Truncation is seen through the reader's error field, checked
 * after groups of reads, and returned as syntax statuses.
 */
#include "oamd/oamd_parser_elements.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "oamd/oamd_parser.h"

namespace kyr::oamd {

namespace {

// Texts of the syntax statuses (code 14, text alone) returned when the reader reports an error
// inside each section.
constexpr const char* kTextObjectElement = "object_element truncated";
constexpr const char* kTextInfoBlock = "object_info_block truncated";
constexpr const char* kTextAdditionalTable = "object_info_block additional table truncated";
constexpr const char* kTextExtended = "extended object element truncated";

// Working record of one object in one block: the render state being built
// and the coarse position indices it came from.
struct Work {
    ObjectRenderState rs;
    // Defaults for a block that reads no position: 31 is the middle of the 0..62 grid, and
    // q_of(31, 62) = floor(16384 + 0.5) = 16384. A differential position in the next block starts
    // from these values.
    int cx = 31;
    int cy = 31;
    int cz = 0;
};

// Skips n bits; sets the reader's truncation error when they do not fit.
bool skip_bits(bits::BitReader& r, uint64_t n) {
    if (r.error != 0) return false;
    // Tests bit_limit < bit_pos first, so the unsigned subtraction after it cannot wrap.
    if (r.bit_limit < r.bit_pos || r.bit_limit - r.bit_pos < n) {
        r.set_error(KYR_ERR_BITSTREAM_TRUNCATED, bits::kTextReadPastEnd);
        // Keeps the size of the failed request next to the truncation error.
        r.failed_request = n;
        return false;
    }
    r.bit_pos += n;
    return true;
}

int32_t gain_from_bits(uint32_t g) {
    // Codes 0..14 give levels 15..1 and codes 15..63 give -1..-49, so no code gives 0 dB. The
    // result scales 10^(level/20) by 4096 and truncates: code 9 gives level 6 and int(1.995 *
    // 4096) = 8172.
    const int level = g <= 14 ? 15 - static_cast<int>(g) : 14 - static_cast<int>(g);
    return static_cast<int32_t>(std::pow(10.0, static_cast<double>(level) / 20.0) * 4096.0);
}

uint16_t size_from_bits(uint32_t v) {
    // Maps 0..31 onto Q15: 31 gives 32767 (capped from 32768), and 16 gives floor(16912.5 + 0.5) =
    // 16913.
    return static_cast<uint16_t>(q_of(static_cast<int>(v), 31));
}

// Steps 4 and 5 of object_info_block: gain and priority fields.
void read_gain(bits::BitReader& r, Work& w, int32_t gain_of_previous_object) {
    // Code 0 sets 4096 and code 1 sets silence. Code 2 uses a 6-bit level. Code 3 repeats the gain
    // of the previous object in the same block, which is 4096 for the first object.
    switch (r.read(2)) {
        case 0: w.rs.gain = 4096; break;
        case 1: w.rs.gain = 0; break;
        case 2: w.rs.gain = gain_from_bits(r.read(6)); break;
        default: w.rs.gain = gain_of_previous_object; break;
    }
}

void read_priority(bits::BitReader& r, Work& w) {
    // A set flag gives the highest priority, 32767. Otherwise a 5-bit step times 1024 gives
    // 0..31744.
    if (r.read(1) != 0) {
        w.rs.priority = 32767;
    } else {
        w.rs.priority = static_cast<int32_t>(r.read(5)) * 1024;
    }
}

// Step 7a and 7b: position (absolute or differential) and the unused
// distance fields.
void read_position(bits::BitReader& r, Work& w, const Work* prev) {
    bool differential = false;
    // Block 0 has no previous block, so it reads no differential flag and its position is always
    // absolute.
    if (prev != nullptr) differential = r.read(1) != 0;
    if (differential) {
        const uint32_t dx = r.read(3);
        const uint32_t dy = r.read(3);
        const uint32_t dz = r.read(3);
        // kPositionDelta turns each 3-bit code into -4..3. For example, prev cx 30 with code 5
        // gives 30 - 3 = 27.
        w.cx = prev->cx + kPositionDelta[dx];
        w.cy = prev->cy + kPositionDelta[dy];
        w.cz = prev->cz + kPositionDelta[dz];
    } else {
        w.cx = static_cast<int>(r.read(6));
        w.cy = static_cast<int>(r.read(6));
        // A set sign bit means positive. With the 4-bit magnitude this gives z in -15..15.
        const bool positive = r.read(1) != 0;
        const int mag = static_cast<int>(r.read(4));
        w.cz = positive ? mag : -mag;
    }
    // Clamps both position paths to the grid. A 6-bit x of 63 becomes 62, and a differential 62 +
    // 3 also becomes 62.
    w.cx = std::clamp(w.cx, 0, 62);
    w.cy = std::clamp(w.cy, 0, 62);
    w.cz = std::clamp(w.cz, -15, 15);
    // Distance fields are read only to move past them; nothing is stored.
    if (r.read(1) != 0) {      // b_object_distance_specified
        if (r.read(1) == 0) {  // b_object_at_infinity
            (void)r.read(4);   // distance_factor_idx
        }
    }
}

void read_zone(bits::BitReader& r, Work& w) {
    w.rs.zone = static_cast<uint8_t>(r.read(3));
    w.rs.elevation = r.read(1) != 0;
}

void read_size(bits::BitReader& r, Work& w) {
    // Mode 1 uses one 5-bit size for all three axes and mode 2 uses one size per axis. Modes 0 and
    // 3 give zero size.
    w.rs.size_mode = static_cast<uint8_t>(r.read(2));
    if (w.rs.size_mode == 1) {
        const uint16_t v = size_from_bits(r.read(5));
        w.rs.width = w.rs.depth = w.rs.height = v;
    } else if (w.rs.size_mode == 2) {
        w.rs.width = size_from_bits(r.read(5));
        w.rs.depth = size_from_bits(r.read(5));
        w.rs.height = size_from_bits(r.read(5));
    } else {
        w.rs.width = w.rs.depth = w.rs.height = 0;
    }
}

void read_screen(bits::BitReader& r) {
    // Screen fields are read and discarded so that the reader stays aligned.
    if (r.read(1) != 0) {
        (void)r.read(3);  // screen_factor_bits
        (void)r.read(2);  // depth_factor_idx
    }
}

// Copies the render fields of the previous block (all but snap).
void copy_render_fields(Work& w, const Work& prev) {
    // Gain, priority, snap and inactive are not copied; the caller sets them. The coarse indices
    // are copied so that a later differential position starts from them.
    w.rs.x = prev.rs.x;
    w.rs.y = prev.rs.y;
    w.rs.z = prev.rs.z;
    w.rs.zone = prev.rs.zone;
    w.rs.elevation = prev.rs.elevation;
    w.rs.size_mode = prev.rs.size_mode;
    w.rs.width = prev.rs.width;
    w.rs.depth = prev.rs.depth;
    w.rs.height = prev.rs.height;
    w.rs.divergence = prev.rs.divergence;
    w.cx = prev.cx;
    w.cy = prev.cy;
    w.cz = prev.cz;
}

// One object_info_block into `w` (already reset).  `prev` is the previous
// block of the same object (null in block 0).
Status read_info_block(bits::BitReader& r, ObjectKind kind, const Work* prev, int32_t gain_of_previous_object,
                       Work& w) {
    // An inactive block reads no basic or render info. Its render fields keep their reset values,
    // and it still serves as `prev` for the next block.
    if (r.read(1) != 0) {
        w.rs.inactive = true;
    } else {
        // Basic info: gain and priority.
        const uint32_t basic = prev == nullptr ? 1u : r.read(2);
        switch (basic) {
            case 0:
                w.rs.gain = 0;
                w.rs.priority = 0;
                break;
            case 1:
                read_gain(r, w, gain_of_previous_object);
                read_priority(r, w);
                break;
            case 2:
                w.rs.gain = prev->rs.gain;
                w.rs.priority = prev->rs.priority;
                break;
            // Code 3 reads a 2-bit mask. Bit 0 reads a new gain and bit 1 a new priority; each
            // field whose bit is clear repeats the previous block.
            default: {
                const uint32_t mask = r.read(2);
                if ((mask & 1u) != 0) {
                    read_gain(r, w, gain_of_previous_object);
                } else {
                    w.rs.gain = prev->rs.gain;
                }
                if ((mask & 2u) != 0) {
                    read_priority(r, w);
                } else {
                    w.rs.priority = prev->rs.priority;
                }
                break;
            }
        }
        // Render info: dynamic objects only.
        if (kind == ObjectKind::dynamic) {
            // Only block 0 skips the 2-bit status and reads the full render info. Status 2 repeats
            // the previous block without reading any bits.
            const uint32_t status = prev == nullptr ? 1u : r.read(2);
            if (status == 2) {
                copy_render_fields(w, *prev);
                w.rs.snap = prev->rs.snap;
            } else if (status == 1 || status == 3) {
                // Status 1 reads all four groups onto the reset values. Status 3 first copies the
                // previous block, then reads only the groups its 4-bit mask selects.
                uint32_t mask = 0xF;
                if (status == 3) {
                    mask = r.read(4);
                    copy_render_fields(w, *prev);
                }
                const bool position = (mask & 1u) != 0;
                if (position) read_position(r, w, prev);
                if ((mask & 2u) != 0) read_zone(r, w);
                if ((mask & 4u) != 0) read_size(r, w);
                if ((mask & 8u) != 0) read_screen(r);
                // Snap is read for both status 1 and status 3, even when the mask selects no
                // group.
                w.rs.snap = r.read(1) != 0;
                // Q15 coordinates change only when a position was read. Otherwise they are the
                // copied or reset values.
                if (position) {
                    const int coarse[3] = {w.cx, w.cy, w.cz};
                    int x = 0, y = 0, z = 0;
                    coarse_to_q15(coarse, &x, &y, &z);
                    w.rs.x = x;
                    w.rs.y = y;
                    w.rs.z = z;
                }
            }
            // Status 0 keeps the reset values.
        }
    }
    // Additional table data.
    const uint32_t additional = r.read(1);
    // One check after every read of the block, so a truncation anywhere above is reported with
    // this text.
    if (r.error != 0) return syntax(kTextInfoBlock);
    if (additional != 0) {
        const uint32_t size_minus1 = r.read(4);
        // The table has size_minus1 + 1 bytes (1..16) and is skipped: 3 skips 32 bits.
        if (r.error != 0 || !skip_bits(r, (uint64_t{size_minus1} + 1u) * 8u)) {
            return syntax(kTextAdditionalTable);
        }
    }
    return Status{};
}

// Fine-grid refinement of one x or y coordinate.
int32_t refine_xy(int32_t v, int delta) {
    const int64_t d = static_cast<int64_t>(v) - 16384;
    const int64_t s = d >= 0 ? 1 : -1;
    // Rounds |v - 16384| back to a coarse step 0..31 from the centre. Five fine steps per coarse
    // step then give a 310-step grid, and delta moves along it. v = 16384 with delta 1 gives fine
    // 156, then floor(16489.7 + 0.5) = 16490. With delta 0 the value snaps to the nearest coarse
    // point.
    const int64_t c = ((d < 0 ? -d : d) * 62 + 16384) >> 15;
    const double fine = static_cast<double>(5 * s * c + delta + 155);
    const double q = std::floor(fine * 32768.0 / 310.0 + 0.5);
    // Caps the edges: v = 32767 gives c = 31, and delta 2 gives fine 312, so 32979 becomes 32767.
    return static_cast<int32_t>(std::clamp(q, 0.0, 32767.0));
}

int32_t refine_z(int32_t z, int delta) {
    // Limits the magnitude to 32767 so the coarse level c stays in 0..15.
    const int64_t zc = std::max<int64_t>(z, -32767);
    const int64_t c = ((zc < 0 ? -zc : zc) * 15 + 16384) >> 15;
    // The sign comes from z only when c is non-zero. The delta therefore always moves away from or
    // toward zero in the same direction as z's magnitude. Near zero it can cross the sign: z 0
    // with delta -1 gives fine -1, then -437.
    const int64_t s = (z < 0 && c != 0) ? -1 : 1;
    const double fine = static_cast<double>(5 * c + s * delta);
    const double q = std::clamp(std::floor(fine * 32768.0 / 75.0 + 0.5), -32767.0, 32767.0);
    return static_cast<int32_t>(s) * static_cast<int32_t>(q);
}

}  // namespace

void coarse_to_q15(const int* coarse, int* x, int* y, int* z) {
    *x = q_of(coarse[0], 62);
    *y = q_of(coarse[1], 62);
    const int cz = coarse[2];
    // x and y use the 62-step grid. z scales its magnitude on a 15-step grid and then restores the
    // sign, so cz -15 gives -32767.
    const int mag = q_of(cz < 0 ? -cz : cz, 15);
    *z = cz < 0 ? -mag : (cz > 0 ? mag : 0);
}

// Returns a variant status (code 15) for sample-offset mode 3 and a syntax status on truncation.
// After a failure, `state` can hold the new timing but only the objects that were read in full.
Status parse_object_element(bits::BitReader& r, unsigned object_count, const ObjectKind* kinds, FrameState* state,
                            unsigned* sample_offset_code, bool* reserved_data_not_present) {
    // md_update_info.
    const uint32_t code = r.read(2);
    if (r.error != 0) return syntax(kTextObjectElement);
    // The code is reported before mode 3 is rejected, so callers also see 3.
    if (sample_offset_code != nullptr) *sample_offset_code = code;
    uint32_t sample_offset = 0;
    // Code 0 gives offset 0. Code 1 indexes 8/16/18/24 with 2 bits. Code 2 reads a 5-bit offset.
    if (code == 1) {
        sample_offset = static_cast<uint32_t>(kSampleOffsetIndex[r.read(2)]);
    } else if (code == 2) {
        sample_offset = r.read(5);
    } else if (code == 3) {
        return variant("md_sample_offset_mode", "MD sample-offset mode " + std::to_string(code) + " is not covered");
    }
    // Three bits give 1..8 blocks.
    const uint32_t block_count = r.read(3) + 1u;
    if (r.error != 0) return syntax(kTextObjectElement);
    state->block_count = block_count;
    state->sample_offset = sample_offset;
    state->blocks.clear();
    for (uint32_t b = 0; b < block_count; ++b) {
        const uint32_t factor = r.read(6);
        const uint32_t ramp_code = r.read(2);
        uint32_t ramp = 0;
        if (ramp_code < 3) {
            ramp = static_cast<uint32_t>(kRampDurations[ramp_code]);
        } else if (r.read(1) != 0) {
            // Ramp codes 0..2 use 0/512/1536. Code 3 then uses either a 4-bit table index or an
            // 11-bit literal (0..2047).
            ramp = static_cast<uint32_t>(kRampDurationIndex[r.read(4)]);
        } else {
            ramp = r.read(11);
        }
        if (r.error != 0) return syntax(kTextObjectElement);
        // Each block starts 32 * factor samples after the offset: offset 18 with factor 3 gives
        // 114.
        state->blocks.push_back(BlockTiming{sample_offset + 32u * factor, ramp});
    }
    // A set bit means the reserved data is absent; otherwise 5 reserved bits are skipped.
    const bool reserved_absent = r.read(1) != 0;
    if (!reserved_absent) (void)r.read(5);
    if (r.error != 0) return syntax(kTextObjectElement);
    if (reserved_data_not_present != nullptr) *reserved_data_not_present = reserved_absent;
    state->elements.clear();
    state->elements.reserve(object_count);

    // Objects.
    std::vector<Work> work(block_count);
    for (unsigned j = 0; j < object_count; ++j) {
        const ObjectKind kind = kinds[j];
        const ObjectElementState* previous_object = j > 0 ? &state->elements[j - 1] : nullptr;
        for (uint32_t b = 0; b < block_count; ++b) {
            work[b] = Work{};
            const int32_t gain_of_previous_object =
                previous_object != nullptr ? previous_object->render_states[b].gain : 4096;
            Status st = read_info_block(r, kind, b > 0 ? &work[b - 1] : nullptr, gain_of_previous_object, work[b]);
            // Returns at the first failing block, so the failing object is never pushed.
            if (!st.ok()) return st;
        }
        ObjectElementState element;
        element.kind = kind;
        element.render_states.reserve(block_count);
        for (uint32_t b = 0; b < block_count; ++b) element.render_states.push_back(work[b].rs);
        state->elements.push_back(std::move(element));
    }
    return Status{};
}

Status parse_extended_object_element(bits::BitReader& r, FrameState* state) {
    const uint32_t blocks = state->block_count;
    // Divergence.
    const uint32_t divergence_present = r.read(1);
    if (r.error != 0) return syntax(kTextExtended);
    if (divergence_present != 0) {
        for (ObjectElementState& element : state->elements) {
            // The min keeps b inside render_states even if the block count and the vector size
            // differ.
            const size_t n = std::min<size_t>(blocks, element.render_states.size());
            for (size_t b = 0; b < n; ++b) {
                ObjectRenderState& rs = element.render_states[b];
                // Inactive blocks of any kind get divergence 0 and read no bits. Blocks of
                // non-dynamic objects read nothing and keep their value.
                if (rs.inactive) {
                    rs.divergence = 0;
                    continue;
                }
                if (element.kind != ObjectKind::dynamic) continue;
                uint16_t divergence = 0;
                if (r.read(1) != 0) {
                    // Code 0 uses a 2-bit quick index (code 1 reaches entry 29, giving 9970). Code
                    // 1 repeats the previous block, already handled in this loop, or 0 in block 0.
                    // Code 2 indexes the table with 6 bits. Code 3 reads 6 bits and sets 0.
                    switch (r.read(2)) {
                        case 0:
                            divergence = static_cast<uint16_t>(kDivergenceTable[kDivergenceQuickIndex[r.read(2)]]);
                            break;
                        case 1: divergence = b > 0 ? element.render_states[b - 1].divergence : 0; break;
                        case 2: divergence = static_cast<uint16_t>(kDivergenceTable[r.read(6)]); break;
                        default:
                            (void)r.read(6);
                            divergence = 0;
                            break;
                    }
                }
                // Checked before the store, so a truncated read never changes the render state.
                if (r.error != 0) return syntax(kTextExtended);
                rs.divergence = divergence;
            }
        }
    }
    // Fine position refinement.
    const uint32_t refinement_present = r.read(1);
    if (r.error != 0) return syntax(kTextExtended);
    if (refinement_present != 0) {
        for (ObjectElementState& element : state->elements) {
            if (element.kind != ObjectKind::dynamic) continue;
            const size_t n = std::min<size_t>(blocks, element.render_states.size());
            for (size_t b = 0; b < n; ++b) {
                ObjectRenderState& rs = element.render_states[b];
                if (rs.inactive) continue;
                if (r.read(1) == 0) {
                    if (r.error != 0) return syntax(kTextExtended);
                    continue;
                }
                // Bits 0, 1 and 2 select x, y and z. A mask of 0 leaves the block untouched.
                const uint32_t mask = r.read(3);
                if (r.error != 0) return syntax(kTextExtended);
                if (mask == 0) continue;
                int delta[3] = {0, 0, 0};
                for (unsigned axis = 0; axis < 3; ++axis) {
                    // Each selected axis reads a 2-bit delta from {1, 2, -1, -2}.
                    if ((mask & (1u << axis)) != 0) delta[axis] = kRefineDelta[r.read(2)];
                }
                if (r.error != 0) return syntax(kTextExtended);
                // All three axes are requantised. An axis whose mask bit is clear has delta 0,
                // which snaps it to its nearest coarse point.
                rs.x = refine_xy(rs.x, delta[0]);
                rs.y = refine_xy(rs.y, delta[1]);
                rs.z = refine_z(rs.z, delta[2]);
            }
        }
    }
    return Status{};
}

Status parse_trim_element(bits::BitReader& r, unsigned object_count, OamdTrim* trim) {
    // Everything is built in a local record, so *trim changes only on success.
    OamdTrim t{};
    // A reader already in error fails before any read.
    if (r.error != 0) return syntax("OAMD trim element header truncated");
    t.warp_mode = r.read(2);
    (void)r.read(2);  // reserved
    t.global_trim_mode = r.read(2);
    if (r.error != 0) return syntax("OAMD trim element header truncated");
    // The nine configurations are present only in global trim mode 2.
    if (t.global_trim_mode == 2) {
        for (unsigned j = 0; j < 9; ++j) {
            TrimConfig& c = t.configs[j];
            // A first set bit gives kind 1 and a second set bit gives kind 2; neither has a
            // payload. Kind 3 reads a 5-bit presence mask.
            if (r.read(1) != 0) {
                c.kind = 1;
            } else if (r.read(1) != 0) {
                c.kind = 2;
            } else {
                c.kind = 3;
                c.presence = static_cast<uint8_t>(r.read(5));
                // Bits 0..2 select 4-bit trim codes into kTrimLut: code 8 gives -6 dB.
                if ((c.presence & 0x01u) != 0) c.centre_db = kTrimLut[r.read(4)];
                if ((c.presence & 0x02u) != 0) c.surround_db = kTrimLut[r.read(4)];
                if ((c.presence & 0x04u) != 0) c.height_db = kTrimLut[r.read(4)];
                for (unsigned bit = 3; bit <= 4; ++bit) {
                    if ((c.presence & (1u << bit)) == 0) continue;
                    const bool positive = r.read(1) != 0;
                    // The balance magnitude is (code + 1) / 16, giving 0.0625..1.0; code 7 gives
                    // 0.5. Bit 3 is overhead and bit 4 is listener.
                    const double magnitude = static_cast<double>(r.read(4) + 1u) * 0.0625;
                    (bit == 3 ? c.balance_overhead : c.balance_listener) = positive ? magnitude : -magnitude;
                }
            }
            if (r.error != 0) {
                return syntax("OAMD trim configuration " + std::to_string(j) + " truncated");
            }
        }
    }
    const uint32_t per_object = r.read(1);
    if (per_object != 0) {
        // One bypass bit is read per object, but only the first 16 are kept. The loop stops at the
        // first error.
        for (unsigned k = 0; k < object_count && r.error == 0; ++k) {
            const uint32_t bit = r.read(1);
            if (k < 16) t.bypass[k] = static_cast<uint8_t>(bit);
        }
    }
    if (r.error != 0) return syntax("OAMD trim bypass table truncated");
    // Records the full count even above 16, where bypass holds fewer entries.
    t.object_count = object_count;
    *trim = t;
    return Status{};
}

}  // namespace kyr::oamd
