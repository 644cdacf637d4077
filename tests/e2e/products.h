// Helpers of the speaker-layout and binaural product tests: generated files
// shared by every test of a test program, an event sink that can cancel,
// an independent reader of the WAV files the products are, and tone levels.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "e2e/event_log.h"
#include "e2e/programme.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {

namespace fs = std::filesystem;

// The folder the test program lies in (inside the build tree).
inline fs::path program_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::temp_directory_path() : exe.parent_path();
}

inline std::string file_stamp(const std::string& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    return ec ? std::string("?") : std::to_string(t.time_since_epoch().count());
}

// Files made once by `command` (where "@DIR@" stands for the folder) into a
// folder named `name` beside the test program, and reused by later tests
// and runs for as long as the command and the scripts it runs (`scripts`,
// paths) stay the same.  Tests that run at the same time wait for the one
// that makes them (a file lock).  Returns the folder; a failed step stops
// the test program (see fixture_failed).
inline std::string shared_fixture(const std::string& name, const std::string& command,
                                  const std::vector<std::string>& scripts) {
    const fs::path root = program_folder() / "fixtures";
    std::error_code ec;
    fs::create_directories(root, ec);
    const fs::path dir = root / name;
    std::string stamp = command;
    for (const std::string& s : scripts) stamp += "\n" + s + " " + file_stamp(s);

    const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        test::fixture_failed("cannot lock the fixture folder " + root.string());
    std::string result = dir.string();
    const fs::path stamp_path = dir / "made.stamp";
    std::ifstream in(stamp_path);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held != stamp) {
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
        std::string line = command;
        for (size_t at = line.find("@DIR@"); at != std::string::npos; at = line.find("@DIR@"))
            line.replace(at, 5, test::quoted(dir.string()));
        const test::CommandResult ran = test::run_command(line + " 2>&1");
        if (ran.status != 0) {
            fs::remove_all(dir, ec);
            test::fixture_failed(line, ran.output);
        }
        std::ofstream(stamp_path) << stamp;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return result;
}

// A generated programme shared by the tests of a program (see above).
inline bool shared_programme(const std::string& name, const std::string& args, Programme* out) {
    const std::string script = generator_path();
    const std::string dir =
        shared_fixture("programme_" + name,
                       "/usr/bin/python3 " + test::quoted(script) + " --out-dir @DIR@ --name p " + args, {script});
    return !dir.empty() && read_programme(dir, "p", out);
}

// A RIFF or RF64 WAV file read by the test itself: the fmt fields and the
// samples widened to float64 (24-bit PCM as value / 2^23).
struct WavFile {
    bool ok = false;
    std::string container;  // "RIFF" or "RF64"
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t valid_bits = 0;
    uint32_t channel_mask = 0xFFFFFFFFu;  // stays all ones without the extensible fields
    bool float_subformat = false;
    uint64_t frames = 0;
    std::vector<double> samples;  // interleaved

    double at(uint64_t frame, int channel) const { return samples[frame * channels + static_cast<size_t>(channel)]; }
};

inline uint32_t le_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t le_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline WavFile read_wav(const std::string& path) {
    WavFile w;
    const std::vector<uint8_t> b = test::read_file(path);
    if (b.size() < 12) return w;
    w.container.assign(reinterpret_cast<const char*>(b.data()), 4);
    uint64_t data_size_64 = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + pos), 4);
        uint64_t size = le_u32(b.data() + pos + 4);
        const size_t body = pos + 8;
        if (id == "ds64" && body + 24 <= b.size()) {
            data_size_64 = static_cast<uint64_t>(le_u32(b.data() + body + 8)) |
                           static_cast<uint64_t>(le_u32(b.data() + body + 12)) << 32;
        } else if (id == "fmt " && body + 16 <= b.size()) {
            w.format_tag = le_u16(b.data() + body);
            w.channels = le_u16(b.data() + body + 2);
            w.rate = le_u32(b.data() + body + 4);
            w.bits = le_u16(b.data() + body + 14);
            if (w.format_tag == 0xFFFE && body + 40 <= b.size()) {
                w.valid_bits = le_u16(b.data() + body + 18);
                w.channel_mask = le_u32(b.data() + body + 20);
                w.float_subformat = le_u16(b.data() + body + 24) == 3;
            }
        } else if (id == "data") {
            if (size == 0xFFFFFFFFu) size = data_size_64;
            if (body + size > b.size() || w.channels == 0 || w.bits == 0) return w;
            const size_t width = w.bits / 8u;
            const bool is_float = w.format_tag == 3 || (w.format_tag == 0xFFFE && w.float_subformat);
            const size_t values = static_cast<size_t>(size) / width;
            w.samples.resize(values);
            for (size_t i = 0; i < values; ++i) {
                const uint8_t* s = b.data() + body + i * width;
                if (is_float && width == 4) {
                    float f;
                    std::memcpy(&f, s, 4);
                    w.samples[i] = f;
                } else if (!is_float && width == 3) {
                    int32_t v = s[0] | s[1] << 8 | s[2] << 16;
                    if (v >= 0x800000) v -= 0x1000000;
                    w.samples[i] = v / 8388608.0;
                } else {
                    return w;
                }
            }
            w.frames = values / w.channels;
            w.ok = true;
            return w;
        }
        pos = body + static_cast<size_t>(size) + (size & 1);
    }
    return w;
}

// Level of a tone of `hz` in one channel over frames [from, to): the
// amplitude of its Hann-windowed DFT bin, doubled (a sine of amplitude a
// reads a).
inline double tone_level(const WavFile& w, int channel, double hz, uint64_t from, uint64_t to) {
    double re = 0.0;
    double im = 0.0;
    double weight = 0.0;
    const double length = static_cast<double>(to - from);
    for (uint64_t n = from; n < to; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n - from) / length);
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
        const double v = w.at(n, channel) * hann;
        re += v * std::cos(phase);
        im += v * std::sin(phase);
        weight += hann;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weight;
}

inline double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Names in `folder` that a finished task must not leave behind: unfinished
// products and spools.
inline std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".partial") != std::string::npos || name.find(".spool.f32") != std::string::npos ||
            name.rfind("kyr_task_", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

}  // namespace kyr::e2e
