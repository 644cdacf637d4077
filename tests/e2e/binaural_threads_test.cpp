// Binaural rendering on 1, 2, 4 and 8 threads, end to end on a generated
// programme of three seconds (longer than one batch of the personalized
// runtime) whose 15 objects move on circles: the binaural WAV files of a
// conversion (the compiled cache with the room on and off, the personalized
// model on both banks) and a stream's binaural output from the E-AC-3 and
// core PCM the conversion reads are the same, byte for byte and sample for
// sample, whatever the thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/products.h"
#include "kyr_stream.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

const unsigned kThreadCounts[] = {1, 2, 4, 8};

// Every call of a worker pool wakes all its workers, so that the jobs really
// are spread over threads in these short programmes (a pool left to choose
// runs them on the calling thread until it has measured enough calls).  Set
// before any conversion or stream starts.
const bool kEveryWorker = setenv("KYR_POOL", "all", 1) == 0;

// An analytic compiled cache and the demonstration personalized model, as
// the project's scripts write them.
std::string hrtf_inputs() {
    const std::string scripts = std::string(KYR_SOURCE_DIR) + "/scripts/";
    const std::string cache = scripts + "make_hrtf_cache.py";
    const std::string model = scripts + "rosella_writer.py";
    return shared_fixture("binaural_threads_inputs",
                          "/usr/bin/python3 " + test::quoted(cache) +
                              " --analytic --no-apt-update @DIR@/analytic.kyrhrtf && /usr/bin/python3 " +
                              test::quoted(model) + " @DIR@/demo.personalized_headphone",
                          {cache, model, scripts + "hrtf_common.py", scripts + "kyrhrtf_writer.py"});
}

struct Variant {
    const char* name;
    bool personalized;
    uint32_t filterbank;  // personalized model only
    uint32_t room;        // compiled cache only
};

const Variant kVariants[] = {
    {"cache_room_on", false, 0, 1},
    {"cache_room_off", false, 0, 0},
    {"personalized_public_bank", true, 1, 1},
    {"personalized_captured_bank", true, 2, 1},
};

class BinauralThreads : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        ASSERT_TRUE(shared_programme("moving15_3s", "--seconds 3 --objects 15", &programme_));
        inputs_ = hrtf_inputs();
        ASSERT_FALSE(inputs_.empty());
        cache_ = inputs_ + "/analytic.kyrhrtf";
        model_ = inputs_ + "/demo.personalized_headphone";
        stream_ = programme_.stream();
        core_ = programme_.core_pcm();
    }

    // The conversion's WAV file on `threads` threads.
    std::vector<uint8_t> convert(unsigned threads) {
        const Variant& v = GetParam();
        const std::string output = dir_.file("out_" + std::to_string(threads) + ".wav");
        const std::string work = dir_.file("work");
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.bed_path = core_.c_str();
        c.output_path = output.c_str();
        c.work_dir = work.c_str();
        c.operation = KYR_OPERATION_BINAURAL;
        c.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
        c.native_threads = threads;
        c.hrtf_path = v.personalized ? nullptr : cache_.c_str();
        c.personalized_headphone_path = v.personalized ? model_.c_str() : nullptr;
        c.rosella_filterbank = v.filterbank;
        c.kyrhrtf_room = v.room;
        kyr_task_result r{};
        r.struct_size = sizeof(r);
        const int rc = kyr_task_execute(&c, nullptr, &r);
        EXPECT_EQ(rc, KYR_OK) << r.error_stage << ": " << r.error_message;
        return test::read_file(output);
    }

    // The stream's binaural output of the same E-AC-3 and core PCM on
    // `threads` threads, pushed and pulled in pieces, then flushed.
    std::vector<float> stream_binaural(unsigned threads) {
        const Variant& v = GetParam();
        kyr_stream_config c{};
        c.struct_size = sizeof(c);
        c.input_kind = KYR_STREAM_INPUT_EAC3;
        c.output_kind = KYR_STREAM_OUTPUT_BINAURAL;
        c.native_threads = static_cast<int32_t>(threads);
        c.binaural_tail_seconds = 0.25;
        c.hrtf_path = v.personalized ? nullptr : cache_.c_str();
        c.personalized_headphone_path = v.personalized ? model_.c_str() : nullptr;
        c.rosella_filterbank = v.filterbank;
        c.kyrhrtf_room = v.room;
        kyr_stream* s = nullptr;
        if (kyr_stream_create(&c, &s) != KYR_OK) {
            ADD_FAILURE() << kyr_last_error_detail();
            return {};
        }
        const std::vector<uint8_t> bytes = test::read_file(stream_);
        const std::vector<uint8_t> core = test::read_file(core_);
        const auto* pcm = reinterpret_cast<const float*>(core.data());
        const size_t samples = core.size() / (6 * sizeof(float));
        std::vector<float> out;
        std::vector<float> buffer(2 * 4096);
        const auto pull = [&] {
            for (;;) {
                kyr_stream_output o{};
                o.struct_size = sizeof(o);
                o.samples = buffer.data();
                o.capacity_frames = 4096;
                uint32_t pulled = 0;
                if (kyr_stream_pull(s, &o, &pulled) != KYR_OK || pulled == 0) return;
                out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * static_cast<ptrdiff_t>(pulled));
            }
        };
        kyr_stream_input in{};
        in.struct_size = sizeof(in);
        in.kind = KYR_STREAM_PUSH_EAC3;
        in.bytes = bytes.data();
        in.byte_count = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(kyr_stream_push(s, &in, nullptr, nullptr), KYR_OK) << kyr_last_error_detail();
        // Core PCM in pieces that are not whole frames, the output pulled
        // after each; a piece the stream does not take whole is offered
        // again.
        constexpr size_t kPiece = 5000;
        for (size_t at = 0; at < samples;) {
            kyr_stream_input p{};
            p.struct_size = sizeof(p);
            p.kind = KYR_STREAM_PUSH_CORE_PCM;
            p.samples = pcm + 6 * at;
            p.frames = static_cast<uint32_t>(std::min(kPiece, samples - at));
            p.channels = 6;
            uint32_t consumed = 0;
            if (kyr_stream_push(s, &p, &consumed, nullptr) != KYR_OK) {
                ADD_FAILURE() << kyr_last_error_detail();
                break;
            }
            at += consumed;
            pull();
        }
        EXPECT_EQ(kyr_stream_flush(s), KYR_OK) << kyr_last_error_detail();
        pull();
        kyr_stream_destroy(s);
        return out;
    }

    Programme programme_;
    std::string inputs_;
    std::string cache_;
    std::string model_;
    std::string stream_;
    std::string core_;
    test::TempDir dir_;
};

TEST_P(BinauralThreads, ConversionWritesTheSameFileOnEveryThreadCount) {
    const std::vector<uint8_t> one = convert(1);
    // Three seconds of programme and a tail, 32-bit float stereo.
    ASSERT_GT(one.size(), static_cast<size_t>(programme_.frames) * 1536 * 8);
    for (unsigned n : kThreadCounts) {
        if (n == 1) continue;
        EXPECT_TRUE(convert(n) == one) << n << " threads";
    }
}

TEST_P(BinauralThreads, StreamPullsTheSameSamplesOnEveryThreadCount) {
    const std::vector<float> one = stream_binaural(1);
    ASSERT_GT(one.size(), static_cast<size_t>(programme_.frames) * 1536 * 2);
    for (unsigned n : kThreadCounts) {
        if (n == 1) continue;
        EXPECT_TRUE(stream_binaural(n) == one) << n << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Products, BinauralThreads, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kyr::e2e
