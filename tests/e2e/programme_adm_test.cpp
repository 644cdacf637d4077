// Generated E-AC-3 JOC programmes converted to ADM BWF masters through the
// public task interface (kyr_task_execute), checked against the scene:
// each object track carries its routed core channel at the coded
// coefficient, 1217 samples late; the LFE track carries the core LFE; the
// axml blocks follow the objects' trajectories after the 63/16-step
// quantisation, with the OAMD gains, extents and ramps, on the 32-sample
// grid shifted by the object delay; bed-only programmes pin their objects to
// the bed positions; the trim element becomes the trim section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "e2e/programme.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

// Track numbering used below: track 4 carries the LFE, track 10 + k carries object k for k from 1
// to 15, and every other track is a bed track that must stay silent.
constexpr int kTracks = 25;
// Used when AdmCase.delay is 0; it shifts every block after the first onto the 32-sample grid in
// expected_blocks.
constexpr int kDefaultObjectDelay = 1473;  // object (metadata) delay
// The same lag is checked on the object tracks and on the LFE track.
constexpr int kRenderDelay = 1217;         // object audio behind the core PCM

// Reads four bytes at `at`, least significant first, so 01 00 00 00 reads as 1.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The four bytes at `at` form bits 0 to 31 and the next four form bits 32 to 63.
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

// The 25 tracks (as floats) and the axml text of an ADM BWF master.
struct AdmFile {
    // at() maps sample frame n and a track numbered from 1 to index n * 25 + track - 1. For
    // example, frame 2, track 4 is element 53.
    std::vector<float> samples;  // interleaved, 25 per sample frame
    size_t frames = 0;
    std::string axml;

    float at(size_t n, int track) const { return samples[n * kTracks + static_cast<size_t>(track - 1)]; }
};

// Walks the RIFF chunks after the 12-byte header. It checks the fmt fields, decodes the 24-bit
// data chunk and copies the axml text. Failures are reported through ADD_FAILURE and a false
// return, which the caller's ASSERT_TRUE turns into a stop.
bool load_adm(const std::string& path, AdmFile* out) {
    const std::vector<uint8_t> b = test::read_file(path);
    if (b.size() < 12 || std::memcmp(b.data(), "RF64", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        ADD_FAILURE() << "not an RF64 WAVE file: " << path;
        return false;
    }
    // A data chunk whose size field is 0xFFFFFFFF takes whatever ds64 value has been read by then,
    // so ds64 must come before data.
    uint64_t ds64_data = 0;
    size_t pos = 12;
    bool have_data = false;
    while (pos + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + pos), 4);
        uint64_t size = le32(b, pos + 4);
        // The data size sits 16 bytes into the chunk, after the 8-byte chunk header and the 64-bit
        // RIFF size.
        if (id == "ds64") ds64_data = le64(b, pos + 16);
        if (id == "data" && size == 0xFFFFFFFFu) size = ds64_data;
        const size_t body = pos + 8;
        // A truncated chunk fails the load instead of reading past the buffer.
        if (body + size > b.size()) {
            ADD_FAILURE() << "chunk " << id << " runs past the file";
            return false;
        }
        if (id == "fmt ") {
            // Channel count is at offset 2, sample rate at offset 4 and bits per sample at offset
            // 14, all little-endian.
            EXPECT_EQ(b[body + 2] | b[body + 3] << 8, kTracks);
            EXPECT_EQ(le32(b, body + 4), 48000u);
            EXPECT_EQ(b[body + 14] | b[body + 15] << 8, 24);
        } else if (id == "data") {
            // Each frame is 25 tracks of 3 bytes. Bytes that do not fill a whole frame are
            // dropped, so a size of 75 * 1536 gives 1536 frames.
            out->frames = static_cast<size_t>(size / (3 * kTracks));
            out->samples.resize(out->frames * kTracks);
            for (size_t i = 0; i < out->samples.size(); ++i) {
                const uint8_t* s = b.data() + body + 3 * i;
                int32_t v = static_cast<int32_t>(static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
                                                 static_cast<uint32_t>(s[2]) << 16);
                // Sign extension: 0x800000 and above are negative, so 0xFFFFFF becomes -1.
                if (v >= (1 << 23)) v -= 1 << 24;
                // Dividing by 2^23 maps full scale to [-1, 1).
                out->samples[i] = static_cast<float>(v / 8388608.0);
            }
            have_data = true;
        } else if (id == "axml") {
            out->axml.assign(reinterpret_cast<const char*>(b.data() + body), static_cast<size_t>(size));
        }
        // Chunks are padded to an even length, so an odd size skips one extra byte.
        pos = body + static_cast<size_t>(size) + (size & 1);
    }
    // Both chunks are required, and an empty axml counts as missing.
    if (!have_data || out->axml.empty()) {
        ADD_FAILURE() << "no data or axml chunk in " << path;
        return false;
    }
    return true;
}

