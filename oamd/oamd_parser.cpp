/*
 * Decodes an OAMD payload bit by bit. The header gives the version and object count.
 * program_assignment sorts the objects into bed, ISF and dynamic groups and records each bed
 * instance's channels. Then comes a list of elements, each framed by an id, a variable-length byte
 * size and flag bits. parse_full decodes only the first primary object, trim and extended-object
 * element, skips the rest by their declared size, and requires zero padding after the last one
 * before building the ProgramState and OamdUpdate summary. The other entry points differ in
 * strictness or stop early: bed assignments after program_assignment, trim at the first trim
 * element.
 */
#include "oamd/oamd_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "base/bit_reader.h"
#include "oamd/oamd_parser_elements.h"

namespace kyr::oamd {

namespace {

// Stage tag attached to every Status created in this file.
constexpr const char* kStage = "oamd";
constexpr const char* kTextNullArgument = "null payload or output";
constexpr const char* kTextObjectCount = "OAMD object count truncated";
constexpr const char* kTextProgram = "program_assignment truncated";
constexpr const char* kTextProgramReserved = "program_assignment reserved data truncated";
constexpr const char* kTextElementCount = "OAMD element count truncated";
constexpr const char* kTextSkipPastEnd = "OAMD element skip past payload end";

// Ids of the elements the full parse decodes; elements with any other id are skipped by their
// declared size.
constexpr uint32_t kElementObject = 1;
constexpr uint32_t kElementTrim = 2;
constexpr uint32_t kElementExtendedObject = 5;

// The parser's working record of program_assignment: the decoded state
// (its bed_channels still empty) and the bed instances it is built from.
struct RawProgram : ProgramState {
    // Bed instances in stream order; to_program_state concatenates their channels into
    // bed_channels.
    std::vector<BedAssignment> instances;
};

// Payload header: version and object count.
struct Header {
    uint32_t version = 0;
    // Already the field plus one, so never zero.
    unsigned object_count = 0;
};

// One entry of the element log.
struct LogEntry {
    uint32_t ordinal = 0;
    uint32_t id = 0;
    uint64_t declared_bytes = 0;
    // Bit position one past the element's declared size.
    uint64_t declared_end = 0;
    // Bit position where decoding of the element stopped; a value past declared_end becomes an
    // ElementOverrun record.
    uint64_t stop = 0;
    bool has_trim = false;
    OamdTrim trim;
};

Status invalid_argument() {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, kTextNullArgument);
}

Status empty_payload() {
    return variant("header_truncated", "OAMD payload is empty");
}

// Channel index 3 carries the LFE; callers set the matching bit 0x8 in bed_channel_mask.
BedAssignment lfe_only_instance() {
    BedAssignment a;
    a.lfe_only = true;
    a.standard = false;
    a.mask = 0;
    a.channels = {3};
    return a;
}

// Version (2 bits, 3 escapes to 3 + 3 bits) and object count (5 bits, 31
// adds 7 bits; count = field + 1).
Status read_header(bits::BitReader& r, Header* h) {
    // Example: version bits 3 followed by 5 give version 8; a count field of 31 followed by 100
    // gives 131, so object_count is 132 (at most 159).
    uint32_t version = r.read(2);
    if (version == 3) version += r.read(3);
    uint32_t count = r.read(5);
    if (count == 31) count += r.read(7);
    // r.error is checked once, after all four reads.
    if (r.error != 0) return syntax(kTextObjectCount);
    h->version = version;
    h->object_count = count + 1u;
    return Status{};
}

// Dynamic-only programs carry just an LFE flag; otherwise a 4-bit content mask decides which of
// beds, ISF, dynamic count and reserved data follow, in that order.
Status parse_program_assignment(bits::BitReader& r, RawProgram* p) {
    p->dynamic_object_only = r.read(1) != 0;
    if (r.error != 0) return syntax(kTextProgram);
    if (p->dynamic_object_only) {
        p->lfe_present = r.read(1) != 0;
        if (r.error != 0) return syntax(kTextProgram);
        if (p->lfe_present) {
            // Assigned rather than added because this path adds at most one instance.
            p->bed_object_count = 1;
            p->instances.push_back(lfe_only_instance());
            p->bed_channel_mask = 0x8;
        }
        return Status{};
    }
    const uint32_t content = r.read(4);
    if (r.error != 0) return syntax(kTextProgram);
    p->reserved_data_present = (content & 0x8u) != 0;
    p->dynamic_present = (content & 0x4u) != 0;
    p->isf_present = (content & 0x2u) != 0;
    p->beds_present = (content & 0x1u) != 0;
    if (p->beds_present) {
        p->bed_chan_distribute = r.read(1) != 0;
        unsigned instances = 1;
        // One instance unless the flag bit is set, in which case 3 more bits plus 2 give 2..9
        // instances.
        if (r.read(1) != 0) instances = r.read(3) + 2u;
        if (r.error != 0) return syntax(kTextProgram);
        for (unsigned i = 0; i < instances; ++i) {
            // Per-instance flag: set means this instance is the LFE alone and has no mask.
            if (r.read(1) != 0) {
                if (r.error != 0) return syntax(kTextProgram);
                p->instances.push_back(lfe_only_instance());
                p->bed_object_count += 1;
                p->bed_channel_mask |= 0x8u;
                continue;
            }
            BedAssignment a;
            a.standard = r.read(1) != 0;
            // Standard instances use a 10-bit mask in which a bit may stand for one or two
            // channels.
            if (a.standard) {
                a.mask = r.read(10);
                if (r.error != 0) return syntax(kTextProgram);
                for (unsigned n = 0; n < 10; ++n) {
                    if ((a.mask & (1u << n)) == 0) continue;
                    const StandardBedEntry& e = kStandardBedBits[n];
                    a.channels.push_back(e.first);
                    if (e.count == 2) a.channels.push_back(e.second);
                    // The 17-bit equivalent of the standard bit is ORed in, so bed_channel_mask is
                    // always in 17-bit form.
                    p->bed_channel_mask |= kStandardBedMask17[n];
                }
            } else {
                // Non-standard masks map each of the 17 bits to exactly one channel and are
                // already in 17-bit form.
                a.mask = r.read(17);
                if (r.error != 0) return syntax(kTextProgram);
                for (unsigned n = 0; n < 17; ++n) {
                    if ((a.mask & (1u << n)) != 0) a.channels.push_back(kNonStandardBedBits[n]);
                }
                p->bed_channel_mask |= a.mask;
            }
            // Counts channels, not mask bits: a standard bit with count 2 adds two bed objects.
            p->bed_object_count += static_cast<uint32_t>(a.channels.size());
            p->instances.push_back(std::move(a));
        }
    }
    if (p->isf_present) {
        p->isf_index = r.read(3);
        if (r.error != 0) return syntax(kTextProgram);
        // An index of 6 or 7 gives zero ISF objects instead of an error.
        p->isf_object_count = p->isf_index < 6 ? static_cast<uint32_t>(kIsfObjectCounts[p->isf_index]) : 0u;
    }
    if (p->dynamic_present) {
        // Same escape as the header count: 5 bits, 31 adds 7 more bits, plus one, giving 1..159.
        uint32_t n = r.read(5);
        if (n == 31) n += r.read(7);
        if (r.error != 0) return syntax(kTextProgram);
        p->dynamic_object_count = n + 1u;
    }
    if (p->reserved_data_present) {
        const uint32_t size = r.read(4);
        // Skips size + 1 whole bytes: a field of 0 skips 8 bits and 15 skips 128.
        const uint64_t skip = (uint64_t{size} + 1u) * 8u;
        // The remaining bits are checked before moving, so bit_pos never passes bit_limit here.
        if (r.error != 0 || r.bit_limit - r.bit_pos < skip) return syntax(kTextProgramReserved);
        r.bit_pos += skip;
    }
    return Status{};
}

// The element size field: up to five 4-bit groups with continuation bits.
bool variable_bits_max(bits::BitReader& r, unsigned* value) {
    if (r.error != 0) return false;
    uint32_t v = r.read(4);
    uint32_t more = r.read(1);
    unsigned groups = 1;
    while (r.error == 0 && more != 0 && groups < 5) {
        v = (v + 1u) * 16u + r.read(4);
        more = r.read(1);
        ++groups;
    }
    if (r.error != 0) return false;
    *value = v;
    return true;
}

// Every bit from the reader's position to its limit must be zero.
Status check_padding(const bits::BitReader& reader) {
    // Works on a copy, so the caller's position is unchanged; reads at most 32 bits per step and
    // reports the bit where the padding started.
    bits::BitReader r = reader;
    const uint64_t from = r.bit_pos;
    while (r.bit_pos < r.bit_limit) {
        const uint64_t left = r.bit_limit - r.bit_pos;
        const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, 32));
        if (r.read(n) != 0 || r.error != 0) {
            return Status::fail(KYR_ERR_BITSTREAM_PADDING, kStage,
                                "OAMD payload padding is not zero (from bit " + std::to_string(from) + ")");
        }
    }
    return Status{};
}

