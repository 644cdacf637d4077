/*
 * Turns per-frame OAMD object updates into ADM blocks, one list per object.
 * TrajectoryBuilder::submit_frame quantises each object's position and records an event only when
 * the position or metadata differs from the last one recorded. Events are held in ObjectEvents,
 * which can move full batches into a temporary file through EventSpill once spill_to has given it
 * one. blocks and build replay an object's events through Expansion, which moves each event by the
 * delay, rounds it to the grid and, in compact or dense64 mode, adds points to BlockMaker.
 * BlockMaker closes each point into a Keyframe for the sink when the next point arrives.
 */
#include "writers/adm_tracks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "writers/output_file.h"

namespace kyr::adm {

// The spill stores events as their bytes (read back by the same process).
static_assert(std::is_trivially_copyable_v<OamdEvent>);

namespace {

constexpr int64_t kFrameSamples = kyr::kFrameSamples;

// One point waiting for its end: its start sample, position, ramp length in samples and the
// metadata its block will carry.
struct Point {
    int64_t sample = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int64_t ramp = 0;
    ObjectMetadata metadata;
};

// The points of one object become blocks as soon as the next point shows
// where each ends: a block runs from its point to the next point (the last
// to the programme's end), and a block without duration is left out.
class BlockMaker {
public:
    // put_ is kept by reference, so the sink must outlive the maker; total_ is where the last
    // block ends.
    BlockMaker(int64_t total, const KeyframeSink& put) : total_(total), put_(put) {}

    // Same sample as the last point: overwrite it; earlier: drop; else a
    // new point, which completes the last one's block.
    void add(int64_t sample, double x, double y, double z, int64_t ramp, const ObjectMetadata& metadata) {
        // Example: points at 0, 480, 480 and then 200. The second 480 replaces the first one's
        // values, 200 is ignored, and the block 0..480 is emitted as soon as 480 first arrives.
        if (have_) {
            if (sample == last_.sample) {
                last_.x = x;
                last_.y = y;
                last_.z = z;
                last_.ramp = ramp;
                last_.metadata = metadata;
                return;
            }
            if (sample < last_.sample) return;
            emit(sample);
        }
        last_ = Point{sample, x, y, z, ramp, metadata};
        have_ = true;
    }
    // The last point's sample (only after a first add).
    int64_t last_sample() const { return last_.sample; }
    // Closes the last point at the programme's end. A point at or past total_ gives no block, and
    // a second call emits nothing because have_ is cleared.
    void finish() {
        if (have_) emit(total_);
        have_ = false;
    }
    bool stopped() const { return stopped_; }

private:
    // Once the sink answers false, stopped_ stays set and every later block is skipped, although
    // add still keeps track of points.
    void emit(int64_t end) {
        const int64_t duration = end - last_.sample;
        if (duration <= 0 || stopped_) return;
        Keyframe k;
        k.rtime = last_.sample;
        k.x = last_.x;
        k.y = last_.y;
        k.z = last_.z;
        k.duration = duration;
        // Example: a ramp of 1024 on a block of 512 samples is written with an interpolation
        // length of 512.
        k.interpolation_length = std::min(last_.ramp, duration);
        k.gain = last_.metadata.gain;
        k.width = last_.metadata.width;
        k.depth = last_.metadata.depth;
        k.height = last_.metadata.height;
        k.divergence = last_.metadata.divergence;
        k.snap = last_.metadata.snap;
        stopped_ = !put_(k);
    }

