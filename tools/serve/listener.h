// serve's TCP listeners: the address to listen on, the allow-list, and
// taking connections without ever spinning when descriptors run out.
// POSIX only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    bool Open(const std::string& host, const std::string& port, const std::vector<Network>& allow);
    // What to poll now: -1 while it rests after descriptors ran out.
    int PollFd(std::int64_t now) const { return now >= resting_until_ ? fd_ : -1; }
    // When it listens again, or 0 while it is not resting.
    std::int64_t resting_until() const { return resting_until_; }

    struct Connection {
        int fd = -1;          // -1: none waits
        std::string who;      // "192.0.2.7:50000"
        std::string refusal;  // non-empty: say it and close
    };
    // The next connection waiting, with keep-alive and no delay set. Out of
    // descriptors, a spare one is given up to take the connection and
    // refuse it, and failing that the listener rests for a moment.
    Connection Next(std::int64_t now);

private:
    int fd_ = -1, spare_ = -1;
    std::vector<Network> allow_;
    std::int64_t resting_until_ = 0;
    bool said_full_ = false;
};

}  // namespace zarazoz::serve
