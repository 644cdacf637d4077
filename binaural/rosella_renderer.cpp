/*
 * Validates Rosella render options and models, then opens the binaural runtime by copying both
 * into the pimpl state and building the direction fields, the room impulse, the per-source
 * filters, the banks and the chunk buffers. check and open share the same validation order
 * (options, direction tables, room tables), so check reports what open would refuse without
 * building anything. Core::set_source fills one source's two-ear filter slice and room send, and
 * skips the work when the cached position, mode and LFE flag already match. The remaining members
 * read or forward Impl state.
 */
#include "binaural/rosella_renderer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "binaural/rosella_core.h"

namespace kyr::hrtf {

namespace rosella {

namespace {

// Exact floating-point equality: a position that moves by any amount, however small, counts as new
// and is evaluated again.
bool same_position(const SourceCache& c, const std::array<double, 3>& p) {
    return c.x == p[0] && c.y == p[1] && c.z == p[2];
}

}  // namespace

Status Core::set_source(int index, const std::array<double, 3>& position, int mode, bool lfe) {
    SourceCache& c = cache[static_cast<size_t>(index)];
    // Each source owns 2 * kHybridBands consecutive filter values (both ears), so source 3 starts
    // at 6 * kHybridBands.
    Complex* filters = direct.data() + static_cast<size_t>(index) * 2 * kHybridBands;
    if (lfe) {
        // LFE records are cached with mode 0 and are never counted in evaluations, whatever mode
        // the caller passes.
        if (c.lfe && c.mode == 0 && same_position(c, position)) return {};
        const DirectSend& d = special_lfe_direct();
        std::copy(d.h.begin(), d.h.end(), filters);
        room_sends[static_cast<size_t>(index)] = d.room_send;
        c = SourceCache{true, 0, position[0], position[1], position[2]};
        return {};
    }
    // A cached LFE entry never matches here, so a source that switches from LFE to object is
    // always evaluated again.
    if (!c.lfe && c.mode == mode && same_position(c, position)) return {};
    const DirectSend d = direct_and_room_send(tables, *left_field, *right_field, position, mode);
    // Counted only when the model is actually evaluated, which is what source_evaluations reports.
    ++evaluations[static_cast<size_t>(index)];
    std::copy(d.h.begin(), d.h.end(), filters);
    room_sends[static_cast<size_t>(index)] = d.room_send;
    c = SourceCache{false, mode, position[0], position[1], position[2]};
    return {};
}

}  // namespace rosella

using rosella::render_fail;

namespace {

constexpr std::array<double, 3> kStraightAhead{0.0, 1.0, 0.0};
constexpr int kOpenMode = 3;  // open builds every source's filters in the mid profile
constexpr const char* kAlternateRoom = "alternate Rosella table-A room mode";

Status check_options(const RosellaRenderOptions& o) {
    if (o.chunk_frames < 1) return render_fail(KYR_ERR_INVALID_ARGUMENT, "chunk_frames must be positive");
    if (o.room_impulse_slots < 1) return render_fail(KYR_ERR_INVALID_ARGUMENT, "room_impulse_slots must be positive");
    // Written as a negation so that NaN, which fails every comparison, is rejected along with
    // negative values.
    if (!(o.tail_seconds >= 0.0)) return render_fail(KYR_ERR_INVALID_ARGUMENT, "tail_seconds must be non-negative");
    if (!std::isfinite(o.output_gain)) return render_fail(KYR_ERR_INVALID_ARGUMENT, "output_gain must be finite");
    if (o.object_delay_samples < 0) {
        return render_fail(KYR_ERR_INVALID_ARGUMENT, "object_delay_samples must be non-negative");
    }
    if (o.filterbank != 1 && o.filterbank != 2)
        return render_fail(KYR_ERR_INVALID_ARGUMENT, "unknown Rosella filterbank");
    // The mode indexes the model's distance profiles; the callers pass 1 to 3.
    if (o.mode < 1 || o.mode > 3)
        return render_fail(KYR_ERR_INVALID_ARGUMENT, "Rosella distance mode must be 1, 2 or 3");
    return {};
}

Status check_model(const RosellaModel& model, int mode) {
    const rosella::RosellaTables tables = rosella::tables_of(model);
    // Tables are checked for both the open mode, in which open builds every source's filters, and
    // the mode used for rendering.
    const int modes[2] = {kOpenMode, mode};
    Status s = rosella::check_direction_tables(tables, modes);
    if (!s.ok()) return s;
    // The alternate room mode never runs the room tables; open refuses it
    // with its own code once the copies are made.
    if (!rosella::alternate_room_mode(tables)) return rosella::check_room_tables(tables);
    return {};
}

bool all_finite(const std::vector<std::complex<double>>& values) {
    return std::all_of(values.begin(), values.end(), [](const std::complex<double>& c) {
        return std::isfinite(c.real()) && std::isfinite(c.imag());
    });
}

}  // namespace

RosellaRuntime::RosellaRuntime() : impl_(std::make_unique<Impl>()) {}

RosellaRuntime::~RosellaRuntime() = default;

Status RosellaRuntime::check(const RosellaModel& model, const RosellaRenderOptions& options) {
    Status s = check_options(options);
    if (!s.ok()) return s;
    s = check_model(model, options.mode);
    if (!s.ok()) return s;
    // Reached only after the model checks pass, so a malformed model reports its table error
    // before the alternate room mode is reported.
    if (rosella::alternate_room_mode(rosella::tables_of(model))) {
        return render_fail(KYR_ERR_NOT_SUPPORTED, kAlternateRoom);
    }
    return {};
}

Status RosellaRuntime::open(const RosellaModel& model, const RosellaRenderOptions& options) {
    Impl& im = *impl_;
    // A second open without a reset is refused; the existing state stays as it is.
    if (im.open) return render_fail(KYR_ERR_STATE, "Rosella runtime is already open");
    Status s = check_options(options);
    if (!s.ok()) return s;
    s = check_model(model, options.mode);
    if (!s.ok()) return s;
    return rosella::guarded("opening the Rosella runtime", [&]() -> Status {
        im.model = model;
        im.options = options;
        // Fields are built from the runtime's own copy, so the core's pointers refer to Impl
        // storage and not to the caller's model.
        rosella::logical_field(rosella::tables_of(im.model).left_direction_field, im.left_field);
        rosella::logical_field(rosella::tables_of(im.model).right_direction_field, im.right_field);

        rosella::Core& core = im.core;
        core.model = &im.model;
        core.tables = rosella::tables_of(im.model);
        core.left_field = &im.left_field;
        core.right_field = &im.right_field;
        // Frees the previous room before the new one is allocated, so two impulses never exist at
        // the same time.
        core.room.reset();
        core.room = std::make_unique<rosella::RoomFir>(core.tables, options.room_impulse_slots);
        if (!core.room->ready()) return render_fail(KYR_ERR_NOT_SUPPORTED, kAlternateRoom);
        if (!core.room->taps_finite()) {
            return render_fail(KYR_ERR_HRTF_FORMAT, "Rosella model room impulse is not finite");
        }

        core.direct.assign(rosella::kFilterValues, std::complex<double>());
        core.room_sends.fill(0.0);
        // Clears the cache before every source is set straight ahead, so entries left by an
        // earlier open cannot cause a source to be skipped.
        core.cache.fill(rosella::SourceCache{});
        for (int source = 0; source < rosella::kSources; ++source) {
            s = core.set_source(source, kStraightAhead, kOpenMode, false);
            if (!s.ok()) return s;
        }
        if (!all_finite(core.direct)) return render_fail(KYR_ERR_HRTF_FORMAT, "Rosella model filters are not finite");

        const auto kind = static_cast<RosellaBankKind>(options.filterbank);
        for (auto& bank : im.analysis) {
            bank.reset();
            bank = RosellaBank::create(kind, 1);
        }
        for (auto& bank : im.synthesis) {
            bank.reset();
            bank = RosellaBank::create(kind, 1);
        }

        // One chunk of 1536-sample frames; for example, 64 frames give 98304 samples per source
        // plane and 98304 / 64 = 1536 room slots.
        const size_t capacity = static_cast<size_t>(options.chunk_frames) * 1536;
        im.input.assign(capacity * rosella::kSources, 0.0f);
        im.room_input.assign(capacity / 64 * rosella::kHybridBands, std::complex<double>());
        im.buffered = 0;
        im.output.clear();
        // The open flag is set only after everything is built, so a failure anywhere above leaves
        // the runtime closed.
        im.open = true;
        im.finished = false;
        im.input_samples = 0;
        im.processed_input_samples = 0;
        im.rendered_samples = 0;
        im.metadata_block_updates = 0;
        return {};
    });
}

void RosellaRuntime::set_fixed_position(int object, const double* xyz) {
    // Null is ignored; otherwise three doubles are read from xyz.
    if (xyz == nullptr) return;
    impl_->timeline.set_fixed_position(object, {xyz[0], xyz[1], xyz[2]});
}

const std::vector<double>& RosellaRuntime::output() const {
    return impl_->output;
}

int64_t RosellaRuntime::input_samples() const {
    return impl_->input_samples;
}

int64_t RosellaRuntime::processed_input_samples() const {
    return impl_->processed_input_samples;
}

int64_t RosellaRuntime::metadata_block_updates() const {
    return impl_->metadata_block_updates;
}

const timeline::OamdPositionTimeline& RosellaRuntime::timeline() const {
    return impl_->timeline;
}

bool RosellaRuntime::is_open() const {
    return impl_->open;
}

bool RosellaRuntime::is_finished() const {
    return impl_->finished;
}

uint64_t RosellaRuntime::source_evaluations() const {
    return impl_->core.total_evaluations();
}

void RosellaRuntime::set_threads(unsigned participants) {
    impl_->workers.configure(participants);
}

}  // namespace kyr::hrtf
