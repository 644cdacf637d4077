// ffmpeg's log of an extraction (or of a core decode, without tags), as
// arbitrary bytes: the dump, the error and warning lines, which concern the
// input, the cut reports it yields, and what the task concludes from them.
// The first byte says whether the text is the tail of a longer log, which
// frame counts the stream is judged with and how the copy ended.  Seeds in
// fuzz/corpus/ffmpeg_log/ are logs of Debian's ffmpeg copying the audio of
// whole, cut (also inside an MP4's index), unreadable and several-track
// containers, one of them in colour, and of a decode it refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "task/extraction.h"
#include "task/ffmpeg_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const kyr::task::FfmpegLog log =
        kyr::task::parse_ffmpeg_log(text, "file:/tmp/in.mkv", "file:/tmp/out.eac3", (choice & 1) != 0);
    const kyr::task::ContainerStream* audio = kyr::task::first_audio_stream(log);
    const kyr::task::ContainerStream* eac3 = kyr::task::first_eac3_stream(log);
    const int track = eac3 != nullptr ? eac3->index : audio != nullptr ? audio->index : -1;
    (void)kyr::task::audio_codecs_text(log);
    (void)kyr::task::audio_tracks_text(log);
    (void)kyr::task::one_line_reason(log);
    (void)kyr::task::input_reason(log);
    (void)kyr::task::audio_stream_count(log);
    for (const kyr::task::ContainerStream* stream : kyr::task::eac3_streams(log)) {
        (void)kyr::task::track_text(*stream);
    }
    (void)kyr::task::declared_track_seconds(log, track);
    const uint64_t held = static_cast<uint64_t>(choice >> 3) * 40;
    const uint64_t limit = (choice & 2) != 0 ? 0 : held / 2;
    (void)kyr::task::judge_extracted_length("in.mkv", log, track, held, limit);
    std::string why;
    if (kyr::task::container_at_fault(log, (choice & 4) != 0, (choice & 2) != 0, track, &why)) {
        (void)kyr::task::unreadable_container_text("in.mkv", why);
    }
    // Escape codes anywhere in the bytes, not only where lines begin.
    (void)kyr::task::without_escape_codes(text);
    return 0;
}
