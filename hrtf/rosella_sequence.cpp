/*
 * Verifies and unpacks a Rosella coefficient sequence of signed 32-bit lanes. scan_rp_array reads
 * the lanes from JSON array text. inspect_rp reads the header lanes, computes the length that the
 * counts call for, and computes the 16-bit check. unpack_rp refuses anything but a complete,
 * matching sequence with tables A and B in the one supported configuration, then fills a
 * RosellaModel. Lanes are read as Q15 fractions, 16-bit words or raw integers, some fractions
 * scaled by a power of two from an exponent lane, and grids are rearranged from their packed
 * order.
 */
#include "hrtf/rosella_sequence.h"

#include <cfloat>
#include <cmath>

namespace kyr::hrtf {

namespace {

// The low 16 bits, sign ignored: lane -1 gives 0xFFFF and lane 0x12345 gives 0x2345.
uint32_t word(int32_t lane) {
    return static_cast<uint32_t>(lane) & 0xFFFFu;
}

// A Q15 lane as single precision: the lane rounded to float, then scaled
// by 2^-15 in single precision.
float q15(int32_t lane) {
    // 16384 gives 0.5 and -32768 gives -1; lanes above 2^24 in magnitude lose low bits when
    // rounded to float.
    return static_cast<float>(lane) * 3.0517578125e-05f;
}

// 2^exponent, computed in double precision and narrowed to single
// precision.  Exponents are unbounded: beyond the float range the factor is
// infinite (a plain narrowing of such a double is undefined).
float pow2f(int32_t exponent) {
    const double p = std::ldexp(1.0, exponent);
    // Exponent 128 gives 2^128, which exceeds FLT_MAX and so becomes infinity; very negative
    // exponents round to 0.
    return p > static_cast<double>(FLT_MAX) ? INFINITY : static_cast<float>(p);
}

// Accepted configuration: tables A and B, 64 QMF channels, 3 allpass pairs,
// 20 hybrid groups and 36 direction terms.
constexpr size_t kGrid16First = 21;
// The offsets follow from the sizes. The 16-group grid takes 16 x 64 = 1024 lanes from 21 to 1045,
// and four length words run to 1049. The 8-group grid takes 512 lanes from 1050 to 1562, 16 values
// run to 1578, and the 4-group grid takes 256 lanes up to 1834.
constexpr size_t kLengthWordsFirst = 1045;
constexpr size_t kWord1049 = 1049;
constexpr size_t kGrid8First = 1050;
constexpr size_t kValues16First = 1562;
constexpr size_t kGrid4First = 1578;
constexpr size_t kItemsFirst = 1834;
// Lanes per packed item; kItemBlock is its unpacked 40 x 4 block. With one word and 16 values,
// each item takes 171 lanes.
constexpr size_t kItemLanes = 154;
constexpr size_t kItemBlock = 160;
constexpr size_t kMatrixLanes = 36 * 36;
// Per field, 77 bands x 72 terms = 5544 lanes.
constexpr size_t kFieldLanes = 77 * 72;
constexpr size_t kHybridGroups = 20;
constexpr size_t kProfileLanes = 13;

void read_q15(const int32_t* lanes, size_t count, std::vector<float>* out) {
    out->resize(count);
    for (size_t i = 0; i < count; ++i) (*out)[i] = q15(lanes[i]);
}

// The Q15 value is rounded to float before the scale multiplies it, so an infinite scale gives
// infinity, or NaN for a zero lane.
void read_scaled(const int32_t* lanes, size_t count, float scale, std::vector<float>* out) {
    out->resize(count);
    for (size_t i = 0; i < count; ++i) (*out)[i] = q15(lanes[i]) * scale;
}

void read_words(const int32_t* lanes, size_t count, std::vector<int32_t>* out) {
    out->resize(count);
    for (size_t i = 0; i < count; ++i) (*out)[i] = static_cast<int32_t>(word(lanes[i]));
}

// Each item: 154 lanes into 40 rows of 4.  Inputs come in groups of 8;
// position p of a group gives the row offset p mod 2 and the column p div 2;
// lanes 152 and 153 fill column 0 of rows 38 and 39.
void unpack_items(const int32_t* lanes, size_t items, std::vector<float>* out) {
    // Zero-filled first: rows 38 and 39 receive only column 0, so their columns 1..3 stay zero.
    out->assign(items * kItemBlock, 0.0f);
    for (size_t item = 0; item < items; ++item) {
        float* block = out->data() + item * kItemBlock;
        const int32_t* in = lanes + item * kItemLanes;
        // For i = 9 this gives row 1 + 2 = 3, column 0, index 12; for i = 14 it gives row 2,
        // column 3, index 11.
        for (size_t i = 0; i < kItemLanes; ++i) block[((i % 2) + 2 * (i / 8)) * 4 + ((i / 2) % 4)] = q15(in[i]);
    }
}

void unpack_profile(const int32_t* lanes, RosellaDistanceProfile* profile) {
    for (size_t v = 0; v < 6; ++v) profile->values[v] = q15(lanes[v]);
    // Value 6 takes a power-of-two scale from lane 7, so lanes 8..12 shift down to values 7..11.
    profile->values[6] = q15(lanes[6]) * pow2f(lanes[7]);
    for (size_t v = 7; v < 12; ++v) profile->values[v] = q15(lanes[v + 1]);
}

// Table A: the room tables, lanes 5 to T - 1.
void unpack_table_a(const std::vector<int32_t>& lanes, const RpHeader& header, RosellaModel* m) {
    const int32_t* l = lanes.data();
    // The item count n sets how many lanes the items take, and with it every later offset.
    const size_t n = header.a_counts[2];
    m->qmf_channels = header.a_counts[0];
    m->a_pair_count = header.a_counts[1];
    m->a_item_count = header.a_counts[2];
    m->a_word_8 = word(l[8]);
    m->a_word_9 = word(l[9]);
    // Lane 13 is kept both as a signed exponent for the fields and as its low word.
    m->field_exponent = l[13];
    m->field_exponent_word = word(l[13]);
    read_words(l + 14, 3, &m->a_pair_words);
    read_q15(l + 17, 3, &m->a_pair_values);
    m->a_mode_value = q15(l[20]);
    // 16 groups of 64 inputs fill the first 1024 of 1280 entries; the rest stays zero.
    unpack_table_a_grid(l + kGrid16First, 16, 20, 16, &m->a_grid_16);
    for (size_t i = 0; i < 4; ++i) m->a_length_words[i] = word(l[kLengthWordsFirst + i]);
    m->a_word_1049 = word(l[kWord1049]);
    unpack_table_a_grid(l + kGrid8First, 8, 10, 8, &m->a_grid_8);
    read_q15(l + kValues16First, 16, &m->a_values_16);
    unpack_table_a_grid(l + kGrid4First, 4, 5, 4, &m->a_grid_4);
    read_words(l + kItemsFirst, n, &m->a_item_words);
    // Items are stored as n words, then n packed grids of 154 lanes, then 16 n values.
    unpack_items(l + kItemsFirst + n, n, &m->a_item_grids);
    read_q15(l + kItemsFirst + n + kItemLanes * n, 16 * n, &m->a_item_values);
}

// True when every imaginary part (odd term) of the packed field is at most
// 1e-6 in magnitude.
bool field_is_real(const std::vector<float>& field) {
    for (size_t i = 0; i < field.size(); ++i) {
        // Each band group holds 288 floats, 4 per term, so (i mod 288) / 4 is the term. i = 301 is
        // term 3, an imaginary part.
        const size_t term = (i % 288) / 4;
        // The negated <= also counts a NaN as not real.
        if (term % 2 == 1 && !(std::fabs(field[i]) <= 1e-6f)) return false;
    }
    return true;
}

}  // namespace

Status model_fail(kyr_error code, std::string message) {
    return Status::fail(code, "render", std::move(message));
}

// Counts are widened to 64 bits so the products cannot wrap. Table B without table A yields 0, but
// inspect_rp refuses that case before calling. For the accepted layout this gives 28 x 64 + 2 x 3
// + 171 n + 100 = 1898 + 171 n, plus 20 + b1 + 380 x 36 + 82 = 13782 + b1, for 15680 + 171 n + b1
// in total.
uint64_t rp_sequence_lanes(bool has_a, bool has_b, bool has_c, const uint32_t a_counts[3], const uint32_t b_counts[3],
                           uint32_t c_count) {
    const uint64_t c = c_count;
    if (!has_a) {
        if (has_b) return 0;
        return has_c ? 314 * c + 18 : 16;
    }
    uint64_t lanes = 28ull * a_counts[0] + 2ull * a_counts[1] + 171ull * a_counts[2] + 100;
    if (has_b) lanes += uint64_t{b_counts[0]} + b_counts[1] + 380ull * b_counts[2] + 82;
    if (has_c) lanes += 314 * c + 2;
    return lanes;
}

uint16_t rp_check_value(const int32_t* lanes, size_t count) {
    uint32_t x = kRosellaCheckSeed;
    // Lane 0 (the magic) and lane 1 (the stored check) are left out of the XOR; only the low 16
    // bits of the result are returned.
    for (size_t i = 2; i < count; ++i) x ^= word(lanes[i]);
    return static_cast<uint16_t>(x);
}

Status inspect_rp(const std::vector<int32_t>& lanes, RpHeader* header) {
    // Five lanes are needed to hold the magic, the check and the three table flags.
    if (lanes.size() < 5) return model_fail(KYR_ERR_HRTF_FORMAT, "Rosella rp must contain whole int32 lanes");
    if (word(lanes[0]) != kRosellaMagic) return model_fail(KYR_ERR_HRTF_FORMAT, "bad Rosella rp magic");
    header->stored_check = static_cast<uint16_t>(word(lanes[1]));
    header->has_table_a = word(lanes[2]) != 0;
    header->has_table_b = word(lanes[3]) != 0;
    header->has_table_c = word(lanes[4]) != 0;
    // A count lane beyond the end reads as 0; the length rule then asks for
    // more lanes than there are and the sequence is reported truncated.
    const auto count = [&lanes](size_t i) -> uint32_t { return i < lanes.size() ? word(lanes[i]) : 0; };
    if (!header->has_table_a) {
        // Without table A, the first count defaults to 77 and no other A count is read.
        header->a_counts[0] = 77;
        if (header->has_table_b) {
            return model_fail(KYR_ERR_HRTF_FORMAT, "Rosella rp table B cannot be present without table A");
        }
        if (header->has_table_c) header->c_count = count(5);
    } else {
        // The count lanes are A at 5..7, then B at 10..12 and C at 13, or C at 10 when B is
        // absent.
        for (size_t i = 0; i < 3; ++i) header->a_counts[i] = count(5 + i);
        if (header->has_table_b) {
            for (size_t i = 0; i < 3; ++i) header->b_counts[i] = count(10 + i);
            if (header->has_table_c) header->c_count = count(13);
        } else if (header->has_table_c) {
            header->c_count = count(10);
        }
    }
    header->sequence_lanes = rp_sequence_lanes(header->has_table_a, header->has_table_b, header->has_table_c,
                                               header->a_counts, header->b_counts, header->c_count);
    // Lanes past the computed length pass this test; unpack_rp demands an exact match.
    if (header->sequence_lanes > lanes.size()) return model_fail(KYR_ERR_HRTF_FORMAT, "Rosella rp is truncated");
    header->computed_check = rp_check_value(lanes.data(), static_cast<size_t>(header->sequence_lanes));
    header->check_matches = header->computed_check == header->stored_check;
    return Status{};
}

// Each group of 4 d inputs is a d x 4 block: input m goes to row m mod d and column m / d, with
// block k starting at row k d. For d = 16 and i = 17, k = 0 and m = 17, giving row 1, column 1,
// index 5. Only the first groups x 64 of the rows x 64 entries are written.
void unpack_table_a_grid(const int32_t* values, int groups, int rows, int width, std::vector<float>* out) {
    const size_t d = static_cast<size_t>(width);
    out->assign(static_cast<size_t>(rows) * 64, 0.0f);
    const size_t inputs = static_cast<size_t>(groups) * 64;
    for (size_t i = 0; i < inputs; ++i) {
        const size_t k = i / (4 * d);
        const size_t m = i % (4 * d);
        (*out)[(k * d + m % d) * 4 + m / d] = q15(values[i]);
    }
}

// Band b, term t lands at 288 (b / 4) + 4 t + b mod 4, so each group of four bands is interleaved
// term by term. Band 5, term 3 goes to 288 + 12 + 1 = 301, and the slots for bands 77..79 stay
// zero.
void unpack_field(const int32_t* values, int32_t exponent, std::vector<float>* out) {
    const float scale = pow2f(exponent);
    out->assign(5760, 0.0f);
    for (size_t band = 0; band < 77; ++band) {
        for (size_t t = 0; t < 72; ++t) {
            (*out)[288 * (band / 4) + 4 * t + band % 4] = q15(values[band * 72 + t]) * scale;
        }
    }
}

// Fills *model as it goes, so a failure after unpack_table_a can leave it partly written.
Status unpack_rp(const std::vector<int32_t>& lanes, RosellaModel* model) {
    RpHeader header;
    Status status = inspect_rp(lanes, &header);
    if (!status.ok()) return status;
    // Requires the check to match and the length to be exact, so trailing lanes are refused here.
    if (!header.check_matches || header.sequence_lanes != lanes.size()) {
        return model_fail(KYR_ERR_HRTF_FORMAT, "invalid or non-active Rosella rp coefficient sequence");
    }
    if (!header.has_table_a || !header.has_table_b || header.has_table_c) {
        return model_fail(KYR_ERR_NOT_SUPPORTED, "the renderer requires table A+B and no table C");
    }
    if (header.a_counts[0] != 64 || header.a_counts[1] != 3) {
        return model_fail(KYR_ERR_NOT_SUPPORTED, "the renderer requires the observed 64-channel HQMF layout");
    }
    // b_counts[1], the number of hybrid values, is checked against the flags below.
    if (header.b_counts[0] != kHybridGroups || header.b_counts[2] != 36) {
        return model_fail(KYR_ERR_NOT_SUPPORTED, "the renderer requires 20 hybrid groups and 36 direction terms");
    }
    // The length check above makes every index below lie inside the lanes:
    // the layout has 15680 + 171 n + b1 lanes, the length rule's value.
    unpack_table_a(lanes, header, model);

    const int32_t* l = lanes.data();
    // Table B starts right after the items, at t0 = 1834 + 171 n.
    const size_t t0 = kItemsFirst + 171 * size_t{header.a_counts[2]};
    // The word holds half the rate, for example 24000 for 48000.
    model->sample_rate = 2 * word(l[t0]);
    model->b_exponent = l[t0 + 1];
    const float b_scale = pow2f(model->b_exponent);
    read_scaled(l + t0 + 2, kMatrixLanes, b_scale, &model->b_matrix_0);
    read_scaled(l + t0 + 2 + kMatrixLanes, kMatrixLanes, b_scale, &model->b_matrix_1);
    // The offsets follow the sizes: 2 + 2 x 1296 = 2594, then 36 lanes each up to 2630 and 2666.
    read_scaled(l + t0 + 2594, 36, b_scale, &model->ear_terms_0);
    read_scaled(l + t0 + 2630, 36, b_scale, &model->ear_terms_1);
    unpack_field(l + t0 + 2666, model->field_exponent, &model->field_0);
    unpack_field(l + t0 + 2666 + kFieldLanes, model->field_exponent, &model->field_1);
    // The two fields take 2 x 5544 lanes and end at 2666 + 11088 = 13754, where the 20 flags
    // start.
    read_words(l + t0 + 13754, kHybridGroups, &model->hybrid_group_flags);
    size_t hybrid_count = 0;
    // Only flags equal to 1 count; one hybrid value follows for each such flag.
    for (const int32_t flag : model->hybrid_group_flags) hybrid_count += flag == 1 ? 1 : 0;
    if (hybrid_count != header.b_counts[1]) {
        return model_fail(KYR_ERR_HRTF_FORMAT, "hybrid value count does not match the header");
    }
    // After the hybrid values come 5 values, two scalars and two words at r + 5..8, then four
    // 13-lane profiles from r + 9 to r + 61, 8 values, and 3 raw integers at r + 69..71.
    const size_t r = t0 + 13774 + hybrid_count;
    read_q15(l + t0 + 13774, hybrid_count, &model->hybrid_values);
    read_q15(l + r, 5, &model->b_values_5);
    model->b_scalar_0 = q15(l[r + 5]);
    model->b_scalar_1 = static_cast<float>(l[r + 6]) * 0x1p-11f;  // a Q15 value times 16
    model->b_word_0 = l[r + 7];
    model->b_word_1 = word(l[r + 8]);
    for (size_t p = 0; p < 4; ++p) unpack_profile(l + r + 9 + kProfileLanes * p, &model->distance_profiles[p]);
    read_q15(l + r + 61, 8, &model->b_values_8);
    for (size_t i = 0; i < 3; ++i) model->b_ints[i] = l[r + 69 + i];
    // Computed from field_0 only.
    model->field_0_real = field_is_real(model->field_0);
    return Status{};
}

// Reads integers from just after the first '[' and stops at the first ']'; any text after it is
// ignored. Whitespace and commas are both skipped wherever they appear. Running out of text before
// ']' reports truncation.
Status scan_rp_array(const std::string& text, std::vector<int32_t>* lanes) {
    lanes->clear();
    size_t pos = text.find('[');
    if (pos == std::string::npos) return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients must be a JSON array");
    const auto non_integer = [] {
        return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients contains a non-integer value");
    };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++pos;
            continue;
        }
        if (c == ']') return Status{};
        bool negative = false;
        // A '-' must be followed directly by a digit; '+' is not accepted.
        if (c == '-') {
            negative = true;
            ++pos;
            if (pos >= text.size()) break;
            if (!is_digit(text[pos])) return non_integer();
        } else if (!is_digit(c)) {
            return non_integer();
        }
        // The magnitude is bounded after every digit, so it never overflows.
        uint64_t magnitude = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[pos] - '0');
            // Checked after every digit, so before each multiply the value is at most 2^40 and the
            // result stays far inside 64 bits.
            if (magnitude > (uint64_t{1} << 40)) {
                return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients value is out of range");
            }
            ++pos;
        }
        // A fraction or exponent right after the digits is refused; any other stray character is
        // caught on the next pass.
        if (pos < text.size() && (text[pos] == '.' || text[pos] == 'e' || text[pos] == 'E')) return non_integer();
        const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        // -2147483648 is accepted, while 2147483648 is refused.
        if (value < INT32_MIN || value > INT32_MAX) {
            return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients value is outside signed int32");
        }
        lanes->push_back(static_cast<int32_t>(value));
    }
    return model_fail(KYR_ERR_HRTF_FORMAT, "rosella_coefficients array is truncated");
}

}  // namespace kyr::hrtf
