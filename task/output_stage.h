// The output stage: takes one OutputJob per audio frame from the render
// stage and writes it: the objects16 intermediate (when kept), then the
// product's sink.
#pragma once

#include <ostream>
#include <string>

#include "task/pipeline.h"

namespace kyr::task {

class OutputSink;

inline constexpr const char* kObjects16WriteFailed = "cannot write the objects16 intermediate";

// What the driver hands the stage; all owned by the driver and alive until
// the stage's thread has been joined.
struct OutputStageInputs {
    FrameRing<OutputJob>* ring = nullptr;
    std::ostream* objects16 = nullptr;  // the intermediate file, or null when not kept
    std::string objects16_path;         // its path, for messages
    OutputSink* sink = nullptr;
    FailureBoard* board = nullptr;
    OutputProgress* progress = nullptr;
    double* seconds = nullptr;  // receives the busy time
};

// Body of the stage's thread.  Always ends by marking the progress finished
// and aborting its ring.
void run_output_stage(const OutputStageInputs& in);

}  // namespace kyr::task
