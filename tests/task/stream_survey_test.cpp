// The survey: one read of the stream gives the same answers as the single
// questions, and the metadata report it gathers covers exactly the first
// "frame total" reported frames even when a stream carries more reported
// frames than audio frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "task/stream_survey.h"
#include "tools/joc_syncframe.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

// An audio frame of two syncframes that both carry a JOC container: the
// independent one, and a copy turned into a dependent substream.
void append_audio_frame(std::vector<uint8_t>& out, const test::JocFrameSpec& independent,
                        const test::JocFrameSpec& dependent) {
    const auto a = test::make_joc_syncframe(independent);
    auto b = test::make_joc_syncframe(dependent);
    b[2] = static_cast<uint8_t>((b[2] & 0x3F) | 0x40);  // strmtyp 1
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
}

test::JocFrameSpec spec(unsigned objects, bool trim = false) {
    test::JocFrameSpec s;
    s.objects = objects;
    s.trim = trim;
    s.warp_mode = 3;
    return s;
}

// A request for everything the survey answers, the report's lines too.
SurveyRequest every_answer() {
    SurveyRequest request;
    request.count = true;
    request.probe = true;
    request.trim = true;
    request.report = true;
    request.report_lines = true;
    return request;
}

class Survey : public ::testing::Test {
protected:
    std::string write(const std::vector<uint8_t>& bytes) {
        const std::string path = dir_.file("s.ec3");
        test::write_file(path, bytes);
        return path;
    }
    test::TempDir dir_;
};

TEST_F(Survey, ReportStopsAtTheFrameTotalOfTheAudioFramesCounted) {
    // Three audio frames, six reported frames (objects 1..6 in stream
    // order): the task's report covers frames 0 to 2 only.
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < 3; ++i) append_audio_frame(bytes, spec(2 * i + 1), spec(2 * i + 2));
    const std::string path = write(bytes);

    SurveyRequest request = every_answer();
    const StreamSurvey survey = survey_stream(path, request);
    ASSERT_TRUE(survey.report_status.ok()) << survey.report_status.message;
    EXPECT_EQ(survey.audio_frames, 3u);
    EXPECT_EQ(survey.joc_config, 0);
    EXPECT_FALSE(survey.trim_found);
    EXPECT_EQ(survey.report.frames, 3u);
    EXPECT_EQ(survey.report.object_min, 1u);
    EXPECT_EQ(survey.report.object_max, 3u);
    EXPECT_EQ(survey.report.object_sum, 6u);
    ASSERT_EQ(survey.report.lines.size(), 3u);
    EXPECT_EQ(survey.report.lines[2].rfind("frame      2: ", 0), 0u);

    // The single question with the same limit reads the same frames.
    request = SurveyRequest{};
    request.report = true;
    request.report_lines = true;
    request.report_limit = 3;
    const StreamSurvey limited = survey_stream(path, request);
    EXPECT_EQ(limited.report.lines, survey.report.lines);

    // max_frames below the count limits the report further.
    request.count = true;
    request.report_limit = 2;
    EXPECT_EQ(survey_stream(path, request).report.frames, 2u);
}

TEST_F(Survey, AFailureBeyondTheFrameTotalDoesNotCount) {
    struct Case {
        unsigned bad_frame;  // reported frame whose OAMD declares 17 objects
        bool fails;
    };
    for (const Case c : {Case{4, false}, Case{2, true}, Case{5, false}}) {
        std::vector<test::JocFrameSpec> specs(6, spec(2));
        specs[c.bad_frame].oamd_objects = 17;
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < 3; ++i) append_audio_frame(bytes, specs[2 * i], specs[2 * i + 1]);
        SurveyRequest request;
        request.count = true;
        request.report = true;
        const StreamSurvey survey = survey_stream(write(bytes), request);
        EXPECT_EQ(survey.audio_frames, 3u);
        EXPECT_EQ(!survey.report_status.ok(), c.fails) << c.bad_frame;
        if (c.fails) {
            EXPECT_EQ(survey.report_status.message.rfind("frame 2: ", 0), 0u) << survey.report_status.message;
        } else {
            EXPECT_EQ(survey.report.frames, 3u);
        }
    }
}

