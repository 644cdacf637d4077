#include "task/container_road.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "core/audio_frame_reader.h"
#include "formats/mpegts_scan.h"
#include "kyr_task.h"
#include "task/ffmpeg_arguments.h"
#include "task/task_records.h"
#include "task/track_listing.h"

namespace kyr::task {

namespace {

// The files ffmpeg writes into the work directory for the task: the copy
// of the track, the listings of the container's tracks and of the copy's
// packets, the start of track <n>.
constexpr const char* kCopyName = "input.eac3";
constexpr const char* kTracksName = "tracks.txt";
constexpr const char* kPacketsName = "packets.txt";
constexpr const char* kPacketsWhat = "listing of the copy's packets";
std::string track_start_name(int track) {
    return fmt("track_%d.eac3", track);
}

// Bytes a copy out of a container of `container_bytes` may hold: the
// container's (a Matroska file may strip the first bytes of every frame,
// which the copy gets back), twice over, and a MiB.
uint64_t copy_bound(uint64_t container_bytes) {
    return container_bytes > UINT64_MAX / 4 ? UINT64_MAX : 2 * container_bytes + (uint64_t{1} << 20);
}

// Bytes the listing of a copy of `copy_bytes` may hold: a header, and a
// line per packet (well under 512 bytes, side data included) of at least
// 64 bytes of the copy (no syncframe is shorter).
uint64_t listing_bound(uint64_t copy_bytes) {
    return copy_bytes > UINT64_MAX / 16 ? UINT64_MAX : (uint64_t{1} << 20) + 8 * copy_bytes;
}

// Why the extraction failed, on one line: ffmpeg's errors in its own
// words (its log at "level+info" also holds the input's dump), or what its
// exit says.
std::string extraction_reason(const io::ProcessResult& ran, const FfmpegLog& log) {
    const std::string reason = one_line_reason(log);
    if (!reason.empty()) return reason;
    return with_exit(ran.output.empty() ? "no output" : "no error message", ran);
}

// Whether a failed ffmpeg run failed to write its file (a full disk, a
// quota, the file-size limit): the programme is not to blame then.  ffmpeg
// names the system's reason in its own words; past the file-size limit it
// is ended by SIGXFSZ unless it ignores that signal.
bool ffmpeg_could_not_write(const io::ProcessResult& ran) {
    if (ran.term_signal == SIGXFSZ) return true;
    for (const int reason : {ENOSPC, EDQUOT, EFBIG}) {
        if (ran.output.find(std::strerror(reason)) != std::string::npos) return true;
    }
    return false;
}

// Why nothing can be written into the folder of `path` (a full disk, a
// quota): the system's reason, learnt by writing one byte into that file of
// the task's own; empty when the byte was written.  ffmpeg's own words for
// it are lost when its log lies on the same full disk.
std::string folder_write_failure(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int reason = errno;
        return reason == EEXIST ? std::string() : std::strerror(reason);
    }
    const char byte = 0;
    ssize_t n = -1;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    const int reason = n < 0 ? errno : 0;
    ::close(fd);
    ::unlink(path.c_str());
    return n < 0 ? std::strerror(reason) : std::string();
}

// The failure of an ffmpeg run that could not write `path`; `reason` is
// ffmpeg's, may be empty.
std::string write_failure_text(const io::ProcessResult& ran, const std::string& reason, const char* what,
                               const std::string& path) {
    std::string text = std::string("ffmpeg could not write ") + what + " to " + fs_utf8::shown_path(path);
    text += ran.term_signal == SIGXFSZ ? " (the file-size limit was reached: SIGXFSZ)"
                                       : " (no space, quota or file-size limit)";
    if (!reason.empty()) text += ": " + reason;
    return text;
}

// `word` as a shell reads it back, in single quotes unless it holds only
// characters no shell gives a meaning to.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("%+,-./:=@_", c) != nullptr;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// "only 48 kHz is read".
std::string only_rate_read() {
    return "only " + eac3::sample_rate_text(kSampleRate) + " is read";
}

}  // namespace

ContainerRoad::ContainerRoad(const Settings& settings, const fs_utf8::HeldInput& input, WorkDirectory* work)
    : settings_(settings), input_(input), work_(work) {}

Status ContainerRoad::cancelled_status() const {
    return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
}

bool ContainerRoad::cancelled() const {
    return cancel_requested(settings_.cancel_token);
}

io::CancelCheck ContainerRoad::cancel_check() const {
    return [this] { return cancelled(); };
}

void ContainerRoad::name_input() {
    names_.input_reached = ffmpeg_file_argument(input_argument_);
    names_.input_named = ffmpeg_file_argument(settings_.input_path);
}

Status ContainerRoad::prepare() {
    const Status made = work_->ensure();
    if (!made.ok()) return made;
    names_ = work_->names();
    input_argument_ = work_->source(settings_.input_path, input_);
    name_input();
    stream_file_ = work_->file(kCopyName);
    return Status{};
}

Status ContainerRoad::copy_track() {
    // ffmpeg refuses to list a track it has not described, and the copy
    // with it: where a track may start later than ffmpeg looks, the
    // first copy leaves the tracks to its log's dump.
    mpeg_clock_ = packets_describe_tracks(input_head());
    listing_in_copy_ = !mpeg_clock_;
    Status s = extract_track("0:a:0", -1, true, settings_.max_frames);
    // Without a listing the first audio track copied is the one looked
    // at, and no other is guessed at (judge_empty, judge_joc).
    if (s.ok() && tracks_known_) s = choose_track();
    if (s.ok() && !refused_.empty()) return Status::fail(KYR_ERR_IO, "input", refused_);
    return s;
}