Status element_bounds(unsigned ordinal, uint32_t id, uint64_t bytes) {
    return variant("element_bounds", "element " + std::to_string(ordinal) + " (id " + std::to_string(id) +
                                         ") declares " + std::to_string(bytes) + " bytes, beyond the payload");
}

// Resets the reader's error state so that the reads that follow are judged on their own.
void clear_error(bits::BitReader& r) {
    r.error = 0;
    r.error_text = "";
    r.failed_request = 0;
}

ProgramState to_program_state(const RawProgram& raw) {
    // Copies the ProgramState part of the record, then rebuilds bed_channels from the instances in
    // stream order.
    ProgramState p = raw;
    p.bed_channels.clear();
    for (const BedAssignment& a : raw.instances) {
        p.bed_channels.insert(p.bed_channels.end(), a.channels.begin(), a.channels.end());
    }
    return p;
}

// Copies the frame state's summary into the update and moves it in.
void fill_update(FrameState&& fs, OamdUpdate* out) {
    // Timing comes from the first block, or 0 when there are no blocks.
    out->sample_offset = fs.blocks.empty() ? 0u : fs.blocks[0].offset;
    out->ramp_duration = fs.blocks.empty() ? 0u : fs.blocks[0].ramp_duration;
    out->object_count = fs.object_count;
    out->dynamic_object_only = fs.program.dynamic_object_only;
    out->lfe_present = fs.program.lfe_present;
    out->bed_object_count = fs.program.bed_object_count;
    out->isf_object_count = fs.program.isf_object_count;
    out->dynamic_object_count = fs.program.dynamic_object_count;
    out->beds_present = fs.program.beds_present;
    out->isf_present = fs.program.isf_present;
    out->dynamic_present = fs.program.dynamic_present;
    out->trim = fs.trim;
    out->trim_present = fs.trim_present;
    // Only the first 16 elements have position slots.
    const size_t slots = std::min<size_t>(fs.elements.size(), 16);
    for (size_t s = 0; s < slots; ++s) {
        const ObjectElementState& e = fs.elements[s];
        // Skipped slots keep the values from the OamdUpdate{} reset at the start of parse_full.
        if (e.kind != ObjectKind::dynamic || e.render_states.empty() || e.render_states[0].inactive) continue;
        const ObjectRenderState& rs = e.render_states[0];
        // z counts only when elevation is set and is clamped to 0..32767.
        const int32_t z = rs.elevation ? std::max<int32_t>(rs.z, 0) : 0;
        // x and y keep their low 16 bits reinterpreted as signed; for example, 40000 becomes
        // -25536.
        out->positions[s][0] = static_cast<int16_t>(static_cast<uint16_t>(rs.x & 0xFFFF));
        out->positions[s][1] = static_cast<int16_t>(static_cast<uint16_t>(rs.y & 0xFFFF));
        out->positions[s][2] = static_cast<int16_t>(std::min<int32_t>(z, 32767));
    }
    out->frame_state_present = true;
    // Moved last because every field above is read from fs.
    out->frame_state = std::move(fs);
}

