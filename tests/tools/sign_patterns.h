// Signs for setting a renderer's values at the largest magnitude it takes:
// all positive, in runs of three, and at random.  The tests that drive each
// renderer at the edges of its ranges run over the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>

namespace kyr::test {

struct SignPattern {
    const char* name;
    double (*sign)(size_t i, std::mt19937& rng);
};

inline constexpr SignPattern kSignPatterns[] = {
    {"all positive", [](size_t, std::mt19937&) { return 1.0; }},
    {"in runs of three", [](size_t i, std::mt19937&) { return (i / 3) % 2 == 0 ? 1.0 : -1.0; }},
    {"random", [](size_t, std::mt19937& rng) { return (rng() & 1u) != 0 ? 1.0 : -1.0; }},
};

// The signs of one pattern, one after another.
class Signs {
public:
    Signs(const SignPattern& pattern, uint32_t seed) : pattern_(pattern), rng_(seed) {}
    double next() { return pattern_.sign(count_++, rng_); }
    // Every element of `values` becomes the next sign times `magnitude`.
    template <class Values>
    void fill(Values& values, double magnitude) {
        for (auto& v : values) v = static_cast<std::remove_reference_t<decltype(v)>>(next() * magnitude);
    }

private:
    SignPattern pattern_;
    std::mt19937 rng_;
    size_t count_ = 0;
};

}  // namespace kyr::test