// When the container holds more than one E-AC-3 or AC-3 track, the first
// that carries JOC objects is taken, else the first of them (as when the
// first audio track is in another format, or when the start of a track
// before the one that carries them could not be looked at).  A track that
// holds nothing is none of them.
Status ContainerRoad::choose_track() {
    // What each track's start tells, by its number, once asked.
    std::map<int, JocCarriage> told;
    bool looked = false;
    FfmpegLog listing;
    std::vector<const ContainerStream*> candidates;
    const ContainerStream* chosen = nullptr;
    const ContainerStream* too_late = nullptr;
    size_t from = 0;
    // The look at the starts may find a track empty, which the first choice
    // took as one of them: the second leaves it out, and asks ffmpeg
    // nothing more.
    for (int choice = 0; choice < 2; ++choice) {
        // Kept apart: a later copy's log replaces the extraction's.
        listing = extraction_log_;
        apply_track_ends(&listing.streams);
        candidates = eac3_streams(listing);
        // The first copy holds the first audio track (or the first that
        // may be taken, in place of one that cannot be): when that one is
        // the first E-AC-3 or AC-3 track and carries JOC objects, it is
        // taken as it is; the starts of the others are looked at together,
        // once.
        from = !candidates.empty() && candidates.front()->index == copied_track_ ? 1 : 0;
        too_late = nullptr;
        chosen = kyr::task::choose_track(listing.streams, [&](const ContainerStream& track) {
            // A track that ffmpeg did not describe even when it looked
            // further cannot be copied, nor its start looked at.
            if (!track.described && look_ == ContainerLook::further) {
                too_late = &track;
                return JocCarriage::unknown;
            }
            const auto known = told.find(track.index);
            if (known != told.end()) return known->second;
            if (from == 1 && track.index == copied_track_)
                return told[track.index] = carriage_of(track.index, stream_path_);
            if (!looked) {
                looked = true;
                look_at_track_starts(candidates, from, &told);
            }
            const auto found = told.find(track.index);
            return found != told.end() ? found->second : JocCarriage::unknown;
        });
        if (cancelled()) return cancelled_status();
        if (chosen == nullptr || !known_empty(chosen->index)) break;
    }
    // The track taken, which even the further look did not describe.
    if (chosen != nullptr && !chosen->described && look_ == ContainerLook::further && !candidates.empty()) {
        too_late = chosen;
    }
    if (too_late != nullptr) {
        return too_late_failure(*too_late);
    }
    // The rates found of the tracks' starts, for the words that name them.
    apply_track_ends(&listing.streams);
    tracks_looked_at_ = candidates.size();
    // The tracks that kept a later one from being taken: those before
    // the first that carries JOC objects whose start told nothing; and
    // those passed over as coded at another rate.  (With one, nothing was
    // asked.)
    for (size_t i = 0; candidates.size() > 1 && i < candidates.size(); ++i) {
        const auto known = told.find(candidates[i]->index);
        const JocCarriage carriage = known != told.end() ? known->second : JocCarriage::unknown;
        if (carriage == JocCarriage::carried) break;
        if (carriage == JocCarriage::unknown && (i < from || looked)) unseen_.push_back(*candidates[i]);
        if (carriage == JocCarriage::other_rate) other_rate_.push_back(*candidates[i]);
    }
    if (chosen != nullptr && chosen->other_rate && candidates.size() > 1) return other_rate_failure(*chosen);
    track_ = copied_track_;
    // Without an E-AC-3 or AC-3 track the track copied stays, whichever
    // audio track it is (one ffmpeg cannot copy, an AAC track that starts
    // late, was copied in its place), and its format is named.
    if (chosen == nullptr || candidates.empty()) return Status{};
    if (chosen->index != copied_track_) {
        const Status s = extract_track(fmt("0:%d", chosen->index), chosen->index, false, settings_.max_frames);
        if (!s.ok()) return s;
    }
    track_ = chosen->index;
    track_codec_ = chosen->codec;
    // Named in the input event, the summary and the report when the
    // container holds several audio tracks.
    if (audio_stream_count(listing) > 1) track_shown_ = track_text(*chosen);
    return Status{};
}

uint32_t ContainerRoad::track_codec() const {
    return track_codec_ == "ac3" ? KYR_TRACK_CODEC_AC3 : track_codec_ == "eac3" ? KYR_TRACK_CODEC_EAC3 : 0;
}

// What the first audio frames of each of `candidates`, from the one at
// `from` on, tell of JOC objects (`*told`, by track number), by the start
// of each copied in one ffmpeg run.  A track of which the run copied
// nothing (none of its packets, a failed or cancelled run), and one ffmpeg
// does not describe (which would fail the run for all), stays unknown;
// but one of which a run that ended well copied nothing was read to the
// container's end (the run goes on until every track has given its
// frames): it holds nothing, and is known empty.
void ContainerRoad::look_at_track_starts(const std::vector<const ContainerStream*>& candidates, size_t from,
                                         std::map<int, JocCarriage>* told) {
    std::vector<std::pair<int, std::string>> starts;
    for (size_t i = from; i < candidates.size(); ++i) {
        if (!candidates[i]->described) continue;
        starts.emplace_back(candidates[i]->index, work_->file(track_start_name(candidates[i]->index)).path);
    }
    if (starts.empty()) return;
    io::ProcessResult ran;
    (void)io::run_process(track_start_arguments(settings_, input_argument_, starts, look_), &ran, cancel_check());
    // Only a run that read the container to its end, and said nothing of
    // damage to a track, proves that the track holds nothing.
    const bool ended_well = !ran.cancelled && ran.exit_code == 0 && ran.term_signal == 0;
    const FfmpegLog log = run_log(ran, std::string());
    for (const auto& [track, path] : starts) {
        const std::string damage = damage_report(log, track);
        if (!damage.empty()) start_damage_[track] = damage;
        if (!ran.cancelled) (*told)[track] = start_carriage(track, ended_well && damage.empty());
        fs_utf8::remove(path);
    }
}

