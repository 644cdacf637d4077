// The master's digest taken while it is written: the length foreseen from
// the stream's metadata, and the answer when the foresight is wrong.
#include <gtest/gtest.h>

#include <string>

#include "kyr_task.h"
#include "task/master_digest.h"
#include "task/pipeline_fixtures.h"
#include "task/stream_survey.h"
#include "task/task.h"
#include "task/task_settings.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

class MasterDigestTest : public ::testing::Test {
protected:
    static constexpr uint64_t kFrames = 9;

    void SetUp() override {
        test::write_file(stream_, test::joc_programme(kFrames));
        test::write_file(core_, test::float_bytes(test::core_pcm(kFrames, 6, 0.25f)));
    }

    // A finished master of the programme (no digest of its own) and the
    // settings it was made with.
    Settings make_master(uint32_t trajectory_mode) {
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.bed_path = core_.c_str();
        c.output_path = master_.c_str();
        c.flags = KYR_TASK_FLAG_SKIP_SHA256;
        c.trajectory_mode = trajectory_mode;
        const Status s = run(c, nullptr, nullptr);
        EXPECT_TRUE(s.ok()) << s.message;
        return normalise(c);
    }

    std::string python_digest() const {
        return test::run_command(
                   "/usr/bin/python3 -c \"import hashlib,sys; "
                   "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(), end='')\" " +
                   test::quoted(master_))
            .output;
    }

    MasterDigest::Programme programme(const Settings& settings, uint64_t frames) const {
        MasterDigest::Programme p;
        p.settings = &settings;
        p.stream_path = stream_;
        p.stream_config = probe_joc_config(stream_);
        p.joc_core_channels = 5;
        p.frames = frames;
        return p;
    }

    test::TempDir dir_;
    std::string stream_ = dir_.file("programme.ec3");
    std::string core_ = dir_.file("core.f32");
    std::string master_ = dir_.file("master.wav");
};

TEST_F(MasterDigestTest, ForeseenLengthGivesTheFilesDigest) {
    for (const uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        const Settings settings = make_master(mode);
        MasterDigest digest;
        digest.start(programme(settings, kFrames), master_);
        EXPECT_EQ(digest.finish(), python_digest());
    }
}

// Foreseen for another length than the file has (a frame fewer), or not
// foreseen at all (more frames than the stream holds): no digest, so the
// caller reads the file instead.
TEST_F(MasterDigestTest, AWrongForesightGivesNoDigest) {
    const Settings settings = make_master(0);
    MasterDigest fewer;
    fewer.start(programme(settings, kFrames - 1), master_);
    EXPECT_EQ(fewer.finish(), "");

    MasterDigest more;
    more.start(programme(settings, kFrames + 1), master_);
    EXPECT_EQ(more.finish(), "");

    // Given up before the master is complete: it ends without one.
    MasterDigest stopped;
    stopped.start(programme(settings, kFrames), master_);
    stopped.stop();
    EXPECT_EQ(stopped.finish(), "");
}

}  // namespace
}  // namespace kyr::task
