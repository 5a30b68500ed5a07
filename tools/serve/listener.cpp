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
#include "common/sockets.h"

namespace zarazoz::serve {

namespace {

// Out of descriptors with no spare left: how long before it tries again.
constexpr std::int64_t kRestUs = 100 * 1000;

bool Matches(const Network& n, const tools::net::Accepted& a) {
    const unsigned char* bytes = a.address;
    const bool mapped = a.family == AF_INET6 && n.family == AF_INET &&
                        IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a.address));
    if (mapped) bytes = a.address + 12;
    if (n.family != a.family && !mapped) return false;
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
    fd_ = tools::net::Listen(host, port, why);
    if (fd_ < 0) Say(why);
    spare_ = Spare();
    return fd_ >= 0;
}

Listener::Connection Listener::Next(std::int64_t now) {
    Connection c;
    if (fd_ < 0 || now < resting_until_) return c;
    resting_until_ = 0;
    if (spare_ < 0) spare_ = Spare();
    tools::net::Accepted got = tools::net::Accept(fd_);
    if (got.out_of_descriptors) {
        if (!said_full_) Say("out of file descriptors: new connections are turned away until some are free");
        said_full_ = true;
        if (spare_ >= 0) {
            ::close(spare_);
            spare_ = -1;
            got = tools::net::Accept(fd_);
            if (got.socket >= 0) {
                c.fd = got.socket;
                c.who = got.who;
                c.refusal = "out of file descriptors: try again later";
                return c;
            }
        }
        resting_until_ = now + kRestUs;
        return c;
    }
    if (got.socket < 0) return c;
    said_full_ = false;
    bool allowed = allow_.empty();
    for (const Network& n : allow_) allowed = allowed || Matches(n, got);
    if (!allowed) {
        Say("refused " + got.who + ": not an address --allow names");
        ::close(got.socket);
        return Next(now);
    }
    KeepAlive(got.socket);
    c.fd = got.socket;
    c.who = got.who;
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
    return tools::net::ParseListen(text, host, port);
}

}  // namespace zarazoz::serve
