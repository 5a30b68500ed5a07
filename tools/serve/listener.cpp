#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client.h"
#include "common/tcp_listen.h"

namespace zarazoz::serve {

namespace {

// Out of descriptors with no spare left: how long before it tries again.
constexpr std::int64_t kRestUs = 100 * 1000;

bool Matches(const Network& n, const sockaddr_storage& a) {
    const unsigned char* bytes = nullptr;
    unsigned char mapped[4];
    if (a.ss_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (n.family == AF_INET && IN6_IS_ADDR_V4MAPPED(&six)) {
            std::memcpy(mapped, six.s6_addr + 12, 4);
            bytes = mapped;
        } else {
            bytes = six.s6_addr;
        }
    }
    if (!bytes || (n.family != a.ss_family && bytes != mapped)) return false;
    for (unsigned bit = 0; bit < n.bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

// A peer that vanished without a word (a cable, a crashed machine) is
// noticed within about half a minute instead of two hours.
void KeepAlive(int fd) {
    const int on = 1, idle = 10, interval = 5, count = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int Spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::~Listener() {
    for (int fd : {fd_, spare_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool Listener::Open(const std::string& host, const std::string& port, const std::vector<Network>& allow) {
    allow_ = allow;
    std::string why;
    fd_ = tools::ListenTcp(host, port, why);
    if (fd_ < 0) Say(why);
    spare_ = Spare();
    return fd_ >= 0;
}

Listener::Connection Listener::Next(std::int64_t now) {
    Connection c;
    if (fd_ < 0 || now < resting_until_) return c;
    resting_until_ = 0;
    if (spare_ < 0) spare_ = Spare();
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    c.fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c.fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        if (!said_full_) Say("out of file descriptors: new connections are turned away until some are free");
        said_full_ = true;
        if (spare_ >= 0) {
            ::close(spare_);
            spare_ = -1;
            size = sizeof peer;
            c.fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c.fd >= 0) {
                c.who = tools::AddressText(peer);
                c.refusal = "out of file descriptors: try again later";
                return c;
            }
        }
        resting_until_ = now + kRestUs;
        c.fd = -1;
        return c;
    }
    if (c.fd < 0) return c;
    said_full_ = false;
    c.who = tools::AddressText(peer);
    bool allowed = allow_.empty();
    for (const Network& n : allow_) allowed = allowed || Matches(n, peer);
    if (!allowed) {
        Say("refused " + c.who + ": not an address --allow names");
        ::close(c.fd);
        c.fd = -1;
        return Next(now);
    }
    KeepAlive(c.fd);
    return c;
}

bool ParseNetwork(const std::string& text, Network& out) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    out = Network{};
    if (inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        out.bits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        out.bits = 128;
    } else {
        return false;
    }
    if (slash == std::string::npos) return true;
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned n = static_cast<unsigned>(std::stoul(bits));
    if (n > out.bits) return false;
    out.bits = n;
    return true;
}

bool ParseListen(const std::string& text, std::string& host, std::string& port) {
    return tools::ParseListen(text, host, port);
}

}  // namespace zarazoz::serve
