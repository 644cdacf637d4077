/*
 * Renders a late reverb tail for both ears from a mono send. Two allpass stages first smear the
 * block in place in the caller's scratch buffer. Each sample then passes through four damped
 * feedback delay lines, whose outputs are mixed with different signs into left and right. Each
 * output pair comes out kLatencySamples samples later through ring_.
 */
#include "binaural/late_reverb.h"

#include <algorithm>
#include <utility>

#include "binaural/kyrhrtf_types.h"

namespace ekyr::sofa_binaural {

// ring_ is sized only here. The default configuration has one-sample lines and level 0, so the
// output stays silent until configure() gets real values.
LateReverb::LateReverb() : ring_(2 * kLatencySamples, 0.0) {
    configure(LateReverbConfig{});
}

void LateReverb::configure(const LateReverbConfig& config) {
    // Build the new lines first so that a failed allocation changes nothing.
    Line allpass[2];
    Line lines[4];
    for (int s = 0; s < 2; ++s) allpass[s].data.assign(config.allpass_lengths[s], 0.0);
    for (int j = 0; j < 4; ++j) lines[j].data.assign(config.line_lengths[j], 0.0);
    for (int s = 0; s < 2; ++s) allpass_[s] = std::move(allpass[s]);
    for (int j = 0; j < 4; ++j) lines_[j] = std::move(lines[j]);
    config_ = config;
    clear();
}

void LateReverb::clear() {
    for (Line& l : allpass_) {
        std::fill(l.data.begin(), l.data.end(), 0.0);
        l.index = 0;
    }
    for (Line& l : lines_) {
        std::fill(l.data.begin(), l.data.end(), 0.0);
        l.index = 0;
    }
    std::fill(std::begin(lowpass_), std::end(lowpass_), 0.0);
    std::fill(ring_.begin(), ring_.end(), 0.0);
    ring_index_ = 0;
}

void LateReverb::process(const double* send, uint32_t n, double* diffused, double* out_lr) {
    std::copy(send, send + n, diffused);
    for (int s = 0; s < 2; ++s) {
        Line& l = allpass_[s];
        const double a = config_.allpass_gains[s];
        const uint32_t length = static_cast<uint32_t>(l.data.size());
        for (uint32_t t = 0; t < n; ++t) {
            const double x = diffused[t];
            // This is an allpass with gain a: y = buffer - a*x, and the buffer stores x + a*y.
            // Every frequency passes at equal gain but is spread in time.
            const double y = l.data[l.index] - a * x;
            l.data[l.index] = x + a * y;
            if (++l.index == length) l.index = 0;
            diffused[t] = y;
        }
    }
    const double damping = config_.damping;
    const double keep = 1.0 - damping;
    const double out_scale = 0.5 * config_.level;
    double* lp = lowpass_;
    for (uint32_t t = 0; t < n; ++t) {
        const double u = 0.5 * diffused[t];
        // A one-pole low-pass on each line's output. Damping 0 passes the line unchanged; larger
        // damping keeps more of the previous value and dulls the highs.
        for (int j = 0; j < 4; ++j) lp[j] = keep * lines_[j].data[lines_[j].index] + damping * lp[j];
        // The ring delays the late output by the filterbank latency.
        double* slot = &ring_[2 * ring_index_];
        // This pair was written kLatencySamples samples ago, so the first kLatencySamples outputs
        // after clear() are zeros.
        out_lr[2 * t] = slot[0];
        out_lr[2 * t + 1] = slot[1];
        slot[0] = out_scale * (lp[0] + lp[1] - lp[2] - lp[3]);
        slot[1] = out_scale * (lp[0] - lp[1] + lp[2] - lp[3]);
        if (++ring_index_ == kLatencySamples) ring_index_ = 0;
        const double a0 = config_.feedback[0] * lp[0];
        const double a1 = config_.feedback[1] * lp[1];
        const double a2 = config_.feedback[2] * lp[2];
        const double a3 = config_.feedback[3] * lp[3];
        lines_[0].data[lines_[0].index] = 0.5 * (a0 + a1 + a2 + a3) + u;
        lines_[1].data[lines_[1].index] = 0.5 * (a0 - a1 + a2 - a3) - u;
        lines_[2].data[lines_[2].index] = 0.5 * (a0 + a1 - a2 - a3) + u;
        lines_[3].data[lines_[3].index] = 0.5 * (a0 - a1 - a2 + a3) + u;
        for (int j = 0; j < 4; ++j) {
            if (++lines_[j].index == lines_[j].data.size()) lines_[j].index = 0;
        }
    }
}

}  // namespace ekyr::sofa_binaural
