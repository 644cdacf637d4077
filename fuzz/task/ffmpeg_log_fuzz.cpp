// ffmpeg's log of an extraction (or of a core decode, without tags), as
// arbitrary bytes: the dump, the error and warning lines, which concern the
// input, the cut reports it yields, and what the task concludes from them.
// The first byte says whether the text is the tail of a longer log, which
// frame counts the stream is judged with and how the copy ended.  Seeds in
// fuzz/corpus/ffmpeg_log/ are logs of Debian's ffmpeg copying the audio of
// whole, cut (also inside an MP4's index), unreadable and several-track
// containers, one of them in colour, and of a decode it refused.  Whatever
// the bytes, every text the task may show of them is one line of
// well-formed UTF-8 without a control character or a separator, and the
// longer look and the track copied in place of the first audio track are
// asked for only as their rules say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8_text.h"
#include "task/extraction.h"
#include "task/ffmpeg_log.h"

namespace {

// Well-formed UTF-8 without a byte below 0x20, 0x7F, U+0080 to U+009F,
// U+2028 or U+2029.
void expect_shown(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = kyr::utf8::character_length(text, i);
        if (n == 0) __builtin_trap();
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const bool separator = c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9);
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && next(1) < 0xA0) || separator) __builtin_trap();
        i += n;
    }
}

void check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const kyr::task::FfmpegLog log =
        kyr::task::parse_ffmpeg_log(text, "file:/tmp/in.mkv", "file:/tmp/out.eac3", (choice & 1) != 0);
    const kyr::task::ContainerStream* audio = kyr::task::first_audio_stream(log);
    const kyr::task::ContainerStream* eac3 = kyr::task::first_eac3_stream(log);
    const int track = eac3 != nullptr ? eac3->index : audio != nullptr ? audio->index : -1;
    expect_shown(kyr::task::audio_codecs_text(log));
    expect_shown(kyr::task::audio_tracks_text(log));
    expect_shown(kyr::task::one_line_reason(log));
    expect_shown(kyr::task::input_reason(log));
    for (const std::vector<std::string>* lines :
         {&log.errors, &log.warnings, &log.cut_reports, &log.input_errors, &log.input_warnings}) {
        for (const std::string& line : *lines) expect_shown(line);
    }
    (void)kyr::task::audio_stream_count(log);
    for (const kyr::task::ContainerStream* stream : kyr::task::eac3_streams(log)) {
        expect_shown(kyr::task::track_text(*stream));
    }
    (void)kyr::task::declared_track_seconds(log, track);
    const uint64_t held = static_cast<uint64_t>(choice >> 3) * 40;
    const uint64_t limit = (choice & 2) != 0 ? 0 : held / 2;
    expect_shown(kyr::task::judge_extracted_length("in.mkv", log, track, held, limit, 0.0, (choice & 8) != 0).message);
    std::string why;
    if (kyr::task::container_at_fault(log, (choice & 4) != 0, (choice & 2) != 0, track, &why)) {
        expect_shown(kyr::task::unreadable_container_text("in.mkv", why));
    }
    // A longer look is asked for only for a track that may be taken, and
    // never for one after the track known to carry JOC objects; the track
    // copied in place of the first audio track is another audio track.
    const bool short_of_any = kyr::task::look_stopped_short(log, -1);
    if (kyr::task::look_stopped_short(log, track)) check(short_of_any);
    if (short_of_any) {
        bool undescribed = false;
        for (const kyr::task::ContainerStream& stream : log.streams) {
            undescribed = undescribed || (!stream.described && kyr::task::may_be_taken(stream));
        }
        check(undescribed && kyr::task::packets_describe_tracks(log));
    }
    const kyr::task::ContainerStream* instead = kyr::task::track_in_place_of_first(log);
    if (instead != nullptr) {
        check(instead != audio && instead->kind == "Audio" && audio != nullptr && !audio->described &&
              !kyr::task::may_be_taken(*audio));
        expect_shown(kyr::task::too_late_text("in.ts", *instead));
    }
    // Escape codes anywhere in the bytes, not only where lines begin.
    (void)kyr::task::without_escape_codes(text);
    return 0;
}