// The full parse.  `ok` is set at its successful end.
Status parse_full(const uint8_t* data, size_t size, OamdUpdate* out, ParseTrace* trace, bool* ok) {
    *out = OamdUpdate{};
    // Because out was reset just above, every early return leaves it default-initialised; limit is
    // the payload length in bits.
    bits::BitReader r = bits::make_reader(data, size);
    const uint64_t limit = r.bit_limit;

    Header header;
    Status st = read_header(r, &header);
    if (!st.ok()) return st;
    RawProgram program;
    st = parse_program_assignment(r, &program);
    if (!st.ok()) return st;

    // When set, every element header carries an extra 4-bit alternate id.
    const bool alternate = r.read(1) != 0;
    if (r.error != 0) return syntax("OAMD alternate data flag truncated");
    // 4 bits; 15 adds 5 more bits, giving 0..46 elements, and 0 is rejected below.
    uint32_t element_count = r.read(4);
    if (element_count == 15) element_count += r.read(5);
    if (r.error != 0) return syntax(kTextElementCount);
    if (element_count == 0) return variant("missing_object_element", "OAMD declares no element");

    const unsigned object_count = header.object_count;
    std::vector<ObjectKind> kinds(object_count, ObjectKind::dynamic);
    const uint64_t beds = program.bed_object_count;
    const uint64_t beds_and_isf = beds + program.isf_object_count;
    // The first bed_object_count slots are beds, the next isf_object_count are ISF, and the rest
    // are dynamic. Example: 2 beds, 4 ISF objects and 10 objects give 0-1 bed, 2-5 ISF, 6-9
    // dynamic.
    for (unsigned s = 0; s < object_count; ++s) {
        if (s < beds) {
            kinds[s] = ObjectKind::bed;
        } else if (s < beds_and_isf) {
            kinds[s] = ObjectKind::isf;
        }
    }

    FrameState fs;
    fs.object_count = object_count;

    std::vector<LogEntry> log;
    log.reserve(16);
    bool have_object = false;
    bool have_trim = false;
    bool have_extended = false;
    unsigned sample_offset_code = 0;
    bool reserved_data_not_present = false;
    uint64_t object_end = 0;
    // Bit position of the next element header, which every iteration restarts from.
    uint64_t header_pos = r.bit_pos;

    for (uint32_t i = 0; i < element_count; ++i) {
        // Restarting from header_pos with a cleared error keeps a decode that stopped short or ran
        // long from shifting the next header.
        clear_error(r);
        r.bit_pos = header_pos;
        const uint32_t id = r.read(4);
        unsigned size_field = 0;
        if (!variable_bits_max(r, &size_field)) {
            return syntax("OAMD element header truncated at ordinal " + std::to_string(i) + " (header at bit " +
                          std::to_string(header_pos) + ")");
        }
        const uint64_t declared_bytes = uint64_t{size_field} + 1u;
        // The declared bytes start right after the size field, before the alternate id and discard
        // bit; for example, a size field of 9 gives 10 bytes, so end = pos + 80.
        const uint64_t end = r.bit_pos + 8u * declared_bytes;
        if (end > limit) return element_bounds(i, id, declared_bytes);
        const uint32_t alternate_id = alternate ? r.read(4) : 0u;
        (void)r.read(1);  // b_discard_unknown_element

        LogEntry entry;
        entry.ordinal = i;
        entry.id = id;
        entry.declared_bytes = declared_bytes;
        entry.declared_end = end;

        // Only elements with alternate id 0 are decoded, and only the first of each of the three
        // ids; repeats are logged and skipped.
        const bool primary = alternate_id == 0;
        const bool decode_object = primary && id == kElementObject && !have_object;
        const bool decode_trim = primary && id == kElementTrim && !have_trim;
        const bool decode_extended = primary && id == kElementExtendedObject && !have_extended;
        if (!decode_object && !decode_trim && !decode_extended) {
            if (end > limit) return syntax(kTextSkipPastEnd);
            r.bit_pos = end;
            entry.stop = end;
            log.push_back(std::move(entry));
            header_pos = end;
            continue;
        }
        if (decode_object) {
            st = parse_object_element(r, object_count, kinds.data(), &fs, &sample_offset_code,
                                      &reserved_data_not_present);
            if (!st.ok()) return st;
            have_object = true;
            object_end = r.bit_pos;
        } else if (decode_trim) {
            OamdTrim trim{};
            st = parse_trim_element(r, object_count, &trim);
            if (!st.ok()) return st;
            have_trim = true;
            entry.has_trim = true;
            entry.trim = trim;
        } else {
            // An extended element is only decoded after the default object element has been
            // decoded.
            if (!have_object) {
                return variant("extended_before_object_element",
                               "OAMD extended object element precedes the default object element");
            }
            st = parse_extended_object_element(r, &fs);
            if (!st.ok()) return st;
            have_extended = true;
        }
        const uint64_t stop = r.bit_pos;
        // A decode that stopped short jumps to the declared end; one that ran past leaves bit_pos
        // at stop, and header_pos below takes the later of the two.
        if (stop < end) {
            if (r.error != 0 || end > limit) return syntax(kTextSkipPastEnd);
            r.bit_pos = end;
        }
        if (r.error != 0) return syntax("OAMD element parse failed at ordinal " + std::to_string(i));
        entry.stop = stop;
        log.push_back(std::move(entry));
        header_pos = std::max(end, stop);
    }

    if (!have_object) return variant("missing_object_element", "OAMD has no object element");

    clear_error(r);
    r.bit_pos = header_pos;
    // All bits from the end of the last element to the payload end must be zero.
    st = check_padding(r);
    if (!st.ok()) return st;

    // Checked only after the full syntax pass, so a non-zero version with malformed syntax reports
    // the syntax error first.
    if (header.version != 0) {
        return variant("oamd_version", "OAMD syntax version " + std::to_string(header.version) + " is not covered");
    }

    fs.program = to_program_state(program);
    // Elements whose decode stopped past their declared end become overrun records, with positions
    // narrowed to 32 bits.
    for (const LogEntry& e : log) {
        if (e.stop > e.declared_end) {
            fs.overruns.push_back(ElementOverrun{e.ordinal, e.id, static_cast<uint32_t>(e.declared_bytes),
                                                 static_cast<uint32_t>(e.declared_end), static_cast<uint32_t>(e.stop)});
        }
    }
    for (const LogEntry& e : log) {
        // At most one trim is ever logged, because have_trim stops further decoding.
        if (e.has_trim) {
            fs.trim_present = true;
            fs.trim = e.trim;
            break;
        }
    }
    if (trace != nullptr) {
        trace->bed_assignments = program.instances;
        trace->element_count = element_count;
        // Always 1, since only the first primary object element is decoded.
        trace->object_elements = 1;
        trace->sample_offset_code = sample_offset_code;
        trace->sample_offset = fs.sample_offset;
        trace->block_count = fs.block_count;
        trace->object_element_end_bit = static_cast<uint32_t>(object_end);
        trace->reserved_data_not_present = reserved_data_not_present;
    }
    fill_update(std::move(fs), out);
    *ok = true;
    return Status{};
}

