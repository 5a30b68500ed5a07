// A bare pseudo-terminal that a test writes adapter traffic into byte by
// byte, for timings no emulator option gives.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

#include "common/pseudo_terminal.h"

namespace testsupport {

class RawPty {
public:
    RawPty() { line_.Create(); }

    const std::string& device() const { return line_.device(); }
    // The adapter's side, for a writer faster than Send.
    int master() const { return line_.master(); }
    // The device side, as any other program that has it open holds it.
    int device_fd() const { return line_.device_fd(); }

    void Send(const std::string& bytes) const {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(line_.master(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // What the host has written, waiting up to `wait_ms` for the first byte.
    std::string Receive(int wait_ms) const {
        pollfd p{line_.master(), POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return {};
        char buf[4096];
        const ssize_t n = read(line_.master(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // The adapter goes away: the line drops, as a cable pulled out.
    void Vanish() { line_.Close(); }

private:
    zarazoz::tools::PseudoTerminal line_;
};

}  // namespace testsupport
