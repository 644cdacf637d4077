/*
 * Builds the filterbank kernel set in two ways: once from the compiled-in tables, widened into one
 * process-wide Kernels, or from six NPY members of a zip archive. Each archive member is looked up
 * by the name in a fixed list, checked for exact dtype and shape, converted to C order and stored
 * in the field picked by its list index. A float member must be all finite and every index row
 * must pass hybrid_synthesis_entry_valid. Reading stops at the first bad member, so fields stored
 * before it stay replaced.
 */
#include "hrtf/kernel_tables.h"

#include <cmath>
#include <cstring>

#include "base/fs_utf8.h"
#include "formats/npy.h"
#include "formats/zip_reader.h"
#include "hrtf/kernel_tables_data.h"

namespace kyr::hrtf {

namespace {

// Stage tag carried by every failure from this file.
constexpr const char* kStage = "render";

// Widens float32 tables to double (exactly) and copies the others.
template <class T, std::size_t N>
std::vector<double> as_doubles(const T (&table)[N]) {
    return std::vector<double>(std::begin(table), std::end(table));
}

// The indices are copied as int16 with no widening; the count is taken from the values table,
// which is declared with 154 entries.
Kernels build_builtin() {
    Kernels k;
    k.qmf_analysis_coefficients = as_doubles(hrtf::qmf_analysis_coefficients);
    k.hybrid_analysis_low_kernel = as_doubles(hrtf::hybrid_analysis_low_kernel);
    k.hybrid_synthesis_indices.assign(std::begin(hrtf::hybrid_synthesis_indices),
                                      std::end(hrtf::hybrid_synthesis_indices));
    k.hybrid_synthesis_values = as_doubles(hrtf::hybrid_synthesis_values);
    k.qmf_synthesis_basis = as_doubles(hrtf::qmf_synthesis_basis);
    k.qmf_synthesis_taps = as_doubles(hrtf::qmf_synthesis_taps);
    k.hybrid_synthesis_count = static_cast<uint32_t>(k.hybrid_synthesis_values.size());
    return k;
}

// Element type of a member as stored in the archive; it sets the element size used for the size
// bound and picks the routine that stores the member.
enum class Stored { f4, f8, i2 };

struct Member {
    const char* name;
    const char* descr;
    Stored stored;
    std::vector<int64_t> shape;
};

// The order is binding: index i is passed to float_field, so entries 0, 1, 3, 4 and 5 must match
// its cases, and entry 2 is the index table. The shapes multiply out to the header counts, for
// example 3*2*13*16*2 = 2496 and 64*4*128 = 32768.
const std::vector<Member>& members() {
    static const std::vector<Member> list = {
        {"qmf_analysis_coefficients.npy", "<f4", Stored::f4, {64, 10}},
        {"hybrid_analysis_low_kernel.npy", "<f4", Stored::f4, {3, 2, 13, 16, 2}},
        {"hybrid_synthesis_indices.npy", "<i2", Stored::i2, {154, 4}},
        {"hybrid_synthesis_values.npy", "<f4", Stored::f4, {154}},
        {"qmf_synthesis_basis.npy", "<f8", Stored::f8, {64, 4, 128}},
        {"qmf_synthesis_taps.npy", "<f8", Stored::f8, {64, 10, 4}},
    };
    return list;
}

// For faults the archive reader or NPY parser reports; their reason follows a colon, while
// member_refused reads as "member X has ...".
Status member_failure(const Member& m, const std::string& reason) {
    return Status::fail(KYR_ERR_HRTF_FORMAT, kStage, std::string("kernel table member ") + m.name + ": " + reason);
}

Status member_refused(const Member& m, const std::string& what) {
    return Status::fail(KYR_ERR_HRTF_FORMAT, kStage, std::string("kernel table member ") + m.name + " has " + what);
}

// Widens the row-major element bytes of a float member; the values must be
// finite, since one NaN in a filter spreads through every later slot.
template <class Stored>
Status store_floats(const Member& m, const std::vector<uint8_t>& bytes, std::vector<double>& out) {
    // Trailing bytes short of a whole element are dropped; memcpy reads the byte buffer whatever
    // its alignment.
    std::vector<Stored> values(bytes.size() / sizeof(Stored));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(Stored));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Returns before `out` is touched, so the field keeps its previous table; the index counts
        // elements in row-major order.
        if (!std::isfinite(values[i])) return member_refused(m, "a non-finite value at element " + std::to_string(i));
    }
    out.assign(values.begin(), values.end());
    return {};
}

