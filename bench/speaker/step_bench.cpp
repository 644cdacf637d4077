// Throughput of the per-frame speaker step with 15 moving objects (plus the
// LFE), one thread, on 5.1.4 and 9.1.6: through the panner (position-only
// updates, ramp 512) and through the metadata renderer (a full OAMD frame
// state every frame, the LFE bed in slot 0 and 15 dynamic objects, ramp
// 512).  "x_realtime" is frames per second times 32 ms.  The transpose of
// the objects16 frame is included.  Peer: ffmpeg's pan filter
// (ffmpeg_pan_peer.h).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "ffmpeg_pan_peer.h"
#include "speaker/speaker_step.h"

namespace {

constexpr int kPaths = 64;

// Q15 position of object k on path step p: circles at different speeds and
// heights.
void position(int p, int k, int32_t out[3]) {
    const double a = 0.1 * p * (1 + k % 4) + k;
    out[0] = static_cast<int32_t>(16383.5 + 16383.0 * std::cos(a));
    out[1] = static_cast<int32_t>(16383.5 + 16383.0 * std::sin(a));
    out[2] = k % 3 == 0 ? 0 : 8000 * (k % 3) + 100 * p;
}

std::vector<kyr::oamd::OamdUpdate> updates(bool full_state) {
    std::vector<kyr::oamd::OamdUpdate> v(kPaths);
    for (int p = 0; p < kPaths; ++p) {
        kyr::oamd::OamdUpdate& u = v[p];
        u.ramp_duration = 512;
        for (int k = 0; k < 15; ++k) {
            int32_t q[3];
            position(p, k, q);
            for (int a = 0; a < 3; ++a) u.positions[k + 1][a] = static_cast<int16_t>(q[a]);
        }
        if (!full_state) continue;
        kyr::oamd::FrameState& fs = u.frame_state;
        fs.object_count = 16;
        fs.block_count = 1;
        fs.blocks = {{0, 512}};
        kyr::oamd::ObjectElementState lfe;
        lfe.kind = kyr::oamd::ObjectKind::bed;
        lfe.render_states.resize(1);
        lfe.render_states[0].gain = 4096;
        fs.elements.push_back(lfe);
        for (int k = 0; k < 15; ++k) {
            kyr::oamd::ObjectElementState e;
            e.kind = kyr::oamd::ObjectKind::dynamic;
            kyr::oamd::ObjectRenderState rs;
            rs.gain = 4096;
            rs.priority = 32767;
            int32_t q[3];
            position(p, k, q);
            rs.x = q[0];
            rs.y = q[1];
            rs.z = q[2];
            e.render_states.push_back(rs);
            fs.elements.push_back(e);
        }
        fs.program.bed_channels = {3};
        fs.program.bed_object_count = 1;
        fs.program.bed_channel_mask = 1u << 3;
        fs.program.dynamic_object_count = 15;
        u.frame_state_present = true;
    }
    return v;
}

void BM_SpeakerStep(benchmark::State& state) {
    const char* name = state.range(0) == 0 ? "5.1.4" : "9.1.6";
    const bool full_state = state.range(1) != 0;
    kyr::speaker::SpeakerStep step;
    kyr::speaker::layout_by_name(name, &step.layout);
    step.panner = ekyr_speaker_renderer_create(step.layout.group_bitfield);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> frame(16 * 1536);
    for (float& v : frame) v = sample(rng);
    const std::vector<kyr::oamd::OamdUpdate> u = updates(full_state);
    int p = 0;
    for (auto _ : state) {
        const kyr::Status s = kyr::speaker::step(&step, frame, &u[p], nullptr);
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            break;
        }
        p = (p + 1) % kPaths;
        benchmark::DoNotOptimize(step.output.data());
    }
    state.SetLabel(std::string(name) + (full_state ? " metadata renderer" : " panner"));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.032, benchmark::Counter::kIsRate);
    ekyr_speaker_renderer_destroy(step.panner);
}

BENCHMARK(BM_SpeakerStep)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(kyr::bench::BM_FfmpegPanPeer)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
