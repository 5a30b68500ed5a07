// The host tool and the emulator run as a user runs them: through the shell
// with their output captured, or as a process of their own.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_process.h"

namespace testsupport {

struct ToolRun {
    int status;
    std::string output;
};

// The shell's words quoted as one word for another shell.
inline std::string Quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A command that has not ended within `seconds` is ended (its whole process
// group), so that a fault fails the test instead of hanging the suite; its
// status is then 124, as timeout(1) gives.
inline ToolRun RunShell(const std::string& command, int seconds = 120) {
    ToolRun r{-1, {}};
    const std::string limited = "timeout -k 5 " + std::to_string(seconds) + " sh -c " + Quoted(command);
    FILE* p = popen(limited.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline ToolRun Tool(const std::string& device, const std::string& args) {
    return RunShell("DEVO232_COM1='" + device + "' '" ZARAZOZ_HOST_COMMAND "' " + args + " 2>&1");
}

inline ToolRun Adapter(const std::string& args) { return RunShell("'" ZARAZOZ_ADAPTER_COMMAND "' " + args + " 2>&1 </dev/null"); }

inline std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// The tool run as its own process, for what popen cannot show: its CPU time.
struct Spawned {
    // Its standard output goes to the file `output` when given.
    Spawned(std::vector<std::string> args, const std::string& device, const std::string& output = {}) {
        setenv("DEVO232_COM1", device.c_str(), 1);
        args.insert(args.begin(), ZARAZOZ_HOST_COMMAND);
        pid = SpawnCapturing(std::move(args), 2, stderr_fd, output.empty() ? nullptr : output.c_str());
        unsetenv("DEVO232_COM1");
    }
    ~Spawned() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stderr_fd >= 0) close(stderr_fd);
    }
    // Exit status, or -1 if it has not ended within `seconds`; its stderr and CPU time.
    int Wait(double seconds, std::string& error, double& cpu) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        char buf[512];
        for (ssize_t n; (n = read(stderr_fd, buf, sizeof buf)) > 0;) error.append(buf, static_cast<size_t>(n));
        cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        peak_kb = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    long peak_kb = 0;  // the most memory it held, once it has ended
    int stderr_fd = -1;
};

}  // namespace testsupport
