// SHA-256 against Python's hashlib: block-boundary lengths, piecewise
// updates in awkward chunk sizes, and the hex comparison helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "tools/test_support.h"

namespace kyr::crypto {
namespace {

// hashlib digests of the files given on the command line, one per line.
std::vector<std::string> python_digests(const std::vector<std::string>& files) {
    const std::string out = test::run_python(
        "import hashlib, sys\n"
        "for p in sys.argv[1:]:\n"
        "    print(hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
        files);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Sha256, StandardDigestsOfEmptyAndAbc) {
    EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // abc fed one byte at a time gives the same digest.
    Sha256 h;
    h.reset();
    h.update("a", 1);
    h.update("b", 1);
    h.update(nullptr, 0);  // a count of 0 changes nothing
    h.update("c", 1);
    EXPECT_EQ(h.finish_hex(), sha256_hex("abc", 3));
}

TEST(Sha256, MatchesHashlibAroundBlockBoundaries) {
    // 55 bytes: one padding block; 56: two; 64: a full block during update
    // and one more in finish; the others probe the neighbours.
    const std::vector<size_t> lengths = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65537};
    test::TempDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> messages;
    for (size_t n : lengths) {
        messages.push_back(random_bytes(n, static_cast<uint32_t>(n) + 7));
        files.push_back(dir.file("m" + std::to_string(n)));
        test::write_file(files.back(), messages.back());
    }
    const auto expected = python_digests(files);
    ASSERT_EQ(expected.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(lengths[i]));
        EXPECT_EQ(sha256_hex(messages[i].data(), messages[i].size()), expected[i]);
    }
}

TEST(Sha256, PiecewiseUpdatesDependOnlyOnTheBytes) {
    const auto message = random_bytes(200000, 99);
    test::TempDir dir;
    const std::string file = dir.file("big");
    test::write_file(file, message);
    const auto expected = python_digests({file});
    ASSERT_EQ(expected.size(), 1u);

    // Chunk sizes that straddle the 64-byte block in every way.
    for (const std::vector<size_t>& pattern :
         std::vector<std::vector<size_t>>{{1}, {63}, {64}, {65}, {7, 57, 128, 1}, {4096, 3}}) {
        Sha256 h;
        h.reset();
        size_t pos = 0;
        size_t k = 0;
        while (pos < message.size()) {
            const size_t take = std::min(pattern[k++ % pattern.size()], message.size() - pos);
            h.update(message.data() + pos, take);
            pos += take;
        }
        EXPECT_EQ(h.finish_hex(), expected[0]) << "first chunk " << pattern[0];
    }
}

TEST(Sha256, ResetMakesAUsedObjectReady) {
    Sha256 h;
    h.reset();
    h.update("something else", 14);
    (void)h.finish_hex();
    h.reset();
    h.update("abc", 3);
    uint8_t digest[32];
    h.finish(digest);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

TEST(Sha256, HexMatchesFoldsOnlyUpperCaseHexLetters) {
    const std::string lower = sha256_hex("abc", 3);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(sha256_hex_matches("abc", 3, lower));
    EXPECT_TRUE(sha256_hex_matches("abc", 3, upper));
    EXPECT_FALSE(sha256_hex_matches("abc", 3, lower + "\n"));
    EXPECT_FALSE(sha256_hex_matches("abc", 3, lower.substr(0, 63)));
    EXPECT_FALSE(sha256_hex_matches("abd", 3, lower));
    std::string bad = lower;
    bad[0] = 'B' + 5;  // 'G': not a hex digit, never folded
    EXPECT_FALSE(sha256_hex_matches("abc", 3, bad));
}

}  // namespace
}  // namespace kyr::crypto

namespace kyr::crypto {
namespace {

constexpr uint32_t kInitialState[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The portable block function alone gives the standard digest of "abc"
// (one padded block), whichever function the objects use.
TEST(Sha256, PortableBlocksGiveTheStandardDigest) {
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // the message length in bits
    uint32_t state[8];
    std::copy(kInitialState, kInitialState + 8, state);
    detail::sha256_blocks_portable(state, block, 1);
    const uint32_t want[8] = {0xba7816bfu, 0x8f01cfeau, 0x414140deu, 0x5dae2223u,
                              0xb00361a3u, 0x96177a9cu, 0xb410ff61u, 0xf20015adu};
    EXPECT_TRUE(std::equal(state, state + 8, want));
}

// The processor's SHA instructions, where present, agree with the portable
// code from any state over any number of blocks.
TEST(Sha256, ExtensionsAgreeWithThePortableCode) {
    if (!detail::have_sha_extensions()) GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937 rng(5);
    for (const size_t blocks : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{1000}}) {
        const std::vector<uint8_t> data = random_bytes(blocks * 64, static_cast<uint32_t>(blocks));
        for (int start = 0; start < 3; ++start) {
            uint32_t a[8];
            for (uint32_t& v : a) v = static_cast<uint32_t>(rng());
            if (start == 0) std::copy(kInitialState, kInitialState + 8, a);
            uint32_t b[8];
            std::copy(a, a + 8, b);
            detail::sha256_blocks_portable(a, data.data(), blocks);
            ASSERT_TRUE(detail::sha256_blocks_extensions(b, data.data(), blocks));
            EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks << " blocks, start " << start;
        }
    }
}

}  // namespace
}  // namespace kyr::crypto
