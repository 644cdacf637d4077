// Events of a conversion task collected by a test, with a cancel request
// when a chosen frame is announced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kyr_task.h"

namespace kyr::e2e {

// Keeps a copy of every event the sink delivers, in arrival order. The sink hands the task `this`
// as its user data, so the log must outlive the run and must not move while it runs.
struct EventLog {
    std::vector<kyr_event> events;
    kyr_cancel_token* cancel = nullptr;
    int64_t cancel_at_frame = -1;

    static void on_event(void* user, const kyr_event* e) {
        auto* self = static_cast<EventLog*>(user);
        self->events.push_back(*e);
        // A cancel is requested when a frame event's message starts with "frame N " for N =
        // cancel_at_frame. The trailing space keeps 10 from matching "frame 100 ". With no token
        // set, nothing is requested.
        if (self->cancel != nullptr && e->type == KYR_EVENT_FRAME &&
            std::string(e->message).rfind("frame " + std::to_string(self->cancel_at_frame) + " ", 0) == 0) {
            kyr_cancel_token_request(self->cancel);
        }
    }
    kyr_event_sink sink() {
        kyr_event_sink s{};
        s.struct_size = sizeof(s);
        s.callback = &EventLog::on_event;
        s.user = this;
        return s;
    }
    size_t count(uint32_t type) const {
        size_t n = 0;
        for (const auto& e : events) n += e.type == type ? 1 : 0;
        return n;
    }
    // Returns the latest event of that type, or null if there is none. The pointer is valid only
    // until events grows again.
    const kyr_event* last(uint32_t type) const {
        const kyr_event* found = nullptr;
        for (const auto& e : events) {
            if (e.type == type) found = &e;
        }
        return found;
    }
    std::vector<std::string> messages(uint32_t type) const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.type == type) out.emplace_back(e.message);
        }
        return out;
    }
};

}  // namespace kyr::e2e
