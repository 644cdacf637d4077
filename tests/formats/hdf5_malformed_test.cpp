// Malformed and hostile HDF5 images, laid by hand: every structure truncated
// or broken, unsupported versions and features, loops and sizes that would
// overflow.  Each must fail at once with its exact text and leave the output
// untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/hdf5.h"
#include "formats/hdf5_builder.h"
#include "tools/test_env.h"

namespace kyr::io {
namespace {

using namespace test::h5;  // NOLINT(google-build-using-namespace)

// Selects the reader call that run() makes after a successful open; Op::open cases instead expect
// open() itself to fail.
enum class Op { open, links, attribute_names, attribute, dataset_info, read_raw, read_double };

// A file whose root group's chunk 0 holds `messages`.
Bytes root_file(Builder f, const Bytes& messages, uint8_t flags = 0x02) {
    // The Builder is taken by value, so the header lands after whatever the caller already added;
    // with a fresh version 0 builder it starts at 96, right after the superblock.
    f.set_root(f.add(object_header(messages, flags)));
    return f.bytes;
}

// A file whose root group links "d" to an object with `messages`.
Bytes object_file(Builder f, const Bytes& messages) {
    // The target object is added first so its address is known when the root's link message (type
    // 6) naming "d" is built.
    const uint64_t d = f.add(object_header(messages));
    f.set_root(f.add(object_header(message(6, link_data(f, "d", d)))));
    return f.bytes;
}

// A dataset "d" of the given dataspace and datatype; its contiguous storage
// holds `data`, recorded with `stored` bytes.
Bytes dataset_file(const Bytes& space, const Bytes& type, const Bytes& data, uint64_t stored) {
    // The data goes in first, at 96, so the layout can name its address; stored may differ from
    // data's size to fake short or overlong storage.
    Builder f;
    const uint64_t at = f.add(data);
    return object_file(f, cat({message(1, space), message(3, type), message(8, contiguous_layout(f, at, stored))}));
}

Bytes f64_dataset(const Bytes& layout) {
    Builder f;
    // Two 8-byte float elements described by the given layout message (type 8); the builder only
    // fixes O and L for the dataspace.
    return object_file(f, cat({message(1, dataspace(f, {2})), message(3, f64_type()), message(8, layout)}));
}

// A root group with one attribute message.
Bytes attribute_file(const Bytes& attribute) {
    // Type 12 is the attribute message, placed in the root's chunk 0.
    return root_file(Builder(), message(12, attribute));
}

// A root group whose links live in the heap `plan` (its root block and
// the other blocks placed by `place`, which returns the root block address).
Bytes heap_file(HeapPlan plan, const std::function<uint64_t(Builder&)>& place) {
    // place runs before the heap header is added, so every block lies below the header and the
    // header can carry the root block's address.
    Builder f;
    plan.root = place(f);
    const uint64_t heap = f.add(heap_header(f, plan));
    // The root group reaches the heap through a link info message (type 2).
    return root_file(f, message(2, link_info(f, heap)));
}

Bytes with_byte(Bytes b, size_t at, uint8_t v) {
    // at() throws std::out_of_range for an offset past the image instead of writing beyond it.
    b.at(at) = v;
    return b;
}

Bytes valid_file() {
    // 96 bytes of superblock plus a 14-byte root header with no messages: OHDR at 96, version at
    // 100, flags at 101 and a 4-byte chunk size at 102..105, which the table's offsets rely on.
    return root_file(Builder(), Bytes{});
}

Bytes prefix(Bytes b, size_t n) {
    // resize keeps only the first n bytes; the table uses it to cut files inside the signature or
    // the superblock.
    b.resize(n);
    return b;
}

struct Case {
    const char* name;
    std::function<Bytes()> image;
    Op op;
    kyr_error code;
    std::string message;  // "$P" stands for the file's path
};

// Only the first $P is replaced, and no message in the table holds more than one.
std::string expand(std::string text, const std::string& path) {
    const size_t at = text.find("$P");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

// Superblock version 0 with O = L = 8 is 96 bytes; the first structure added
// after it starts at 96.
const std::vector<Case>& cases() {
    // Built once on first call; each case's lambda rebuilds its image from scratch, so cases share
    // no bytes.
    static const std::vector<Case> table = {
        // Signature and superblock.
        {"file of 5 bytes", [] { return prefix(valid_file(), 5); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "HDF5 structure runs past the end of $P (offset 0, size 8)"},
        {"signature and 32 bytes", [] { return prefix(valid_file(), 40); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "HDF5 structure runs past the end of $P (offset 0, size 64)"},
        {"bad signature", [] { return with_byte(valid_file(), 1, 'h'); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "not an HDF5 file: $P"},
        {"user block before the signature",
         [] {
             // With 512 bytes before the signature the expected result is "not an HDF5 file", so
             // the signature has to sit at offset 0.
             return cat({Bytes(512, 0), valid_file()});
         },
         Op::open, KYR_ERR_INPUT_FORMAT, "not an HDF5 file: $P"},
        {"superblock version 2", [] { return with_byte(valid_file(), 8, 2); }, Op::open, KYR_ERR_NOT_SUPPORTED,
         "HDF5 superblock version 2 is not supported"},
        {"superblock version 3", [] { return with_byte(valid_file(), 8, 3); }, Op::open, KYR_ERR_NOT_SUPPORTED,
         "HDF5 superblock version 3 is not supported"},
        {"O = 0", [] { return with_byte(valid_file(), 13, 0); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "malformed HDF5 superblock in $P"},
        {"O = 9", [] { return with_byte(valid_file(), 13, 9); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "malformed HDF5 superblock in $P"},
        {"L = 0", [] { return with_byte(valid_file(), 14, 0); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "malformed HDF5 superblock in $P"},
        {"L = 9", [] { return with_byte(valid_file(), 14, 9); }, Op::open, KYR_ERR_INPUT_FORMAT,
         "malformed HDF5 superblock in $P"},
        {"undefined root, O = 8", [] { return Builder().bytes; }, Op::open, KYR_ERR_INPUT_FORMAT,
         "HDF5 root group address is undefined in $P"},
        {"undefined root, O = 4", [] { return Builder(4, 4).bytes; }, Op::open, KYR_ERR_INPUT_FORMAT,
         "HDF5 root group address is undefined in $P"},
        {"root past the end",
         [] {
             Builder f;
             // 100000 lies far beyond the 96-byte image; the expected text shows the first read
             // there is 4 bytes.
             f.set_root(100000);
             return f.bytes;
         },
         Op::open, KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of $P (offset 100000, size 4)"},
        {"root with a version 1 header",
         [] {
             Builder f;
             // 16 bytes beginning with version 1 and no OHDR signature; the expected text names
             // the root group specifically.
             f.set_root(f.add(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
             return f.bytes;
         },
         Op::open, KYR_ERR_NOT_SUPPORTED, "HDF5 root group does not use a version 2 object header in $P"},

        // Object headers and continuation blocks.
        {"OHDR of version 1", [] { return with_byte(valid_file(), 96 + 4, 1); }, Op::links, KYR_ERR_NOT_SUPPORTED,
         "HDF5 object header version 1 is not supported"},
        {"OHDR of version 3", [] { return with_byte(valid_file(), 96 + 4, 3); }, Op::links, KYR_ERR_NOT_SUPPORTED,
         "HDF5 object header version 3 is not supported"},
        {"chunk past the end", [] { return with_byte(valid_file(), 96 + 6, 200); }, Op::links, KYR_ERR_INPUT_FORMAT,
         "HDF5 structure runs past the end of $P (offset 106, size 200)"},
        {"chunk 0 of 2^40 bytes",
         [] {
             Builder f;
             // Flags 0x03 select an 8-byte chunk size field at bytes 6..13; setting its sixth byte
             // gives 2^40 while the chunk holds nothing, and the size limit is expected before any
             // read past the end.
             Bytes h = object_header(Bytes{}, 0x03);
             h[6 + 5] = 1;  // size field bytes 6..13: 2^40
             f.set_root(f.add(h));
             return f.bytes;
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header is too large in $P"},
        {"message one byte past its chunk",
         [] {
             Bytes m = message(6, Bytes(10, 0));
             // The data size field is bytes 1..2; 11 claims one byte more than the 10 that follow.
             m[1] = 11;
             return root_file(Builder(), m);
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header message overruns its chunk in $P"},
        {"continuation shorter than O + L", [] { return root_file(Builder(), message(16, Bytes(15, 0))); }, Op::links,
         KYR_ERR_INPUT_FORMAT, "malformed HDF5 continuation message in $P"},
        {"continuation block past the end",
         [] {
             Builder f;
             // Address 90 is inside the image but 90 + 100000 is not; the bounds check uses the
             // stated length.
             return root_file(f, continuation_message(f, 90, 100000));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of $P (offset 90, size 100000)"},
        {"continuation into its own block",
         [] {
             Builder f;
             // The block at 96 holds one continuation message (20 bytes)
             // naming itself.
             f.add(continuation_block(continuation_message(f, 96, 28)));
             // The root header, added after the block and so at 124, continues into 96, and that
             // block continues into itself.
             return root_file(f, continuation_message(f, 96, 28));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header continuation nesting in $P"},
        {"continuation loop of two blocks",
         [] {
             Builder f;
             f.add(continuation_block(continuation_message(f, 124, 28)));  // at 96, to 124
             f.add(continuation_block(continuation_message(f, 96, 28)));   // at 124, back
             // Root to 96, 96 to 124, 124 back to 96: the second visit to 96 is reported as
             // nesting.
             return root_file(f, continuation_message(f, 96, 28));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header continuation nesting in $P"},
        {"33 nested continuation blocks",
         [] {
             // Each continuation block is 28 bytes (OCHK, one 20-byte continuation message,
             // checksum), so block k lies at 96 + 28k.
             Builder f;
             // Block k at 96 + 28k continues into block k + 1; the last one
             // (k = 32) holds a 33rd continuation.
             for (uint64_t k = 0; k <= 32; ++k)
                 f.add(continuation_block(continuation_message(f, 96 + 28 * (k + 1), 28)));
             // Block 33, at 96 + 28 * 33 = 1020, is a well-formed block whose 20 message bytes are
             // zeros, so the chain has no loop and only its depth can fail.
             f.add(continuation_block(Bytes(20, 0)));
             // The root's own continuation starts the chain, so it is one step longer than the
             // blocks' own continuations.
             return root_file(f, continuation_message(f, 96, 28));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header continuation nesting in $P"},
        {"1100 continuation blocks",
         [] {
             Builder f;
             Bytes messages;
             for (uint64_t k = 0; k < 1100; ++k) {
                 // Each message names a distinct zero-length block, so neither loop nor nesting
                 // detection applies; 1100 messages of 20 bytes make a 22000-byte chunk 0, and the
                 // header size limit is what must fail.
                 const Bytes m = continuation_message(f, 1000 + k, 0);
                 messages.insert(messages.end(), m.begin(), m.end());
             }
             return root_file(f, messages);
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 object header is too large in $P"},

        // Links.
        {"link message of one byte", [] { return root_file(Builder(), message(6, Bytes{1})); }, Op::links,
         KYR_ERR_INPUT_FORMAT, "malformed HDF5 link message in $P"},
        {"link message version 2",
         [] {
             Builder f;
             // A well-formed link to 96 with its version byte rewritten to 2.
             return root_file(f, message(6, with_byte(link_data(f, "a", 96), 0, 2)));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 link message in $P"},
        {"link type flag in 2 bytes",
         [] {
             // Flag 0x08 promises a link type byte, but the message ends right after the flags.
             return root_file(Builder(), message(6, Bytes{1, 0x08}));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in $P"},
        {"link name length past the end",
         [] {
             // Flags 0x03 choose an 8-byte name length field, yet only two bytes follow.
             return root_file(Builder(), message(6, Bytes{1, 0x03, 5, 0}));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "truncated HDF5 link name in $P"},
        {"link name length near 2^64",
         [] {
             // Name length 2^64 - 4 plus the 10-byte offset it starts from exceeds 2^64; the
             // expected text requires this to be rejected rather than wrapping to a small in-range
             // end.
             return root_file(Builder(), message(6, cat({Bytes{1, 0x03}, le(~uint64_t{0} - 3, 8), text("ab")})));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in $P"},
        {"hard link without its address",
         [] {
             // Flags 0 give a one-byte name length of 2 and name "ab", then only 7 bytes where a
             // hard link needs an 8-byte address.
             return root_file(Builder(), message(6, cat({Bytes{1, 0, 2}, text("ab"), Bytes(7, 0)})));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "truncated HDF5 link message in $P"},
        {"soft link",
         [] {
             // Flags 0x08, link type 1 (soft), name length 2, name "ab", then a 2-byte value
             // length and the target "xy".
             return root_file(Builder(), message(6, cat({Bytes{1, 0x08, 1, 2}, text("ab"), Bytes{2, 0, 'x', 'y'}})));
         },
         Op::links, KYR_ERR_NOT_SUPPORTED, "soft HDF5 link 'ab' is not supported"},
        {"external link",
         [] {
             // Link type 64 is external and is refused by its type.
             return root_file(Builder(), message(6, cat({Bytes{1, 0x08, 64, 1}, text("e"), Bytes{1, 0, 0}})));
         },
         Op::links, KYR_ERR_NOT_SUPPORTED, "external HDF5 link 'e' is not supported"},
        {"user-defined link",
         [] {
             // Type 65 is user-defined, yet the expected text is the external one: such types are
             // refused with the same wording.
             return root_file(Builder(), message(6, cat({Bytes{1, 0x08, 65, 1}, text("u"), Bytes{0, 0}})));
         },
         Op::links, KYR_ERR_NOT_SUPPORTED, "external HDF5 link 'u' is not supported"},
        {"link info of one byte", [] { return root_file(Builder(), message(2, Bytes{0})); }, Op::links,
         KYR_ERR_INPUT_FORMAT, "malformed HDF5 link info message in $P"},
        {"link info without its heap address", [] { return root_file(Builder(), message(2, Bytes(9, 0x01))); },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 link info message in $P"},

        // Fractal heaps.
        {"heap signature missing",
         [] {
             Builder f;
             // The header is complete except for the first byte of its signature.
             const uint64_t heap = f.add(with_byte(heap_header(f, HeapPlan{}), 0, 'X'));
             return root_file(f, message(2, link_info(f, heap)));
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap header missing in $P"},
        {"heap version 1", [] { return heap_file(HeapPlan{.version = 1}, [](Builder&) { return kUndef; }); }, Op::links,
         KYR_ERR_NOT_SUPPORTED, "HDF5 fractal heap version 1 is not supported"},
        {"filtered heap", [] { return heap_file(HeapPlan{.filter_length = 8}, [](Builder&) { return kUndef; }); },
         Op::links, KYR_ERR_NOT_SUPPORTED, "filtered HDF5 fractal heaps are not supported"},
        {"heap ID length 0", [] { return heap_file(HeapPlan{.id_length = 0}, [](Builder&) { return kUndef; }); },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap header in $P"},
        {"starting block size 0", [] { return heap_file(HeapPlan{.start_block = 0}, [](Builder&) { return kUndef; }); },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap header in $P"},
        {"huge objects", [] { return heap_file(HeapPlan{.huge = 1}, [](Builder&) { return kUndef; }); }, Op::links,
         KYR_ERR_NOT_SUPPORTED, "HDF5 heap object is stored as a huge object and is not supported"},
        {"heap header cut short",
         [] {
             Builder f;
             // Link info names a heap at 200 in an image padded with zeros to 300; the expected
             // text shows a 144-byte header read from 200, ending at 344.
             Bytes b = root_file(f, message(2, link_info(f, 200)));
             b.resize(300, 0);
             return b;
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of $P (offset 200, size 144)"},
        {"unknown heap block", [] { return heap_file(HeapPlan{}, [](Builder& f) { return f.add(text("FHXX")); }); },
         Op::links, KYR_ERR_INPUT_FORMAT, "unknown HDF5 fractal heap block in $P"},
        {"direct block version 1",
         [] { return heap_file(HeapPlan{}, [](Builder& f) { return f.add(direct_block(f, {}, 512, 1)); }); }, Op::links,
         KYR_ERR_NOT_SUPPORTED, "unsupported HDF5 fractal heap block version"},
        {"direct block of size 0",
         [] {
             // A maximum direct block size of 0 makes the root direct block malformed whatever it
             // holds.
             return heap_file(HeapPlan{.max_direct = 0}, [](Builder& f) { return f.add(direct_block(f, {}, 512)); });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in $P"},
        {"direct block ending past 2^64",
         [] {
             // A starting block of 2^64 - 51 bytes ends past 2^64 once added to its offset; in the
             // image the block is only 64 bytes.
             return heap_file(HeapPlan{.start_block = ~uint64_t{0} - 50, .max_direct = ~uint64_t{0}},
                              [](Builder& f) { return f.add(direct_block(f, {}, 64)); });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in $P"},
        {"indirect block naming itself",
         [] {
             return heap_file(HeapPlan{.table_width = 2, .root_rows = 1}, [](Builder& f) {
                 // The address add() returns equals the current size, so the first entry points at
                 // this very block; the second is undefined.
                 const uint64_t at = f.bytes.size();
                 return f.add(indirect_block(f, {at, kUndef}));
             });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap block visited twice in $P"},
        {"child indirect block in row 3 of a 2^62-byte heap",
         [] {
             // In the doubling table rows 0 and 1 cover 2^62 bytes each and each later row
             // doubles, so row 3 alone would span 2^64 bytes; width 1 puts d0..d2 in rows 0..2 and
             // the child in row 3.
             HeapPlan plan{.table_width = 1, .start_block = uint64_t{1} << 62, .max_direct = 512, .root_rows = 4};
             return heap_file(plan, [](Builder& f) {
                 const uint64_t child = f.add(indirect_block(f, {}));
                 const uint64_t d0 = f.add(direct_block(f, {}, 64));
                 const uint64_t d1 = f.add(direct_block(f, {}, 64));
                 const uint64_t d2 = f.add(direct_block(f, {}, 64));
                 return f.add(indirect_block(f, {d0, d1, d2, child}));
             });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "malformed HDF5 fractal heap block in $P"},
        {"65537 heap blocks",
         [] {
             HeapPlan plan{.table_width = 65535, .max_direct = 8, .root_rows = 2};
             return heap_file(plan, [](Builder& f) {
                 std::vector<uint64_t> entries;
                 // A direct block of size 0 is just its 21-byte header: signature, version, O-byte
                 // address, 4-byte offset and checksum.
                 for (int k = 0; k < 65537; ++k) entries.push_back(f.add(direct_block(f, {}, 0)));
                 // Fills both rows of 65535 entries; slots past the 65537 (2^16 + 1) blocks stay
                 // undefined.
                 entries.resize(2 * 65535, kUndef);
                 return f.add(indirect_block(f, entries));
             });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap has too many blocks in $P"},
        {"2^20 heap entries",
         [] {
             // 17 rows of 65535 entries are 1114095, more than 2^20, yet only 17 hold blocks; the
             // same limit text is expected, so entries count toward it, not just blocks.
             HeapPlan plan{.table_width = 65535, .max_direct = 8, .root_rows = 17};
             return heap_file(plan, [](Builder& f) {
                 std::vector<uint64_t> entries(17 * 65535, kUndef);
                 for (int row = 0; row < 17; ++row) entries[row * 65535] = f.add(direct_block(f, {}, 0));
                 return f.add(indirect_block(f, entries));
             });
         },
         Op::links, KYR_ERR_INPUT_FORMAT, "HDF5 fractal heap has too many blocks in $P"},

        // Attributes.
        {"attribute message of 7 bytes",
         [] {
             // Version 3 needs 9 fixed bytes (version, reserved, three 2-byte sizes, encoding);
             // only 7 are given.
             return attribute_file(Bytes{3, 0, 2, 0, 8, 0, 4});
         },
         Op::attribute_names, KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in $P"},
        {"attribute message version 4",
         [] { return attribute_file(with_byte(attribute_data("a", f64_type(), null_dataspace(), {}), 0, 4)); },
         Op::attribute_names, KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in $P"},
        {"attribute name size 0",
         [] { return attribute_file(with_byte(attribute_data("a", f64_type(), null_dataspace(), {}), 2, 0)); },
         Op::attribute_names, KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute name in $P"},
        {"attribute name past its message",
         [] {
             // The name size says 9 bytes, but only "abc" follows the 9-byte fixed part.
             return attribute_file(cat({Bytes{3, 0, 9, 0, 8, 0, 4, 0, 0}, text("abc")}));
         },
         Op::attribute_names, KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute name in $P"},
        {"attribute info without its heap address",
         [] {
             // Message type 21 with flag 1, which adds a 2-byte creation index, leaves no room in
             // 4 bytes for the heap address.
             return root_file(Builder(), message(21, Bytes{0, 1, 0, 0}));
         },
         Op::attribute_names, KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute info message in $P"},
        {"attribute datatype under 8 bytes",
         [] { return attribute_file(attribute_data("a", Bytes(7, 0), null_dataspace(), {})); }, Op::attribute,
         KYR_ERR_INPUT_FORMAT, "malformed HDF5 attribute message in $P"},
        {"attribute value cut short",
         [] { return attribute_file(attribute_data("a", f64_type(), dataspace(Builder(), {2}), Bytes(15, 0))); },
         Op::attribute, KYR_ERR_INPUT_FORMAT, "truncated HDF5 attribute data in $P"},
        {"attribute of 2^64 elements",
         [] {
             // 2^32 x 2^32 elements is 2^64, which wraps to 0 in 64 bits and would match the empty
             // value; the expected truncation text requires the overflow to be caught.
             return attribute_file(attribute_data("a", datatype(0, 0, 1),
                                                  dataspace(Builder(), {uint64_t{1} << 32, uint64_t{1} << 32}), {}));
         },
         Op::attribute, KYR_ERR_INPUT_FORMAT, "truncated HDF5 attribute data in $P"},
        {"compound attribute",
         [] { return attribute_file(attribute_data("a", datatype(6, 0, 8), null_dataspace(), {})); }, Op::attribute,
         KYR_ERR_NOT_SUPPORTED, "HDF5 datatype class 6 (compound, variable length or reference) is not supported"},
        {"attribute dataspace version 3",
         [] {
             // The dataspace inside the attribute has version byte 3.
             return attribute_file(attribute_data("a", f64_type(), Bytes{3, 0, 0, 0}, {}));
         },
         Op::attribute, KYR_ERR_NOT_SUPPORTED, "HDF5 dataspace version 3 is not supported"},
        {"attribute not found", [] { return attribute_file(attribute_data("b", f64_type(), null_dataspace(), {})); },
         Op::attribute, KYR_ERR_INPUT_FORMAT, "HDF5 attribute not found: a"},

        // Dataspaces and datatypes.
        {"dataspace of 3 bytes",
         [] {
             // Three bytes, one short of the 4-byte dataspace header.
             return dataset_file(Bytes{2, 0, 0}, f64_type(), {}, 0);
         },
         Op::dataset_info, KYR_ERR_INPUT_FORMAT, "truncated HDF5 dataspace message in $P"},
        {"dataspace version 0",
         [] {
             return dataset_file(Bytes{0, 0, 0, 0}, f64_type(), {}, 0);
         },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 dataspace version 0 is not supported"},
        {"version 1 dataspace of rank 2 in 23 bytes",
         [] {
             // Version 1 with rank 2 takes 4 + 4 reserved + 2 x 8 = 24 bytes; dropping the last
             // byte cuts the second dimension.
             Bytes space = dataspace(Builder(), {2, 3}, 1);
             space.pop_back();
             return dataset_file(space, f64_type(), {}, 0);
         },
         Op::dataset_info, KYR_ERR_INPUT_FORMAT, "truncated HDF5 dataspace dimensions in $P"},
        {"datatype of 7 bytes",
         [] {
             // Class 6 in the low nibble of 0x16 would be refused, but the message is shorter than
             // its 8 fixed bytes and that is reported first.
             return dataset_file(dataspace(Builder(), {1}), Bytes{0x16, 0, 0, 0, 8, 0, 0}, {}, 0);
         },
         Op::dataset_info, KYR_ERR_INPUT_FORMAT, "truncated HDF5 datatype message in $P"},
        {"half-precision float", [] { return dataset_file(dataspace(Builder(), {1}), datatype(1, 0, 2), {}, 0); },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 float of 2 bytes is not supported"},
        {"16-byte integer", [] { return dataset_file(dataspace(Builder(), {1}), datatype(0, 0, 16), {}, 0); },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 integer of 16 bytes is not supported"},
        {"enumerated type", [] { return dataset_file(dataspace(Builder(), {1}), datatype(8, 0, 4), {}, 0); },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED,
         "HDF5 datatype class 8 (compound, variable length or reference) is not supported"},
        {"bitfield type", [] { return dataset_file(dataspace(Builder(), {1}), datatype(4, 0, 4), {}, 0); },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED,
         "HDF5 datatype class 4 (compound, variable length or reference) is not supported"},

        // Datasets and layouts.
        {"object without messages", [] { return object_file(Builder(), Bytes{}); }, Op::dataset_info,
         KYR_ERR_INPUT_FORMAT, "HDF5 object is not a dataset: d"},
        {"dataspace without datatype", [] { return object_file(Builder(), message(1, dataspace(Builder(), {1}))); },
         Op::read_raw, KYR_ERR_INPUT_FORMAT, "HDF5 object is not a dataset: d"},
        {"no data layout",
         [] {
             // Dataspace and datatype are both present, so the object counts as a dataset, but it
             // has no type 8 message.
             return object_file(Builder(), cat({message(1, dataspace(Builder(), {1})), message(3, f64_type())}));
         },
         Op::read_double, KYR_ERR_INPUT_FORMAT, "HDF5 dataset has no data layout message: d"},
        {"layout of one byte", [] { return f64_dataset(Bytes{3}); }, Op::dataset_info, KYR_ERR_INPUT_FORMAT,
         "truncated HDF5 data layout message in $P"},
        {"contiguous layout cut short",
         [] {
             // The contiguous class needs O + L = 16 bytes after version and class; 15 are given.
             return f64_dataset(cat({Bytes{3, 1}, Bytes(15, 0)}));
         },
         Op::dataset_info, KYR_ERR_INPUT_FORMAT, "truncated HDF5 contiguous layout in $P"},
        {"compact layout cut short",
         [] {
             // The compact class needs a 2-byte size; only one byte follows.
             return f64_dataset(Bytes{3, 0, 16});
         },
         Op::dataset_info, KYR_ERR_INPUT_FORMAT, "truncated HDF5 compact layout in $P"},
        {"chunked layout",
         [] {
             // The chunked class 2 refusal is checked through read_double.
             return f64_dataset(Bytes{3, 2, 0, 0});
         },
         Op::read_double, KYR_ERR_NOT_SUPPORTED, "chunked datasets are not supported"},
        {"virtual layout",
         [] {
             // Layout version 4 with class 3 (virtual) is refused by its class.
             return f64_dataset(Bytes{4, 3, 0, 0});
         },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 data layout class 3 is not supported"},
        {"layout version 0", [] { return f64_dataset(Bytes(24, 0)); }, Op::dataset_info, KYR_ERR_NOT_SUPPORTED,
         "HDF5 data layout version 0 is not supported"},
        {"layout version 5",
         [] {
             return f64_dataset(Bytes{5, 1, 0, 0});
         },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 data layout version 5 is not supported"},
        {"version 1 compact layout",
         [] {
             // Layout versions 1 and 2 begin with version, dimensionality and class; this one is
             // refused on its version alone.
             return f64_dataset(cat({Bytes{1, 1, 0}, Bytes(13, 0)}));
         },
         Op::dataset_info, KYR_ERR_NOT_SUPPORTED, "HDF5 data layout version 1 is not supported"},
        {"dims of 2^33 x 2^31",
         [] {
             // 2^33 x 2^31 one-byte elements overflow 64 bits; the next two cases bracket the
             // limit, with 2^32 + 2 bytes refused and exactly 2^32 bytes passing, to fail only at
             // the file's end.
             return dataset_file(dataspace(Builder(), {uint64_t{1} << 33, uint64_t{1} << 31}), datatype(0, 0, 1), {},
                                 0);
         },
         Op::read_raw, KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is too large to read: d"},
        {"2^31 + 1 elements of 2 bytes",
         [] { return dataset_file(dataspace(Builder(), {(uint64_t{1} << 31) + 1}), datatype(0, 0, 2), {}, 0); },
         Op::read_raw, KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is too large to read: d"},
        {"2^32 elements of 1 byte pass the size check",
         [] { return dataset_file(dataspace(Builder(), {uint64_t{1} << 32}), datatype(0, 0, 1), {}, 0); }, Op::read_raw,
         KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of $P (offset 96, size 4294967296)"},
        {"scalar string of size 0", [] { return dataset_file(dataspace(Builder(), {}), datatype(3, 0, 0), {}, 0); },
         Op::read_raw, KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is too large to read: d"},
        {"string read as double", [] { return dataset_file(dataspace(Builder(), {}), datatype(3, 0, 0), {}, 0); },
         Op::read_double, KYR_ERR_NOT_SUPPORTED, "HDF5 dataset is not numeric and cannot be read as double: d"},
        {"compact data smaller than the shape", [] { return f64_dataset(compact_layout(Bytes(16, 0), 15)); },
         Op::read_raw, KYR_ERR_INPUT_FORMAT, "truncated compact HDF5 dataset: d"},
        {"unallocated storage",
         [] {
             // An undefined address means the storage was never allocated.
             Builder f;
             return f64_dataset(contiguous_layout(f, kUndef, 16));
         },
         Op::read_double, KYR_ERR_INPUT_FORMAT, "HDF5 dataset storage is not allocated: d"},
        {"storage one byte short of the shape",
         [] { return dataset_file(dataspace(Builder(), {2}), f64_type(), Bytes(16, 0), 15); }, Op::read_raw,
         KYR_ERR_INPUT_FORMAT, "HDF5 dataset storage is shorter than its shape: d"},
        {"storage past the end",
         [] {
             Builder f;
             // Address 5000 is beyond the image, so reading the 16 stated bytes fails at the
             // bounds check.
             return f64_dataset(contiguous_layout(f, 5000, 16));
         },
         Op::read_double, KYR_ERR_INPUT_FORMAT, "HDF5 structure runs past the end of $P (offset 5000, size 16)"},
    };
    return table;
}

Status run(Op op, const Hdf5File& f) {
    // Every output starts with a marker value so a failing call can be shown to leave it
    // unchanged.
    std::vector<std::string> names{"kept"};
    Hdf5Attribute attribute;
    attribute.text = "kept";
    Hdf5DatasetInfo info;
    info.dims = {7};
    std::vector<uint8_t> raw{7};
    std::vector<double> values{7.0};
    Status st;
    switch (op) {
        case Op::open: return {};
        case Op::links: st = f.links("/", &names); break;
        case Op::attribute_names: st = f.attribute_names("/", &names); break;
        case Op::attribute: st = f.attribute("/", "a", &attribute); break;
        case Op::dataset_info: st = f.dataset_info("d", &info); break;
        case Op::read_raw: st = f.read_dataset_raw("d", &raw); break;
        case Op::read_double: st = f.read_dataset_double("d", &values); break;
    }
    // Outputs are compared only on failure; on success they may change.
    if (!st.ok()) {
        // Failures leave every output as it was.
        EXPECT_EQ(names, std::vector<std::string>{"kept"});
        EXPECT_EQ(attribute.text, "kept");
        EXPECT_EQ(info.dims, std::vector<uint64_t>{7});
        EXPECT_EQ(raw, std::vector<uint8_t>{7});
        EXPECT_EQ(values, std::vector<double>{7.0});
    }
    return st;
}

TEST(Hdf5Malformed, EveryCaseFailsWithItsText) {
    test::TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same path, overwritten before a fresh reader opens it.
        const std::string path = dir.file("case.h5");
        test::write_file(path, c.image());
        Hdf5File f;
        Status st = f.open(path);
        if (c.op != Op::open) {
            // Non-open cases need the open to succeed first; a fatal assertion here ends the whole
            // loop.
            ASSERT_TRUE(st.ok()) << st.message;
            st = run(c.op, f);
        }
        EXPECT_EQ(st.code, c.code) << st.message;
        EXPECT_EQ(st.message, expand(c.message, path));
        // Failures carry stage render; only an OK status reports none.
        EXPECT_EQ(st.stage, c.code == KYR_OK ? "none" : "render");
        // The reader stays closed only when open() itself was the failing step.
        EXPECT_EQ(f.is_open(), c.op != Op::open || c.code == KYR_OK);
    }
}

}  // namespace
}  // namespace kyr::io
