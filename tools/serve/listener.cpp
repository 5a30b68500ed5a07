/*
 * Takes TCP connections for a poll loop and filters them by peer address. Open binds the socket,
 * keeps a copy of the allow-list and takes a spare descriptor; Next then accepts connections,
 * drops peers that no network matches and hands over the rest with keep-alive set. When
 * descriptors run out, the spare and the resting time carry state from one call of Next to the
 * following one. ParseNetwork builds the entries that Matches later compares bit by bit.
 */
#include "listener.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

#include "client.h"
#include "common/sockets.h"

namespace zarazoz::serve {

namespace {

// Out of descriptors with no spare left: how long before it tries again.
constexpr std::int64_t kRestUs = 100 * 1000;

bool Matches(const Network& n, const tools::net::Accepted& a) {
    const unsigned char* bytes = a.address;
    // ::ffff:192.0.2.7, an IPv4 peer on an IPv6 socket.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4 rule must also cover such a peer, whose last four bytes are the ones to compare.
    const bool mapped = a.family == AF_INET6 && n.family == AF_INET && std::memcmp(a.address, kMapped, 12) == 0;
    if (mapped) bytes = a.address + 12;
    if (n.family != a.family && !mapped) return false;
    // Only the prefix counts, from the highest bit down: with /12, bit 11 is mask 0x10 of byte 1.
    // A prefix of 0 compares nothing and so admits the whole family.
    for (unsigned bit = 0; bit < n.bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

// A peer that vanished without a word (a cable, a crashed machine) is
// noticed within about half a minute instead of two hours.
void KeepAlive(tools::net::Socket fd) {
    // 10 s of silence, then 3 probes 5 s apart: 25 s in all.
    const int on = 1, idle = 10, interval = 5, count = 3;
    const auto set = [&](int level, int name, const int& value) {
        setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
    };
    set(SOL_SOCKET, SO_KEEPALIVE, on);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    set(IPPROTO_TCP, TCP_KEEPIDLE, idle);
    set(IPPROTO_TCP, TCP_KEEPINTVL, interval);
    set(IPPROTO_TCP, TCP_KEEPCNT, count);
#else
    (void)idle, (void)interval, (void)count;
#endif
}

#if defined(_WIN32)
// With no spare here, running out always leads to the rest in Next.
int Spare() { return -1; }
void CloseSpare(int) {}
#else
int Spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
void CloseSpare(int fd) {
    if (fd >= 0) ::close(fd);
}
#endif

}  // namespace

Listener::~Listener() {
    tools::net::Close(fd_);
    CloseSpare(spare_);
}

bool Listener::Open(const std::string& host, const std::string& port, const std::vector<Network>& allow,
                    int receive_buffer) {
    allow_ = allow;
    std::string why;
    fd_ = tools::net::Listen(host, port, why, receive_buffer);
    if (fd_ == tools::net::kNoSocket) Say(why);
    // Taken now, while descriptors are still to be had.
    spare_ = Spare();
    return fd_ != tools::net::kNoSocket;
}

Listener::Connection Listener::Next(std::int64_t now) {
    Connection c;
    if (fd_ == tools::net::kNoSocket || now < resting_until_) return c;
    resting_until_ = 0;
    // Replaces a spare given up by an earlier call, once a descriptor is free again.
    if (spare_ < 0) spare_ = Spare();
    tools::net::Accepted got = tools::net::Accept(fd_);
    if (got.out_of_descriptors) {
        if (!said_full_) Say("out of file descriptors: new connections are turned away until some are free");
        said_full_ = true;
        if (spare_ >= 0) {
            CloseSpare(spare_);
            spare_ = -1;
            got = tools::net::Accept(fd_);
            if (got.socket != tools::net::kNoSocket) {
                c.fd = got.socket;
                c.who = got.who;
                c.refusal = "out of file descriptors: try again later";
                return c;
            }
        }
        // The connection still waiting would keep the socket readable and wake the poll at once,
        // over and over.
        resting_until_ = now + kRestUs;
        return c;
    }
    if (got.socket == tools::net::kNoSocket) return c;
    // A normal accept ends the shortage, so the next one is reported again.
    said_full_ = false;
    bool allowed = allow_.empty();
    for (const Network& n : allow_) allowed = allowed || Matches(n, got);
    if (!allowed) {
        Say("refused " + got.who + ": not an address --allow names");
        tools::net::Close(got.socket);
        // An empty result means that none waits, so a refused peer must not end the search.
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
