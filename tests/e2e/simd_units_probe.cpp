// Helper program of the instruction-set tests: converts one programme to
// every product in a fresh process (so KYR_SIMD is read anew) and prints
// which code each vector unit of the library runs and the SHA-256 of each
// product, one "key value" line each:
//   kernel<slot> <family>, renderer <set>, loops <form>, <product> <sha256>.
// Arguments: programme stream, its core PCM, compiled HRTF cache, a folder
// to write in.
#include <cstdio>
#include <string>

#include "binaural/kyrhrtf_loops.h"
#include "core/renderer_kernel_set.h"
#include "dsp/dispatch.h"
#include "kyr_task.h"

namespace {

struct Product {
    const char* name;
    uint32_t operation;
    const char* layout;
    bool hrtf;
};

constexpr Product kProducts[] = {
    {"adm", KYR_OPERATION_ADM_BWF, nullptr, false},
    {"speaker_714", KYR_OPERATION_SPEAKER, "7.1.4", false},
    {"speaker_20", KYR_OPERATION_SPEAKER, "2.0", false},
    {"binaural", KYR_OPERATION_BINAURAL, nullptr, true},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: simd_units_probe STREAM CORE_PCM HRTF_CACHE FOLDER\n");
        return 2;
    }
    for (int slot = 0; slot < kyr::simd::kKernelCount; ++slot) {
        std::printf("kernel%d %s\n", slot,
                    kyr::simd::isa_name(kyr::simd::active_isa(static_cast<kyr::simd::Kernel>(slot))));
    }
    std::printf("renderer %s\n", ekyr::renderer_kernels().name);
    std::printf("loops %s\n", ekyr::sofa_binaural::kyrhrtf_loops().name);
    const std::string folder = argv[4];
    for (const Product& p : kProducts) {
        const std::string output = folder + "/" + p.name + ".wav";
        const std::string work = folder + "/" + p.name + ".work";
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = argv[1];
        c.bed_path = argv[2];
        c.output_path = output.c_str();
        c.work_dir = work.c_str();
        c.operation = p.operation;
        c.speaker_layout_name = p.layout;
        c.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
        c.clip_action = KYR_CLIP_CONTINUE;
        c.hrtf_path = p.hrtf ? argv[3] : nullptr;
        c.kyrhrtf_room = 1;
        c.native_threads = 2;
        kyr_task_result r{};
        r.struct_size = sizeof(r);
        if (kyr_task_execute(&c, nullptr, &r) != KYR_OK) {
            std::printf("%s failed: %s: %s\n", p.name, r.error_stage, r.error_message);
            return 1;
        }
        std::printf("%s %s\n", p.name, r.output_sha256);
    }
    return 0;
}
