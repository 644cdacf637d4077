// ZIP reader: archives written by numpy (np.savez, np.savez_compressed) and
// Python's zipfile at every compression level, with data descriptors, the
// longest comment, duplicate names; refused archives (other methods,
// encryption, hand-patched zip64 markers, bad signatures, offsets out of
// range, truncation); files that are no archive at all; and the output cap
// that keeps a deflated member from growing without bound.
#include "formats/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/deflate_tools.h"
#include "formats/generated.h"

namespace kyr::io {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_file;

// Turns pairs of hex digits into bytes, so "c3a9" gives the two bytes of é. A trailing odd digit
// is ignored.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
// Overwrites four bytes in place, least significant first. The caller keeps at + 3 inside the
// buffer.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Overwrites two bytes in place, least significant first, for patching 16-bit ZIP fields.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// One archive generated per test program; the fixtures are small.
class ZipFixtures : public ::testing::Test {
protected:
    // Runs once for the suite: the generator script writes every fixture archive, its expected
    // contents and the MANIFEST and CRC tables into one temporary directory.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ok_ = test::run_generator("make_zip_fixtures.py", dir_->path().string());
    }
    // Deletes the TempDir, which presumably removes the fixture directory, and clears the pointer
    // so no later test sees a dangling one.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Each test stops at once if the fixtures could not be generated, instead of failing on
    // missing files.
    void SetUp() override { ASSERT_TRUE(ok_); }
    static std::string file(const std::string& name) { return dir_->file(name); }

    // The archive's bytes and the offset of central-directory entry k.
    static size_t central_entry(const std::vector<uint8_t>& b, size_t k) {
        // Starts at the last offset where a 22-byte end record fits and steps back to its
        // signature, so this assumes the archive has one. It then takes the directory offset at
        // +16 and skips k entries, each 46 bytes plus its name, extra and comment lengths (at 28,
        // 30 and 32).
        size_t end = b.size() - 22;
        while (le32(b, end) != 0x06054B50) --end;
        size_t pos = le32(b, end + 16);
        for (size_t i = 0; i < k; ++i) {
            pos += 46 + (b[pos + 28] | (b[pos + 29] << 8)) + (b[pos + 30] | (b[pos + 31] << 8)) +
                   (b[pos + 32] | (b[pos + 33] << 8));
        }
        return pos;
    }

    // Shared by every test in the suite: set in SetUpTestSuite and released in TearDownTestSuite.
    static TempDir* dir_;
    static bool ok_;
};

TempDir* ZipFixtures::dir_ = nullptr;
bool ZipFixtures::ok_ = false;

TEST_F(ZipFixtures, ListsAndExtractsWhatNumpyAndZipfileWrote) {
    // Each row names an archive, an entry index, the entry name in hex, the compression method and
    // a file holding the expected contents.
    const auto rows = test::read_manifest(file("MANIFEST"));
    ASSERT_GE(rows.size(), 80u);
    std::map<std::string, ZipArchive> archives;
    for (const auto& row : rows) {
        // The map default-constructs an archive on first use. It is opened while it still has no
        // entries, which happens on the first row naming it.
        ZipArchive& zip = archives[row[0]];
        std::string error;
        if (zip.entries.empty()) {
            ASSERT_TRUE(zip.open(file(row[0]), &error)) << row[0] << ": " << error;
        }
        const size_t index = std::stoul(row[1]);
        ASSERT_LT(index, zip.entries.size()) << row[0];
        const ZipEntry& e = zip.entries[index];
        EXPECT_EQ(e.name, from_hex(row[2])) << row[0];
        EXPECT_EQ(e.method, std::stoi(row[3])) << row[0] << " " << e.name;
        // The output starts non-empty, so the equality check also shows that extract replaces the
        // vector's contents rather than appending.
        std::vector<uint8_t> out = {9, 9, 9};
        ASSERT_TRUE(zip.extract(e, &out, &error)) << row[0] << " " << e.name << ": " << error;
        ASSERT_TRUE(out == read_bytes(file(row[4]))) << row[0] << " " << e.name;
    }
    // Every archive listed completely.
    std::map<std::string, size_t> counts;
    // Comparing the row count per archive with its entry count shows that the reader listed no
    // entry beyond the manifest.
    for (const auto& row : rows) ++counts[row[0]];
    for (const auto& [name, count] : counts) EXPECT_EQ(archives[name].entries.size(), count) << name;

    // Names are the directory's bytes, unconverted (UTF-8 here).
    ZipArchive& level6 = archives["deflate_level6.zip"];
    std::vector<uint8_t> out;
    std::string error;
    // The lookup compares raw bytes, so the UTF-8 name is found and the ASCII spelling "cafe" is
    // not.
    ASSERT_TRUE(level6.read_member("dir/caf\xC3\xA9.txt", &out, &error)) << error;
    EXPECT_EQ(test::text_of(out), "caf\xC3\xA9 cr\xC3\xA8me\n");
    EXPECT_FALSE(level6.read_member("dir/cafe.txt", &out, &error));
    EXPECT_EQ(error, "member not found: dir/cafe.txt");
    EXPECT_EQ(level6.find("random"), nullptr);
}

