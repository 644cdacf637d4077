// The output stage: takes one OutputJob per audio frame from the render
// stage and writes it: the objects16 intermediate (when kept), then the ADM
// trajectory builder and master, or the PCM spool.
#pragma once

#include <ostream>

#include "task/pipeline.h"

namespace kyr::adm {
class TrajectoryBuilder;
}
namespace kyr::io {
class AdmBwfWriter;
}

namespace kyr::task {

class PcmSpool;

inline constexpr const char* kObjects16WriteFailed = "cannot write the objects16 intermediate";

// What the driver hands the stage; all owned by the driver and alive until
// the stage's thread has been joined.
struct OutputStageInputs {
    FrameRing<OutputJob>* ring = nullptr;
    std::ostream* objects16 = nullptr;  // the intermediate file, or null when not kept
    bool adm_output = false;
    bool speaker_output = false;
    bool binaural_output = false;
    adm::TrajectoryBuilder* trajectories = nullptr;
    io::AdmBwfWriter* adm_writer = nullptr;
    PcmSpool* spool = nullptr;
    FailureBoard* board = nullptr;
    OutputProgress* progress = nullptr;
    double* seconds = nullptr;  // receives the busy time
};

// Body of the stage's thread.  Always ends by marking the progress finished
// and aborting its ring.
void run_output_stage(const OutputStageInputs& in);

}  // namespace kyr::task
