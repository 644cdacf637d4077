/*
 * Both functions read the held name's whereabouts once and word them through fs_utf8::moved_words;
 * tell_if_moved also warns on the bus when the file moved.
 */
#include "task/moved_files.h"

#include "task/event_bus.h"

namespace kyr::task {

std::string moved_place(const fs_utf8::HeldName& name) {
    return fs_utf8::moved_words(name.whereabouts());
}

fs_utf8::Whereabouts tell_if_moved(telemetry::EventBus& bus, kyr_stage stage, const fs_utf8::HeldName& name) {
    const fs_utf8::Whereabouts where = name.whereabouts();
    if (where.moved) bus.emit(KYR_EVENT_OUTPUT_MOVED, stage, KYR_LEVEL_WARNING, fs_utf8::moved_words(where));
    return where;
}

}  // namespace kyr::task