// The log of an ffmpeg run of the road, its head and tail kept, naming the
// input and the work directory by their ordinary paths; `output` is the
// file argument of the run's output whose lines lose that beginning.
FfmpegLog ContainerRoad::run_log(const io::ProcessResult& ran, const std::string& output) const {
    return parse_ffmpeg_log(names_.shown_log(kept_log_text(ran.head, ran.output, ran.output_bytes)),
                            ffmpeg_file_argument(settings_.input_path),
                            output.empty() ? std::string() : names_.shown_log(ffmpeg_file_argument(output)));
}

// The input's first bytes, read through its descriptor.
std::string ContainerRoad::input_head() const {
    std::string head(1024, '\0');
    const ssize_t got = ::pread(input_.descriptor(), head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

// Whether the container is read again, further than ffmpeg reads by
// default, before a track is taken: its usual look left undescribed a
// track that may change which one is taken (look_stopped_short), before
// the track copied (`copied`, -1 for none) when that one carries JOC
// objects.  Its start is read only then.
bool ContainerRoad::look_further(int copied) const {
    if (!look_stopped_short(extraction_log_, -1)) return false;
    for (const ContainerStream& stream : extraction_log_.streams) {
        if (stream.index == copied && (stream.codec == "eac3" || stream.codec == "ac3") &&
            joc_carriage(stream_path_) == JocCarriage::carried) {
            return look_stopped_short(extraction_log_, copied);
        }
    }
    return true;
}

// Whether a track that may be taken and that even the further look did not
// describe starts later than ffmpeg looks or holds nothing.  Told once, on
// evidence only:
// - an MPEG-TS (or M2TS) of any size tells by its own packets, read to its
//   end in bounded memory: a track with no packet in it holds nothing
//   (io::scan_mpegts_file);
// - of a container of no more bytes than a look reads, a look through the
//   whole of it tells, when it ended well (status 0, no damage said of the
//   track): a track it describes starts later, one it does not holds
//   nothing that ffmpeg can read;
// - a track whose packets the container holds and that no look described
//   starts later.
// Neither is known otherwise (a larger MPEG program stream, a look that
// failed, packets that cannot be read to the end); the words of the track
// then say how to go on.  False when the task was cancelled.
bool ContainerRoad::tell_track_ends() {
    if (ends_told_) return true;
    ends_told_ = true;
    std::vector<const ContainerStream*> unknown;
    for (const ContainerStream& stream : tracks_) {
        if (!stream.described && may_be_taken(stream)) unknown.push_back(&stream);
    }
    if (unknown.empty()) return true;
    std::vector<int> found;
    if (!scan_packets(unknown, &found)) return false;
    std::vector<int> undecided;
    for (const ContainerStream* stream : unknown) {
        if (!known_empty(stream->index)) undecided.push_back(stream->index);
    }
    if (undecided.empty()) return true;
    if (input_.size() <= kFurtherLookBytes && !look_through_whole(undecided)) return false;
    for (const int track : found) {
        if (!known_empty(track) && std::find(late_tracks_.begin(), late_tracks_.end(), track) == late_tracks_.end()) {
            late_tracks_.push_back(track);
        }
    }
    return true;
}

// The packets of the `unknown` tracks of an MPEG-TS, by the packet
// identifiers ffmpeg's dump gives them: a track with none is noted empty,
// one with some is added to `*found`.  What keeps the file from telling
// of the others is kept for their words.  False when cancelled.
bool ContainerRoad::scan_packets(const std::vector<const ContainerStream*>& unknown, std::vector<int>* found) {
    if (extraction_log_.input_format != "mpegts") return true;
    // A track's packet identifier, when the dump gives one (UINT_MAX,
    // never asked, otherwise).
    const auto pid_of = [](const ContainerStream& stream) {
        return stream.id >= 0 && stream.id <= io::kMpegTsLastPid ? static_cast<unsigned>(stream.id) : UINT_MAX;
    };
    std::vector<unsigned> pids;
    for (const ContainerStream* stream : unknown) {
        if (pid_of(*stream) != UINT_MAX) pids.push_back(pid_of(*stream));
    }
    if (pids.empty()) return true;
    const io::MpegTsScanResult scan = io::scan_mpegts_file(input_.descriptor(), pids, cancel_check());
    if (scan.outcome == io::ScanOutcome::cancelled) return false;
    for (const ContainerStream* stream : unknown) {
        const io::PidFinding* finding = scan.find(pid_of(*stream));
        if (finding == nullptr) continue;
        if (finding->packets == io::PidPackets::absent) empty_tracks_.push_back(stream->index);
        if (finding->packets == io::PidPackets::found) found->push_back(stream->index);
    }
    if (scan.outcome != io::ScanOutcome::complete) packets_unsure_ = scan.reason;
    return true;
}

// ffmpeg's look through the whole container for the `undecided` tracks:
// only a run that ended well (status 0, not ended by a signal, no damage
// said of the track) tells of a track; one it describes starts later, one
// it does not holds nothing ffmpeg can read.  It copies nothing: of a
// track ffmpeg describes, no frame (without one, it cannot run).  False
// when cancelled.
bool ContainerRoad::look_through_whole(const std::vector<int>& undecided) {
    const ContainerStream* described = nullptr;
    for (const ContainerStream& stream : tracks_) {
        if (stream.described && described == nullptr) described = &stream;
    }
    if (described == nullptr) return true;
    io::ProcessResult ran;
    (void)io::run_process(whole_look_arguments(settings_, input_argument_, described->index), &ran, cancel_check());
    if (ran.cancelled) return false;
    const FfmpegLog whole = run_log(ran, std::string());
    if (!whole.dump_seen || ran.term_signal != 0 || ran.exit_code != 0) return true;
    for (const ContainerStream& stream : whole.streams) {
        if (std::find(undecided.begin(), undecided.end(), stream.index) == undecided.end()) continue;
        if (!damage_report(whole, stream.index).empty()) continue;
        (stream.described ? late_tracks_ : empty_tracks_).push_back(stream.index);
    }
    return true;
}

// A track that may be taken that even the further look did not describe,
// refused before anything is decoded: it starts too late to be read (or,
// when that cannot be told, holds nothing), and how to go on when a later
// track may be the one to convert.
Status ContainerRoad::too_late_failure(const ContainerStream& track) const {
    const std::string input = fs_utf8::shown_path(settings_.input_path);
    std::string text = too_late_text(input, track);
    if (track.late || track.empty) return Status::fail(KYR_ERR_INPUT_FORMAT, "input", text);
    if (!packets_unsure_.empty()) text += ", and its packets in the file cannot tell which: " + packets_unsure_;
    const ContainerStream* later = nullptr;
    for (const ContainerStream& stream : tracks_) {
        if (later == nullptr && stream.index > track.index && stream.described && may_be_taken(stream)) {
            later = &stream;
        }
    }
    if (later != nullptr) {
        text +=
            fmt("; to convert %s, instead, copy it out first (ffmpeg -i %s -map 0:%d -c copy track%d.ec3) and "
                "convert that",
                track_text(*later).c_str(), shell_word(input).c_str(), later->index, later->index);
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "input", text);
}

void ContainerRoad::apply_track_ends(std::vector<ContainerStream>* streams) const {
    for (ContainerStream& stream : *streams) {
        stream.empty = known_empty(stream.index);
        stream.late = std::find(late_tracks_.begin(), late_tracks_.end(), stream.index) != late_tracks_.end();
        const auto rate = other_rates_.find(stream.index);
        stream.other_rate = rate != other_rates_.end();
        stream.rate = stream.other_rate ? rate->second : 0;
    }
}

void ContainerRoad::apply_track_ends() {
    apply_track_ends(&tracks_);
    apply_track_ends(&extraction_log_.streams);
}

// The container's tracks as ffmpeg lists them in a run of its own, when
// the copy's log does not hold its dump whole; a listing it refuses (a
// track it cannot describe) says why they are not known.  False when
// the run was cancelled.
bool ContainerRoad::list_tracks_alone() {
    const WorkFile file = work_->file(kTracksName);
    io::ProcessResult ran;
    (void)io::run_process(listing_arguments(settings_, input_argument_, file.path, look_), &ran, cancel_check());
    if (ran.cancelled) return false;
    std::string unreadable;
    const TrackListing listing = read_track_listing(work_->descriptor(), kTracksName, &unreadable);
    if (!unreadable.empty()) {
        refused_ = unreadable_text("listing of the container's tracks", file, unreadable);
        return true;
    }
    fs_utf8::remove(file.path);
    if (listing.complete && ran.term_signal == 0) {
        tracks_ = listing.tracks;
        tracks_known_ = true;
        return true;
    }
    const std::string refusal = listing_refusal(names_.shown_log(ran.output));
    if (!refusal.empty()) {
        tracks_missing_ = "ffmpeg could not list them (" + refusal + ")";
    } else if (tracks_missing_.empty()) {
        tracks_missing_ = listing.missing;
    }
    return true;
}

// What the start of track `track`, copied by ffmpeg, tells of JOC
// objects: unknown when ffmpeg copied none of it, or none that it holds
// (`read_to_end`: the run ended well, so that it read the whole
// container for it); what is there in its place (a FIFO, a link) is
// remembered and fails the task.
JocCarriage ContainerRoad::start_carriage(int track, bool read_to_end) {
    const std::string name = track_start_name(track);
    FfmpegFile start;
    const FfmpegFileOpening opening = open_ffmpeg_file(work_->descriptor(), name, copy_bound(input_.size()), &start);
    if (!opening.refusal.empty() && refused_.empty()) {
        refused_ = unreadable_text(fmt("copy of the start of track %d", track), work_->file(name), opening.refusal);
    }
    if (read_to_end && start.held() && start.size() == 0) {
        empty_tracks_.push_back(track);
        return JocCarriage::absent;
    }
    return start.held() ? carriage_of(track, start.reached()) : JocCarriage::unknown;
}

// What the copy at `path` of track `track`'s start tells of JOC objects;
// a rate it cannot be read at is noted for the words that name the track.
JocCarriage ContainerRoad::carriage_of(int track, const std::string& path) {
    uint32_t rate = 0;
    const JocCarriage carriage = joc_carriage(path, &rate);
    if (carriage == JocCarriage::other_rate) other_rates_[track] = rate;
    return carriage;
}

bool ContainerRoad::known_empty(int track) const {
    return std::find(empty_tracks_.begin(), empty_tracks_.end(), track) != empty_tracks_.end();
}

// "cannot read what ffmpeg wrote: its listing of the copy's packets
// <path> is a FIFO (named pipe)".
std::string ContainerRoad::unreadable_text(const std::string& what, const WorkFile& file, const std::string& why) {
    return "cannot read what ffmpeg wrote: its " + what + " " + fs_utf8::shown_path(file.shown) + " " + why;
}

// The copy ffmpeg wrote, held open: every later step reads it through
// this descriptor (the survey, the probes, the bitstream stage and
// ffmpeg's decode), never by its name again.  A regular file of at most
// what the container can give; none when ffmpeg wrote none.
Status ContainerRoad::hold_copy() {
    stream_path_.clear();
    stream_argument_.clear();
    const FfmpegFileOpening opening =
        open_ffmpeg_file(work_->descriptor(), kCopyName, copy_bound(input_.size()), &copy_);
    if (!opening.refusal.empty()) {
        return Status::fail(KYR_ERR_IO, "input", unreadable_text("copy of the track", stream_file_, opening.refusal));
    }
    if (!copy_.held()) return Status{};
    stream_path_ = copy_.reached();
    stream_argument_ = copy_.for_child();
    names_.stream_reached = ffmpeg_file_argument(copy_.for_child());
    names_.stream_named = ffmpeg_file_argument(stream_file_.shown);
    return Status{};
}

// The listing of the copy's packets, from the same ffmpeg run: read as
// ffmpeg's files are, and held against the copy, whose bytes its
// packets' sizes must add up to (a copy with frames the listing does
// not have, or without some it has, is not the track).  Nothing else
// tells a jump from a cut: a listing that cannot be read fails the run.
// Only its sums are kept: the listing stays open, for the survey to
// read its packets again as the frames reach them.
Status ContainerRoad::take_listing() {
    listing_ = PacketListing{};
    const FfmpegFileOpening opening =
        open_ffmpeg_file(work_->descriptor(), kPacketsName, listing_bound(copy_.size()), &listing_file_);
    if (!opening.ok()) {
        return Status::fail(KYR_ERR_IO, "input",
                            unreadable_text(kPacketsWhat, work_->file(kPacketsName),
                                            opening.missing ? "is not there" : opening.refusal));
    }
    FfmpegFilePieces pieces = listing_pieces();
    PacketListingReader reader([&pieces](std::string_view* piece) { return pieces.next(piece); });
    listing_ = reader.read_all();
    const Status read = listing_read(pieces);
    if (!read.ok()) {
        listing_file_.close();
        return read;
    }
    fs_utf8::remove(work_->file(kPacketsName).path);
    if (listing_.bytes == copy_.size()) return Status{};
    listing_file_.close();
    return Status::fail(
        KYR_ERR_IO, "input",
        fmt("ffmpeg's output does not hold together: its copy of the track %s holds %llu bytes, but its "
            "listing of the packets it copied accounts for %llu bytes in %llu packets",
            fs_utf8::shown_path(stream_file_.shown).c_str(), static_cast<unsigned long long>(copy_.size()),
            static_cast<unsigned long long>(listing_.bytes), static_cast<unsigned long long>(listing_.packets)));
}

// The listing held, read from its start, as far as it is asked.
FfmpegFilePieces ContainerRoad::listing_pieces() const {
    return FfmpegFilePieces(listing_file_, listing_bound(copy_.size()), cancel_check());
}

// How a reading of the listing ended: cancelled, or failed by the
// system or by a listing grown past its bound.
Status ContainerRoad::listing_read(const FfmpegFilePieces& pieces) const {
    if (pieces.status().code == KYR_ERR_CANCELLED) return cancelled_status();
    if (!pieces.status().ok()) {
        return Status::fail(KYR_ERR_IO, "input",
                            unreadable_text(kPacketsWhat, work_->file(kPacketsName), pieces.refusal()));
    }
    return Status{};
}

// Takes the container's tracks from ffmpeg's listing; without one, from
// the input's dump in a log kept whole of a run that ended by itself
// (ffmpeg lists every track there), else they stay unknown.
void ContainerRoad::learn_tracks(const io::ProcessResult& ran, const TrackListing& listing) {
    if (listing.complete && ran.term_signal == 0) {
        tracks_ = listing.tracks;
        tracks_known_ = true;
        return;
    }
    if (tracks_missing_.empty()) tracks_missing_ = listing.missing;
    if (extraction_log_.dump_seen && ran.term_signal == 0 && ran.output_bytes <= io::kProcessOutputHead) {
        tracks_ = extraction_log_.streams;
        tracks_known_ = true;
    }
}

// One copy of the track `stream_map` names into the stream path, as far
// as `frame_limit` asks (0: whole), with the timing of its packets;
// `track` is its number (-1 for the first audio track, whose number the
// listing tells).  With `list`, the same run lists the container's
// tracks; when the listing fails that run where the copy alone would
// not have failed (a track ffmpeg cannot describe, which the copy does
// not take), the copy runs once more alone.  A container read as far as
// ffmpeg reads by default, where a track may start later, is read again
// further (once: every later run reads it so).
Status ContainerRoad::extract_track(const std::string& stream_map, int track, bool list, uint64_t frame_limit) {
    CopyFiles files;
    files.stream = stream_file_.path;
    files.stream_map = stream_map;
    files.listing = list && listing_in_copy_ ? work_->file(kTracksName).path : std::string();
    files.packets = work_->file(kPacketsName).path;
    files.frame_limit = frame_limit;
    io::ProcessResult ran;
    const Status extracted =
        io::run_process(extraction_arguments(settings_, input_argument_, files, look_), &ran, cancel_check());
    const std::string listing_path = files.listing;
    copied_packets_limit_ = frame_limit != 0 ? frame_limit + kExtractionMarginFrames : 0;
    if (ran.cancelled) return cancelled_status();
    if (extracted.code == KYR_ERR_IO) {
        return Status::fail(KYR_ERR_IO, "input", "ffmpeg could not extract E-AC-3: " + extracted.message);
    }
    // The log's head (the input's dump) and its tail (how the run ended)
    // are kept whatever its length.  Its words, and the file arguments
    // they are read against, name the work directory by its ordinary
    // path.
    const WorkNames& work = names_;
    extraction_log_ = run_log(ran, files.stream);
    ran.output = work.shown_log(std::move(ran.output));
    const Status held = hold_copy();
    if (!held.ok()) return held;
    const bool has_output = copy_.held() && copy_.size() > 0;
    const bool matched_nothing = ran.output.find("matches no streams") != std::string::npos;
    if (list && listing_path.empty()) {
        // The tracks are those of the dump; without it, ffmpeg lists them
        // in a run of its own (not after a copy ended by a signal).
        learn_tracks(ran, TrackListing{});
        if (!tracks_known_ && ran.term_signal == 0 && !list_tracks_alone()) return cancelled_status();
        if (!refused_.empty()) return Status::fail(KYR_ERR_IO, "input", refused_);
    } else if (list) {
        std::string unreadable;
        const TrackListing listing = read_track_listing(work_->descriptor(), kTracksName, &unreadable);
        if (!unreadable.empty()) {
            return Status::fail(
                KYR_ERR_IO, "input",
                unreadable_text("listing of the container's tracks", work_->file(kTracksName), unreadable));
        }
        fs_utf8::remove(listing_path);
        // ffmpeg refused to list a track (one it cannot describe) and so
        // copied nothing: the copy runs alone, unless the track it takes
        // is one that ffmpeg cannot describe either.
        const std::string refusal = listing_refusal(ran.output);
        const ContainerStream* first = first_audio_stream(extraction_log_);
        const bool copy_refused_too = first != nullptr && !first->described;
        if (!listing.complete && !(extracted.ok() && has_output) && !refusal.empty() && !copy_refused_too) {
            tracks_missing_ = "ffmpeg could not list them (" + refusal + ")";
            return extract_track(stream_map, track, false, frame_limit);
        }
        learn_tracks(ran, listing);
    } else if (!tracks_known_) {
        learn_tracks(ran, TrackListing{});
    }
    if (tracks_known_) extraction_log_.streams = tracks_;
    const bool copied = extracted.ok() && has_output;
    // The track's number, also when it is the first audio track.
    int number = track;
    if (number < 0) {
        const ContainerStream* first = first_audio_stream(extraction_log_);
        number = first != nullptr ? first->index : -1;
    }
    if (look_ == ContainerLook::usual && ran.term_signal == 0 && look_further(copied ? number : -1)) {
        // Every later run reads as far; the tracks are told again.
        look_ = ContainerLook::further;
        tracks_known_ = false;
        tracks_.clear();
        return extract_track(stream_map, track, list, frame_limit);
    }
    // A track that may be taken and that even the further look did not
    // describe may start later than it looks, or hold nothing.
    if (look_ == ContainerLook::further && ran.term_signal == 0 && tracks_known_) {
        if (!tell_track_ends()) return cancelled_status();
        apply_track_ends();
    }
    if (copied) {
        copied_track_ = number;
        return take_listing();
    }
    // A track of which a copy that ended well (and so read the whole
    // container) gave nothing holds nothing.
    const ContainerStream* copied_stream = nullptr;
    for (const ContainerStream& stream : extraction_log_.streams) {
        if (stream.index == number) copied_stream = &stream;
    }
    const bool holds_nothing = copied_stream != nullptr && ran.term_signal == 0 && tracks_known_ && extracted.ok() &&
                               !has_output && !matched_nothing && copied_stream->described &&
                               may_be_taken(*copied_stream) && damage_report(extraction_log_, number).empty();
    if (holds_nothing) {
        empty_tracks_.push_back(number);
        apply_track_ends();
    }
    // The first audio track, of a codec never converted (AAC), that
    // ffmpeg could not describe, or one that holds nothing (as the track
    // copied in its place may): the copy takes another in its place, and
    // without another the container holds no track to convert (unless the
    // one that holds nothing is its only audio track, which its container
    // is blamed for, as a cut MP4 is).
    const ContainerStream* first = first_audio_stream(extraction_log_);
    if ((track < 0 || holds_nothing) && ran.term_signal == 0 && tracks_known_ && first != nullptr &&
        (first->empty || (!first->described && !may_be_taken(*first) && packets_describe_tracks(extraction_log_)))) {
        const ContainerStream* instead = track_in_place_of_first(extraction_log_);
        if (instead == nullptr && (!first->empty || audio_stream_count(extraction_log_) > 1)) {
            return Status::fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text(audio_tracks_text(extraction_log_)));
        }
        if (instead != nullptr) {
            if (!instead->described && look_ == ContainerLook::further) {
                return too_late_failure(*instead);
            }
            return extract_track(fmt("0:%d", instead->index), instead->index, false, frame_limit);
        }
    }
    return copy_failure(ran, extracted.ok(), matched_nothing, number);
}

std::string ContainerRoad::no_track_text(const std::string& why) const {
    return "no E-AC-3 or AC-3 audio track in " + fs_utf8::shown_path(settings_.input_path) + ": " + why;
}

std::string ContainerRoad::unknown_tracks_text(const std::string& first_track) const {
    return "cannot tell which tracks " + fs_utf8::shown_path(settings_.input_path) + " holds: " + tracks_missing_ +
           "; its first audio track " + first_track;
}

// Why no syncframe came out of the container: what its audio tracks
// are, when ffmpeg listed them and none is E-AC-3 or AC-3.
std::string ContainerRoad::other_format_text() const {
    const std::string tracks = audio_tracks_text(extraction_log_);
    if (tracks.empty() || first_eac3_stream(extraction_log_) != nullptr) {
        return "its first audio track is in another format";
    }
    return tracks;
}

// Why a copy of track `number` gave nothing (`ended_well`: ffmpeg ended
// with status 0): a disk that takes nothing, a container ffmpeg cannot read
// or reads without its tracks, a track that even the further look did not
// describe, no audio track, or ffmpeg's own words.
Status ContainerRoad::copy_failure(const io::ProcessResult& ran, bool ended_well, bool matched_nothing,
                                   int number) const {
    const std::string reason = extraction_reason(ran, extraction_log_);
    if (ffmpeg_could_not_write(ran)) {
        return Status::fail(KYR_ERR_IO, "input",
                            write_failure_text(ran, one_line_reason(extraction_log_), "the extracted E-AC-3 stream",
                                               stream_file_.shown));
    }
    if (ran.output.empty()) {
        // Silent: its log may have found the disk full as well.
        const std::string why = folder_write_failure(work_->file("write_probe").path);
        if (!why.empty()) {
            return Status::fail(KYR_ERR_IO, "input",
                                "ffmpeg could not write the extracted E-AC-3 stream to " +
                                    fs_utf8::shown_path(stream_file_.shown) + ": " + why);
        }
    }
    // A container ffmpeg cannot read, or reads without the tracks it
    // holds (a cut index), is blamed, not the copy's output; an ffmpeg
    // ended by a signal is not the container's doing.  A track that
    // even the further look did not describe starts too late to be
    // read; the container is not to blame.
    if (look_ == ContainerLook::further && ran.term_signal == 0) {
        for (const ContainerStream& stream : extraction_log_.streams) {
            if (stream.index == number && !stream.described && may_be_taken(stream)) {
                return too_late_failure(stream);
            }
        }
    }
    std::string why;
    if (ran.term_signal == 0 && container_at_fault(extraction_log_, matched_nothing, ended_well, number, &why)) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input",
                            unreadable_container_text(fs_utf8::shown_path(settings_.input_path), why));
    }
    if (matched_nothing) return Status::fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text("it holds no audio track"));
    // A copy that gave nothing of a track and reported damage to it: the
    // track may hold something, and the damage is what is known.
    if (ran.term_signal == 0 && !damage_report(extraction_log_, number).empty()) {
        const Status damaged = judge_extracted_length(fs_utf8::shown_path(settings_.input_path), extraction_log_,
                                                      number, 0, settings_.max_frames);
        if (!damaged.ok()) return damaged;
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "input", "ffmpeg could not extract E-AC-3: " + reason);
}

