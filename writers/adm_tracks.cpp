#include "writers/adm_tracks.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include "base/constants.h"

namespace kyr::adm {

namespace {

constexpr int64_t kFrameSamples = kyr::kFrameSamples;

struct Point {
    int64_t sample = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int64_t ramp = 0;
    ObjectMetadata metadata;
};

// Same sample as the last point: overwrite it; earlier: drop; else append.
void append_point(std::vector<Point>& points, int64_t sample, double x, double y, double z, int64_t ramp,
                  const ObjectMetadata& metadata) {
    if (!points.empty()) {
        Point& last = points.back();
        if (sample == last.sample) {
            last.x = x;
            last.y = y;
            last.z = z;
            last.ramp = ramp;
            last.metadata = metadata;
            return;
        }
        if (sample < last.sample) return;
    }
    points.push_back(Point{sample, x, y, z, ramp, metadata});
}

void points_to_blocks(const std::vector<Point>& points, int64_t total, std::vector<Keyframe>* out) {
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const int64_t end = i + 1 < points.size() ? points[i + 1].sample : total;
        const int64_t duration = end - p.sample;
        if (duration <= 0) continue;
        Keyframe k;
        k.rtime = p.sample;
        k.x = p.x;
        k.y = p.y;
        k.z = p.z;
        k.duration = duration;
        k.interpolation_length = std::min(p.ramp, duration);
        k.gain = p.metadata.gain;
        k.width = p.metadata.width;
        k.depth = p.metadata.depth;
        k.height = p.metadata.height;
        k.divergence = p.metadata.divergence;
        k.snap = p.metadata.snap;
        out->push_back(k);
    }
}

Status non_monotonic(const char* id, const char* text, int object, int64_t sample, int64_t previous) {
    return Status::fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "oamd",
                        std::string(id) + ": " + text + " (object " + std::to_string(object) + ", sample " +
                            std::to_string(sample) + ", previous " + std::to_string(previous) + ")");
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Event time shifted by the delay and rounded to the grid, an exact half
// rounding down.
int64_t grid_time(int64_t sample, int64_t delay, int64_t grid) {
    return floor_div(sample + delay + grid / 2 - 1, grid) * grid;
}

Keyframe rest_block(int64_t total, double x, double y, double z) {
    Keyframe k;
    k.rtime = 0;
    k.x = x;
    k.y = y;
    k.z = z;
    k.duration = total;
    return k;
}

bool same_metadata(const ObjectMetadata& a, const ObjectMetadata& b) {
    // Exact comparisons; a NaN compares unequal.
    return a.gain == b.gain && a.width == b.width && a.depth == b.depth && a.height == b.height &&
           a.divergence == b.divergence && a.snap == b.snap;
}

Status check_grid(int64_t grid) {
    if (grid <= 0) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "trajectory grid must be positive");
    return Status{};
}

}  // namespace

TrajectoryBuilder::TrajectoryBuilder(uint32_t sample_rate, int64_t grid_samples, int64_t delay_samples)
    : rate(sample_rate), grid(grid_samples), delay(delay_samples) {}

void TrajectoryBuilder::set_fixed_position(int n, double x, double y, double z) {
    if (n < 1 || n > kObjects) return;
    fixed[n - 1] = true;
    fixed_position[n - 1] = Position{x, y, z};
}

void TrajectoryBuilder::submit_frame(int64_t frame, const oamd::OamdUpdate* update, int64_t extra) {
    int64_t t = frame * kFrameSamples;
    int64_t ramp = 0;
    if (update != nullptr) {
        for (int slot = 0; slot < 16; ++slot) {
            for (int c = 0; c < 3; ++c) {
                const int16_t v = update->positions[slot][c];
                if (v >= 0) raw_positions[slot][c] = v;
            }
        }
        t += extra + static_cast<int64_t>(update->sample_offset);
        ramp = static_cast<int64_t>(update->ramp_duration);
    }
    for (int n = 1; n <= kObjects; ++n) {
        const int i = n - 1;
        if (fixed[i]) continue;

        if (update != nullptr && update->frame_state_present) {
            const auto& elements = update->frame_state.elements;
            if (static_cast<size_t>(n) < elements.size()) {
                const oamd::ObjectElementState& e = elements[static_cast<size_t>(n)];
                if (e.kind == oamd::ObjectKind::dynamic && !e.render_states.empty()) {
                    const oamd::ObjectRenderState& rs = e.render_states.front();
                    ObjectMetadata& m = metadata[i];
                    if (rs.inactive) {
                        m.gain = 0.0;
                    } else {
                        m.gain = static_cast<double>(rs.gain) / 4096.0;
                        if (rs.size_mode == 1 || rs.size_mode == 2) {
                            m.width = std::min(1.0, static_cast<double>(rs.width) / 32767.0);
                            m.depth = std::min(1.0, static_cast<double>(rs.depth) / 32767.0);
                            m.height = std::min(1.0, static_cast<double>(rs.height) / 32767.0);
                        } else {
                            m.width = 0.0;
                            m.depth = 0.0;
                            m.height = 0.0;
                        }
                        m.snap = rs.snap ? 1 : 0;
                        m.divergence = static_cast<double>(rs.divergence) / 32767.0;
                    }
                }
            }
        }

        // Quantisation: x and y to 63 steps, z to 16; nearbyint rounds
        // halves to even in the default rounding mode.
        const double rx = raw_positions[n][0];
        const double ry = raw_positions[n][1];
        const double rz = raw_positions[n][2];
        const double x01 = std::min(1.0, std::nearbyint(rx * 62.0 / 32767.0) / 62.0);
        const double y01 = std::min(1.0, std::nearbyint(ry * 62.0 / 32767.0) / 62.0);
        const double z01 = std::clamp(std::nearbyint(rz * 15.0 / 32767.0) / 15.0, -1.0, 1.0);
        const double X = 2.0 * x01 - 1.0;
        const double Y = 1.0 - 2.0 * y01;
        const double Z = z01;

        const Position& lp = last_position[i];
        const bool changed = !has_last[i] || !(X == lp.x) || !(Y == lp.y) || !(Z == lp.z) ||
                             !same_metadata(metadata[i], last_metadata[i]);
        if (!changed) continue;
        events[i].push_back(OamdEvent{t, X, Y, Z, ramp, metadata[i]});
        last_position[i] = Position{X, Y, Z};
        last_metadata[i] = metadata[i];
        has_last[i] = true;
    }
}