TEST_F(ZipFixtures, SpecialArchives) {
    ZipArchive zip;
    std::string error;
    // An archive with no members is just its 22-byte end record, and bytes holds the whole file.
    ASSERT_TRUE(zip.open(file("empty.zip"), &error)) << error;
    EXPECT_TRUE(zip.entries.empty());
    EXPECT_EQ(zip.bytes.size(), 22u);

    // The longest comment puts the end record 65557 bytes before the end.
    ASSERT_TRUE(zip.open(file("comment_max.zip"), &error)) << error;
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(le32(zip.bytes, zip.bytes.size() - 65557), 0x06054B50u);

    // Duplicate names: the first one wins.
    ASSERT_TRUE(zip.open(file("duplicates.zip"), &error)) << error;
    ASSERT_EQ(zip.entries.size(), 3u);
    EXPECT_EQ(zip.find("same.txt"), &zip.entries[0]);
    std::vector<uint8_t> out;
    ASSERT_TRUE(zip.read_member("same.txt", &out, &error)) << error;
    EXPECT_EQ(test::text_of(out), "first copy\n");

    // An end-record signature in the last 21 bytes (inside the comment) stops
    // the scan.
    EXPECT_FALSE(zip.open(file("comment_signature.zip"), &error));
    EXPECT_EQ(error, "not a zip archive (no end-of-central-directory)");

    // An unsupported method does not stop the listing. It is reported only when that member is
    // read.
    ASSERT_TRUE(zip.open(file("bzip2.zip"), &error)) << error;
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].method, 12);
    EXPECT_FALSE(zip.read_member("data.bin", &out, &error));
    EXPECT_EQ(error, "unsupported compression method 12 for data.bin");
}

TEST_F(ZipFixtures, EncryptedMembersAreReadAsPlainDataAndFailTheirChecks) {
    ASSERT_TRUE(std::filesystem::exists(file("encrypted.zip")))
        << "the zip program (scripts/setup.sh installs it) wrote no encrypted.zip";
    ZipArchive zip;
    std::string error;
    ASSERT_TRUE(zip.open(file("encrypted.zip"), &error)) << error;
    std::vector<uint8_t> out;
    EXPECT_FALSE(zip.read_member("secret.txt", &out, &error));
    // The ciphertext is treated as member data, so depending on the random bytes it fails to
    // inflate, fails the CRC, ends at the wrong size or overruns the declared size. Any of these
    // four messages is accepted.
    EXPECT_TRUE(error == "deflate error in secret.txt" || error == "CRC mismatch for secret.txt" ||
                error.rfind("size mismatch for secret.txt (", 0) == 0 ||
                error.rfind("inflated size of secret.txt exceeds", 0) == 0)
        << error;

    // The encryption flag alone changes nothing.
    std::vector<uint8_t> b = read_bytes(file("stored.zip"));
    // Sets bit 0 of the general-purpose flags in the central entry (offset 8) and the local header
    // (offset 6) of all six entries of stored.zip. The readable contents show that the flag bit
    // alone changes nothing.
    for (size_t k = 0; k < 6; ++k) {
        const size_t c = central_entry(b, k);
        b[c + 8] |= 1;
        b[le32(b, c + 42) + 6] |= 1;
    }
    ASSERT_TRUE(zip.open_image(b, &error)) << error;
    ASSERT_TRUE(zip.read_member("text.txt", &out, &error)) << error;
    EXPECT_TRUE(out == read_bytes(file("stored.zip.1.bin")));
}

