// FFT and DSP kernels per kernel family, beside FFTW.
//
// The program first runs itself once per family present on this processor
// with KYR_SIMD forcing it: there each size runs our transform
// ("fft/<family>/<n>": FftPlan::apply, bit reversal included) right before
// FFTW's in-place complex double transform planned with FFTW_MEASURE
// ("fftw/<n>"), so that both meet the same machine load.  Then, in this
// process, every kernel of every family runs at the sizes the filterbanks
// and binaural renderers call ("<kernel>/<family>/<size>").  Transforms run
// repeatedly in place on one buffer, for both libraries alike.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/dispatch.h"
#include "dsp/fft.h"

extern char** environ;

namespace {

using Complex = std::complex<double>;
using kyr::simd::Isa;
using kyr::simd::KernelTable;

constexpr std::uint64_t kSizes[] = {4, 8, 64, 128, 512, 8192};
constexpr const char* kChildVariable = "KYR_DSP_BENCH_FAMILY_RUN";

std::vector<double> random_doubles(std::size_t count, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) x = dist(gen);
    return v;
}

void register_fft(const char* family, std::uint64_t n) {
    const std::string name = std::string("fft/") + family + "/" + std::to_string(n);
    benchmark::RegisterBenchmark(name.c_str(), [n](benchmark::State& state) {
        const kyr::dsp::FftPlan plan(n, false);
        const std::vector<double> init = random_doubles(2 * n, 1);
        std::vector<Complex> data(n);
        for (std::uint64_t i = 0; i < n; ++i) data[i] = Complex(init[2 * i], init[2 * i + 1]);
        for (auto _ : state) {
            plan.apply(data);
            benchmark::DoNotOptimize(data.data());
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations());
    });
}

void register_fftw(std::uint64_t n) {
    const std::string name = "fftw/" + std::to_string(n);
    benchmark::RegisterBenchmark(name.c_str(), [n](benchmark::State& state) {
        auto* buffer = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
        const int length = static_cast<int>(n);
        fftw_plan plan = fftw_plan_dft_1d(length, buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
        const std::vector<double> init = random_doubles(2 * n, 1);
        for (std::uint64_t i = 0; i < n; ++i) {
            buffer[i][0] = init[2 * i];
            buffer[i][1] = init[2 * i + 1];
        }
        for (auto _ : state) {
            fftw_execute(plan);
            benchmark::DoNotOptimize(buffer);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations());
        fftw_destroy_plan(plan);
        fftw_free(buffer);
    });
}

struct Family {
    const char* name;
    Isa isa;
    const KernelTable* table;
};

template <class Body>
void register_kernel(const std::string& name, Body body) {
    benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        for (auto _ : state) {
            body();
            benchmark::ClobberMemory();
        }
    });
}

// Operand arrays of the kernel benchmarks.  Each starts at its own offset
// within its allocation: page-aligned arrays at equal offsets would make the
// loads of one alias the stores of another (4 KiB aliasing) and measure
// that instead of the kernels.
struct Operands {
    std::vector<double> storage;
    double* in;
    double* table;
    double* out;
    double* acc;
    double* b;

    Operands() : storage(random_doubles(64 * 256 + 64 * 128 * 4 + 64 * 256 + 4 * 8192 + 5 * 40, 2)) {
        double* p = storage.data();
        in = p;
        table = in + 64 * 256 + 40;
        out = table + 64 * 128 * 4 + 40;
        acc = out + 64 * 256 + 40;
        b = acc + 2 * 8192 + 40;
    }
};

// One frame's worth of each call the filterbanks and renderers make:
// synthesis basis over 24 slots x 2 ears, hybrid join and analysis taps on
// batches of 32 rows, one path of 77 bands per ear, the 154-value field
// accumulation, and the room convolution's spectra (512 and 8192 points).
void register_kernels(const Family& f) {
    const std::string family = f.name;
    const KernelTable t = *f.table;
    auto o = std::make_shared<Operands>();
    if (t.qmf_synthesis_basis != nullptr) {
        register_kernel("qmf_synthesis_basis/" + family + "/48",
                        [=] { t.qmf_synthesis_basis(o->in, o->table, o->out, 48); });
    }
    register_kernel("hybrid_low_join/" + family + "/32", [=] { t.hybrid_low_join(o->in, o->table, o->out, 32); });
    register_kernel("render_hybrid_path/" + family + "/77",
                    [=] { t.render_hybrid_path(o->acc, o->table, o->in, o->in + 154, 1e-3); });
    register_kernel("complex_axpy/" + family + "/154", [=] { t.complex_axpy(o->acc, o->in, 1e-3, 154); });
    register_kernel("qmf_analysis_taps/" + family + "/32", [=] { t.qmf_analysis_taps(o->acc, o->in, o->table, 32); });
    for (std::size_t n : {512u, 8192u}) {
        register_kernel("complex_multiply/" + family + "/" + std::to_string(n),
                        [=] { t.complex_multiply(o->out, o->acc, o->b, n); });
    }
}

// Runs this program again with KYR_SIMD=<family> for the FFT benchmarks.
void run_family(const char* family, const std::vector<char*>& argv) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("KYR_SIMD=", 0) != 0 && entry.rfind(kChildVariable, 0) != 0) env_text.push_back(entry);
    }
    env_text.push_back(std::string("KYR_SIMD=") + family);
    env_text.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> env;
    for (std::string& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<char*> args = argv;
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), env.data()) != 0) {
        std::fprintf(stderr, "cannot run the %s family\n", family);
        return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The family runs get the same options (Initialize removes them).
    std::vector<char*> original(argv, argv + argc);
    benchmark::Initialize(&argc, argv);
    if (std::getenv(kChildVariable) != nullptr) {
        for (std::uint64_t n : kSizes) {
            register_fft(kyr::simd::isa_name(kyr::simd::selected_isa()), n);
            register_fftw(n);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    const Family families[] = {{"scalar", Isa::scalar, &kyr::simd::kernels_scalar()},
                               {"avx2", Isa::avx2, &kyr::simd::kernels_intrin_avx2()},
                               {"avx512", Isa::avx512, &kyr::simd::kernels_intrin_avx512()}};
    for (const Family& f : families) {
        if (kyr::simd::isa_supported(f.isa)) run_family(f.name, original);
    }
    for (const Family& f : families) {
        if (kyr::simd::isa_supported(f.isa)) register_kernels(f);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
