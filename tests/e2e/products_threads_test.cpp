// Every product of a conversion is the same to the byte whatever the thread
// setting: ADM BWF masters, speaker-layout WAV files and binaural WAV files
// of generated programmes (a 5.1 core with 15 objects, a 7.1 core with 7)
// through kyr_task_execute with native_threads 1, 2, 4 and 8, each with the
// SHA-256 of its file in the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/products.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

// Every call of the object renderer's pool wakes all its workers, so that
// its jobs really are spread over threads in these short programmes (a pool
// left to choose runs them on the calling thread until it has measured
// enough calls).  Set before any conversion starts.
const bool kEveryWorker = setenv("KYR_POOL", "all", 1) == 0;

struct ProgrammeCase {
    const char* name;
    const char* args;  // generator arguments
};

const ProgrammeCase kProgrammes[] = {
    {"core51_objects15", "--seconds 1 --objects 15"},
    {"core71_objects7", "--seconds 1 --objects 7 --config 1"},
};

struct ProductCase {
    const char* name;
    uint32_t operation;
    const char* layout;  // speaker layout, or null
    uint32_t format;
    bool hrtf;  // binaural through the compiled HRTF cache, room on
};

const ProductCase kProducts[] = {
    {"adm", KYR_OPERATION_ADM_BWF, nullptr, KYR_OUTPUT_FORMAT_FLOAT32, false},
    {"speaker_714", KYR_OPERATION_SPEAKER, "7.1.4", KYR_OUTPUT_FORMAT_FLOAT32, false},
    {"binaural", KYR_OPERATION_BINAURAL, nullptr, KYR_OUTPUT_FORMAT_FLOAT32, true},
};

std::string hrtf_cache() {
    const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/make_kyrhrtf_lateral_cache.py";
    return shared_fixture("threads_inputs", "/usr/bin/python3 " + test::quoted(script) + " @DIR@/lateral.kyrhrtf",
                          {script}) +
           "/lateral.kyrhrtf";
}

// The product's bytes and the digest the result reports.
struct Product {
    std::vector<uint8_t> bytes;
    std::string sha256;
};

Product convert(const Programme& p, const ProductCase& pc, const std::string& hrtf, uint32_t threads) {
    test::TempDir dir;
    const std::string stream = p.stream();
    const std::string core = p.core_pcm();
    const std::string output = dir.file("out.wav");
    const std::string work = dir.file("work");
    kyr_task_config c{};
    c.struct_size = sizeof(c);
    c.version = 4;
    c.input_path = stream.c_str();
    c.bed_path = core.c_str();
    c.output_path = output.c_str();
    c.work_dir = work.c_str();
    c.operation = pc.operation;
    c.speaker_layout_name = pc.layout;
    c.output_format = pc.format;
    c.clip_action = KYR_CLIP_CONTINUE;
    c.hrtf_path = pc.hrtf ? hrtf.c_str() : nullptr;
    c.kyrhrtf_room = 1;
    c.native_threads = threads;
    kyr_task_result r{};
    r.struct_size = sizeof(r);
    Product out;
    const int rc = kyr_task_execute(&c, nullptr, &r);
    EXPECT_EQ(rc, KYR_OK) << pc.name << ", " << threads << " threads: " << r.error_stage << ": " << r.error_message;
    if (rc != KYR_OK) return out;
    out.bytes = test::read_file(output);
    out.sha256 = r.output_sha256;
    return out;
}

TEST(ProductThreads, SameBytesForEveryThreadSetting) {
    ASSERT_TRUE(kEveryWorker);
    const std::string hrtf = hrtf_cache();
    for (const ProgrammeCase& pc : kProgrammes) {
        Programme p;
        ASSERT_TRUE(shared_programme(pc.name, pc.args, &p)) << pc.name;
        for (const ProductCase& product : kProducts) {
            const Product single = convert(p, product, hrtf, 1);
            ASSERT_GT(single.bytes.size(), 100000u) << pc.name << ", " << product.name;
            ASSERT_EQ(single.sha256.size(), 64u);
            for (uint32_t threads : {2u, 4u, 8u}) {
                const Product other = convert(p, product, hrtf, threads);
                EXPECT_TRUE(other.bytes == single.bytes) << pc.name << ", " << product.name << ", " << threads;
                EXPECT_EQ(other.sha256, single.sha256) << pc.name << ", " << product.name << ", " << threads;
            }
        }
    }
}

}  // namespace
}  // namespace kyr::e2e
