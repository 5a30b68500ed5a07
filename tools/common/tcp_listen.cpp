/*
 * Turns a listen address given as text into a listening socket, and addresses back into text.
 * ParseListen only splits and checks the text; ListenTcp hands the resulting host and port to the
 * resolver and takes the first address that can be bound. BoundPort then reads the port back from
 * the socket, which matters when port 0 was asked for.
 */
#include "tcp_listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarazoz::tools {

bool ParseListen(const std::string& text, std::string& host, std::string& port, bool any_port) {
    std::string p = text;
    std::string h = host;
    if (!text.empty() && text[0] == '[') {
        // "[::1]:2000" has "]:" at 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        const auto close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // An IPv6 address needs its brackets: "::1:2000" would split at the last colon into host
        // "::1", which still holds a colon and is refused.
        if (h.empty() || h.find(':') != std::string::npos) return false;
    }
    // At most five digits reach std::stoul, so it cannot throw; 99999 still fails the range test.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        (std::stoul(p) == 0 && !any_port) || std::stoul(p) > 65535 || h.empty()) {
        return false;
    }
    host = h;
    port = p;
    return true;
}

int ListenTcp(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = "cannot listen on " + host + ":" + port + ": " + gai_strerror(rc);
        return -1;
    }
    int listening = -1;
    std::string error;
    for (addrinfo* a = found; a && listening < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            listening = fd;
        } else {
            // Read before close, which may change errno; when every address fails, the last one's
            // reason is reported.
            error = std::strerror(errno);
            if (fd >= 0) ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (listening < 0) why = "cannot listen on " + host + ":" + port + ": " + error;
    return listening;
}

int BoundPort(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return 0;
}

std::string AddressText(const sockaddr_storage& a) {
    char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return a.ss_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace zarazoz::tools