// A copy that ended at its packet limit short of the frames the task
// converts: the track's packets are parts of audio frames, not whole
// ones, and the track is copied again whole.
bool ContainerRoad::copy_fell_short(const StreamSurvey& survey) const {
    return copied_packets_limit_ != 0 && listing_.packets >= copied_packets_limit_ && survey.transport.ok() &&
           survey.audio_frames < settings_.max_frames;
}

Status ContainerRoad::survey(SurveyRequest request, StreamSurvey* survey, double* seconds) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    Status s = survey_once(request, survey);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!s.ok() || !copy_fell_short(*survey)) return s;
    s = extract_track(track_ >= 0 ? fmt("0:%d", track_) : "0:a:0", track_, false, 0);
    if (!s.ok()) return s;
    start = Clock::now();
    s = survey_once(request, survey);
    *seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return s;
}

// One read of the copy answers what the task asks of it; the listing of its
// packets is read again beside it, and closed after it.  The frames are
// told to the clock of its packets as far as the copy goes with a frame
// limit (where a run of held frames that starts before the limit may end).
Status ContainerRoad::survey_once(const SurveyRequest& asked, StreamSurvey* survey) {
    SurveyRequest request = asked;
    FfmpegFilePieces pieces = listing_pieces();
    PacketListingReader packets(
        [this, &pieces](std::string_view* piece) { return listing_file_.held() && pieces.next(piece); });
    // An MPEG clock, as the container's first bytes or ffmpeg's dump tell.
    const bool mpeg = mpeg_clock_ || packets_describe_tracks(extraction_log_);
    FrameClock clock(&packets, settings_.max_frames, mpeg ? kMpegClockWrap : ClockWrap{});
    request.frame_starts = [&clock](uint64_t offset) { clock.frame_starts(offset); };
    if (settings_.max_frames != 0) request.frame_start_limit = settings_.max_frames + kExtractionMarginFrames;
    *survey = survey_stream(stream_path_, request);
    timing_ = clock.finish();
    listing_file_.close();
    return listing_read(pieces);
}

