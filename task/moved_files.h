// Where a file the task wrote is when the folder it went into was moved
// while the task ran (renamed away, another user's link put at its name):
// told one way for the product, the metadata JSON and the caller's report,
// from the folder the task holds (fs_utf8::HeldName::whereabouts), never
// from the path that now leads elsewhere.
#pragma once

#include <string>

#include "base/held_path.h"
#include "kyr_base.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

// Where the file written at `name` is: "<its path now> (its folder was
// moved there while the task ran)", or "(its folder was moved while the
// task ran; where to cannot be told)" (fs_utf8::moved_words); empty when
// it is where its path leads.
std::string moved_place(const fs_utf8::HeldName& name);

// Raises KYR_EVENT_OUTPUT_MOVED (level warning, moved_place() as its
// message) when the file written at `name` is not where its path leads:
// at `stage` KYR_STAGE_OUTPUT for the product, KYR_STAGE_METADATA for the
// metadata JSON, so that a caller tells one from the other.  Returns where
// it is.
fs_utf8::Whereabouts tell_if_moved(telemetry::EventBus& bus, kyr_stage stage, const fs_utf8::HeldName& name);

}  // namespace kyr::task
