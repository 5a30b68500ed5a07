#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "serial_device.h"

namespace devo232 {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int PollMs(std::int64_t ms) { return static_cast<int>(ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : ms); }

bool BaudConstant(std::uint32_t baud, speed_t& speed) {
    struct Rate {
        std::uint32_t baud;
        speed_t speed;
    };
    static const Rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate& r : rates) {
        if (r.baud == baud) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// The c_cflag bits that framing owns.
constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS
#ifdef CMSPAR
                                  | CMSPAR
#endif
    ;

// The framing bits for these settings, worked out before the device is
// opened, so that settings it cannot make are told apart from a device that
// cannot be opened.
bool FramingFlags(int parity, int data_bits, int stop_bits, tcflag_t& flags) {
    flags = 0;
    switch (data_bits) {
        case 5: flags |= CS5; break;
        case 6: flags |= CS6; break;
        case 7: flags |= CS7; break;
        case 8: flags |= CS8; break;
        default: return false;
    }
    switch (parity) {
        case 0: break;
        case 1: flags |= PARENB | PARODD; break;
        case 2: flags |= PARENB; break;
#ifdef CMSPAR
        case 3: flags |= PARENB | PARODD | CMSPAR; break;
        case 4: flags |= PARENB | CMSPAR; break;
#endif
        default: return false;
    }
    switch (stop_bits) {
        case 0: break;
        case 2: flags |= CSTOPB; break;
        default: return false;  // one and a half has no POSIX form
    }
    return true;
}

}  // namespace

bool BaudSupported(std::uint32_t baud) {
    speed_t speed;
    return BaudConstant(baud, speed);
}

bool SerialDevice::is_open() const { return fd_ >= 0; }

bool SerialDevice::Present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string SystemErrorText(int os_error) { return std::strerror(os_error); }

OpenResult SerialDevice::Open(const std::string& path, std::uint32_t baud, int parity, int data_bits,
                              int stop_bits) {
    using Kind = OpenResult::Kind;
    Close();
    speed_t speed;
    if (!BaudConstant(baud, speed)) return {Kind::kUnsupportedBaud};
    tcflag_t framing;
    if (!FramingFlags(parity, data_bits, stop_bits, framing)) return {Kind::kUnsupportedFraming};
    // Non-blocking, so that neither a modem line nor a FIFO can hold us here.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {errno == EBUSY ? Kind::kInUse : Kind::kCannotOpen, errno};
    auto fail = [fd](OpenResult why) {
        ::close(fd);
        return why;
    };
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return fail({Kind::kNotSerial});
    // One host per port: two would each take the other's replies. The lock
    // holds against every process; TIOCEXCL keeps other users from opening.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? OpenResult{Kind::kInUse} : OpenResult{Kind::kCannotOpen, errno});
    }
    ioctl(fd, TIOCEXCL);
    termios tio = saved;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tio.c_cflag = (tio.c_cflag & ~kFramingBits) | framing;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int error = errno;
        ioctl(fd, TIOCNXCL);
        return fail({Kind::kCannotOpen, error});
    }
    // What came before this host is not its traffic.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    saved_ = saved;
    owner_ = static_cast<int>(getpid());
    return {};
}

void SerialDevice::Close() {
    if (fd_ < 0) return;
    // A forked child shares the device with the parent that opened it:
    // resetting it would break the parent's port.
    if (owner_ == static_cast<int>(getpid())) {
        // Failing quietly when the device has gone: nothing is left to restore.
        tcsetattr(fd_, TCSANOW, &saved_);
        ioctl(fd_, TIOCNXCL);
    }
    ::close(fd_);
    fd_ = -1;
}

SerialDevice::Written SerialDevice::Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) {
    const std::int64_t deadline = NowMs() + timeout_ms;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Written::kGone;
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) return Written::kTimedOut;
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, PollMs(left));
        if (r < 0 && errno != EINTR) return Written::kGone;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return Written::kGone;
    }
    return Written::kAll;
}

SerialDevice::Received SerialDevice::Receive(LineBuffer& buffer, std::uint32_t wait_ms) {
    // Read first and wait only when nothing is there: a burst then costs one
    // system call a chunk, not two.
    for (bool waited = false;;) {
        char* room = buffer.Reserve(kReceiveChunk);
        const ssize_t n = ::read(fd_, room, kReceiveChunk);
        if (n > 0) {
            buffer.Commit(static_cast<std::size_t>(n));
            return Received::kData;
        }
        if (n == 0) return Received::kGone;  // end of file
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::kGone;  // EIO: it went away
        // No wait: the read has answered (a caller that polls the device
        // itself pays no second look).
        if (waited || wait_ms == 0) return Received::kNothing;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, PollMs(wait_ms));
        if (r < 0) return errno == EINTR ? Received::kNothing : Received::kGone;
        if (r == 0) return Received::kNothing;
        if (p.revents & POLLNVAL) return Received::kGone;
        waited = true;
    }
}

}  // namespace devo232
