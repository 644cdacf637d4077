// The bitstream stage over arbitrary stream bytes: syncframe grouping, the
// container search, JOC and OAMD parsing, the bed plan and the object
// rebuild, with silent core PCM.  The first byte chooses the stream
// configuration (-1 to 4); at most 16 audio frames are handed over.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/eac3kyr_core.h"
#include "task/bitstream_stage.h"

namespace {

constexpr uint64_t kFrameLimit = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const ekyr::RendererPtr renderer = ekyr::make_renderer();
    if (!renderer) return 0;
    const int config = static_cast<int>(data[0] % 6) - 1;
    const bool seven = config == 1 || config == 2 || config == 4;
    const int core_channels = seven ? 8 : 6;

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::istringstream core(std::string(kFrameLimit * 1536 * static_cast<uint64_t>(core_channels) * 4, '\0'));
    kyr::task::StopRequest stop;
    kyr::task::FrameRing<kyr::task::JocJob> ring(kyr::task::kJobRingCapacity);
    kyr::task::FailureBoard board;
    kyr::task::FrameClassCounters counters;
    bool bed_reported = false;
    double seconds = 0.0;
    kyr::task::BitstreamStageInputs in;
    in.stop = &stop;
    in.stream = &stream;
    in.frame_limit = kFrameLimit;
    in.stream_config = config;
    in.joc_core_channels = seven ? 7 : 5;
    in.core = &core;
    in.core_channels = core_channels;
    in.renderer = renderer.get();
    in.ring = &ring;
    in.board = &board;
    in.bed_layout_reported = &bed_reported;
    in.counters = &counters;
    in.seconds = &seconds;
    renderer->reset();
    kyr::task::run_bitstream_stage(in);
    kyr::task::JocJob job;
    while (ring.pop(job)) {
        if (job.objects16.size() != 16 * 1536) __builtin_trap();
    }
    return 0;
}
