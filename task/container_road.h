// The road of an input that is a container: ffmpeg copies the track to
// convert out of it into the task's work directory, and the copy is judged
// before anything is decoded.
//
// The track: the first audio track, or, where the container holds several
// E-AC-3 or AC-3 tracks, the first that carries JOC objects (the starts of
// the others copied and looked at in one ffmpeg run).  The container's
// tracks are those ffmpeg lists (the header of a frame-checksum output), or
// those of its log's dump where it will not list them (an MPEG-TS track it
// has not described yet); an MPEG-TS or MPEG program stream is read further
// for a track that may be taken and starts later than ffmpeg looks.
//
// Its clock: the same ffmpeg run that copies the track lists its packets'
// timestamps and sizes; the survey of the copy tells where each audio frame
// starts, and the frames are told to the packets' clock (packet_timing.h):
// where the timestamps jump, the frames are converted back to back and the
// user is told.
//
// The judgement: what ffmpeg wrote holds together (the listing against the
// copy), no timestamp jumps further than any container's can, the copy is
// not shorter than its container declares (a cut), and of several tracks
// one carries JOC objects.
//
// Everything ffmpeg writes is read through the work directory's descriptor
// and held open (ffmpeg_files.h); messages name the files by their ordinary
// paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "task/extraction.h"
#include "task/ffmpeg_files.h"
#include "task/ffmpeg_log.h"
#include "task/held_files.h"
#include "task/packet_timing.h"
#include "task/process.h"
#include "task/stream_survey.h"
#include "task/task_settings.h"
#include "task/work_directory.h"

namespace kyr::task {

class ContainerRoad {
public:
    // The input (`input`, held at validation) is the container; `work` the
    // task's work directory, made on the road's first need.  Cancellation
    // is asked of `settings`' cancel token.
    ContainerRoad(const Settings& settings, const fs_utf8::HeldInput& input, WorkDirectory* work);
    ContainerRoad(const ContainerRoad&) = delete;
    ContainerRoad& operator=(const ContainerRoad&) = delete;

    // Makes the work directory and names the copy in it: a failure says why
    // the directory cannot be made.
    Status prepare();
    // Copies the track to convert and holds the copy.  A failure says why
    // in the task's words (the code, the stage word "input", the message);
    // KYR_ERR_CANCELLED when the task was cancelled meanwhile.
    Status copy_track();

    // The copy held (through its descriptor: this process's path, a
    // child's argument; empty when ffmpeg wrote none), how messages name it,
    // and the work directory's names with the input's and the copy's.
    const std::string& stream_path() const { return stream_path_; }
    const std::string& stream_argument() const { return stream_argument_; }
    const std::string& stream_shown() const { return stream_file_.shown; }
    const WorkNames& names() const { return names_; }

    // The survey of the copy (`request` as the task asks it), its audio
    // frames told to the clock of the listing of its packets.  A copy
    // limited to the frames converted that falls short of them (its
    // packets were parts of frames) is made again whole and surveyed again.
    // `*seconds` receives the time the surveys took.  Fails when the
    // listing cannot be read; KYR_ERR_CANCELLED when cancelled.
    Status survey(SurveyRequest request, StreamSurvey* survey, double* seconds);

    // The copy judged by its survey, before anything is decoded: a clock no
    // container's timestamps can give, a copy shorter than its container
    // declares.
    Status judge(const StreamSurvey& survey) const;
    // Why a copy in which the survey found no audio frame, broken from its
    // first byte, holds none: its container is cut, or its tracks are not
    // known, or none of them is E-AC-3 or AC-3.
    Status judge_empty() const;
    // A container of several E-AC-3 or AC-3 tracks none of which carries
    // JOC objects (or none before one whose start gave nothing to look
    // at), or whose tracks are not known, when the survey found no JOC
    // payload: the conversion of the track taken would fail at its first
    // frame.  (A metadata-only task reports what it finds.)
    Status judge_joc(const StreamSurvey& survey) const;
    // What a metadata-only task, which reports what the track taken holds,
    // is told of it where a conversion would fail as judge_joc says: the
    // failure's words; empty otherwise.
    std::string joc_note(const StreamSurvey& survey) const;

    // The track taken, as events name it ("track 2, E-AC-3"), when the
    // container holds several audio tracks; empty otherwise.  Then also
    // its number in ffmpeg's listing and its codec (KYR_TRACK_CODEC_*, 0
    // for another).
    const std::string& track_shown() const { return track_shown_; }
    int track_number() const { return track_; }
    uint32_t track_codec() const;

    // The warning of the jumps of the copy's timestamps among its first
    // `frames` frames (the frames converted), after "<input>: "; empty when
    // there is none.
    std::string jump_warning(uint64_t frames) const;

private:
    Status cancelled_status() const;
    bool cancelled() const;
    io::CancelCheck cancel_check() const;

