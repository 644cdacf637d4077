// The per-task event bus: stamps, numbers, filters and delivers kyr_event
// records to the caller's kyr_event_sink.  Numbering and delivery run under
// one lock, so sequence numbers increase in delivery order and the callback
// is never entered by two threads at once.  Building and delivering an event
// allocates nothing.  A message longer than the record's 255 bytes is cut
// between two characters or escapes ("\x0B", utf8::unit_length), never
// inside one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "kyr_task.h"

namespace kyr::telemetry {

// "idle", "input", "metadata", "decode", "joc", "render", "output", "done";
// "unknown" for any other value.
const char* stage_name(uint32_t stage) noexcept;

class EventBus {
public:
    // Copies the sink (may be null); delivery is enabled when a sink with a
    // callback was given.  The clock starts here.
    explicit EventBus(const kyr_event_sink* sink) noexcept;
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Totals carried by every later event.
    void set_totals(uint64_t frames_total, uint64_t samples_total) noexcept;

    // Seconds since construction on the steady clock.
    double elapsed_seconds() const noexcept;

    // Builds and delivers one event.
    void emit(uint32_t type, kyr_stage stage, uint32_t level, std::string_view message,
              kyr_error code = KYR_OK) noexcept;

    // Builds and delivers one KYR_EVENT_PROGRESS at the current stage.
    void progress(uint64_t frames_done, uint64_t samples_done, uint64_t output_samples, uint64_t reserved,
                  double output_seconds) noexcept;

    // Makes `stage` current and emits KYR_EVENT_STAGE with the message.
    void stage(kyr_stage stage, std::string_view message) noexcept;

    // KYR_EVENT_ERROR at the current stage: "<stage word>: <message>", or the
    // message alone when the stage word is empty.  A message that does not
    // fit after the word keeps its start and its end around "...".
    void error(kyr_error code, std::string_view stage_word, std::string_view message) noexcept;

    // KYR_EVENT_WARNING at the current stage: "<field>: <message>" (a
    // validation warning), fitted as error() fits it.
    void warning(std::string_view field, std::string_view message) noexcept;

    // Delivers an already built event (no numbering, no stamping).
    void publish(const kyr_event& event) noexcept;

    kyr_stage current_stage() const noexcept;
    bool enabled() const noexcept { return enabled_; }

private:
    using Clock = std::chrono::steady_clock;

    // Callers hold the lock.
    void stamp(kyr_event& event, uint32_t type, uint32_t stage) noexcept;
    void deliver(const kyr_event& event) noexcept;
    // The message alone when `name` is empty, else "<name>: <message>".
    void emit_locked(uint32_t type, uint32_t stage, uint32_t level, kyr_error code, std::string_view name,
                     std::string_view message) noexcept;

    kyr_event_sink sink_{};
    bool enabled_ = false;
    Clock::time_point start_;
    mutable std::mutex mutex_;
    uint64_t sequence_ = 0;
    uint64_t frames_total_ = 0;
    uint64_t samples_total_ = 0;
    uint32_t current_stage_ = KYR_STAGE_IDLE;
};

}  // namespace kyr::telemetry
