// The adapter emulator run as its own process on a fresh pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Starts `args` (the program first) with its descriptor `captured` (1 or 2)
// on a pipe, and its standard output into the file `output` when given;
// gives the pid, -1 on failure, and the pipe's reading end.
inline pid_t SpawnCapturing(std::vector<std::string> args, int captured, int& read_end,
                            const char* output = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    read_end = -1;
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], captured);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    if (output != nullptr) posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    read_end = pipe_fds[0];
    return pid;
}

// Ends the process `pid` at once and reaps it; `pid` is -1 after.
inline void KillNow(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

class AdapterProcess {
public:
    explicit AdapterProcess(std::vector<std::string> args) {
        args.insert(args.begin(), ZARAZOZ_ADAPTER_COMMAND);
        int out = -1;
        pid_ = SpawnCapturing(std::move(args), 1, out);
        if (out >= 0) output_ = fdopen(out, "r");
        device_ = ReadLine();
    }

    ~AdapterProcess() {
        KillNow(pid_);
        if (output_) fclose(output_);
    }

    const std::string& device() const { return device_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !device_.empty(); }

    // Stops it the polite way; its closing line of counts.
    std::string Stop() {
        if (pid_ <= 0) return {};
        kill(pid_, SIGTERM);
        std::string counts = ReadLine();
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return counts;
    }

    // Its counts so far, while it goes on.
    std::string Counts() {
        if (pid_ <= 0) return {};
        kill(pid_, SIGUSR1);
        return ReadLine();
    }
    // "frames received N" of a line of counts.
    static unsigned long FramesReceived(const std::string& counts) {
        const auto at = counts.find("frames received ");
        return at == std::string::npos ? 0 : std::stoul(counts.substr(at + 16));
    }

    // The adapter vanishes: no goodbye, the pseudo-terminal goes with it.
    void Kill() { KillNow(pid_); }

private:
    std::string ReadLine() {
        std::string line;
        if (!output_) return line;
        for (int c; (c = fgetc(output_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
        return line;
    }

    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::string device_;
};

}  // namespace testsupport