Status ContainerRoad::judge(const StreamSurvey& survey) const {
    // A jump that no container's timestamps can make is ffmpeg's fault:
    // the task fails rather than name it.
    if (timing_.impossible) {
        const TimestampJump& jump = timing_.impossible_jump;
        return Status::fail(
            KYR_ERR_IO, "input",
            fmt("ffmpeg's output cannot be true: its listing of the copy's packets %s has the timestamps "
                "jump %.3g s %s at frame %llu, more than any container's timestamps can (%.0e s)",
                fs_utf8::shown_path(work_->file(kPacketsName).shown).c_str(), std::fabs(jump.seconds),
                jump.seconds > 0.0 ? "forward" : "back", static_cast<unsigned long long>(jump.frame),
                kNeverJumpSeconds));
    }
    // The copy against what its container declares, before anything is
    // decoded: a cut container fails here, not as a short product.  A
    // stream that stops being syncframes before its end is not short but
    // broken (or another format's from its first byte), and one coded at
    // another rate than 48 kHz is refused as such: the survey's check says
    // where.
    const kyr_error broken = survey.transport.code;
    if (broken == KYR_ERR_EAC3_SYNCFRAME || broken == KYR_ERR_INPUT_FORMAT) return Status{};
    return judge_extracted_length(fs_utf8::shown_path(settings_.input_path), extraction_log_, track_,
                                  survey.whole_frames, settings_.max_frames, timing_.forward_seconds,
                                  timing_.back_jumps > 0);
}

