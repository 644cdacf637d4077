// The threads of kyr_cli that are inside a write to standard output or
// standard error.  A reader that stops draining a pipe leaves such a write
// blocked; once a signal has asked the run to end, the signal watcher
// (cli_signals.h) points the stuck descriptor at /dev/null and interrupts
// the threads listed here, so that the run can end and clean up.
#pragma once

#include <pthread.h>

#include <functional>

namespace kyr::cli {

// Lists the calling thread for its lifetime: put one around every write of
// the tool's own to standard output or error made on a thread other than
// the main thread (the event lines, which the library's threads deliver).
class StreamWrite {
public:
    StreamWrite();
    ~StreamWrite();
    StreamWrite(const StreamWrite&) = delete;
    StreamWrite& operator=(const StreamWrite&) = delete;

private:
    bool listed_ = false;
};

// Calls `visit` for every thread inside a StreamWrite, under the list's
// lock: none of them leaves its StreamWrite meanwhile.
void for_each_stream_writer(const std::function<void(pthread_t)>& visit);

}  // namespace kyr::cli