TEST_F(ZipFixtures, DamagedArchivesAreRefusedWithTheirMessage) {
    // These offsets are taken from the unpatched fixtures. `end` assumes stored.zip has no
    // comment, so its end record is the last 22 bytes.
    const std::vector<uint8_t> stored = read_bytes(file("stored.zip"));
    const std::vector<uint8_t> deflated = read_bytes(file("deflate_level6.zip"));
    const size_t c0 = central_entry(stored, 0);  // random.bin
    const size_t c1 = central_entry(stored, 1);  // text.txt
    const size_t end = stored.size() - 22;
    const size_t l1 = le32(stored, c1 + 42);
    const size_t l5 = le32(stored, central_entry(stored, 5) + 42);
    const size_t d1 = central_entry(deflated, 1);
    const size_t dl1 = le32(deflated, d1 + 42);
    const uint32_t text_size = le32(stored, c1 + 24);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string open_error;     // empty: opens
        std::string member;         // extracted when opened
        std::string extract_error;  // empty: extracts
    };
    std::vector<Case> cases;
    // Takes its own copy of the image, applies the patch and returns it, so every case starts from
    // the untouched fixture.
    auto patched = [](std::vector<uint8_t> b, auto&& f) {
        f(b);
        return b;
    };
    // 0xFFFFFFFF in the compressed size (20), uncompressed size (24) or local offset (42) is the
    // zip64 marker, and any one of them refuses the whole archive at open.
    for (size_t field : {20, 24, 42}) {
        cases.push_back({"0xFFFFFFFF field", patched(stored, [&](auto& b) { put32(b, c1 + field, 0xFFFFFFFF); }),
                         "zip64 archives are not supported", "", ""});
    }
    cases.push_back({"central signature", patched(stored, [&](auto& b) { b[c1] = 'Q'; }),
                     "malformed central directory entry 1", "", ""});
    // The count at end + 10 claims 7 entries. The six real ones parse, and reading a seventh lands
    // on the end record, so entry index 6 is reported malformed.
    cases.push_back({"more entries than present", patched(stored, [&](auto& b) { put16(b, end + 10, 7); }),
                     "malformed central directory entry 6", "", ""});
    cases.push_back({"no end record", patched(stored, [&](auto& b) { b[end + 1] = 'Q'; }),
                     "not a zip archive (no end-of-central-directory)", "", ""});
    // An offset equal to the file size leaves no room for any directory, so it is refused before
    // any entry is read.
    cases.push_back({"directory offset at the end",
                     patched(stored, [&](auto& b) { put32(b, end + 16, static_cast<uint32_t>(b.size())); }),
                     "central directory offset out of range", "", ""});
    // A name length of 0xFFFF on the last entry runs past the end of the file.
    cases.push_back({"name past the end", patched(stored, [&](auto& b) { put16(b, central_entry(b, 5) + 28, 0xFFFF); }),
                     "member name out of range", "", ""});
    // Local-header damage passes open and is reported only when that member is extracted.
    cases.push_back({"local signature", patched(stored, [&](auto& b) { b[l1 + 3] = 9; }), "", "text.txt",
                     "bad local header for text.txt"});
    // The offset leaves 10 bytes, fewer than a 30-byte local header, so the header is reported
    // bad.
    cases.push_back({"local header offset past the end",
                     patched(stored, [&](auto& b) { put32(b, c1 + 42, static_cast<uint32_t>(b.size() - 10)); }), "",
                     "text.txt", "bad local header for text.txt"});
    // A 65535-byte local extra field pushes the data start past the end of the file.
    cases.push_back({"local extra length", patched(stored, [&](auto& b) { put16(b, l5 + 28, 0xFFFF); }), "",
                     "dir/caf\xC3\xA9.txt", "member data out of range for dir/caf\xC3\xA9.txt"});
    cases.push_back({"compressed size", patched(stored, [&](auto& b) { put32(b, c1 + 20, 0x7FFFFFFF); }), "",
                     "text.txt", "member data out of range for text.txt"});
    // The message gives the actual length first and the declared length second, so for a 1000-byte
    // text it reads "(1000 vs 1001)".
    cases.push_back(
        {"stored size differs", patched(stored, [&](auto& b) { put32(b, c1 + 24, text_size + 1); }), "", "text.txt",
         "size mismatch for text.txt (" + std::to_string(text_size) + " vs " + std::to_string(text_size + 1) + ")"});
    cases.push_back({"CRC differs", patched(stored, [&](auto& b) { b[c1 + 16] ^= 1; }), "", "text.txt",
                     "CRC mismatch for text.txt"});
    // The changed byte is 100 bytes into text.txt's data: 30 header bytes + the 8-byte name
    // "text.txt" + 100.
    cases.push_back({"data changed", patched(stored, [&](auto& b) { b[l1 + 30 + 8 + 100] ^= 1; }), "", "text.txt",
                     "CRC mismatch for text.txt"});
    // A stored CRC of 0 turns the CRC check off, so changed data extracts without error.
    cases.push_back({"data changed, CRC 0: not checked",
                     patched(stored,
                             [&](auto& b) {
                                 b[l1 + 30 + 8 + 100] ^= 1;
                                 put32(b, c1 + 16, 0);
                             }),
                     "", "text.txt", ""});
    // 0xFF as the first byte sets BFINAL and block type 11, which deflate reserves, so inflating
    // fails at once.
    cases.push_back({"deflate data broken", patched(deflated, [&](auto& b) { b[dl1 + 30 + 8] = 0xFF; }), "", "text.txt",
                     "deflate error in text.txt"});
    // With the declared size and the CRC both 0, neither is checked and the member extracts.
    cases.push_back({"deflated size 0 and CRC 0: not checked",
                     patched(deflated,
                             [&](auto& b) {
                                 put32(b, d1 + 16, 0);
                                 put32(b, d1 + 24, 0);
                             }),
                     "", "text.txt", ""});
    // Declaring 1000 bytes limits inflating to 1000, so the longer text fails with the overrun
    // message rather than a size mismatch.
    cases.push_back({"deflated size smaller than the data",
                     patched(deflated, [&](auto& b) { put32(b, d1 + 24, 1000); }), "", "text.txt",
                     "inflated size of text.txt exceeds 1000 bytes"});
    // The inflated length falls 5 bytes short of the declared one and is reported as a size
    // mismatch, actual first.
    cases.push_back(
        {"deflated size larger than the data", patched(deflated, [&](auto& b) { put32(b, d1 + 24, text_size + 5); }),
         "", "text.txt",
         "size mismatch for text.txt (" + std::to_string(text_size) + " vs " + std::to_string(text_size + 5) + ")"});
    // Only the central entry's method field (offset 10) is patched. Extraction follows it and
    // refuses method 12.
    cases.push_back({"method 12", patched(stored, [&](auto& b) { put16(b, c0 + 10, 12); }), "", "random.bin",
                     "unsupported compression method 12 for random.bin"});

    for (const Case& c : cases) {
        ZipArchive zip;
        // Pre-filled so that a successful open or extract can be shown to leave the message as it
        // was.
        std::string error = "previous text";
        const bool opened = zip.open_image(c.bytes, &error);
        if (!c.open_error.empty()) {
            EXPECT_FALSE(opened) << c.what;
            EXPECT_EQ(error, c.open_error) << c.what;
            continue;
        }
        ASSERT_TRUE(opened) << c.what << ": " << error;
        std::vector<uint8_t> out;
        error = "previous text";
        const bool extracted = zip.read_member(c.member, &out, &error);
        if (c.extract_error.empty()) {
            EXPECT_TRUE(extracted) << c.what << ": " << error;
            EXPECT_EQ(error, "previous text") << c.what;
        } else {
            EXPECT_FALSE(extracted) << c.what;
            EXPECT_EQ(error, c.extract_error) << c.what;
        }
        // Silent with a null message pointer, same result.
        EXPECT_EQ(zip.read_member(c.member, &out, nullptr), extracted) << c.what;
        // With no output vector, extract fails for every case, including archives whose members
        // would otherwise read.
        EXPECT_FALSE(zip.extract(zip.entries[0], nullptr, &error));
    }
}

