// The files of one conversion, decided when it is validated and held until
// it ends: each name walked once (fs_utf8::HeldName, HeldFolder), each file
// read opened once (HeldInput).  Every later step works on these
// descriptors, ffmpeg included, never on the names again: in folders others
// may write, a name changed while the task runs leads nowhere else.
#pragma once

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
    // A binaural task's HRTF input as it was read and judged.
    bool hrtf_read = false;
    stream::LoadedHrtf hrtf;
};

}  // namespace kyr::task