Status expand_compact(const std::vector<OamdEvent>& events, int64_t total, uint32_t /*rate*/, int64_t grid,
                      int64_t delay, int object, std::vector<Keyframe>* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    out->clear();
    if (Status st = check_grid(grid); !st.ok()) return st;
    if (events.empty()) {
        out->push_back(rest_block(total, 0.0, 0.0, 0.0));
        return Status{};
    }
    std::vector<Point> points;
    const OamdEvent& first = events.front();
    append_point(points, 0, first.x, first.y, first.z, 0, first.metadata);
    double px = first.x, py = first.y, pz = first.z;
    for (size_t i = 1; i < events.size(); ++i) {
        const OamdEvent& e = events[i];
        const int64_t q = grid_time(e.sample, delay, grid);
        if (q >= total) break;
        if (points.back().sample > q) {
            return non_monotonic("non_monotonic_compact_position_updates",
                                 "compact object position update moved backwards", object, q, points.back().sample);
        }
        int64_t ramp = std::max<int64_t>(e.ramp, 0);
        if (i + 1 < events.size() && q + ramp > grid_time(events[i + 1].sample, delay, grid)) {
            return non_monotonic("overlapping_compact_position_ramps",
                                 "a new position update arrived before the previous compact ramp finished", object, q,
                                 q + ramp);
        }
        double x = e.x, y = e.y, z = e.z;
        if (total - q < ramp) {
            const double f = static_cast<double>(total - q) / static_cast<double>(ramp);
            x = px + f * (e.x - px);
            y = py + f * (e.y - py);
            z = pz + f * (e.z - pz);
            ramp = total - q;
        }
        append_point(points, q, x, y, z, ramp, e.metadata);
        px = e.x;
        py = e.y;
        pz = e.z;
    }
    points_to_blocks(points, total, out);
    return Status{};
}

Status expand_dense64(const std::vector<OamdEvent>& events, int64_t total, uint32_t /*rate*/, int64_t grid,
                      int64_t delay, int object, std::vector<Keyframe>* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    out->clear();
    if (Status st = check_grid(grid); !st.ok()) return st;
    if (events.empty()) {
        out->push_back(rest_block(total, 0.0, 0.0, 0.0));
        return Status{};
    }
    std::vector<Point> points;
    const OamdEvent& first = events.front();
    append_point(points, 0, first.x, first.y, first.z, 0, first.metadata);
    double px = first.x, py = first.y, pz = first.z;
    ObjectMetadata held = first.metadata;
    for (size_t i = 1; i < events.size(); ++i) {
        const OamdEvent& e = events[i];
        const int64_t q = grid_time(e.sample, delay, grid);
        if (q >= total) break;
        if (points.back().sample > q) {
            return non_monotonic("non_monotonic_position_updates", "object position update moved backwards", object, q,
                                 points.back().sample);
        }
        if (points.back().sample < q) append_point(points, q, px, py, pz, 0, held);
        if (e.ramp <= 0) {
            append_point(points, q, e.x, e.y, e.z, 0, e.metadata);
            px = e.x;
            py = e.y;
            pz = e.z;
        } else {
            if (i + 1 < events.size()) {
                const int64_t end = q + (e.ramp + grid - 1) / grid * grid;
                if (end > grid_time(events[i + 1].sample, delay, grid)) {
                    return non_monotonic("overlapping_position_ramps",
                                         "a new position update arrived before the previous ramp finished", object, q,
                                         end);
                }
            }
            double cx = px, cy = py, cz = pz;
            for (int64_t t = q + grid; t < total && t - grid < q + e.ramp; t += grid) {
                const int64_t remaining = q + e.ramp - (t - grid);
                const double a = std::min(1.0, static_cast<double>(grid) / static_cast<double>(remaining));
                cx = cx + a * (e.x - cx);
                cy = cy + a * (e.y - cy);
                cz = cz + a * (e.z - cz);
                append_point(points, t, cx, cy, cz, grid, e.metadata);
            }
            px = e.x;
            py = e.y;
            pz = e.z;
        }
        held = e.metadata;
    }
    points_to_blocks(points, total, out);
    return Status{};
}

Status TrajectoryBuilder::build(int64_t total, TrajectoryMode mode, std::vector<Track>* out) const {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    out->clear();
    out->reserve(kObjects);
    for (int n = 1; n <= kObjects; ++n) {
        const int i = n - 1;
        Track track;
        track.name = "JOC_Object_" + std::to_string(n);
        if (fixed[i]) {
            const Position& p = fixed_position[i];
            track.blocks.push_back(rest_block(total, p.x, p.y, p.z));
        } else {
            const Status st = mode == TrajectoryMode::compact
                                  ? expand_compact(events[i], total, rate, grid, delay, n, &track.blocks)
                                  : expand_dense64(events[i], total, rate, grid, delay, n, &track.blocks);
            if (!st.ok()) return st;
        }
        out->push_back(std::move(track));
    }
    return Status{};
}

}  // namespace kyr::adm
