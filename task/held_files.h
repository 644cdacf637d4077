// The files of one conversion, decided when it is validated and held until
// it ends: each name walked once (fs_utf8::HeldName, HeldFolder), each file
// read opened once (HeldInput).  Every later step works on these
// descriptors, ffmpeg included, never on the names again: in folders others
// may write, a name changed while the task runs leads nowhere else.
#pragma once

#include <string>

#include "base/held_path.h"
#include "stream/setting_checks.h"

namespace kyr::task {

struct HeldFiles {
    fs_utf8::HeldInput input;
    fs_utf8::HeldInput bed;  // bed_path
    fs_utf8::HeldName output;
    fs_utf8::HeldName objects16;  // keep_raw's intermediate
    fs_utf8::HeldName metadata_json;
    // The configured work folder, else the temporary folder: where the
    // task's own folder is made, and a device output's spool and spill.
    fs_utf8::HeldFolder work;
    // The caller's report of the task's result (kyr_task_execute_reported):
    // its name as walked, or why it cannot be written (and the errno said
    // for it), empty when it can.
    fs_utf8::HeldName report;
    bool report_walked = false;
    int report_error = 0;
    std::string report_refused;
    // A binaural task's HRTF input as it was read and judged.
    bool hrtf_read = false;
    stream::LoadedHrtf hrtf;
};

}  // namespace kyr::task
