// Generated test programmes: runs tests/tools/make_joc_programme.py into a
// temporary folder and reads back the scene it describes (NAME.expect.txt),
// so that end-to-end tests can compare what the library finds with what the
// generator wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/test_env.h"

namespace kyr::e2e {

struct SceneObject {
    int object = 0;        // objects16 plane and ADM object number, 1..15
    int core_channel = 0;  // JOC core channel routed into the object
    double coefficient = 0.0;
    int gain_q12 = 4096;
    int size_q15 = -1;  // -1: point source
    bool sparse = false;
    bool fine = false;
    int bands = 1;
    int dpoints = 1;
    int slot = -1;  // OAMD object slot, -1 when the programme has no dynamic objects
};

struct ScenePosition {
    bool active = true;
    int x = 0;
    int y = 0;
    int z = 0;
};

struct SceneTrimConfig {
    int kind = 0;
    int presence = 0;
    double centre_db = 0.0;
    double surround_db = 0.0;
    double height_db = 0.0;
    double balance_overhead = 0.0;
    double balance_listener = 0.0;
};

struct Tone {
    std::string name;
    double hz = 0.0;
    double amplitude = 0.0;
};

// One generated programme and its scene.
struct Programme {
    std::string dir;
    std::string name;
    int frames = 0;
    int dmx = 0;
    int core_channels = 0;
    std::vector<std::string> pcm_channels;  // names in core PCM order
    std::string programme;                  // "lfe", "bed" or "bed_only"
    int oamd_objects = 0;
    int ramp = 0;
    int md_offset = 0;  // OAMD sample offset of every frame
    // Sample offset of each metadata block of every update (md_offset
    // included); one entry unless the programme was made with --blocks.
    std::vector<int> block_offsets;
    double clip_gain = 0.0;
    int priming = 0;
    int chanmap = -1;
    std::vector<int> bed_channels;
    std::vector<Tone> tones;  // per core PCM channel
    std::vector<SceneObject> objects;
    std::map<int, std::vector<ScenePosition>> positions;  // object -> per frame
    // object -> frame -> metadata block (only with more than one block per
    // update; whether the object is active is in `positions`)
    std::map<int, std::vector<std::vector<ScenePosition>>> block_positions;
    int warp_mode = 0;
    int global_trim_mode = 0;
    std::vector<int> bypass;
    std::vector<SceneTrimConfig> trim_configs;

    std::string file(const std::string& suffix) const { return dir + "/" + name + suffix; }
    std::string stream() const { return file(".ec3"); }
    std::string core_pcm() const { return file(".core_f32le.raw"); }
};

inline std::string generator_path() {
    return std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py";
}

inline bool read_programme(const std::string& dir, const std::string& name, Programme* out);

// Runs the generator; `extra` are further command-line words (already quoted
// where needed).  A failed generator stops the test program.
inline bool generate(const std::string& dir, const std::string& name, const std::string& extra, Programme* out) {
    test::fixture_step("/usr/bin/python3 " + test::quoted(generator_path()) + " --out-dir " + test::quoted(dir) +
                       " --name " + test::quoted(name) + " " + extra);
    return read_programme(dir, name, out);
}

// Reads the scene of a programme generated earlier into `dir`.
inline bool read_programme(const std::string& dir, const std::string& name, Programme* out) {
    Programme p;
    p.dir = dir;
    p.name = name;
    std::ifstream in(p.file(".expect.txt"));
    if (!in) test::fixture_failed("no expectations written for " + name + " in " + dir);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "frames") {
            words >> p.frames;
        } else if (key == "dmx") {
            words >> p.dmx;
        } else if (key == "core_channels") {
            words >> p.core_channels;
        } else if (key == "pcm_channels") {
            int n = 0;
            words >> n;
            p.pcm_channels.resize(static_cast<size_t>(n));
            for (std::string& s : p.pcm_channels) words >> s;
        } else if (key == "programme") {
            words >> p.programme;
        } else if (key == "oamd_objects") {
            words >> p.oamd_objects;
        } else if (key == "ramp") {
            words >> p.ramp;
        } else if (key == "md_offset") {
            words >> p.md_offset;
        } else if (key == "blocks") {
            int n = 0;
            words >> n;
            p.block_offsets.resize(static_cast<size_t>(n));
            for (int& o : p.block_offsets) words >> o;
        } else if (key == "clip_gain") {
            words >> p.clip_gain;
        } else if (key == "priming") {
            words >> p.priming;
        } else if (key == "chanmap") {
            words >> p.chanmap;
        } else if (key == "bed_channels") {
            int n = 0;
            words >> n;
            p.bed_channels.resize(static_cast<size_t>(n));
            for (int& c : p.bed_channels) words >> c;
        } else if (key == "tone") {
            int index = 0;
            Tone t;
            words >> index >> t.name >> t.hz >> t.amplitude;
            p.tones.push_back(t);
        } else if (key == "object") {
            SceneObject o;
            int sparse = 0;
            int fine = 0;
            words >> o.object >> o.core_channel >> o.coefficient >> o.gain_q12 >> o.size_q15 >> sparse >> fine >>
                o.bands >> o.dpoints >> o.slot;
            o.sparse = sparse != 0;
            o.fine = fine != 0;
            p.objects.push_back(o);
        } else if (key == "position") {
            int frame = 0;
            int object = 0;
            int active = 0;
            ScenePosition pos;
            words >> frame >> object >> active >> pos.x >> pos.y >> pos.z;
            pos.active = active != 0;
            p.positions[object].push_back(pos);
        } else if (key == "block_position") {
            int frame = 0;
            int block = 0;
            int object = 0;
            ScenePosition pos;
            words >> frame >> block >> object >> pos.x >> pos.y >> pos.z;
            auto& frames = p.block_positions[object];
            if (frames.size() <= static_cast<size_t>(frame)) frames.resize(static_cast<size_t>(frame) + 1);
            frames[static_cast<size_t>(frame)].push_back(pos);
        } else if (key == "trim") {
            words >> p.warp_mode >> p.global_trim_mode;
            int slot = 0;
            while (words >> slot) p.bypass.push_back(slot);
        } else if (key == "trim_config") {
            int j = 0;
            SceneTrimConfig c;
            words >> j >> c.kind >> c.presence >> c.centre_db >> c.surround_db >> c.height_db >> c.balance_overhead >>
                c.balance_listener;
            p.trim_configs.push_back(c);
        }
    }
    if (p.frames <= 0 || p.objects.empty() || p.pcm_channels.empty())
        test::fixture_failed("incomplete expectations for " + name + " in " + dir);
    *out = std::move(p);
    return true;
}

inline std::vector<float> read_floats(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_file(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// CRC-16 with generator 0x8005, initial value 0, most significant bit first.
inline uint16_t crc16(const uint8_t* data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 8;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x8005u) : (crc << 1);
            crc &= 0xFFFFu;
        }
    }
    return static_cast<uint16_t>(crc);
}

}  // namespace kyr::e2e
