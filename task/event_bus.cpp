/*
 * Builds kyr_event records for one task and hands them to the caller's sink. Each public method
 * takes the mutex first. stamp() then zeroes and numbers the record and fills in time, totals and
 * stage name. emit_locked() adds the code, level and message, and deliver() filters by type range
 * before calling the callback. stage() sets the stage that later error, warning and progress
 * events carry, while publish() passes on a caller-built record without stamping or numbering it.
 */
#include "task/event_bus.h"

#include <cstring>

#include "base/constants.h"
#include "base/utf8_text.h"

namespace kyr::telemetry {

namespace {

constexpr uint32_t kEventSize = 408;

// Appends `part` to the NUL-terminated text in `dst` (capacity bytes), cut so
// that the text stays at most capacity - 1 bytes, between two characters or
// escapes (a message shows texts from outside escaped: "\x1B" is never
// left as "\x1").
void append_cut(char* dst, size_t capacity, size_t& used, std::string_view part) noexcept {
    // `used` carries the length across calls so appends chain; with no room beside the terminator
    // the text is left as it is.
    if (used + 1 >= capacity) return;
    // The longest prefix of `part` that fits the room without splitting a unit: with capacity 8
    // and used 5, at most 2 bytes are taken.
    const size_t n = utf8::whole_units_prefix(part, capacity - 1 - used);
    if (n > 0) std::memcpy(dst + used, part.data(), n);
    used += n;
    dst[used] = '\0';
}

// Appends `message` whole when it fits; otherwise its start and its end
// around "...", each cut between two characters or escapes, so that what a
// message says last (the system's reason after a path, say) is never what
// is lost.
void append_ends(char* dst, size_t capacity, size_t& used, std::string_view message) noexcept {
    if (used + 1 >= capacity) return;
    const size_t room = capacity - 1 - used;
    // Below 16 bytes of room a head and tail would each be too short to help, so the message is
    // just cut at its end.
    if (message.size() <= room || room < 16) {
        append_cut(dst, capacity, used, message);
        return;
    }
    // With room 100 and a 150-byte message: tail = 48, head up to 49, and with "..." the three
    // parts fill at most 100 bytes.
    const size_t tail = (room - 3) / 2;
    const size_t head = utf8::whole_units_prefix(message, room - 3 - tail);
    const size_t from = utf8::whole_units_suffix(message, tail);
    append_cut(dst, capacity, used, message.substr(0, head));
    append_cut(dst, capacity, used, "...");
    append_cut(dst, capacity, used, message.substr(from));
}

}  // namespace

const char* stage_name(uint32_t stage) noexcept {
    switch (stage) {
        case KYR_STAGE_IDLE: return "idle";
        case KYR_STAGE_INPUT: return "input";
        case KYR_STAGE_METADATA: return "metadata";
        case KYR_STAGE_DECODE: return "decode";
        case KYR_STAGE_JOC: return "joc";
        case KYR_STAGE_RENDER: return "render";
        case KYR_STAGE_OUTPUT: return "output";
        case KYR_STAGE_DONE: return "done";
        default: return "unknown";
    }
}

// The sink struct is copied, so the caller's struct need not outlive this call; only its `user`
// pointer is kept as given.
EventBus::EventBus(const kyr_event_sink* sink) noexcept : start_(Clock::now()) {
    if (sink != nullptr) {
        sink_ = *sink;
        enabled_ = sink_.callback != nullptr;
    }
}

void EventBus::set_totals(uint64_t frames_total, uint64_t samples_total) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_total_ = frames_total;
    samples_total_ = samples_total;
}

double EventBus::elapsed_seconds() const noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    return static_cast<double>(ns.count()) / 1e9;
}

kyr_stage EventBus::current_stage() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<kyr_stage>(current_stage_);
}

