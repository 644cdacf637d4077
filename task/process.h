// Runs one external program (ffmpeg) from an argument vector, without a
// shell, and collects its exit code and the tail of its output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::io {

struct ProcessResult {
    // 0 normal exit with status 0; 127 could not be started; 128 ended by a
    // signal; otherwise the exit status.
    int32_t exit_code = 0;
    // The last at most 4096 bytes of the combined standard output and error.
    std::string output;
    // The run was cancelled: the program was ended by the runner.
    bool cancelled = false;
    // The signal that ended the program (SIGXFSZ when it passed the
    // file-size limit), 0 when it exited or could not be started.
    int32_t term_signal = 0;
};

// Asked while the program runs; answering true ends it.
using CancelCheck = std::function<bool()>;

inline constexpr size_t kProcessOutputTail = 4096;
inline constexpr size_t kProcessMessageTail = 400;

// Starts argv[0] (a path, or a bare name searched through PATH) with the
// other elements as its arguments, each reaching it unchanged.  Standard
// input is /dev/null; standard output and error go to an owner-only
// temporary log "kyr_process_<n>.log" created exclusively, read back and
// removed.  Blocks until the program ends.  When the log cannot be made
// nothing is started: exit code 127 and KYR_ERR_IO naming the folder and
// the system's reason.
//
// With a cancel check, the check is asked every few milliseconds while the
// program runs (and once before it starts); when it answers true the
// program is asked to end (SIGTERM, then SIGKILL after a grace period),
// waited for, and the call returns KYR_ERR_CANCELLED with `cancelled` set.
// The program never outlives its caller: it is killed when the thread that
// started it ends.
Status run_process(const std::vector<std::string>& argv, ProcessResult* result, const CancelCheck& cancel = nullptr);

}  // namespace kyr::io