// One audioBlockFormat as read back from the axml text.
struct Block {
    // rtime and duration come from h:m:s timestamps. Interpolation is in seconds as well. The gain
    // and width defaults match the fallbacks object_blocks uses when an element is absent.
    double rtime = 0.0;  // seconds
    double duration = 0.0;
    double interpolation = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double gain = 1.0;
    double width = 0.0;
};

// Parses hours, minutes and fractional seconds, so "00:00:01.5" gives 1.5. Fields sscanf cannot
// read stay 0, so an empty string gives 0.
double seconds_of(const std::string& ts) {
    int h = 0;
    int m = 0;
    double s = 0.0;
    std::sscanf(ts.c_str(), "%d:%d:%lf", &h, &m, &s);
    return h * 3600.0 + m * 60.0 + s;
}

// Returns the text between the first `open` at or after `from` and the following `close`. It
// returns empty when `open` starts at or past `limit` or `close` ends past it. Callers pass the
// block's end tag as the limit, so an element missing from one block is never read from the next.
std::string between(const std::string& text, const std::string& open, const std::string& close, size_t from,
                    size_t limit) {
    const size_t a = text.find(open, from);
    if (a == std::string::npos || a >= limit) return {};
    const size_t b = text.find(close, a + open.size());
    if (b == std::string::npos || b > limit) return {};
    return text.substr(a + open.size(), b - a - open.size());
}

// Locates the object's audioChannelFormat by ID and collects its audioBlockFormat elements in
// document order, up to that format's closing tag. An object with no such format gives an empty
// list.
std::vector<Block> object_blocks(const std::string& axml, int object) {
    char id[64];
    // Object k is named by the hex value 0x1000 + k, so object 3 gives AC_00031003.
    std::snprintf(id, sizeof(id), "audioChannelFormatID=\"AC_0003%04x\"", 0x1000 + object);
    const size_t start = axml.find(id);
    std::vector<Block> blocks;
    if (start == std::string::npos) return blocks;
    const size_t end = axml.find("</audioChannelFormat>", start);
    size_t at = start;
    while (true) {
        const size_t b = axml.find("<audioBlockFormat ", at);
        if (b == std::string::npos || b > end) break;
        const size_t e = axml.find("</audioBlockFormat>", b);
        Block k;
        k.rtime = seconds_of(between(axml, "rtime=\"", "\"", b, e));
        k.duration = seconds_of(between(axml, "duration=\"", "\"", b, e));
        // interpolationLength is read as plain seconds, unlike the h:m:s timestamps.
        k.interpolation = std::atof(between(axml, "interpolationLength=\"", "\"", b, e).c_str());
        k.x = std::atof(between(axml, "<position coordinate=\"X\">", "<", b, e).c_str());
        k.y = std::atof(between(axml, "<position coordinate=\"Y\">", "<", b, e).c_str());
        const std::string z = between(axml, "<position coordinate=\"Z\">", "<", b, e);
        // A missing Z, gain or width falls back to 0, 1 or 0. A missing X or Y reads as atof("") =
        // 0.
        k.z = z.empty() ? 0.0 : std::atof(z.c_str());
        const std::string gain = between(axml, "<gain>", "<", b, e);
        k.gain = gain.empty() ? 1.0 : std::atof(gain.c_str());
        const std::string width = between(axml, "<width>", "<", b, e);
        k.width = width.empty() ? 0.0 : std::atof(width.c_str());
        blocks.push_back(k);
        // The next search starts at this block's end tag.
        at = e;
    }
    return blocks;
}

// The blocks the scene implies for one dynamic object (compact trajectories):
// one event per change of the quantised position or of the metadata, placed
// on the 32-sample grid after the object delay; the first block starts at 0.
struct Expected {
    // rtime, duration and interpolation are in samples and are converted to seconds when compared.
    int64_t rtime;
    int64_t duration;
    int64_t interpolation;
    double x, y, z, gain, width;
};