void EventBus::stamp(kyr_event& event, uint32_t type, uint32_t stage) noexcept {
    // Zeroing leaves every field the caller does not set at 0 and the text arrays empty and
    // terminated.
    std::memset(static_cast<void*>(&event), 0, sizeof(event));
    event.struct_size = kEventSize;
    event.type = type;
    // Pre-increment makes the first event number 1; the caller's lock keeps numbers unique and in
    // delivery order.
    event.sequence = ++sequence_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    // Nanoseconds become microseconds through a double: 1.5 s gives 1500000.
    event.timestamp_us = static_cast<uint64_t>(static_cast<double>(ns.count()) / 1e9 * 1e6);
    event.frames_total = frames_total_;
    event.samples_total = samples_total_;
    event.stage = stage;
    // 0 while totals are known and -1 while they are not; progress() overwrites it with the real
    // fraction.
    event.fraction = frames_total_ != 0 ? 0.0 : -1.0;
    event.elapsed_seconds = elapsed_seconds();
    size_t used = 0;
    append_cut(event.stage_name, sizeof(event.stage_name), used, stage_name(stage));
}

void EventBus::deliver(const kyr_event& event) noexcept {
    if (!enabled_) return;
    // `min_type` is a lower bound on the event type, and a `max_type` of 0 sets no upper bound.
    if (event.type < sink_.min_type) return;
    if (sink_.max_type != 0 && event.type > sink_.max_type) return;
    sink_.callback(sink_.user, &event);
}

void EventBus::emit_locked(uint32_t type, uint32_t stage, uint32_t level, kyr_error code, std::string_view name,
                           std::string_view message) noexcept {
    kyr_event event;
    stamp(event, type, stage);
    event.code = static_cast<int32_t>(code);
    event.level = level;
    size_t used = 0;
    // Without a name the message is only cut at its end; with one, the name comes first and the
    // message keeps its start and end.
    if (name.empty()) {
        append_cut(event.message, sizeof(event.message), used, message);
    } else {
        append_cut(event.message, sizeof(event.message), used, name);
        append_cut(event.message, sizeof(event.message), used, ": ");
        append_ends(event.message, sizeof(event.message), used, message);
    }
    deliver(event);
}

void EventBus::emit(uint32_t type, kyr_stage stage, uint32_t level, std::string_view message, kyr_error code) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    emit_locked(type, static_cast<uint32_t>(stage), level, code, {}, message);
}

void EventBus::progress(uint64_t frames_done, uint64_t samples_done, uint64_t output_samples, uint64_t reserved,
                        double output_seconds) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    kyr_event event;
    stamp(event, KYR_EVENT_PROGRESS, current_stage_);
    event.level = KYR_LEVEL_TRACE;
    event.frames_done = frames_done;
    event.samples_done = samples_done;
    event.output_samples = output_samples;
    event.reserved1 = reserved;
    event.output_seconds = output_seconds;
    // With 30 of 120 frames done, the fraction is 0.25.
    event.fraction = frames_total_ != 0 ? static_cast<double>(frames_done) / static_cast<double>(frames_total_) : -1.0;
    // Samples over kSampleRate give seconds of audio, which over wall-clock seconds give the
    // speed: 10 s of audio in 2 s reads 5.0.
    event.speed =
        event.elapsed_seconds > 0.0 ? static_cast<double>(samples_done) / kSampleRate / event.elapsed_seconds : 0.0;
    deliver(event);
}

void EventBus::stage(kyr_stage stage, std::string_view message) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stage is set before emitting, so the stage event itself carries the new stage.
    current_stage_ = static_cast<uint32_t>(stage);
    emit_locked(KYR_EVENT_STAGE, current_stage_, KYR_LEVEL_INFO, KYR_OK, {}, message);
}

void EventBus::error(kyr_error code, std::string_view stage_word, std::string_view message) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    emit_locked(KYR_EVENT_ERROR, current_stage_, KYR_LEVEL_ERROR, code, stage_word, message);
}

void EventBus::warning(std::string_view field, std::string_view message) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    emit_locked(KYR_EVENT_WARNING, current_stage_, KYR_LEVEL_WARNING, KYR_OK, field, message);
}

// Nothing is stamped here, so `sequence_` does not advance, but the sink's type filter still
// applies.
void EventBus::publish(const kyr_event& event) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    deliver(event);
}

}  // namespace kyr::telemetry