Status ContainerRoad::judge_empty() const {
    // ffmpeg copies a container's first audio track whatever its format:
    // bytes that do not begin with a syncframe are another format's, unless
    // ffmpeg lists the track as E-AC-3 or AC-3 and reports it cut or
    // broken.
    if (track_codec_ == "eac3" || track_codec_ == "ac3") {
        const Status judged = judge_extracted_length(fs_utf8::shown_path(settings_.input_path), extraction_log_, track_,
                                                     0, settings_.max_frames);
        if (!judged.ok()) return judged;
    }
    if (tracks_unknown()) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input", unknown_tracks_text("is in another format"));
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text(other_format_text()));
}

Status ContainerRoad::judge_joc(const StreamSurvey& survey) const {
    if (settings_.metadata_only) return Status{};
    return joc_failure(survey, "no_contiguous_joc_container: ", " of " + fs_utf8::shown_path(settings_.input_path));
}

std::string ContainerRoad::joc_note(const StreamSurvey& survey) const {
    // Without the input, which the run names already: short enough for an
    // event.
    const Status failure = joc_failure(survey, std::string(), std::string());
    return failure.ok() ? std::string() : failure.message;
}

// The failure of a conversion of the track taken, where none of the tracks
// looked at carries JOC objects, or which does cannot be told: its words
// begin with `code` and name the input by `of_input`.
Status ContainerRoad::joc_failure(const StreamSurvey& survey, const std::string& code,
                                  const std::string& of_input) const {
    if (survey.joc_config >= 0) return Status{};
    if (tracks_unknown()) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input", unknown_tracks_text("carries no JOC objects"));
    }
    if (tracks_looked_at_ < 2) return Status{};
    if (unseen_.empty()) {
        return Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                            code + fmt("none of the %zu E-AC-3 or AC-3 tracks", tracks_looked_at_) + of_input +
                                " carries JOC objects (" + other_rate_words() + track_shown_ +
                                ", was taken: no JOC EMDF container in any of its audio frames)");
    }
    // A track whose start could not be looked at may be the first that
    // carries them: a later one is not taken in its place.
    return untold_failure(code, of_input, track_shown_ + ", was taken: it carries none");
}

