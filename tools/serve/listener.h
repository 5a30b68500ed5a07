// serve's TCP listeners: the address to listen on, the allow-list, and
// taking connections without ever spinning when descriptors run out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sockets.h"

namespace zarazoz::serve {

// An address and its prefix length, for --allow.
struct Network {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    unsigned bits = 0;
};
// "10.0.0.0/8", "192.0.2.7", "::1", "fd00::/8"; false for anything else.
bool ParseNetwork(const std::string& text, Network& out);

// "[ADDR:]PORT", ADDR a name, an IPv4 address or a bracketed IPv6 one.
bool ParseListen(const std::string& text, std::string& host, std::string& port);

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // False, said on stderr, when it cannot listen there.
    // `receive_buffer` > 0: each connection's, in bytes.
    bool Open(const std::string& host, const std::string& port, const std::vector<Network>& allow,
              int receive_buffer = 0);
    // What to poll now: none while it rests after descriptors ran out.
    tools::net::Socket PollFd(std::int64_t now) const { return now >= resting_until_ ? fd_ : tools::net::kNoSocket; }
    // When it listens again, or 0 while it is not resting: a rest that has
    // passed is over, whether or not a connection came since.
    std::int64_t resting_until(std::int64_t now) const { return now < resting_until_ ? resting_until_ : 0; }

    struct Connection {
        tools::net::Socket fd = tools::net::kNoSocket;  // none waits
        std::string who;      // "192.0.2.7:50000"
        std::string refusal;  // non-empty: say it and close
    };
    // The next connection waiting, with keep-alive and no delay set. Out of
    // descriptors, a spare one is given up to take the connection and
    // refuse it, and failing that the listener rests for a moment.
    Connection Next(std::int64_t now);

private:
    tools::net::Socket fd_ = tools::net::kNoSocket;
    int spare_ = -1;  // POSIX: a descriptor given up to refuse in words when they run out
    std::vector<Network> allow_;
    std::int64_t resting_until_ = 0;
    bool said_full_ = false;
};

}  // namespace zarazoz::serve