    int64_t total_;
    const KeyframeSink& put_;
    Point last_;
    bool have_ = false;
    bool stopped_ = false;
};

Status non_monotonic(const char* id, const char* text, int object, int64_t sample, int64_t previous) {
    return Status::fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "oamd",
                        std::string(id) + ": " + text + " (object " + std::to_string(object) + ", sample " +
                            std::to_string(sample) + ", previous " + std::to_string(previous) + ")");
}

// C++ division truncates towards zero, so the quotient is stepped down when the signs differ.
// Example: -7 / 2 gives -3 with remainder -1, and the result becomes -4.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Event time shifted by the delay and rounded to the grid, an exact half
// rounding down.
int64_t grid_time(int64_t sample, int64_t delay, int64_t grid) {
    // Example with grid 64 and delay 0: sample 32 gives floor(63/64) = 0, so it rounds down to 0.
    // Sample 33 gives floor(64/64) = 1, so it becomes 64. floor_div keeps a negative shifted time
    // on the grid below it.
    return floor_div(sample + delay + grid / 2 - 1, grid) * grid;
}

// One block covering the whole programme at a fixed place; every field not set here keeps
// Keyframe's default.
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

// The grid is a divisor in grid_time and dense64, so zero or a negative value is refused before
// any expansion.
Status check_grid(int64_t grid) {
    if (grid <= 0) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "trajectory grid must be positive");
    return Status{};
}

}  // namespace

TrajectoryBuilder::TrajectoryBuilder(uint32_t sample_rate, int64_t grid_samples, int64_t delay_samples)
    : rate(sample_rate), grid(grid_samples), delay(delay_samples) {}

// An n out of 1..kObjects is ignored. A fixed object records no events and is later written as a
// single rest block.
void TrajectoryBuilder::set_fixed_position(int n, double x, double y, double z) {
    if (n < 1 || n > kObjects) return;
    fixed[n - 1] = true;
    fixed_position[n - 1] = Position{x, y, z};
}

// With an update, the event time is the frame start plus extra plus the update's sample offset.
// Without one, it is the frame start with ramp 0, and positions come from earlier frames. A
// negative component means no new value, so the stored raw value stays. Object n reads slot n and
// element n.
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

        // Metadata changes only for a dynamic element that has render states, and only the first
        // state is used. An inactive object gets gain 0 and keeps its other fields.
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
                        // A raw gain of 4096 gives 1.0.
                        m.gain = static_cast<double>(rs.gain) / 4096.0;
                        if (rs.size_mode == 1 || rs.size_mode == 2) {
                            // Only size modes 1 and 2 carry extents; 32767 maps to 1.0, and larger
                            // values are capped there.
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
        // Example: rx 32767 gives 62/62, so X is 1, and rx 0 gives X = -1. rx 16384 gives 31.0009,
        // which rounds to 31, so x01 is 0.5 and X is 0. ry 0 gives Y = 1, since y is flipped.
        const double ry = raw_positions[n][1];
        const double rz = raw_positions[n][2];
        const double x01 = std::min(1.0, std::nearbyint(rx * 62.0 / 32767.0) / 62.0);
        const double y01 = std::min(1.0, std::nearbyint(ry * 62.0 / 32767.0) / 62.0);
        const double z01 = std::clamp(std::nearbyint(rz * 15.0 / 32767.0) / 15.0, -1.0, 1.0);
        const double X = 2.0 * x01 - 1.0;
        const double Y = 1.0 - 2.0 * y01;
        const double Z = z01;

        const Position& lp = last_position[i];
        // The equality tests are negated so that a NaN always counts as a change. The first update
        // of an object is always recorded, while a ramp change alone records nothing.
        const bool changed = !has_last[i] || !(X == lp.x) || !(Y == lp.y) || !(Z == lp.z) ||
                             !same_metadata(metadata[i], last_metadata[i]);
        if (!changed) continue;
        events[i].push_back(OamdEvent{t, X, Y, Z, ramp, metadata[i]});
        last_position[i] = Position{X, Y, Z};
        last_metadata[i] = metadata[i];
        has_last[i] = true;
    }
}

namespace {

// One object's expansion, fed its events in order.  Each event is handled
// once the next one is known (the ramp checks look one event ahead); the
// first event only sets where the object starts.
class Expansion {
public:
    // put_ is used directly only for the rest block of an object with no events; all other blocks
    // go through blocks_.
    Expansion(TrajectoryMode mode, int64_t total, int64_t grid, int64_t delay, int object, const KeyframeSink& put)
        : mode_(mode), total_(total), grid_(grid), delay_(delay), object_(object), put_(put), blocks_(total, put) {}