// "which of the 3 E-AC-3 or AC-3 tracks<of_input> first carries JOC
// objects cannot be told: track 1, E-AC-3, gave no audio frames (<taken>)",
// after `code`: the tracks whose start could not be looked at, before the
// first that carries JOC objects (unseen_ holds one).
Status ContainerRoad::untold_failure(const std::string& code, const std::string& of_input,
                                     const std::string& taken) const {
    const std::string others = unseen_.size() > 1 ? fmt(", and %zu other tracks", unseen_.size() - 1) : ",";
    return Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                        code + fmt("which of the %zu E-AC-3 or AC-3 tracks", tracks_looked_at_) + of_input +
                            " first carries JOC objects cannot be told: " + track_text(unseen_.front()) + others +
                            " gave no audio frames" + start_damage_words(unseen_.front().index) + " (" + taken + ")");
}

// ", and ffmpeg reports "PES packet size mismatch"": the damage the look
// at track `track`'s start reported; empty when it reported none.
std::string ContainerRoad::start_damage_words(int track) const {
    const auto found = start_damage_.find(track);
    if (found == start_damage_.end()) return std::string();
    return ", and ffmpeg reports \"" + cut_words(found->second, kDamageBytes) + "\"";
}

// "track 0, AC-3, 44.1 kHz" (", and track 2, AC-3, 32 kHz"): the tracks
// passed over for the rate they are coded at; empty when none was.
std::string ContainerRoad::other_rate_names() const {
    std::string text;
    for (size_t i = 0; i < other_rate_.size(); ++i) {
        if (i == kRatesNamed) return text + fmt(", and %zu other tracks", other_rate_.size() - i);
        if (i != 0) text += ", and ";
        text += track_text(other_rate_[i]);
    }
    return text;
}