// Works in three passes. First, one event per frame whose quantised position, gain or width
// differs from the previous one. Second, each later event is rounded onto the 32-sample grid after
// `delay`, and a ramp that would overrun the end is cut short. Third, consecutive points become
// blocks lasting until the next point or `total`.
std::vector<Expected> expected_blocks(const Programme& p, const SceneObject& o, int64_t total, int64_t delay) {
    struct Event {
        int64_t t;
        double x, y, z, gain, width;
    };
    std::vector<Event> events;
    // raw keeps the last active position, so an inactive frame keeps it and only its gain drops to
    // 0.
    int raw[3] = {0, 0, 0};
    double gain = 1.0;
    double width = 0.0;
    bool have = false;
    Event last{};
    const std::vector<ScenePosition>& track = p.positions.at(o.object);
    for (int f = 0; f < p.frames; ++f) {
        const ScenePosition& s = track[static_cast<size_t>(f)];
        if (s.active) {
            raw[0] = s.x;
            raw[1] = s.y;
            raw[2] = s.z;
            // A gain_q12 of 4096 gives 1.0. A negative size_q15 means no width; otherwise the
            // width is size_q15 / 32767, capped at 1.
            gain = o.gain_q12 / 4096.0;
            width = o.size_q15 < 0 ? 0.0 : std::min(1.0, o.size_q15 / 32767.0);
        } else {
            gain = 0.0;
        }
        // X and Y are quantised to 62 steps and Z to 15. For example, x = 16384 gives
        // round(31.001) = 31, so 0.5, which maps to ADM x = 0. Y is flipped, so y = 0 maps to ADM
        // y = +1.
        const double x01 = std::min(1.0, std::nearbyint(raw[0] * 62.0 / 32767.0) / 62.0);
        const double y01 = std::min(1.0, std::nearbyint(raw[1] * 62.0 / 32767.0) / 62.0);
        const double z01 = std::clamp(std::nearbyint(raw[2] * 15.0 / 32767.0) / 15.0, -1.0, 1.0);
        // The event time is the frame start plus md_offset, so frame 2 with an offset of 9 falls
        // at sample 3081.
        const Event e{int64_t{f} * 1536 + p.md_offset, 2 * x01 - 1, 1 - 2 * y01, z01, gain, width};
        // Consecutive frames with identical values collapse into one event.
        if (!have || e.x != last.x || e.y != last.y || e.z != last.z || e.gain != last.gain || e.width != last.width) {
            events.push_back(e);
            last = e;
            have = true;
        }
    }
    struct Point {
        int64_t sample;
        Event e;
        int64_t ramp;
    };
    // The first block always starts at sample 0 with the first event's values and no ramp,
    // whatever that event's time.
    std::vector<Point> points{{0, events[0], 0}};
    for (size_t i = 1; i < events.size(); ++i) {
        // Rounds to the nearest multiple of 32, with halves rounding down. For example, t = 1545
        // and delay = 1473 give 3018 + 15 = 3033, which floors to 94 * 32 = 3008.
        const int64_t q = (events[i].t + delay + 15) / 32 * 32;
        // An event landing at or past the end is dropped together with every later one.
        if (q >= total) break;
        Point point{q, events[i], p.ramp};
        // When fewer than `ramp` samples remain, the position stops at that fraction of the way.
        // For example, with a ramp of 1536 and 768 samples left, the position lands halfway and
        // the ramp becomes 768. Gain and width take the new event's values unchanged.
        if (total - q < p.ramp) {
            // A ramp that runs past the programme end stops part of the way.
            const Event& prev = events[i - 1];
            const double f = static_cast<double>(total - q) / static_cast<double>(p.ramp);
            point.e.x = prev.x + f * (events[i].x - prev.x);
            point.e.y = prev.y + f * (events[i].y - prev.y);
            point.e.z = prev.z + f * (events[i].z - prev.z);
            point.ramp = total - q;
        }
        // Two events rounded onto the same grid sample leave only the later one.
        if (points.back().sample == q) {
            points.back() = point;
        } else {
            points.push_back(point);
        }
    }
    std::vector<Expected> out;
    for (size_t i = 0; i < points.size(); ++i) {
        // Each block ends where the next one starts, and the last block ends at `total`.
        const int64_t end = i + 1 < points.size() ? points[i + 1].sample : total;
        const int64_t duration = end - points[i].sample;
        if (duration <= 0) continue;
        const Event& e = points[i].e;
        // The interpolation length is the ramp capped at the block's length.
        out.push_back({points[i].sample, duration, std::min(points[i].ramp, duration), e.x, e.y, e.z, e.gain, e.width});
    }
    return out;
}

