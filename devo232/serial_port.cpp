#include "serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace devo232 {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool BaudConstant(std::uint32_t baud, speed_t& speed) {
    struct Rate {
        std::uint32_t baud;
        speed_t speed;
    };
    static const Rate rates[] = {
        {50, B50},         {75, B75},         {110, B110},         {134, B134},
        {150, B150},       {200, B200},       {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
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

// Parity, data bits and stop bits as Windows numbers them.
bool ApplyFraming(termios& tio, int parity, int data_bits, int stop_bits) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    switch (data_bits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        case 8: tio.c_cflag |= CS8; break;
        default: return false;
    }
    switch (parity) {
        case 0: break;                                 // none
        case 1: tio.c_cflag |= PARENB | PARODD; break;  // odd
        case 2: tio.c_cflag |= PARENB; break;           // even
#ifdef CMSPAR
        case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;  // mark
        case 4: tio.c_cflag |= PARENB | CMSPAR; break;           // space
#endif
        default: return false;
    }
    switch (stop_bits) {
        case 0: break;                      // one
        case 2: tio.c_cflag |= CSTOPB; break;  // two
        default: return false;               // one and a half has no POSIX form
    }
    return true;
}

}  // namespace

int SerialPort::Open(const std::string& path, std::uint32_t baud, int parity, int data_bits,
                     int stop_bits) {
    Close();
    speed_t speed;
    if (path.empty() || !BaudConstant(baud, speed)) return 1;
    // Non-blocking, so that neither a modem line nor a FIFO can hold us here.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    termios tio{};
    if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return 1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (!ApplyFraming(tio, parity, data_bits, stop_bits) || cfsetispeed(&tio, speed) != 0 ||
        cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return 1;
    }
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    baud_ = baud;
    broken_ = false;
    buffer_.Clear();
    return 0;
}

void SerialPort::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    broken_ = false;
    buffer_.Clear();
}

int SerialPort::Write(const char* bytes, std::size_t size) {
    if (fd_ < 0 || broken_) return 1;
    // Twice the time the line needs for the bytes, and a second besides.
    const std::int64_t line_ms = static_cast<std::int64_t>(size) * 10 * 1000 * 2 / baud_;
    const std::int64_t deadline = NowMs() + 1000 + line_ms;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            broken_ = true;
            return 1;
        }
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) return 1;
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return 1;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            broken_ = true;
            return 1;
        }
    }
    return 0;
}

bool SerialPort::Receive(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    if (p.revents & POLLNVAL) return false;
    for (;;) {
        char* room = buffer_.Reserve(kReceiveChunk);
        const ssize_t n = ::read(fd_, room, kReceiveChunk);
        if (n > 0) {
            buffer_.Commit(static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return (p.revents & (POLLHUP | POLLERR)) == 0;
        }
        return false;  // end of file, or EIO from a device that went away
    }
}

int SerialPort::ReadLine(char* area, char end, std::uint32_t wait_ms) {
    if (area == nullptr) return 1;
    area[0] = '\0';
    if (fd_ < 0 || broken_) return 1;
    if (buffer_.TakeLine(end, area)) return 0;
    const std::int64_t deadline = NowMs() + wait_ms;
    for (;;) {
        const std::int64_t left = deadline - NowMs();
        if (!Receive(left > 0 ? static_cast<int>(left < INT32_MAX ? left : INT32_MAX) : 0)) {
            broken_ = true;
            area[0] = '\0';
            return 1;
        }
        if (buffer_.TakeLine(end, area)) return 0;
        if (left <= 0) return 1;
    }
}

}  // namespace devo232