TEST_F(ZipFixtures, TruncatedArchivesAreRefused) {
    const std::vector<uint8_t> full = read_bytes(file("duplicates.zip"));
    // Every prefix shorter than the file cuts off the end record that sits at its very end,
    // including the empty prefix, and each one gets the same message.
    for (size_t n = 0; n < full.size(); ++n) {
        ZipArchive zip;
        std::string error;
        const std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(zip.open_image(part, &error)) << n;
        EXPECT_EQ(error, "not a zip archive (no end-of-central-directory)") << n;
    }
    // Cut inside the member data, the directory moved up: offsets no longer
    // meet their signatures.
    std::vector<uint8_t> cut = read_bytes(file("stored.zip"));
    // Removing 100 bytes moves the directory 100 bytes earlier while the end record still gives
    // its old offset. Entry 0 is looked for 100 bytes past its real start and fails its signature.
    cut.erase(cut.begin() + 5000, cut.begin() + 5100);
    ZipArchive zip;
    std::string error;
    EXPECT_FALSE(zip.open_image(cut, &error));
    EXPECT_EQ(error, "malformed central directory entry 0");
}

TEST_F(ZipFixtures, CrcMatchesZlib) {
    const std::vector<uint8_t> data = read_bytes(file("random.bin"));
    // Each CRC row gives a prefix length of random.bin and the CRC-32 that zlib computes for that
    // prefix.
    for (const auto& row : test::read_manifest(file("CRC"))) {
        const size_t n = std::stoul(row[0]);
        EXPECT_EQ(crc32_of(data.data(), n), std::stoul(row[1])) << n;
    }
    const char* digits = "123456789";
    // 0xCBF43926 is the published CRC-32 check value for the ASCII digits "123456789". A
    // zero-length input with a null pointer gives 0.
    EXPECT_EQ(crc32_of(reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
    EXPECT_EQ(crc32_of(nullptr, 0), 0u);
}

TEST(ZipFiles, FilesThatAreNoArchive) {
    TempDir dir;
    ZipArchive zip;
    std::string error;
    const std::string missing = dir.file("missing.zip");
    EXPECT_FALSE(zip.open(missing, &error));
    // The message adds the system's error text to the path, and the same failure occurs silently
    // with a null message pointer.
    EXPECT_EQ(error, "cannot open " + missing + ": No such file or directory");
    EXPECT_FALSE(zip.open(missing, nullptr));

    const std::string empty = dir.file("empty.zip");
    write_file(empty, {});
    EXPECT_FALSE(zip.open(empty, &error));
    EXPECT_EQ(error, "empty file " + empty);

    const std::string tiny = dir.file("tiny.zip");
    // Ten bytes cannot hold a 22-byte end record, even though they begin with its signature.
    write_file(tiny, {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(zip.open(tiny, &error));
    EXPECT_EQ(error, "not a zip archive (no end-of-central-directory)");

    EXPECT_FALSE(zip.open(dir.path().string(), &error));
    EXPECT_EQ(error, "not a regular file " + dir.path().string());

    // A FIFO is refused before it is opened (opening it would wait for a
    // writer).
    const std::string fifo = dir.file("fifo.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(zip.open(fifo, &error));
    EXPECT_EQ(error, "not a regular file " + fifo);

    // A sparse file over the size limit is refused before it is read.
    const std::string big = dir.file("big.zip");
    write_file(big, {'x'});
    // resize_file makes the file kZipMaxArchiveSize + 1 = 268435457 bytes without writing them.
    // The size check runs before reading, so bytes stays empty.
    std::filesystem::resize_file(big, kZipMaxArchiveSize + 1);
    EXPECT_FALSE(zip.open(big, &error));
    EXPECT_EQ(error, "file too large " + big + " (268435457 bytes, limit 268435456)");
    EXPECT_TRUE(zip.bytes.empty());
}

// An archive of one deflated member, made by hand.
std::vector<uint8_t> one_member_archive(const std::string& name, const std::vector<uint8_t>& data,
                                        uint32_t uncompressed_size) {
    // The local header sets only the signature, method 8, compressed size and name length. Its CRC
    // and uncompressed size stay 0, and 0 CRC means no CRC check.
    std::vector<uint8_t> b(30, 0);
    put32(b, 0, 0x04034B50);
    put16(b, 8, 8);
    put32(b, 18, static_cast<uint32_t>(data.size()));
    put16(b, 26, static_cast<uint16_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), data.begin(), data.end());
    const size_t directory = b.size();
    // The central entry carries the uncompressed size the tests vary. The reader's messages quote
    // that size, as the bomb tests show.
    std::vector<uint8_t> c(46, 0);
    put32(c, 0, 0x02014B50);
    put16(c, 10, 8);
    put32(c, 20, static_cast<uint32_t>(data.size()));
    put32(c, 24, uncompressed_size);
    put16(c, 28, static_cast<uint16_t>(name.size()));
    c.insert(c.end(), name.begin(), name.end());
    b.insert(b.end(), c.begin(), c.end());
    // The end record gives one entry on this disk and one in total, the directory's size and its
    // offset, with no comment.
    std::vector<uint8_t> e(22, 0);
    put32(e, 0, 0x06054B50);
    put16(e, 8, 1);
    put16(e, 10, 1);
    put32(e, 12, static_cast<uint32_t>(c.size()));
    put32(e, 16, static_cast<uint32_t>(directory));
    b.insert(b.end(), e.begin(), e.end());
    return b;
}

// 1 MB of (length 258, distance 1) pairs: about 1 GiB of zeros.
std::vector<uint8_t> zero_bomb() {
    // Literal/length code lengths: 1 bit for symbol 285 (length 258) and 2 bits each for literal 0
    // and end-of-block. In canonical order 285 gets code 0, literal 0 gets 10 and end-of-block
    // gets 11. The single 1-bit distance code stands for distance 1.
    std::vector<uint8_t> lit(286, 0);
    lit[0] = 2;
    lit[256] = 2;
    lit[285] = 1;
    test::LsbBitWriter w;
    test::put_dynamic_header(w, true, lit, {1});
    // Emits one literal zero byte, so there is a byte for the distance-1 copies to repeat.
    w.put_code(test::canonical_codes(lit)[0], 2);
    std::vector<uint8_t> stream = w.bytes();
    // Each zero byte after that holds four copy pairs of 2 bits each, every one adding 258 bytes.
    // 1 MiB of zeros therefore expands to about 1048576 × 4 × 258 ≈ 1.08e9 zero bytes, and the
    // stream never reaches end-of-block.
    stream.resize(stream.size() + (1 << 20), 0);
    return stream;
}

TEST(ZipBomb, DeflatedMembersStopAtTheirDeclaredSizeOrTheCap) {
    const std::vector<uint8_t> stream = zero_bomb();

    ZipArchive zip;
    std::string error;
    std::vector<uint8_t> out;
    ASSERT_TRUE(zip.open_image(one_member_archive("bomb.bin", stream, 4096), &error)) << error;
    EXPECT_FALSE(zip.read_member("bomb.bin", &out, &error));
    EXPECT_EQ(error, "inflated size of bomb.bin exceeds 4096 bytes");
    // A capacity of at most 4096 shows that the output never grew past the declared size before
    // inflating stopped.
    EXPECT_LE(out.capacity(), 4096u);

    // A declared size of 0 is not checked, so the general cap of 268435456 bytes stops inflating
    // instead.
    ASSERT_TRUE(zip.open_image(one_member_archive("bomb.bin", stream, 0), &error)) << error;
    EXPECT_FALSE(zip.read_member("bomb.bin", &out, &error));
    EXPECT_EQ(error, "inflated size of bomb.bin exceeds 268435456 bytes");
    EXPECT_LE(out.capacity(), kZipMaxInflatedSize);
}

// A caller that knows how big a member can be (an NPY array of known shape)
// gets it refused before any inflating when the member declares more, and
// as soon as the output passes the bound when it declares nothing.
TEST(ZipBomb, ABoundKnownToTheCallerRefusesTheMemberAtOnce) {
    const std::vector<uint8_t> stream = zero_bomb();

    ZipArchive zip;
    std::string error;
    std::vector<uint8_t> out;
    bool too_large = false;
    // Declared 1 GiB: nothing is inflated.
    ASSERT_TRUE(zip.open_image(one_member_archive("bomb.bin", stream, 1u << 30), &error)) << error;
    // The declared 1 GiB is above the caller's bound, so the member is refused before inflating.
    // too_large is set and nothing is allocated.
    EXPECT_FALSE(zip.read_member("bomb.bin", &out, &error, 4096, &too_large));
    EXPECT_TRUE(too_large);
    EXPECT_EQ(error, "bomb.bin is larger than 4096 bytes");
    EXPECT_EQ(out.capacity(), 0u);
    // Declared 0 (not checked): inflating stops at the bound.
    ASSERT_TRUE(zip.open_image(one_member_archive("bomb.bin", stream, 0), &error)) << error;
    EXPECT_FALSE(zip.read_member("bomb.bin", &out, &error, 4096, &too_large));
    EXPECT_TRUE(too_large);
    EXPECT_EQ(error, "bomb.bin is larger than 4096 bytes");
    // Inflating stops once the output passes the bound, and the buffer stays within twice the
    // bound.
    EXPECT_LE(out.capacity(), 8192u);
    // Below its declared size a lying member is still a malformed one.
    ASSERT_TRUE(zip.open_image(one_member_archive("bomb.bin", stream, 1000), &error)) << error;
    // The declared 1000 is below the bound, so overrunning it is the malformed-member error, not
    // too_large.
    EXPECT_FALSE(zip.read_member("bomb.bin", &out, &error, 4096, &too_large));
    EXPECT_FALSE(too_large);
    EXPECT_EQ(error, "inflated size of bomb.bin exceeds 1000 bytes");
    // A missing member leaves too_large false, so callers can tell "not found" from "too large".
    EXPECT_FALSE(zip.read_member("nothing.bin", &out, &error, 4096, &too_large));
    EXPECT_FALSE(too_large);
    EXPECT_EQ(error, "member not found: nothing.bin");
}

// A member's name is the file's bytes: messages show it escaped, a long
// one by its ends, as any text read from a file.
TEST(ZipNames, MessagesShowANameEscaped) {
    const std::vector<uint8_t> stream = zero_bomb();
    // Escape, newline and 0xFF bytes are shown as \x1B, \n and \xFF.
    const std::string odd = "\x1B[2J\n\xFF.bin";
    // The 304-byte name is shown as its first 18 bytes escaped, "...", then its last 21 bytes (17
    // escaped \x01 bytes and ".bin").
    const std::string long_name = std::string(300, '\x01') + ".bin";
    std::string escapes;
    for (int i = 0; i < 18; ++i) escapes += "\\x01";
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {odd, "\\x1B[2J\\n\\xFF.bin"},
        {long_name, escapes + "..." + escapes.substr(4) + ".bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ZipArchive zip;
        std::string error;
        std::vector<uint8_t> out;
        ASSERT_TRUE(zip.open_image(one_member_archive(c.name, stream, 4096), &error)) << error;
        EXPECT_FALSE(zip.read_member(c.name, &out, &error));
        EXPECT_EQ(error, "inflated size of " + c.shown + " exceeds 4096 bytes");
    }
    ZipArchive zip;
    std::string error;
    std::vector<uint8_t> out;
    ASSERT_TRUE(zip.open_image(one_member_archive(odd, stream, 4096), &error)) << error;
    // The not-found message escapes the requested name the same way, with BEL shown as \x07.
    EXPECT_FALSE(zip.read_member(odd + "\x07", &out, &error));
    EXPECT_EQ(error, "member not found: \\x1B[2J\\n\\xFF.bin\\x07");
}

TEST_F(ZipFixtures, ABoundAsLargeAsTheMemberReadsIt) {
    // For a stored and a deflated member, a bound equal to the member's size reads it, and one
    // byte less refuses it with too_large set.
    for (const char* name : {"stored.zip", "deflate_level9.zip"}) {
        SCOPED_TRACE(name);
        ZipArchive zip;
        std::string error;
        ASSERT_TRUE(zip.open(file(name), &error)) << error;
        ASSERT_FALSE(zip.entries.empty());
        const ZipEntry& e = zip.entries[0];
        std::vector<uint8_t> whole;
        ASSERT_TRUE(zip.read_member(e.name, &whole, &error)) << error;
        ASSERT_FALSE(whole.empty());
        std::vector<uint8_t> out;
        bool too_large = true;
        EXPECT_TRUE(zip.read_member(e.name, &out, &error, whole.size(), &too_large)) << error;
        EXPECT_FALSE(too_large);
        EXPECT_EQ(out, whole);
        EXPECT_FALSE(zip.read_member(e.name, &out, &error, whole.size() - 1, &too_large));
        EXPECT_TRUE(too_large);
        EXPECT_EQ(error, e.name + " is larger than " + std::to_string(whole.size() - 1) + " bytes");
    }
}

}  // namespace
}  // namespace kyr::io