Status store_indices(const Member& m, const std::vector<uint8_t>& bytes, std::vector<int16_t>& out) {
    std::vector<int16_t> values(bytes.size() / sizeof(int16_t));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(int16_t));
    // One row is four int16 values; 616 values give 154 rows, and a partial row at the end is not
    // checked.
    for (std::size_t row = 0; row + 4 <= values.size(); row += 4) {
        if (!hybrid_synthesis_entry_valid(values.data() + row)) {
            return member_refused(m, "an out-of-range entry at row " + std::to_string(row / 4));
        }
    }
    // `out` is replaced only after every row has passed.
    out = std::move(values);
    return {};
}

// Maps a member index to its float field; index 2 is the int16 member and yields nullptr, which
// the caller never dereferences because that member takes the i2 branch.
std::vector<double>* float_field(Kernels& k, std::size_t member) {
    switch (member) {
        case 0: return &k.qmf_analysis_coefficients;
        case 1: return &k.hybrid_analysis_low_kernel;
        case 3: return &k.hybrid_synthesis_values;
        case 4: return &k.qmf_synthesis_basis;
        case 5: return &k.qmf_synthesis_taps;
        default: return nullptr;
    }
}

}  // namespace

const Kernels& builtin_kernels() {
    // A function-local static is built once, on first use, and C++ makes that first initialisation
    // thread-safe.
    static const Kernels kernels = build_builtin();
    return kernels;
}

bool hybrid_synthesis_entry_valid(const int16_t* entry) {
    return entry[0] >= 0 && entry[0] < kHybridBandCount && (entry[1] == 0 || entry[1] == 1) && entry[2] >= 0 &&
           entry[2] < kQmfBandCount && (entry[3] == 0 || entry[3] == 1);
}

// `image` and `elements` are reused across members to keep their capacity.
Status read_kernel_tables(const io::ZipArchive& archive, Kernels* kernels) {
    if (kernels == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null kernels");
    std::vector<uint8_t> image;
    std::vector<uint8_t> elements;
    const auto& list = members();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Member& m = list[i];
        std::string reason;
        // The most bytes the member's shape allows: anything bigger is
        // refused before it is inflated.
        uint64_t payload = m.stored == Stored::f8 ? 8 : m.stored == Stored::f4 ? 4 : 2;
        for (const int64_t d : m.shape) payload *= static_cast<uint64_t>(d);
        bool oversized = false;
        if (!archive.read_member(m.name, &image, &reason, io::npy_image_bound(payload), &oversized)) {
            // A member larger than its fixed shape allows cannot have the expected dtype and
            // shape, so it is refused with the same message as the check below.
            if (oversized) return member_refused(m, "an unexpected dtype/shape");
            return member_failure(m, reason);
        }
        io::NpyArray array;
        if (!io::parse_npy(image.data(), image.size(), &array, &reason)) return member_failure(m, reason);
        if (array.descr != m.descr || !io::npy_shape_is(array, m.shape)) {
            return member_refused(m, "an unexpected dtype/shape");
        }
        // Gives row-major element bytes even for a Fortran-ordered member, so the stores below can
        // copy them straight.
        if (!io::npy_to_c_order(array, &elements, &reason)) return member_failure(m, reason);
        Status stored;
        switch (m.stored) {
            case Stored::f4: stored = store_floats<float>(m, elements, *float_field(*kernels, i)); break;
            case Stored::f8: stored = store_floats<double>(m, elements, *float_field(*kernels, i)); break;
            case Stored::i2: stored = store_indices(m, elements, kernels->hybrid_synthesis_indices); break;
        }
        if (!stored.ok()) return stored;
    }
    // Set only once every member has been stored; it is 154 for a well-formed archive.
    kernels->hybrid_synthesis_count = static_cast<uint32_t>(kernels->hybrid_synthesis_values.size());
    return {};
}

Status load_kernels(const std::string& path, Kernels* kernels, const std::string& shown) {
    if (kernels == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null kernels");
    // `named` appears only in messages, while `path` is what gets opened.
    const std::string& named = shown.empty() ? path : shown;
    io::ZipArchive archive;
    std::string reason;
    if (!archive.open(path, &reason, named)) {
        // Opening failures get the not-found code, which keeps them apart from the format code
        // used for member faults.
        return Status::fail(KYR_ERR_HRTF_NOT_FOUND, kStage,
                            "cannot read kernel tables " + fs_utf8::shown_path(named) + ": " + reason);
    }
    return read_kernel_tables(archive, kernels);
}

}  // namespace kyr::hrtf
