// Nothing kyr_cli starts outlives its run.  The library runs ffmpeg in a
// process group of its own and ends that group, but a wrapper named by
// --ffmpeg may put a process beyond it: ffmpeg itself under setsid, or a
// helper in a session or group of its own (setsid, set -m, a new session
// from Python).  kyr_cli owns its process, so it makes itself the reaper of
// its orphans: whatever a process it started leaves behind stays its
// descendant, or is adopted by it when its parent ends, instead of going to
// init.  When the run has ended, it ends every descendant still there.
#pragma once

#include <chrono>

namespace kyr::cli {

// How long a descendant asked to end (SIGTERM) may take before it is
// killed: the grace the library gives ffmpeg's group.
inline constexpr std::chrono::milliseconds kDescendantGrace{500};

// Makes this process the reaper of its orphaned descendants (a child
// subreaper).  False when the system refuses; what is orphaned then goes
// to init, out of reach.
bool adopt_orphans();

// Ends every descendant of this process and collects it: SIGTERM to each
// child, top down (what a child leaves when it ends is adopted and asked
// in turn), then SIGKILL to what still runs once `grace` has passed since
// the first, until none is left.  Only children are signalled and
// collected, by their own ids: an orphan stays a zombie until collected
// here, so its id never names another process meanwhile.  For after the
// run: every child found is collected, so nothing else of the program may
// be waiting for a child of its own (the library collects its own before
// kyr_task_execute returns).
void end_descendants(std::chrono::milliseconds grace = kDescendantGrace);

}  // namespace kyr::cli
