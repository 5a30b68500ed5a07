// Debian's ser2net in the foreground, serving one device on a free loopback
// port with a configuration of the test's own: a serial port on the network.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "adapter_process.h"
#include "tcp_port.h"

namespace testsupport {

inline const char* Ser2netCommand() { return "/usr/sbin/ser2net"; }

class Ser2net {
public:
    enum class Accepter { kRfc2217, kRaw };

    Ser2net(const std::string& device, Accepter accepter, const std::string& line = "115200n82")
        : port_(FreePort()), accepter_(accepter) {
        const std::string config = "connection: &port#  accepter: " +
                                   std::string(accepter == Accepter::kRfc2217 ? "telnet(rfc2217),tcp" : "tcp") +
                                   ",127.0.0.1," + std::to_string(port_) + "#  connector: serialdev," + device +
                                   "," + line + ",local";
        // -u: no UUCP lock files; -n: in the foreground; no file, no system service.
        pid_ = SpawnCapturing({Ser2netCommand(), "-n", "-u", "-Y", config}, 2, stderr_fd_);
        ready_ = WaitListening();
    }
    ~Ser2net() {
        Kill();
        if (stderr_fd_ >= 0) close(stderr_fd_);
    }

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string url() const {
        return std::string(accepter_ == Accepter::kRfc2217 ? "rfc2217" : "socket") + "://127.0.0.1:" +
               std::to_string(port_);
    }

    // The server goes, and the connections with it.
    void Kill() { KillNow(pid_); }

private:
    // Listening, seen from the kernel's table: a trial connection would
    // make it open the device, and the test's first client could find it
    // still closing.
    bool WaitListening() {
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X ", port_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream table("/proc/net/tcp");
            for (std::string line; std::getline(table, line);) {
                // local address, remote address, state 0A: listening
                if (line.find(std::string("0100007F") + wanted) != std::string::npos &&
                    line.find(" 0A ") != std::string::npos) {
                    return true;
                }
            }
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int port_;
    Accepter accepter_;
    pid_t pid_ = -1;
    int stderr_fd_ = -1;  // kept open: a closed pipe would end it at its first word
    bool ready_ = false;
};

}  // namespace testsupport
