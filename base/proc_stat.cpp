/*
 * Walks /proc and reads each process's stat file, handing its pid, state, parent and group to the
 * caller's visitor, which can stop the walk.
 */
#include "base/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kyr::proc_stat {

bool read_fields(const char* text, Process* process) {
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
    process->state = state;
    process->ppid = static_cast<pid_t>(ppid);
    process->pgrp = static_cast<pid_t>(pgrp);
    return true;
}

void for_each_process(const std::function<bool(const Process&)>& visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        // Only process directories have names starting with 1 to 9; entries such as self are
        // skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process that ended after readdir fails to open and is skipped.
        if (fd < 0) continue;
        char text[512];
        // One read, one byte short of the buffer, leaves room for the terminator that sscanf
        // needs.
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        Process process;
        process.pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (read_fields(text, &process) && !visit(process)) break;
    }
    ::closedir(proc);
}

}  // namespace kyr::proc_stat