// "track 0, AC-3, 44.1 kHz, cannot carry them: only 48 kHz is read; ", or
// nothing, before the words of the track taken.
std::string ContainerRoad::other_rate_words() const {
    if (other_rate_.empty()) return std::string();
    return other_rate_names() + ", cannot carry them: " + only_rate_read() + "; ";
}

// Several E-AC-3 or AC-3 tracks, and the one taken (`chosen`) is coded at
// another rate, as every track asked before it is: none whose start was
// looked at can be read, and one whose start could not be looked at may
// be the first that carries JOC objects.
Status ContainerRoad::other_rate_failure(const ContainerStream& chosen) const {
    const std::string input = fs_utf8::shown_path(settings_.input_path);
    if (!unseen_.empty()) {
        return untold_failure("no_contiguous_joc_container: ", " of " + input,
                              track_text(chosen) + ", was taken: it cannot carry them, " + only_rate_read());
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "eac3_transport",
                        fmt("none of the %zu E-AC-3 or AC-3 tracks of ", tracks_looked_at_) + input +
                            " can be read: " + other_rate_names() + (other_rate_.size() > 1 ? ", are" : ", is") +
                            " coded at another rate (" + only_rate_read() + ")");
}

std::string ContainerRoad::jump_warning(uint64_t frames) const {
    // The clock counted the jumps among the frames converted only (its
    // limit is theirs): the first and the totals alike.
    if (timing_.jumps.empty() || timing_.jumps.front().frame >= frames) return std::string();
    return "timestamps jump " + jumps_text(timing_);
}

}  // namespace kyr::task
