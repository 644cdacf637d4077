#include "cli/cli_streams.h"

#include <array>
#include <mutex>

namespace kyr::cli {

namespace {

// The writing threads; a fixed table, so that listing never allocates.  At
// most a few threads write at once (the library delivers one event at a
// time); one that finds the table full goes unlisted.
struct Writers {
    std::mutex mutex;
    std::array<pthread_t, 32> threads{};
    std::array<bool, 32> used{};
};

Writers& writers() {
    static Writers* const table = new Writers();  // outlives every thread
    return *table;
}

}  // namespace

StreamWrite::StreamWrite() {
    Writers& w = writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (size_t i = 0; i < w.used.size(); ++i) {
        if (w.used[i]) continue;
        w.used[i] = true;
        w.threads[i] = pthread_self();
        listed_ = true;
        return;
    }
}

StreamWrite::~StreamWrite() {
    if (!listed_) return;
    Writers& w = writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    const pthread_t self = pthread_self();
    for (size_t i = 0; i < w.used.size(); ++i) {
        if (w.used[i] && pthread_equal(w.threads[i], self) != 0) {
            w.used[i] = false;
            return;
        }
    }
}

void for_each_stream_writer(const std::function<void(pthread_t)>& visit) {
    Writers& w = writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (size_t i = 0; i < w.used.size(); ++i) {
        if (w.used[i]) visit(w.threads[i]);
    }
}

}  // namespace kyr::cli