Status parse_payload(const uint8_t* data, size_t size, OamdUpdate* out, ParseTrace* trace, bool strict) {
    // out is written by the parse before the strict checks, so it stays filled even when a strict
    // check fails.
    if (data == nullptr || out == nullptr) return invalid_argument();
    if (size == 0) return empty_payload();
    bool ok = false;
    Status st = parse_full(data, size, out, trace, &ok);
    // Returns the parse result unchanged on failure or in non-strict mode.
    if (!st.ok() || !ok || !strict) return st;
    const FrameState& fs = out->frame_state;
    if (fs.object_count > 16) {
        return variant("object_count",
                       "OAMD object count " + std::to_string(fs.object_count) + " exceeds the 16-slot model");
    }
    // Strict mode accepts exactly one position block per frame.
    if (fs.block_count != 1) {
        return variant("multiple_position_blocks", "OAMD frame carries " + std::to_string(fs.block_count) +
                                                       " position blocks; a single frame_update cannot express that");
    }
    return st;
}

}  // namespace

Status syntax(const std::string& text) {
    return Status::fail(KYR_ERR_OAMD_SYNTAX, kStage, text);
}

// The kind prefixes the text as "kind: text".
Status variant(const std::string& kind, const std::string& text) {
    return Status::fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, kStage, kind + ": " + text);
}

