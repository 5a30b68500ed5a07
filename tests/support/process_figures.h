// What the soak and the benchmarks read off a process: its memory as the
// kernel counts it, and the calling thread's CPU time.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <fstream>
#include <string>

namespace testsupport {

// A "VmRSS:" or "VmHWM:" line of /proc/PID/status in KiB (pid 0: this
// process), or -1.
inline long ProcessStatusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string word;
    long value = -1;
    while (status >> word) {
        if (word == key) {
            status >> value;
            break;
        }
        status.ignore(4096, '\n');
    }
    return value;
}

// The calling thread's CPU time: what a loop costs, whatever it waits for.
inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace testsupport
