// A bare pseudo-terminal that a test writes adapter traffic into byte by
// byte, for timings no emulator option gives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class RawPty {
public:
    RawPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        device_ = name;
        // Held open so that the line stays up between the host's sessions.
        slave_ = open(name, O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    ~RawPty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    const std::string& device() const { return device_; }
    // The device side, as any other program that has it open holds it.
    int device_fd() const { return slave_; }

    void Send(const std::string& bytes) const {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // What the host has written, waiting up to `wait_ms` for the first byte.
    std::string Receive(int wait_ms) const {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return {};
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
};

}  // namespace testsupport
