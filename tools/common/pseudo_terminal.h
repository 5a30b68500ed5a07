// A new pseudo-terminal, raw on both sides, with its device side held open
// so that the line stays up while hosts come and go: the emulator's line,
// and the tests' and benchmarks' bare one. POSIX only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zarazoz::tools {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal() { Close(); }

    // False with the reason in error().
    bool Create() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return Fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            return Fail(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
        }
        device_ = name;
        device_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (device_fd_ < 0 || tcgetattr(device_fd_, &tio) != 0) {
            return Fail("cannot open " + device_ + ": " + std::strerror(errno));
        }
        // Raw until the host sets its own mode, so nothing is echoed or translated.
        cfmakeraw(&tio);
        tcsetattr(device_fd_, TCSANOW, &tio);
        return true;
    }

    // Gone as a cable pulled out: the host's side hangs up at once.
    void Close() {
        for (int* fd : {&master_, &device_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    int master() const { return master_; }
    // The device side, as any other program that has it open holds it.
    int device_fd() const { return device_fd_; }
    const std::string& device() const { return device_; }
    const std::string& error() const { return error_; }

private:
    bool Fail(std::string why) {
        error_ = std::move(why);
        Close();
        return false;
    }

    int master_ = -1;
    int device_fd_ = -1;
    std::string device_;
    std::string error_;
};

// Whether `link` is one an earlier emulator or serve left to a
// pseudo-terminal that is gone, and may be replaced.
inline bool StaleLink(const std::string& link) {
    char target[256] = {};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    struct stat st {};
    return n > 0 && std::strncmp(target, "/dev/pts/", 9) == 0 && ::stat(target, &st) != 0;
}

}  // namespace zarazoz::tools