    void name_input();
    Status choose_track();
    void look_at_track_starts(const std::vector<const ContainerStream*>& candidates, size_t from,
                              std::map<int, JocCarriage>* told);
    std::string input_head() const;
    bool look_further(int copied) const;
    bool tell_track_ends();
    bool scan_packets(const std::vector<const ContainerStream*>& unknown, std::vector<int>* found);
    bool look_through_whole(const std::vector<int>& undecided);
    Status too_late_failure(const ContainerStream& track) const;
    void apply_track_ends(std::vector<ContainerStream>* streams) const;
    // The same to the tracks known and to the extraction's log.
    void apply_track_ends();
    bool list_tracks_alone();
    JocCarriage start_carriage(int track, bool read_to_end);
    JocCarriage carriage_of(int track, const std::string& path);
    Status joc_failure(const StreamSurvey& survey, const std::string& code, const std::string& of_input) const;
    std::string other_rate_names() const;
    std::string start_damage_words(int track) const;
    FfmpegLog run_log(const io::ProcessResult& ran, const std::string& output) const;
    std::string other_rate_words() const;
    Status other_rate_failure(const ContainerStream& chosen) const;
    Status untold_failure(const std::string& code, const std::string& of_input, const std::string& taken) const;
    bool known_empty(int track) const;
    static std::string unreadable_text(const std::string& what, const WorkFile& file, const std::string& why);
    Status hold_copy();
    Status take_listing();
    FfmpegFilePieces listing_pieces() const;
    Status listing_read(const FfmpegFilePieces& pieces) const;
    void learn_tracks(const io::ProcessResult& ran, const TrackListing& listing);
    Status extract_track(const std::string& stream_map, int track, bool list, uint64_t frame_limit);
    Status copy_failure(const io::ProcessResult& ran, bool ended_well, bool matched_nothing, int number) const;
    bool copy_fell_short(const StreamSurvey& survey) const;
    Status survey_once(const SurveyRequest& request, StreamSurvey* survey);
    std::string no_track_text(const std::string& why) const;
    bool tracks_unknown() const { return !tracks_known_; }
    std::string unknown_tracks_text(const std::string& first_track) const;
    std::string other_format_text() const;

    const Settings& settings_;
    const fs_utf8::HeldInput& input_;
    WorkDirectory* work_;
    WorkNames names_;
    // The copy as this process and a child reach it.
    std::string stream_path_;
    std::string stream_argument_;
    // ffmpeg's log of the extraction (its streams: the container's tracks,
    // when known), the container's tracks and whether they are known (and
    // why not), the index of the track copied (-1 when unknown), its codec,
    // the count of E-AC-3 and AC-3 tracks looked at for JOC objects, and
    // the track as the input event names it (empty unless the container
    // holds several audio tracks).
    FfmpegLog extraction_log_;
    std::vector<ContainerStream> tracks_;
    bool tracks_known_ = false;
    std::string tracks_missing_;
    int track_ = -1;
    std::string track_codec_;
    // How far ffmpeg reads into the container for its tracks; the copy
    // (its name in the work directory, and held open), the listing of its
    // packets (held open until the survey has read it again) and their
    // timing against its frames, and the packets the copy was limited to
    // (0: none).
    ContainerLook look_ = ContainerLook::usual;
    WorkFile stream_file_;
    FfmpegFile copy_;
    FfmpegFile listing_file_;
    PacketListing listing_;
    PacketTiming timing_;
    uint64_t copied_packets_limit_ = 0;
    // Why a file ffmpeg wrote could not be read where the step that found
    // it could not fail (the tracks' starts); empty when none.
    std::string refused_;
    // Whether the first copy lists the tracks as well (else its log's dump
    // does), and the number of the track whose copy the stream path holds
    // (-1 before the first).
    bool listing_in_copy_ = true;
    // Tracks known to hold nothing (a copy or a look read the whole
    // container and found none of their packets), and tracks the further
    // look did not describe that the whole look found later (told once,
    // `ends_told_`).
    bool ends_told_ = false;
    std::vector<int> empty_tracks_;
    std::vector<int> late_tracks_;
    // Why an MPEG-TS's own packets could not tell of a track ("it loses
    // packet sync at byte N"); empty when they could, or were not read.
    std::string packets_unsure_;
    // The container counts time as an MPEG-TS does (33 bits at 90 kHz,
    // read modulo its wrap), as its first bytes tell (or ffmpeg's dump).
    bool mpeg_clock_ = false;
    int copied_track_ = -1;
    // The input as ffmpeg is given it: the descriptor validation opened.
    std::string input_argument_;
    size_t tracks_looked_at_ = 0;
    // Of those, the ones whose start gave no audio frame to look at, before
    // the first that carries JOC objects.
    std::vector<ContainerStream> unseen_;
    // Tracks whose start is coded at another rate than 48 kHz (by number:
    // the rate), and of those the ones passed over before the track taken,
    // named in the words of a failure (at most kRatesNamed of them).
    std::map<int, uint32_t> other_rates_;
    std::vector<ContainerStream> other_rate_;
    static constexpr size_t kRatesNamed = 4;
    // ffmpeg's report of damage in the run that looked at a track's start,
    // by the track's number (quoted in the words at most kDamageBytes).
    std::map<int, std::string> start_damage_;
    static constexpr size_t kDamageBytes = 160;
    std::string track_shown_;
};

}  // namespace kyr::task
