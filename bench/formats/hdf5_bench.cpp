// HDF5 reader on a SOFA-shaped file written by h5py with contiguous storage
// (23 root string attributes, some with null dataspaces, in a fractal heap;
// Data.IR of 710 x 2 x 512 float64, 5.8 MB): open, list the root links, read
// every root attribute and read Data.IR as doubles.  h5py does the same in
// the same run (bench/formats/hdf5_peer.py) and its figure is printed
// beside ours as the counter h5py_ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/hdf5.h"
#include "tools/test_env.h"

namespace {

struct Fixture {
    kyr::test::TempDir dir;
    std::string file;
    bool ok = false;
    double h5py_seconds = 0.0;

    Fixture() {
        file = dir.file("sofa_like.sofa");
        const std::string src = KYR_SOURCE_DIR;
        ok = kyr::test::run_command("/usr/bin/python3 '" + src + "/tests/tools/make_hdf5_fixtures.py' sofa '" + file +
                                    "' >/dev/null 2>&1")
                 .status == 0;
        if (!ok) return;
        const auto r = kyr::test::run_command("/usr/bin/python3 '" + src + "/bench/formats/hdf5_peer.py' '" + file +
                                              "' 20 2>/dev/null");
        if (r.status == 0) h5py_seconds = std::stod(r.output);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SofaOpenListAttributesDataIr(benchmark::State& state) {
    Fixture& fx = fixture();
    if (!fx.ok) {
        state.SkipWithError("h5py could not write the SOFA-shaped file");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        kyr::io::Hdf5File f;
        std::vector<std::string> links, names;
        std::vector<double> ir;
        if (!f.open(fx.file).ok() || !f.links("/", &links).ok() || !f.attribute_names("/", &names).ok()) {
            state.SkipWithError("the reader failed");
            return;
        }
        for (const std::string& n : names) {
            kyr::io::Hdf5Attribute a;
            if (!f.attribute("/", n, &a).ok()) state.SkipWithError("attribute failed");
            benchmark::DoNotOptimize(a.text.data());
        }
        if (!f.read_dataset_double("/Data.IR", &ir).ok()) state.SkipWithError("Data.IR failed");
        bytes = ir.size() * sizeof(double);
        benchmark::DoNotOptimize(ir.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    if (fx.h5py_seconds > 0) state.counters["h5py_ms"] = fx.h5py_seconds * 1e3;
}
BENCHMARK(BM_SofaOpenListAttributesDataIr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
