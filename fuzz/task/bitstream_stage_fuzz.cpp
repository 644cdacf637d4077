// The bitstream stage over arbitrary stream bytes: syncframe grouping, the
// container search, JOC and OAMD parsing, the bed plan and the object
// rebuild, with silent core PCM.  The first byte chooses the stream
// configuration (-1 to 4); at most 8 audio frames are handed over.
//
// Each input is kept cheap: the silent core is a stream that makes its
// zeros as they are read (nothing is allocated for it), and the renderer
// is made once and reset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "core/eac3kyr_core.h"
#include "task/bitstream_stage.h"
#include "task/core_pcm.h"

namespace {

constexpr uint64_t kFrameLimit = 8;

// `size` bytes of zeros, readable and seekable.
class Zeros : public std::streambuf {
public:
    explicit Zeros(std::streamsize size) : size_(size) {}

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const std::streamsize take = std::max<std::streamsize>(0, std::min(n, size_ - at_));
        std::memset(s, 0, static_cast<size_t>(take));
        at_ += take;
        return take;
    }
    int_type underflow() override { return at_ < size_ ? 0 : traits_type::eof(); }
    int_type uflow() override { return at_ < size_ ? (++at_, 0) : traits_type::eof(); }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? at_ : size_;
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        if (pos < 0 || pos > size_) return pos_type(off_type(-1));
        at_ = pos;
        return pos;
    }

private:
    std::streamsize size_;
    std::streamsize at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const ekyr::RendererPtr renderer = ekyr::make_renderer();
    if (!renderer) return 0;
    const int config = static_cast<int>(data[0] % 6) - 1;
    const bool seven = config == 1 || config == 2 || config == 4;
    const int core_channels = seven ? 8 : 6;

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    Zeros zeros(static_cast<std::streamsize>(kFrameLimit * 1536 * static_cast<uint64_t>(core_channels) * 4));
    std::istream core(&zeros);
    kyr::task::CorePcmFile core_pcm(core);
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
    in.core = &core_pcm;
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