    // False once nothing more is wanted (an error, the programme's end, or
    // a stop by the block sink).
    bool feed(const OamdEvent& e) {
        if (!going()) return false;
        // The first event only fixes the starting position at sample 0, and its time and ramp are
        // ignored. The second event waits in pending_. From the third on, the waiting event is
        // handled with the new one as its look-ahead.
        if (count_++ == 0) {
            blocks_.add(0, e.x, e.y, e.z, 0, e.metadata);
            px_ = e.x;
            py_ = e.y;
            pz_ = e.z;
            held_ = e.metadata;
            return true;
        }
        if (count_ > 2) handle(pending_, &e);
        pending_ = e;
        return going();
    }

    Status finish() {
        // put_'s answer is ignored here, since nothing follows.
        if (count_ == 0) {
            // No event: the object rests at the centre for the whole
            // programme (one block even when the programme is empty).
            put_(rest_block(total_, 0.0, 0.0, 0.0));
            return Status{};
        }
        // The last waiting event is handled with no look-ahead, so it gets no overlap check. After
        // an error, blocks_ is not finished and no final block is emitted.
        if (count_ > 1 && going()) handle(pending_, nullptr);
        if (!status_.ok()) return status_;
        blocks_.finish();
        return Status{};
    }

private:
    bool going() const { return status_.ok() && !ended_ && !blocks_.stopped(); }

    void handle(const OamdEvent& e, const OamdEvent* next) {
        const int64_t q = grid_time(e.sample, delay_, grid_);
        // An event rounded to the programme's end or later ends the expansion. feed then returns
        // false, so the caller stops reading events.
        if (q >= total_) {
            ended_ = true;
            return;
        }
        if (mode_ == TrajectoryMode::compact) {
            compact(e, q, next);
        } else {
            dense64(e, q, next);
        }
    }

    // Each event becomes one point whose interpolation length is its ramp. An equal grid time is
    // allowed and replaces the earlier point.
    void compact(const OamdEvent& e, int64_t q, const OamdEvent* next) {
        if (blocks_.last_sample() > q) {
            status_ =
                non_monotonic("non_monotonic_compact_position_updates",
                              "compact object position update moved backwards", object_, q, blocks_.last_sample());
            return;
        }
        int64_t ramp = std::max<int64_t>(e.ramp, 0);
        // Example: q = 1024 with ramp 512 against a next event at 1280 ends at 1536, which is past
        // 1280, so this is an error.
        if (next != nullptr && q + ramp > grid_time(next->sample, delay_, grid_)) {
            status_ = non_monotonic("overlapping_compact_position_ramps",
                                    "a new position update arrived before the previous compact ramp finished", object_,
                                    q, q + ramp);
            return;
        }
        double x = e.x, y = e.y, z = e.z;
        // A ramp running past the end is cut there, and the point takes the position reached by
        // then. Example: 256 samples left of a 1024 ramp gives f = 0.25, a quarter of the way from
        // the previous target. px_ still takes the full target.
        if (total_ - q < ramp) {
            const double f = static_cast<double>(total_ - q) / static_cast<double>(ramp);
            x = px_ + f * (e.x - px_);
            y = py_ + f * (e.y - py_);
            z = pz_ + f * (e.z - pz_);
            ramp = total_ - q;
        }
        blocks_.add(q, x, y, z, ramp, e.metadata);
        px_ = e.x;
        py_ = e.y;
        pz_ = e.z;
    }

