// Runs one external program (ffmpeg) from an argument vector, without a
// shell, and collects its exit code and the tail of its output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
#include "base/status.h"

namespace kyr::io {

struct ProcessResult {
    // 0 normal exit with status 0; 127 could not be started; 128 ended by a
    // signal; otherwise the exit status.
    int32_t exit_code = 0;
    // The last at most 4096 bytes of the combined standard output and error.
    std::string output;
    // Its first at most kProcessOutputHead bytes, when it holds more than
    // `output` does (empty otherwise: `output` is all of it), so that what a
    // program writes first (ffmpeg's dump of its input) is not lost behind a
    // long log.
    std::string head;
    // The bytes it wrote in all.
    uint64_t output_bytes = 0;
    // The run was cancelled: the program was ended by the runner.
    bool cancelled = false;
    // The signal that ended the program (SIGXFSZ when it passed the
    // file-size limit), 0 when it exited or could not be started.
    int32_t term_signal = 0;
};

// Asked while the program runs; answering true ends it.
using CancelCheck = std::function<bool()>;

inline constexpr size_t kProcessOutputTail = 4096;
inline constexpr size_t kProcessOutputHead = 262144;
inline constexpr size_t kProcessMessageTail = 400;

// Starts argv[0] (a path, or a bare name searched through PATH) with the
// other elements as its arguments, each reaching it unchanged.  Its
// environment is the caller's, but that ffmpeg's log is never coloured and
// no report file is asked of it (AV_LOG_FORCE_NOCOLOR=1 set;
// AV_LOG_FORCE_COLOR, AV_LOG_FORCE_256COLOR and FFREPORT dropped).  Standard
// input is /dev/null; standard output and error go to an owner-only
// temporary log "kyr_process_<n>.log" created exclusively, read back and
// removed.  Blocks until the program ends.  When the log cannot be made
// nothing is started: exit code 127 and KYR_ERR_IO, "<program> was not
// started: the temporary log could not be created in <folder>: <reason>".
//
// The program runs in a process group of its own, with everything it
// starts; ending it ends the group, and nothing of the group outlives the
// call: when the program ends, what it left running in its group is
// killed.  While it runs, the terminal's interrupt and quit signals that
// reach this process are passed on to the group instead of the caller (as
// when the program shared the terminal's group), unless the caller ignores
// them.
//
// With a cancel check, the check is asked every few milliseconds while the
// program runs (and once before it starts); when it answers true the group
// is asked to end (SIGTERM, then SIGKILL after a grace period), the program
// is collected, and the call returns KYR_ERR_CANCELLED with `cancelled`
// set.  The program itself never outlives its caller: it is killed when
// the thread that started it ends (what it started then may remain).
Status run_process(const std::vector<std::string>& argv, ProcessResult* result, const CancelCheck& cancel = nullptr);

// A program whose standard output the caller reads while it runs, through
// a pipe (ffmpeg decoding to "pipe:1"); standard input is /dev/null and
// standard error goes to the temporary log, and it runs in a process group
// of its own, as with run_process.  Nothing of the group outlives this
// object: destruction ends a program still running as stop() does,
// collects it and removes the log.
class PipedProcess {
public:
    PipedProcess() = default;
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    // Starts argv[0] as run_process does.  Fails with KYR_ERR_IO ("<program>
    // was not started: " and why) when no log, no pipe or no process can be
    // made; a program that cannot be executed shows only when waited for
    // (exit code 127).
    Status start(const std::vector<std::string>& argv);

    // The read end of the program's standard output; -1 before start() and
    // after wait().
    int output() const { return out_fd_; }

    // Closes the read end (a program still writing then gets SIGPIPE),
    // waits for the program to end, kills what it left running in its
    // group and fills `result` with its exit code and log tail; the status
    // is run_process's for the same outcome.
    Status wait(ProcessResult* result);

    // Ends a program still running: SIGTERM to its group, then SIGKILL to
    // the group after a grace period; then collects it.  The result of a
    // later wait() says it was ended by a signal (unless it had ended
    // before).
    void stop();

    // Once the program has ended, kills what it left running in its group
    // (which may hold the output open, so that the reader would never see
    // its end); nothing while it runs.  Cheap enough for every wait of a
    // reader.
    void end_leftovers();

    // Whether the reader has read all the program will ever write, for a
    // reader that waits for the output's end: once the program has ended,
    // what it left running in its group is killed, and once nothing of the
    // group runs and the pipe holds nothing unread, the output is over
    // (true) even when a process that left the group (a helper in a
    // session or group of its own) still holds the pipe open, so that its
    // end never comes.  False while the program runs, while something of
    // its group does, or while the pipe holds bytes: the reader reads them
    // first.  True after stop() and wait().  Cheap enough for every wait of
    // a reader; asked by the thread that reads, between its reads.
    bool output_over();

    bool started() const { return pid_ > 0; }

private:
    void release();

    std::string program_;
    int pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int log_fd_ = -1;  // log_'s descriptor
    fs_utf8::MadeFile log_;
    bool collected_ = false;
    bool leftovers_ended_ = false;
    bool group_gone_ = false;
    int wait_status_ = 0;
    class SignalHold;
    SignalHold* signals_ = nullptr;
};

}  // namespace kyr::io