// Noise after the fifth of seven audio frames: the count reports where the
// stream breaks, unless it has found the frames it was asked for before
// the break; the report alone fails the same way.
TEST_F(Survey, TheCountSaysWhereTheStreamBreaks) {
    std::vector<uint8_t> bytes;
    size_t break_at = 0;
    for (unsigned i = 0; i < 7; ++i) {
        if (i == 5) {
            break_at = bytes.size();
            for (unsigned k = 0; k < 4096; ++k) bytes.push_back(static_cast<uint8_t>(k * 7 + 1));
        }
        const auto f = test::make_joc_syncframe(spec(3));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const std::string path = write(bytes);
    const std::string broken =
        "invalid syncframe header (silent resynchronisation is not allowed) at byte " + std::to_string(break_at);
    struct Case {
        uint64_t count_limit;
        bool fails;
        uint64_t audio_frames;
        uint64_t whole_frames;  // the fifth has no end: no syncframe follows it
    };
    // A limit of 5 still reads the break: the fifth audio frame ends only
    // where the next begins.
    for (const Case c :
         {Case{UINT64_MAX, true, 5, 4}, Case{5, true, 5, 4}, Case{4, false, 4, 4}, Case{2, false, 2, 2}}) {
        SCOPED_TRACE(c.count_limit);
        SurveyRequest request;
        request.count = true;
        request.probe = true;
        request.count_limit = c.count_limit;
        const StreamSurvey survey = survey_stream(path, request);
        EXPECT_EQ(survey.audio_frames, c.audio_frames);
        EXPECT_EQ(survey.whole_frames, c.whole_frames);
        EXPECT_EQ(survey.joc_config, 0);
        if (c.fails) {
            EXPECT_EQ(survey.transport.code, KYR_ERR_EAC3_SYNCFRAME);
            EXPECT_EQ(survey.transport.stage, "eac3_transport");
            EXPECT_EQ(survey.transport.message, broken);
        } else {
            EXPECT_TRUE(survey.transport.ok()) << survey.transport.message;
        }
    }
    SurveyRequest request;
    request.report = true;
    const StreamSurvey report = survey_stream(path, request);
    EXPECT_EQ(report.report_status.code, KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(report.report_status.message, broken);
    EXPECT_TRUE(report.transport.ok()) << "nothing was counted";
    request.report_limit = 5;
    EXPECT_TRUE(survey_stream(path, request).report_status.ok()) << "the report stops before the break";
}

TEST_F(Survey, OneReadAnswersWhatTheSingleQuestionsAnswer) {
    // A trim first carried by the fifth audio frame; ten audio frames.
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < 10; ++i) {
        test::JocFrameSpec s = spec(4, i >= 4);
        s.dmx = 1;
        const auto f = test::make_joc_syncframe(s);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    bytes.insert(bytes.end(), 3, 0x0B);  // a truncated tail: the reader fails at the end
    const std::string path = write(bytes);
    SurveyRequest request;
    request.count = true;
    request.probe = true;
    request.trim = true;
    const StreamSurvey survey = survey_stream(path, request);
    EXPECT_EQ(survey.audio_frames, count_audio_frames(path));
    EXPECT_EQ(survey.audio_frames, 10u);
    EXPECT_EQ(survey.whole_frames, 9u) << "the tail is no syncframe that ends the tenth";
    EXPECT_EQ(survey.joc_config, probe_joc_config(path));
    EXPECT_EQ(survey.joc_config, 1);
    oamd::OamdTrim trim{};
    bool found = false;
    ASSERT_TRUE(probe_object_trim(path, &trim, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_TRUE(survey.trim_found);
    EXPECT_EQ(survey.trim.warp_mode, 3u);
    EXPECT_EQ(trim.warp_mode, 3u);
}

// A stream read through a buffer that cannot seek, a few bytes at a time
// (a pipe).
class PipeBuffer : public std::streambuf {
public:
    explicit PipeBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

protected:
    int_type underflow() override {
        if (at_ >= bytes_.size()) return traits_type::eof();
        const size_t n = std::min<size_t>(4096, bytes_.size() - at_);
        char* start = reinterpret_cast<char*>(bytes_.data() + at_);
        setg(start, start, start + n);
        at_ += n;
        return traits_type::to_int_type(*start);
    }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

// However the survey reads a stream (one read of a short file, 1 MiB at a
// time from a longer one or from a pipe, from where an open stream stands)
// it finds the same: a JOC configuration, a trim, the frames before a
// break, the break and the report.
TEST_F(Survey, AnswersDoNotDependOnHowTheStreamIsRead) {
    test::Eac3HeaderSpec plain_header;
    plain_header.frame_bytes = 4096;
    const std::vector<uint8_t> plain = test::make_eac3_frame(plain_header);
    const std::vector<uint8_t> joc = test::make_joc_syncframe(spec(3, true));
    const SurveyRequest request = every_answer();
    for (const size_t plain_frames : {size_t{2}, size_t{300}}) {
        SCOPED_TRACE(plain_frames);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 5; ++i) bytes.insert(bytes.end(), joc.begin(), joc.end());
        for (size_t i = 0; i < plain_frames; ++i) bytes.insert(bytes.end(), plain.begin(), plain.end());
        bytes.insert(bytes.end(), 3, 0x0B);  // a break at the end
        ASSERT_EQ(bytes.size() > (size_t{1} << 20), plain_frames == 300);
        const StreamSurvey file = survey_stream(write(bytes), request);
        PipeBuffer pipe_buffer(bytes);
        std::istream pipe(&pipe_buffer);
        const StreamSurvey piped = survey_stream(pipe, request);
        const std::string prefix = "not the stream";
        std::istringstream open(prefix + std::string(bytes.begin(), bytes.end()));
        open.seekg(static_cast<std::streamoff>(prefix.size()));
        const StreamSurvey opened = survey_stream(open, request);
        EXPECT_EQ(file.audio_frames, plain_frames + 5);
        EXPECT_EQ(file.joc_config, 0);
        EXPECT_TRUE(file.trim_found);
        EXPECT_FALSE(file.transport.ok());
        for (const StreamSurvey* other : {&piped, &opened}) {
            EXPECT_EQ(other->audio_frames, file.audio_frames);
            EXPECT_EQ(other->whole_frames, file.whole_frames);
            EXPECT_EQ(other->joc_config, file.joc_config);
            EXPECT_EQ(other->trim_found, file.trim_found);
            EXPECT_EQ(other->trim.warp_mode, file.trim.warp_mode);
            EXPECT_EQ(other->transport.message, file.transport.message);
            EXPECT_EQ(other->report_status.message, file.report_status.message);
            EXPECT_EQ(other->report.lines, file.report.lines);
        }
    }
}

// Whether a track carries JOC objects is told by its first 64 audio
// frames: a JOC payload among them, not later; a stream without an audio
// frame (missing, empty, not E-AC-3) tells nothing.
TEST_F(Survey, CarriesJocByItsFirstAudioFrames) {
    test::Eac3HeaderSpec plain_header;
    plain_header.frame_bytes = 2048;
    const std::vector<uint8_t> plain = test::make_eac3_frame(plain_header);
    const std::vector<uint8_t> joc = test::make_joc_syncframe(spec(3));
    struct Case {
        unsigned plain_first;  // audio frames without JOC before the JOC ones
        JocCarriage carriage;
    };
    for (const Case c : {Case{0, JocCarriage::carried}, Case{63, JocCarriage::carried}, Case{64, JocCarriage::absent},
                         Case{80, JocCarriage::absent}}) {
        SCOPED_TRACE(c.plain_first);
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < 100; ++i) {
            const std::vector<uint8_t>& f = i < c.plain_first ? plain : joc;
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        EXPECT_EQ(joc_carriage(write(bytes)), c.carriage);
    }
    EXPECT_EQ(joc_carriage(write(plain)), JocCarriage::absent) << "one audio frame";
    EXPECT_EQ(joc_carriage(dir_.file("missing.ec3")), JocCarriage::unknown);
    EXPECT_EQ(joc_carriage(write({})), JocCarriage::unknown);
    EXPECT_EQ(joc_carriage(write({'f', 'L', 'a', 'C', 0, 0, 0, 34})), JocCarriage::unknown);
}

}  // namespace
}  // namespace kyr::task