    // Each ramp is written as grid-spaced steps. If the event lies after the last point, a point
    // at q holds the previous position and metadata, so the earlier block keeps those values until
    // q.
    void dense64(const OamdEvent& e, int64_t q, const OamdEvent* next) {
        if (blocks_.last_sample() > q) {
            status_ = non_monotonic("non_monotonic_position_updates", "object position update moved backwards", object_,
                                    q, blocks_.last_sample());
            return;
        }
        if (blocks_.last_sample() < q) blocks_.add(q, px_, py_, pz_, 0, held_);
        if (e.ramp <= 0) {
            // Same sample as the hold point, so this replaces it with the new position at once.
            blocks_.add(q, e.x, e.y, e.z, 0, e.metadata);
        } else {
            if (next != nullptr) {
                // The ramp is rounded up to whole grid steps. Example: ramp 100 on grid 64 ends at
                // q + 128.
                const int64_t end = q + (e.ramp + grid_ - 1) / grid_ * grid_;
                if (end > grid_time(next->sample, delay_, grid_)) {
                    status_ = non_monotonic("overlapping_position_ramps",
                                            "a new position update arrived before the previous ramp finished", object_,
                                            q, end);
                    return;
                }
            }
            double cx = px_, cy = py_, cz = pz_;
            // Each step covers the fraction grid/remaining of the distance still to go, so the
            // last step lands on the target. Example: grid 64, ramp 100, moving 0 to 1: at q+64, a
            // = 0.64; at q+128, 36 samples remain, so a = 1 and the step reaches 1. Steps stop at
            // the programme's end.
            for (int64_t t = q + grid_; t < total_ && t - grid_ < q + e.ramp; t += grid_) {
                const int64_t remaining = q + e.ramp - (t - grid_);
                const double a = std::min(1.0, static_cast<double>(grid_) / static_cast<double>(remaining));
                cx = cx + a * (e.x - cx);
                cy = cy + a * (e.y - cy);
                cz = cz + a * (e.z - cz);
                blocks_.add(t, cx, cy, cz, grid_, e.metadata);
            }
        }
        px_ = e.x;
        py_ = e.y;
        pz_ = e.z;
        held_ = e.metadata;
    }

    TrajectoryMode mode_;
    int64_t total_;
    int64_t grid_;
    int64_t delay_;
    int object_;
    const KeyframeSink& put_;
    BlockMaker blocks_;
    size_t count_ = 0;
    OamdEvent pending_;
    double px_ = 0.0, py_ = 0.0, pz_ = 0.0;
    ObjectMetadata held_;
    bool ended_ = false;
    Status status_;
};

// The vector sink never stops the expansion. On failure the list is cleared, so no partial track
// is returned.
Status expand_vector(const std::vector<OamdEvent>& events, TrajectoryMode mode, int64_t total, int64_t grid,
                     int64_t delay, int object, std::vector<Keyframe>* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    out->clear();
    if (Status st = check_grid(grid); !st.ok()) return st;
    const KeyframeSink put = [out](const Keyframe& k) {
        out->push_back(k);
        return true;
    };
    Expansion expansion(mode, total, grid, delay, object, put);
    for (const OamdEvent& e : events) {
        if (!expansion.feed(e)) break;
    }
    const Status st = expansion.finish();
    if (!st.ok()) out->clear();
    return st;
}

}  // namespace

Status expand_compact(const std::vector<OamdEvent>& events, int64_t total, uint32_t /*rate*/, int64_t grid,
                      int64_t delay, int object, std::vector<Keyframe>* out) {
    return expand_vector(events, TrajectoryMode::compact, total, grid, delay, object, out);
}

Status expand_dense64(const std::vector<OamdEvent>& events, int64_t total, uint32_t /*rate*/, int64_t grid,
                      int64_t delay, int object, std::vector<Keyframe>* out) {
    return expand_vector(events, TrajectoryMode::dense64, total, grid, delay, object, out);
}

