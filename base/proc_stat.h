// What /proc/<pid>/stat tells of each process: its state, its parent and its
// process group.  The task asks whether a program's group still runs, and
// kyr_cli (which compiles this file in) looks for the children it left.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kyr::proc_stat {

struct Process {
    pid_t pid = 0;
    char state = 0;  // 'R', 'S', 'D', 'T', ...; 'Z' a zombie, 'X' dead
    pid_t ppid = 0;
    pid_t pgrp = 0;

    // A zombie (ended, not yet collected) or dead.
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// Reads the state, the parent and the group from the text of a stat file,
// "pid (name) state ppid pgrp ...": the name may hold blanks and
// parentheses, so the fields are read after its last ')'.  False when they
// are not there.
bool read_fields(const char* text, Process* process);

// Calls `visit` with each process whose stat file can be read, in /proc's
// order, until `visit` returns false.
void for_each_process(const std::function<bool(const Process&)>& visit);

}  // namespace kyr::proc_stat
