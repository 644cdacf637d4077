// The time-domain late reverberator of the compiled-HRTF renderer: two
// allpass stages in series, then a four-line feedback delay network with a
// one-pole low-pass in every line, mixed to two ears through a ring of
// kLatencySamples entries so that its output lines up with the filterbank
// path.
#pragma once

#include <cstdint>
#include <vector>

namespace ekyr::sofa_binaural {

struct LateReverbConfig {
    uint32_t allpass_lengths[2] = {1, 1};
    double allpass_gains[2] = {0.0, 0.0};
    uint32_t line_lengths[4] = {1, 1, 1, 1};
    double feedback[4] = {0.0, 0.0, 0.0, 0.0};
    double damping = 0.0;
    double level = 0.0;
};

class LateReverb {
public:
    LateReverb();

    // Sizes the lines for `config` (all zero); may throw std::bad_alloc, in
    // which case the reverberator keeps its previous configuration.
    void configure(const LateReverbConfig& config);

    // Zeroes every line, index, low-pass state and the output ring.
    void clear();

    // Runs `n` send samples; writes n (left, right) pairs to out_lr.
    // `diffused` is scratch of at least n doubles.
    void process(const double* send, uint32_t n, double* diffused, double* out_lr);

private:
    struct Line {
        std::vector<double> data;
        uint32_t index = 0;
    };

    LateReverbConfig config_;
    Line allpass_[2];
    Line lines_[4];
    double lowpass_[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> ring_;  // kLatencySamples (left, right) pairs
    uint32_t ring_index_ = 0;
};

}  // namespace ekyr::sofa_binaural