// A failure to read the events is returned before finish. A stop by feed ends for_each with
// success and is then completed by finish.
Status expand_events(const ObjectEvents& events, TrajectoryMode mode, int64_t total, int64_t grid, int64_t delay,
                     int object, const KeyframeSink& put) {
    if (Status st = check_grid(grid); !st.ok()) return st;
    Expansion expansion(mode, total, grid, delay, object, put);
    const Status read = events.for_each([&](const OamdEvent& e) { return expansion.feed(e); });
    if (!read.ok()) return read;
    return expansion.finish();
}

std::string TrajectoryBuilder::track_name(int n) {
    return "JOC_Object_" + std::to_string(n);
}

// The spill replaces the builder's file only when it opened; otherwise the builder is unchanged.
// Each object's list uses it from its next push_back on.
Status TrajectoryBuilder::spill_to(const std::string& directory) {
    auto spill = std::make_unique<EventSpill>();
    const Status opened = spill->open(directory);
    if (!opened.ok()) return opened;
    spill_ = std::move(spill);
    for (ObjectEvents& e : events) e.spill_to(spill_.get());
    return Status{};
}

Status TrajectoryBuilder::spill_to(int folder, const std::string& shown) {
    auto spill = std::make_unique<EventSpill>();
    const Status opened = spill->open(folder, shown);
    if (!opened.ok()) return opened;
    spill_ = std::move(spill);
    for (ObjectEvents& e : events) e.spill_to(spill_.get());
    return Status{};
}

// A write error of the spill, which push_back does not report, is returned here. A fixed object
// gives its rest block, and put's answer is ignored.
Status TrajectoryBuilder::blocks(int n, int64_t total, TrajectoryMode mode, const KeyframeSink& put) const {
    if (n < 1 || n > kObjects) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "no such object");
    if (spill_ && !spill_->error().ok()) return spill_->error();
    const int i = n - 1;
    if (fixed[i]) {
        const Position& p = fixed_position[i];
        put(rest_block(total, p.x, p.y, p.z));
        return Status{};
    }
    return expand_events(events[i], mode, total, grid, delay, n, put);
}

// Tracks are named JOC_Object_1 onwards. After a failure, out keeps the tracks already built.
Status TrajectoryBuilder::build(int64_t total, TrajectoryMode mode, std::vector<Track>* out) const {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    out->clear();
    out->reserve(kObjects);
    for (int n = 1; n <= kObjects; ++n) {
        Track track;
        track.name = track_name(n);
        const Status st = blocks(n, total, mode, [&track](const Keyframe& k) {
            track.blocks.push_back(k);
            return true;
        });
        if (!st.ok()) return st;
        out->push_back(std::move(track));
    }
    return Status{};
}

// ---- event spill -------------------------------------------------------------

EventSpill::~EventSpill() {
    if (fd_ >= 0) ::close(fd_);
}

// An empty directory means the current one. A failure to reach the folder is described by the
// walk; a failure to open it is described by errno.
Status EventSpill::open(const std::string& directory) {
    const std::string dir = directory.empty() ? std::string(".") : directory;
    fs_utf8::HeldFolder folder;
    const fs_utf8::WalkFailure walked = folder.hold(dir);
    const int fd = walked.ok() ? folder.open(nullptr, false) : -1;
    if (fd < 0) {
        const std::string head = "cannot make a temporary file for the trajectories in ";
        return Status::fail(KYR_ERR_OUTPUT_OPEN, "output",
                            walked.ok() ? head + fs_utf8::shown_path(dir) + ": " + fs_utf8::system_reason(errno)
                                        : walked.message(head, dir));
    }
    return open(fd, dir);
}

