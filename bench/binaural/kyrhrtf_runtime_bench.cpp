// The compiled-HRTF runtime on a 60 s programme: 15 objects moving on
// circles with an OAMD update every frame (ramped over 512 samples), the LFE,
// the room on and off, on 1, 2 and 4 threads (the second argument).  Reports
// the multiple of real time and the time per 1536-sample frame (p50, p99,
// max); the renderer driven directly with the same kind of scene, one block
// per call on one thread, runs beside it for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/binaural/bench_inputs.h"
#include "binaural/kyrhrtf_runtime.h"
#include "dsp/dispatch.h"
#include "hrtf/kernel_tables.h"

namespace {

using kyr::binaural::KyrhrtfRuntime;

constexpr size_t kFrame = 1536;
// The 2,880,000 samples divide exactly into frames, so the programme is exactly 60 s, which the
// x_realtime counter assumes.
constexpr size_t kProgrammeFrames = 60 * 48000 / kFrame;  // 1875

// Frame f's update: object k (1..15) on a circle of its own speed, rising
// and falling, Q15; element 0 is the LFE bed.
kyr::oamd::OamdUpdate moving_update(size_t f) {
    kyr::oamd::OamdUpdate u;
    u.frame_state_present = true;
    kyr::oamd::FrameState& st = u.frame_state;
    st.object_count = 16;
    st.block_count = 1;
    st.blocks.push_back({0, 512});
    st.elements.resize(16);
    // Element 0 stays a bed with one default render state; only elements 1 to 15 get positions.
    st.elements[0].kind = kyr::oamd::ObjectKind::bed;
    st.elements[0].render_states.resize(1);
    for (size_t k = 1; k < 16; ++k) {
        // The angle advances by 0.02 × (1 + 0.1k) rad per frame, so over the 1875 frames object 1
        // turns 41.25 rad and object 15 turns 93.75 rad.
        const double a = 0.02 * static_cast<double>(f) * (1.0 + 0.1 * static_cast<double>(k)) + static_cast<double>(k);
        kyr::oamd::ObjectRenderState rs;
        // Maps [-1, 1] onto 0..32767. For example, at frame 0 object 1 has sin 1 ≈ 0.841, which
        // gives x ≈ 30170, and a zero sine gives lround(16383.5) = 16384.
        rs.x = static_cast<int32_t>(std::lround(16383.5 * (1.0 + std::sin(a))));
        rs.y = static_cast<int32_t>(std::lround(16383.5 * (1.0 + std::cos(a))));
        rs.z = static_cast<int32_t>(std::lround(16383.5 * (1.0 + std::sin(0.5 * a))));
        st.elements[k].kind = kyr::oamd::ObjectKind::dynamic;
        st.elements[k].render_states.assign(1, rs);
    }
    return u;
}

// One programme is shared by every run; building it once, outside the timed loop, keeps noise
// generation and update construction out of the frame times.
struct Programme {
    std::vector<std::vector<float>> pcm;  // a few noise frames, reused in turn
    std::vector<kyr::oamd::OamdUpdate> updates;
};

const Programme& programme() {
    static const Programme p = [] {
        Programme out;
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        out.pcm.resize(8, std::vector<float>(16 * kFrame));
        for (auto& frame : out.pcm) {
            for (float& v : frame) v = noise(rng);
        }
        for (size_t f = 0; f < kProgrammeFrames; ++f) out.updates.push_back(moving_update(f));
        return out;
    }();
    return p;
}

// Takes the vector by copy, so sorting leaves the caller's order alone. The index is floor(q × n)
// clamped to n - 1: for n = 1875 that gives 937 at q = 0.5 and 1856 at q = 0.99. The caller keeps
// the vector non-empty.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

void BM_RuntimeProgramme(benchmark::State& state) {
    const bool room = state.range(0) != 0;
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const Programme& p = programme();
    // The runtime is opened once, outside the loop, so the cost of opening is never timed; each
    // iteration resets it instead.
    KyrhrtfRuntime rt;
    rt.set_threads(threads);
    const kyr::Status opened = rt.open(kyr::bench::random_field(), kyr::hrtf::builtin_kernels(),
                                       kyr::binaural::Profile::mid, kyr::binaural::room_constants(room ? 1 : 0));
    if (!opened.ok()) {
        state.SkipWithError(opened.message.c_str());
        return;
    }
    std::vector<double> frame_us;
    std::vector<double> taken;
    frame_us.reserve(kProgrammeFrames);
    for (auto _ : state) {
        // Reset and clearing run with timing paused; because frame_us is cleared here, the
        // percentiles describe the last iteration only.
        state.PauseTiming();
        if (!rt.reset().ok()) state.SkipWithError("reset failed");
        frame_us.clear();
        state.ResumeTiming();
        for (size_t f = 0; f < kProgrammeFrames; ++f) {
            const auto t0 = std::chrono::steady_clock::now();
            const kyr::Status s =
                rt.submit_frame(p.pcm[f % p.pcm.size()].data(), &p.updates[f], static_cast<int64_t>(f), 0, 1473);
            taken.swap(rt.output);  // the owner takes the frame's output
            // Swapping and then clearing hands the runtime back the previous buffer with its
            // capacity, so after the first frames neither vector reallocates.
            rt.output.clear();
            const auto t1 = std::chrono::steady_clock::now();
            if (!s.ok()) {
                state.SkipWithError(s.message.c_str());
                // A failed frame ends this pass and its time is not recorded.
                break;
            }
            frame_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            benchmark::DoNotOptimize(taken.data());
        }
    }
    // Nothing is reported when no frame was timed, for example when the first submit failed; this
    // also keeps percentile off an empty vector.
    if (frame_us.empty()) return;
    // Each iteration renders 60 s of programme; as a rate counter it is divided by the measured
    // time, giving programme seconds per second.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
    state.counters["frame_p50_us"] = percentile(frame_us, 0.50);
    state.counters["frame_p99_us"] = percentile(frame_us, 0.99);
    state.counters["frame_max_us"] = *std::max_element(frame_us.begin(), frame_us.end());
    state.SetLabel(room ? "runtime, room on" : "runtime, room off");
}
BENCHMARK(BM_RuntimeProgramme)
    ->ArgsProduct({{1, 0}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The renderer alone on the same field and tables, 15 sources moving every
// 512-sample block: the part of the runtime's time that is rendering.
void BM_RendererAlone(benchmark::State& state) {
    const bool room = state.range(0) != 0;
    // Uses the same random field, built-in kernels and room constants that the runtime opens with,
    // passed field by field to the C interface.
    const kyr::hrtf::Field field = kyr::bench::random_field();
    const kyr::hrtf::Kernels& k = kyr::hrtf::builtin_kernels();
    const kyr::binaural::RoomConstants r = kyr::binaural::room_constants(room ? 1 : 0);
    ekyr_kyrhrtf* h = ekyr_kyrhrtf_create();
    if (h == nullptr ||
        ekyr_kyrhrtf_configure_kernels(h, k.qmf_analysis_coefficients.data(), k.hybrid_analysis_low_kernel.data(),
                                       k.hybrid_synthesis_indices.data(), k.hybrid_synthesis_values.data(),
                                       k.hybrid_synthesis_count, k.qmf_synthesis_basis.data(),
                                       k.qmf_synthesis_taps.data()) != 0 ||
        ekyr_kyrhrtf_configure_field(h, field.coefficients.data(), field.delay_coefficients.data(),
                                     field.delay_bounds.data(), field.band_center_frequencies_hz.data(),
                                     field.measurement_radius_m) != 0 ||
        ekyr_kyrhrtf_configure_room(h, r.room_size_m, r.listener_m, r.wall_reflection, r.late_delay_samples,
                                    r.late_feedback, r.speed_of_sound, r.late_damping, r.late_level,
                                    r.allpass_delay_samples, r.allpass_gain, r.early_enabled, r.late_enabled) != 0) {
        ekyr_kyrhrtf_destroy(h);
        state.SkipWithError("renderer configuration failed");
        return;
    }
    // One 512-sample block of 16 channels, filled once; the stereo output holds 2 × 512 = 1024
    // samples.
    std::vector<double> in(512 * 16);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.1);
    for (double& v : in) v = noise(rng);
    std::vector<double> out(1024);
    uint64_t block = 0;
    for (auto _ : state) {
        ekyr_kyrhrtf_set_source(h, 0, kyr::binaural::kLfePosition, 1, 1.0, 1, 1, 1);
        for (uint32_t s = 1; s < 16; ++s) {
            // At 0.007 rad per 512-sample block, the motion is close to the runtime programme's
            // 0.02 rad per 1536-sample frame (0.0067 per block); z stays in [0, 1].
            const double a = 0.007 * static_cast<double>(block) * (1.0 + 0.1 * s) + s;
            const double pos[3] = {std::sin(a), std::cos(a), 0.5 + 0.5 * std::sin(0.5 * a)};
            ekyr_kyrhrtf_set_source(h, s, pos, 1, 1.0, 1, 0, 1);
        }
        benchmark::DoNotOptimize(ekyr_kyrhrtf_process(h, in.data(), 512, out.data(), 1.0));
        ++block;
    }
    // Each iteration accounts for 512/48000 s, about 10.7 ms, of audio.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 512 / 48000.0, benchmark::Counter::kIsRate);
    state.SetLabel(room ? "renderer alone, room on" : "renderer alone, room off");
    ekyr_kyrhrtf_destroy(h);
}
BENCHMARK(BM_RendererAlone)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prints the selected SIMD family once, before the benchmarks, so results can be matched to the
// kernels in use.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("kernel family: %s\n", kyr::simd::isa_name(kyr::simd::selected_isa()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