// Amplitude of a sine of `hz` in samples [from, to) of one series, through a
// Hann window (so that the neighbouring tones leak next to nothing).
template <typename Get>
double tone_amplitude(Get get, size_t from, size_t to, double hz) {
    // Computes one DFT bin at `hz` over the window. A phase-independent magnitude comes from the
    // cosine and sine sums.
    double c = 0.0;
    double s = 0.0;
    double weight = 0.0;
    const double length = static_cast<double>(to - from);
    for (size_t n = from; n < to; ++n) {
        // The Hann window is zero at `from` and peaks mid-window.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n - from) / length);
        // The phase uses the absolute sample index; the magnitude below does not depend on it.
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
        c += hann * get(n) * std::cos(w);
        s += hann * get(n) * std::sin(w);
        weight += hann;
    }
    // Dividing by the window sum normalises the sums. A sine of amplitude A averages to A/2 in
    // each correlation, hence the factor 2, so the result is A.
    return 2.0 * std::hypot(c / weight, s / weight);
}

// input_suffix picks which generated file (.ec3, .mp4 or .mkv) is given to the task.
struct AdmCase {
    const char* name;
    const char* generator_args;
    const char* input_suffix;
    bool supply_core;      // pass the generated core PCM (bed_path)
    uint32_t threads = 0;  // native_threads of the object renderer
    uint32_t delay = 0;    // object_delay_samples, 0 for the default
};

class ProgrammeAdmTask : public ::testing::TestWithParam<AdmCase> {};