Status EventSpill::open(int folder, const std::string& shown) {
    // Opening again closes the earlier file first.
    if (fd_ >= 0) ::close(fd_);
    // An unnamed file where the system has them; otherwise a fresh name,
    // created exclusively and removed at once.
    fd_ = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // errno is saved at once, because the calls that follow may overwrite it.
    int error = errno;
    if (fd_ < 0) {
        fs_utf8::MadeFile named;
        // Where unnamed files are not supported, the named file's failure
        // says why.
        const int made = named.create_unique_in(folder, shown, "kyr_trajectory_events.", ".tmp", 0600);
        error = made;
        if (made == 0) {
            // A separate close-on-exec descriptor is taken, so the file stays reachable through
            // fd_ independently of named.
            fd_ = ::fcntl(named.descriptor(), F_DUPFD_CLOEXEC, 0);
            error = errno;
        }
        // Removed at once (when its name still leads to it): the descriptor
        // is all that is used.
        named.remove();
    }
    if (fd_ < 0) {
        return Status::fail(KYR_ERR_OUTPUT_OPEN, "output",
                            "cannot make a temporary file for the trajectories in " + fs_utf8::shown_path(shown) +
                                ": " + fs_utf8::system_reason(error));
    }
    // A fresh file starts empty, with its end at 0 and no error.
    dir_ = shown;
    end_ = 0;
    error_ = Status{};
    return Status{};
}

// Writes go at end_, looping over partial writes and EINTR. A write of zero bytes counts as
// ENOSPC. A failure stays in error_, and every later append refuses. *at gets the start offset
// only on success.
bool EventSpill::append(const void* bytes, size_t size, uint64_t* at) {
    if (fd_ < 0 || !error_.ok()) return false;
    const auto* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            error_ = Status::fail(KYR_ERR_OUTPUT_WRITE, "output",
                                  "cannot write the trajectories' temporary file in " + fs_utf8::shown_path(dir_) +
                                      ": " + fs_utf8::system_reason(error));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    *at = end_;
    end_ += size;
    return true;
}

// A short file sets errno to EIO, so callers that report errno give a reason. Otherwise errno is
// left as pread set it.
bool EventSpill::read(uint64_t at, void* bytes, size_t size) const {
    auto* p = static_cast<char*>(bytes);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // the file ends before what was written there
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- object events -----------------------------------------------------------

void ObjectEvents::push_back(const OamdEvent& event) {
    // Events gather in tail_. Once tail_ holds kBatch events and a spill is set, the whole tail is
    // written as one batch and its offset kept. Event i of the spilled part is then at batch i /
    // kBatch, offset (i % kBatch) times the event size.
    tail_.push_back(event);
    if (spill_ == nullptr || tail_.size() < kBatch) return;
    uint64_t at = 0;
    // A failed spill keeps the events in memory; the builder reports it.
    if (!spill_->append(tail_.data(), tail_.size() * sizeof(OamdEvent), &at)) return;
    batches_.push_back(at);
    spilled_ += tail_.size();
    tail_.clear();
}

OamdEvent ObjectEvents::operator[](size_t i) const {
    // Indexes from spilled_ on are still in memory. A failed read gives a default-constructed
    // event.
    if (i >= spilled_) return tail_[i - spilled_];
    OamdEvent e;
    if (!spill_->read(batches_[i / kBatch] + (i % kBatch) * sizeof(OamdEvent), &e, sizeof e)) return OamdEvent{};
    return e;
}

Status ObjectEvents::for_each(const std::function<bool(const OamdEvent&)>& visit) const {
    if (!batches_.empty()) {
        // One buffer of kBatch events is reused for every batch. Spilled batches come first and
        // then the tail, which is the order of push_back. A visitor answering false ends the walk
        // with success.
        std::vector<OamdEvent> batch(kBatch);
        for (const uint64_t at : batches_) {
            if (!spill_->read(at, batch.data(), kBatch * sizeof(OamdEvent))) {
                const int error = errno;
                return Status::fail(KYR_ERR_OUTPUT_WRITE, "output",
                                    "cannot read the trajectories' temporary file in " +
                                        fs_utf8::shown_path(spill_->directory()) + ": " +
                                        fs_utf8::system_reason(error));
            }
            for (const OamdEvent& e : batch) {
                if (!visit(e)) return Status{};
            }
        }
    }
    for (const OamdEvent& e : tail_) {
        if (!visit(e)) return Status{};
    }
    return Status{};
}

}  // namespace kyr::adm
