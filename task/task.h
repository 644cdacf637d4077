// One conversion task from start to end: kyr::task::run, whose steps
// prepare the input (settings and validation, the copy of a container's
// track, the survey of the stream, the core decode, the frame count, the
// metadata report) and then convert it.
#pragma once

#include <string>

#include "base/status.h"
#include "kyr_task.h"

namespace kyr::task {

// The caller's JSON report of a task's result (kyr_task_execute_reported):
// its path, and how its write ended.
struct ResultReport {
    std::string path;
    bool written = false;
    int error = 0;       // errno of why it was not written
    std::string reason;  // why it was not written; written into a folder moved meanwhile, where it is
};

// Runs the task on the calling thread.  `sink` and `result` may be null.
// With `report` (and then a result), its path is walked with the task's
// other written names and, once the task has ended however it ended and
// the result is final (a failure never reports success), the result's JSON
// text and a line feed are written there, through the folders the task
// holds and before the folders it made are removed when empty.
Status run(const kyr_task_config& config, const kyr_event_sink* sink, kyr_task_result* result,
           ResultReport* report = nullptr);

}  // namespace kyr::task