// Converts a 10-bit standard mask to 17-bit form the same way parse_program_assignment does.
uint32_t standard_bed_mask(unsigned mask10) {
    uint32_t mask = 0;
    for (unsigned n = 0; n < 10; ++n) {
        if ((mask10 & (1u << n)) != 0) mask |= kStandardBedMask17[n];
    }
    return mask;
}

int q_of(int a, int b) {
    // Rounds a * 32768 / b half up; for example, a = 1 and b = 3 give 10923, and a = b gives
    // 32768, which is clamped to 32767.
    const double q = std::floor(static_cast<double>(a) * 32768.0 / static_cast<double>(b) + 0.5);
    if (q > 32767.0) return 32767;
    // Only reachable with b = 0 or huge negative quotients: keep the
    // conversion defined instead of leaving it to the hardware.
    if (std::isnan(q)) return 0;
    if (q < static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int>(q);
}

// Strict parse without a trace; the _verbose variant adds the trace and _state skips the strict
// checks.
Status parse_id11(const uint8_t* data, size_t size, OamdUpdate* out) {
    return parse_payload(data, size, out, nullptr, true);
}

Status parse_id11_verbose(const uint8_t* data, size_t size, OamdUpdate* out, ParseTrace* trace) {
    return parse_payload(data, size, out, trace, true);
}

Status parse_id11_state(const uint8_t* data, size_t size, OamdUpdate* out) {
    return parse_payload(data, size, out, nullptr, false);
}

// Stops after program_assignment; out is cleared first, so a failure leaves it empty.
Status parse_id11_bed_assignments(const uint8_t* data, size_t size, std::vector<BedAssignment>* out) {
    if (data == nullptr || out == nullptr) return invalid_argument();
    if (size == 0) return empty_payload();
    out->clear();
    bits::BitReader r = bits::make_reader(data, size);
    Header header;
    Status st = read_header(r, &header);
    if (!st.ok()) return st;
    RawProgram program;
    st = parse_program_assignment(r, &program);
    if (!st.ok()) return st;
    *out = std::move(program.instances);
    return Status{};
}

// A lighter scan that returns at the first element with the trim id, whatever its alternate id,
// and jumps to the declared end of every other element.
Status parse_trim(const uint8_t* data, size_t size, OamdTrim* trim, bool* found) {
    if (data == nullptr || trim == nullptr || found == nullptr) return invalid_argument();
    *found = false;
    if (size == 0) return empty_payload();
    bits::BitReader r = bits::make_reader(data, size);
    const uint64_t limit = r.bit_limit;
    Header header;
    Status st = read_header(r, &header);
    if (!st.ok()) return st;
    RawProgram program;
    st = parse_program_assignment(r, &program);
    if (!st.ok()) return st;

    const bool alternate = r.read(1) != 0;
    // The element count carries the same escape as in the full parse
    // (15 adds five more bits); without it larger counts are misread.
    uint32_t element_count = r.read(4);
    if (element_count == 15) element_count += r.read(5);
    if (r.error != 0) return syntax(kTextElementCount);

    for (uint32_t i = 0; i < element_count; ++i) {
        const uint32_t id = r.read(4);
        unsigned size_field = 0;
        if (!variable_bits_max(r, &size_field)) {
            return syntax("OAMD element header truncated at ordinal " + std::to_string(i));
        }
        const uint64_t declared_bytes = uint64_t{size_field} + 1u;
        const uint64_t end = r.bit_pos + 8u * declared_bytes;
        if (end > limit) return element_bounds(i, id, declared_bytes);
        // The alternate id is read only to step past it.
        if (alternate) (void)r.read(4);
        (void)r.read(1);
        if (id == kElementTrim) {
            st = parse_trim_element(r, header.object_count, trim);
            if (!st.ok()) return st;
            *found = true;
            return Status{};
        }
        if (end > limit) return syntax(kTextSkipPastEnd);
        r.bit_pos = end;
    }
    return Status{};
}

}  // namespace kyr::oamd