// Generates a programme, converts it through kyr_task_execute and checks the master against the
// generator's scene and core PCM.
TEST_P(ProgrammeAdmTask, MasterFollowsTheScene) {
    const AdmCase& c = GetParam();
    test::TempDir dir;
    Programme p;
    ASSERT_TRUE(generate(dir.path().string(), "p", c.generator_args, &p));
    const std::string input = p.file(c.input_suffix);
    const std::string output = dir.file("master.wav");
    const std::string core = p.core_pcm();
    // Zero-initialised, so every field not set below is 0 or null.
    kyr_task_config config{};
    config.struct_size = sizeof(kyr_task_config);
    config.input_path = input.c_str();
    config.output_path = output.c_str();
    config.work_dir = dir.path().c_str();
    // Without supply_core, bed_path is null.
    config.bed_path = c.supply_core ? core.c_str() : nullptr;
    config.operation = KYR_OPERATION_ADM_BWF;
    config.flags = KYR_TASK_FLAG_SKIP_SHA256;
    config.native_threads = c.threads;
    config.object_delay_samples = c.delay;
    // Mirrors the default used when object_delay_samples is 0.
    const int64_t delay = c.delay != 0 ? c.delay : kDefaultObjectDelay;
    kyr_task_result result{};
    const int rc = kyr_task_execute(&config, nullptr, &result);
    // On failure, the stage and message reported by the task are printed.
    ASSERT_EQ(rc, 0) << result.error_stage << ": " << result.error_message;
    // Each E-AC-3 frame carries 1536 samples.
    const int64_t total = int64_t{p.frames} * 1536;
    EXPECT_EQ(result.input_frames, static_cast<uint64_t>(p.frames));
    EXPECT_EQ(result.output_samples, static_cast<uint64_t>(total));

    AdmFile adm;
    ASSERT_TRUE(load_adm(output, &adm));
    ASSERT_EQ(adm.frames, static_cast<size_t>(total));
    // The core PCM is interleaved with ch channels in the order of p.pcm_channels.
    const std::vector<float> pcm = read_floats(core);
    const size_t ch = p.pcm_channels.size();
    ASSERT_EQ(pcm.size(), static_cast<size_t>(total) * ch);
    // Returns pcm_channels.size() when the name is absent.
    auto pcm_index = [&](const std::string& name) {
        return static_cast<size_t>(std::find(p.pcm_channels.begin(), p.pcm_channels.end(), name) -
                                   p.pcm_channels.begin());
    };
    // Indexed by o.core_channel; the order of the 7-channel lists depends on the downmix
    // configuration.
    const std::vector<std::string> core_names =
        p.core_channels == 5 ? std::vector<std::string>{"L", "R", "C", "Ls", "Rs"}
        : p.dmx == 1         ? std::vector<std::string>{"L", "R", "C", "Ls", "Rs", "Lrs", "Rrs"}
                             : std::vector<std::string>{"L", "R", "C", "Ls", "Rs", "Vhl", "Vhr"};
    // Configurations 3 and 4 turn the surround phase filter on: Ls and Rs
    // then arrive phase-shifted, at the same level.
    const bool phase_filter = p.dmx == 3 || p.dmx == 4;
    // 4608 samples; it also exceeds kRenderDelay + 1, so n - lag below never underflows.
    const size_t settle = 3 * 1536;  // past the first frames' fade-in
    const size_t n_end = static_cast<size_t>(total);

    // Audio: each object track is its routed core channel times the coded
    // coefficient, 1217 samples late; nothing of the other tones.
    std::vector<bool> used(16, false);
    // used marks which object numbers (1 to 15) carry a JOC object, for the silence and axml
    // checks later.
    for (const SceneObject& o : p.objects) {
        used[static_cast<size_t>(o.object)] = true;
        const std::string name = core_names[static_cast<size_t>(o.core_channel)];
        const size_t src = pcm_index(name);
        const int track = 10 + o.object;
        SCOPED_TRACE("object " + std::to_string(o.object) + " from " + name);
        // For phase-shifted channels the sample-exact comparison cannot hold, so only the tone
        // amplitudes below are checked.
        const bool shifted = phase_filter && (name == "Ls" || name == "Rs");
        if (!shifted) {
            // Returns the largest deviation, from settle on, between the track and coefficient
            // times the source channel `lag` samples earlier.
            auto worst = [&](size_t lag) {
                double e = 0.0;
                for (size_t n = settle; n < n_end; ++n) {
                    const double want = o.coefficient * pcm[(n - lag) * ch + src];
                    e = std::max(e, std::fabs(adm.at(n, track) - want));
                }
                return e;
            };
            // The exact lag must match within 1e-3 while lags one sample either side miss by more
            // than 3e-3, which pins the delay to exactly 1217.
            EXPECT_LT(worst(kRenderDelay), 1e-3);
            EXPECT_GT(worst(kRenderDelay - 1), 3e-3);
            EXPECT_GT(worst(kRenderDelay + 1), 3e-3);
        }
        // The tone at index k is compared with the PCM index src, so the tone list is taken in the
        // core PCM's channel order. The routed tone must arrive at coefficient × amplitude, and
        // every other non-LFE tone within 1% of zero.
        for (size_t k = 0; k < p.tones.size(); ++k) {
            if (p.tones[k].name == "LFE") continue;
            const double got = tone_amplitude([&](size_t n) { return adm.at(n, track); }, settle, n_end, p.tones[k].hz);
            const double want = k == src ? o.coefficient * p.tones[k].amplitude : 0.0;
            EXPECT_NEAR(got, want, 0.01 * p.tones[k].amplitude) << p.tones[k].name;
        }
    }
    // Object tracks without a JOC object are silent, so are the bed tracks
    // but the LFE, which carries the core LFE 1217 samples late.
    const size_t lfe = pcm_index("LFE");
    double lfe_error = 0.0;
    double silent = 0.0;
    for (size_t n = 0; n < n_end; ++n) {
        // The first 1217 LFE samples must be zero.
        const double want = n >= static_cast<size_t>(kRenderDelay) ? pcm[(n - kRenderDelay) * ch + lfe] : 0.0;
        lfe_error = std::max(lfe_error, std::fabs(adm.at(n, 4) - want));
        for (int t = 1; t <= kTracks; ++t) {
            // Skips the LFE track and the tracks of present objects; everything else must be
            // exactly 0.0.
            if (t == 4 || (t > 10 && used[static_cast<size_t>(t - 10)])) continue;
            silent = std::max(silent, static_cast<double>(std::fabs(adm.at(n, t))));
        }
    }
    EXPECT_LT(lfe_error, 1e-5);
    EXPECT_EQ(silent, 0.0);

    // Metadata: axml blocks per object.
    const bool bed_only = p.programme == "bed_only";
    for (const SceneObject& o : p.objects) {
        SCOPED_TRACE("axml object " + std::to_string(o.object));
        const std::vector<Block> got = object_blocks(adm.axml, o.object);
        if (bed_only) {
            // Pinned to the bed channel it carries (L, R, C, Ls, Rs in order).
            static const double kPos[5][2] = {{-1, 1}, {1, 1}, {0, 1}, {-1, 0}, {1, 0}};
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rtime, 0.0);
            // The 0.6e-5 tolerance covers timestamps rounded to 5 µs.
            EXPECT_NEAR(got[0].duration, static_cast<double>(total) / 48000.0, 0.6e-5);
            EXPECT_EQ(got[0].x, kPos[o.object - 1][0]);
            EXPECT_EQ(got[0].y, kPos[o.object - 1][1]);
            EXPECT_EQ(got[0].z, 0.0);
            EXPECT_EQ(got[0].gain, 1.0);
            continue;
        }
        // The block count must match exactly before the blocks are compared one by one.
        const std::vector<Expected> want = expected_blocks(p, o, total, delay);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i + 1));
            EXPECT_NEAR(got[i].rtime, static_cast<double>(want[i].rtime) / 48000.0, 0.6e-5);
            // A duration is written as the next start less this one, both
            // rounded: its end, not its length, is within 5 us.
            EXPECT_NEAR(got[i].rtime + got[i].duration, static_cast<double>(want[i].rtime + want[i].duration) / 48000.0,
                        0.6e-5);
            EXPECT_NEAR(got[i].interpolation, static_cast<double>(want[i].interpolation) / 48000.0, 0.6e-5);
            // Positions are quantised fractions such as 31/62, so they must be written without
            // visible rounding.
            EXPECT_NEAR(got[i].x, want[i].x, 1e-9);
            EXPECT_NEAR(got[i].y, want[i].y, 1e-9);
            EXPECT_NEAR(got[i].z, want[i].z, 1e-9);
            EXPECT_NEAR(got[i].gain, want[i].gain, 1e-6);
            EXPECT_NEAR(got[i].width, want[i].width, 1e-6);
        }
    }
    // Objects the programme does not have never move from the room's corner.
    for (int k = 1; k <= 15; ++k) {
        if (used[static_cast<size_t>(k)]) continue;
        const std::vector<Block> got = object_blocks(adm.axml, k);
        ASSERT_EQ(got.size(), 1u) << "object " << k;
        EXPECT_EQ(got[0].x, -1.0);
        EXPECT_EQ(got[0].y, 1.0);
    }

    // The trim element: one record per configuration, in index order.
    std::string trim = "<ObjectMasterFile><MasterContentInfo><render_warp_mode>" + std::to_string(p.warp_mode) +
                       "</render_warp_mode></MasterContentInfo><TrimModeSetup>";
    for (size_t j = 0; j < p.trim_configs.size(); ++j) {
        const SceneTrimConfig& t = p.trim_configs[j];
        if (t.kind == 0) continue;
        trim += "<records><type>" + std::to_string(j) + "</type>";
        if (t.kind != 1) {
            char values[400];
            std::snprintf(values, sizeof(values),
                          "<centerTrim>%.6f</centerTrim><surroundTrim>%.6f</surroundTrim><heightTrim>%.6f</heightTrim>"
                          "<balanceOverhead>%.6f</balanceOverhead><balanceListener>%.6f</balanceListener>",
                          t.centre_db, t.surround_db, t.height_db, t.balance_overhead, t.balance_listener);
            trim += values;
        }
        trim += "</records>";
    }
    trim += "</TrimModeSetup><WarpMode>" + std::to_string(p.warp_mode) + "</WarpMode></ObjectMasterFile>";
    // A plain substring search, so spacing and element order must match exactly.
    EXPECT_NE(adm.axml.find(trim), std::string::npos) << trim;
}

// The cases cover raw, MP4 and MKV inputs, the task decoding the core itself or taking it from
// bed_path, thread counts, and a 1000-sample object delay. Each case's name becomes the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    Programmes, ProgrammeAdmTask,
    ::testing::Values(AdmCase{"raw_51", "--frames 36 --objects 6", ".ec3", false},
                      AdmCase{"mp4_51_bed",
                              "--frames 30 --objects 4 --programme bed --ramp 1536 --md-offset 9 --container mp4",
                              ".mp4", false},
                      AdmCase{"raw_51_supplied_core", "--frames 24 --objects 3 --ramp 1000", ".ec3", true},
                      AdmCase{"config3_bed_only", "--frames 20 --config 3 --programme bed_only", ".ec3", false},
                      AdmCase{"config1_71_threads", "--frames 30 --config 1 --objects 7", ".ec3", true, 4},
                      AdmCase{"config4_71", "--frames 24 --config 4 --objects 7 --programme bed", ".ec3", true},
                      AdmCase{"mkv_config2_71", "--frames 20 --config 2 --objects 5 --container mkv --md-offset 24",
                              ".mkv", true, 2, 1000}),
    [](const ::testing::TestParamInfo<AdmCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kyr::e2e
