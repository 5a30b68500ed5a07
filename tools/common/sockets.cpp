#include "sockets.h"

#if defined(_WIN32)
// Winsock's select takes a count, not a bit set: serve's many clients fit.
#define FD_SETSIZE 1100
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#if defined(__linux__)
#include <sys/epoll.h>
#endif
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zarazoz::tools::net {

#if defined(_WIN32)
const Socket kNoSocket = INVALID_SOCKET;

namespace {
int LastError() { return WSAGetLastError(); }
// An interrupted call moved no data, so it counts as "try again" and not as a failure.
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }
std::string ErrorText(int e) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(e), 0, text,
                   sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    // The buffer starts zeroed, so when the system has no text for the code the number stands in.
    return s.empty() ? "error " + std::to_string(e) : s;
}
}  // namespace

bool Start() {
    // A static local is initialized once, even with several threads; later calls return that first
    // outcome, a failure included.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
void Close(Socket s) {
    // Ignoring kNoSocket lets failure paths close without checking first.
    if (s != kNoSocket) closesocket(s);
}
void SetNonBlocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
#else
const Socket kNoSocket = -1;

namespace {
int LastError() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
std::string ErrorText(int e) { return std::strerror(e); }
}  // namespace

bool Start() { return true; }
void Close(Socket s) {
    if (s >= 0) ::close(s);
}
// The present flags are read first so that the others stay set.
void SetNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

void SetSendBuffer(Socket s, int bytes) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void SetReceiveBuffer(Socket s, int bytes) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// The count returned may be smaller than `size`; the caller keeps the rest and offers it again.
long Send(Socket s, const char* data, std::size_t size) {
#if defined(_WIN32)
    const int n = ::send(s, data, static_cast<int>(size), 0);
#else
    // A closed connection is an error, not a signal.
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
#endif
    if (n >= 0) return static_cast<long>(n);
    return WouldBlock(LastError()) ? -1 : -2;
}

// With a `size` above 0, a result of 0 means the peer has ended its side of the connection, while
// -1 only means nothing has arrived yet.
long Receive(Socket s, char* data, std::size_t size) {
#if defined(_WIN32)
    const int n = ::recv(s, data, static_cast<int>(size), 0);
#else
    const ssize_t n = ::recv(s, data, size, 0);
#endif
    if (n >= 0) return static_cast<long>(n);
    return WouldBlock(LastError()) ? -1 : -2;
}

// `host` comes in as the default: "8080" alone keeps it, "[::1]:80" gives "::1" and "80". Both
// outputs change only on success.
bool ParseListen(const std::string& text, std::string& host, std::string& port, bool any_port) {
    std::string p = text;
    std::string h = host;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // An IPv6 address needs its brackets: "::1:80" would split into "::1" and "80", though its
        // last colon might belong to the address.
        if (h.empty() || h.find(':') != std::string::npos) return false;
    }
    // The order matters: at most five digits are established before std::stoul runs, so it can
    // neither throw nor overflow. Port 0, where the system picks one, passes only with `any_port`.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        (std::stoul(p) == 0 && !any_port) || std::stoul(p) > 65535 || h.empty()) {
        return false;
    }
    host = h;
    port = p;
    return true;
}

Socket Listen(const std::string& host, const std::string& port, std::string& why, int receive_buffer) {
    if (!Start()) {
        why = "cannot start the sockets";
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = "cannot listen on " + host + ":" + port + ": " + gai_strerror(rc);
        return kNoSocket;
    }
    Socket listening = kNoSocket;
    std::string error;
    for (addrinfo* a = found; a && listening == kNoSocket; a = a->ai_next) {
#if defined(_WIN32)
        const Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        // Windows lets another program take a port whose owner set
        // SO_REUSEADDR; exclusive use is what a listener wants there.
        const BOOL on = TRUE;
        if (s != kNoSocket) setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
        const Socket s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        const int on = 1;
        if (s != kNoSocket) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        // Before listening, so that each connection's window is small from
        // its first segment (set later, the window already offered stays).
        if (s != kNoSocket && receive_buffer > 0) SetReceiveBuffer(s, receive_buffer);
        if (s != kNoSocket && ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(s, 16) == 0) {
            SetNonBlocking(s);
            listening = s;
        } else {
            error = ErrorText(LastError());
            Close(s);
        }
    }
    freeaddrinfo(found);
    if (listening == kNoSocket) why = "cannot listen on " + host + ":" + port + ": " + error;
    return listening;
}

// Tells which port the system picked after listening on port 0; 0 means it could not be found out.
int BoundPort(Socket listening) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (getsockname(listening, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return 0;
}

Accepted Accept(Socket listening) {
    Accepted got;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
#if defined(_WIN32)
    got.socket = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &size);
#else
    got.socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    // Taken from errno before another call can change it. The connection that could not be
    // accepted stays queued, so the listener goes on being readable; the flag lets the caller tell
    // this from having nothing to accept.
    got.out_of_descriptors = got.socket < 0 && (errno == EMFILE || errno == ENFILE);
#endif
    if (got.socket == kNoSocket) return got;
    SetNonBlocking(got.socket);
    const int on = 1;
    // Small writes go out at once and do not wait for earlier data to be acknowledged.
    setsockopt(got.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    getnameinfo(reinterpret_cast<const sockaddr*>(&peer), size, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    got.family = peer.ss_family;
    if (peer.ss_family == AF_INET6) {
        got.who = std::string("[") + host + "]:" + service;
        // An IPv6 address fills 16 bytes, an IPv4 one 4; `family` says which was stored.
        std::memcpy(got.address, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    } else {
        got.who = std::string(host) + ":" + service;
        std::memcpy(got.address, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    }
    return got;
}

// A byte written to pair[1] makes pair[0] readable, which ends a Wait that includes it.
bool WakePair(Socket pair[2]) {
#if defined(_WIN32)
    // No socketpair on Windows: a connection to itself on loopback.
    std::string why;
    const Socket listening = Listen("127.0.0.1", "0", why);
    if (listening == kNoSocket) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(BoundPort(listening)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Socket writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool ok = writer != kNoSocket && ::connect(writer, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    Socket reader = kNoSocket;
    // Listen made the listener non-blocking, so accept may find nothing for a moment after
    // connect; up to 1000 tries, 1 ms apart, cover that.
    for (int tries = 0; ok && reader == kNoSocket && tries < 1000; ++tries) {
        reader = ::accept(listening, nullptr, nullptr);
        if (reader == kNoSocket) Sleep(1);
    }
    // The accepted connection does not depend on the listener, which has served its purpose either
    // way.
    Close(listening);
    if (!ok || reader == kNoSocket) {
        Close(writer);
        Close(reader);
        return false;
    }
    SetNonBlocking(reader);
    SetNonBlocking(writer);
    const int on = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    pair[0] = reader;
    pair[1] = writer;
    return true;
#else
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
    pair[0] = fds[0];
    pair[1] = fds[1];
    return true;
#endif
}

// A negative timeout waits without limit, and 0 only looks.
int Wait(std::vector<Waited>& waits, std::int64_t timeout_us) {
#if defined(_WIN32)
    // select, which Wine and every Windows have alike.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    bool any = false;
    for (Waited& w : waits) {
        // Cleared first, so skipped entries and a timeout both leave false behind.
        w.readable = w.writable = false;
        if (w.socket == kNoSocket) continue;
        if (w.read) FD_SET(w.socket, &readable);
        if (w.write) FD_SET(w.socket, &writable);
        any = any || w.read || w.write;
    }
    // Winsock's select fails at once when given no sockets, so the time is slept instead, rounded
    // up: 1500 microseconds become 2 ms.
    if (!any) {
        Sleep(timeout_us < 0 ? INFINITE : static_cast<DWORD>((timeout_us + 999) / 1000));
        return 0;
    }
    timeval tv{static_cast<long>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000)};
    // Winsock ignores the first argument, which POSIX uses for the highest descriptor plus one.
    const int n = select(0, &readable, &writable, nullptr, timeout_us < 0 ? nullptr : &tv);
    if (n <= 0) return n < 0 ? -1 : 0;
    for (Waited& w : waits) {
        if (w.socket == kNoSocket) continue;
        w.readable = w.read && FD_ISSET(w.socket, &readable);
        w.writable = w.write && FD_ISSET(w.socket, &writable);
    }
    return n;
#else
    return Wait(waits, timeout_us, nullptr);
#endif
}

#if !defined(_WIN32)
// `during` is the signal mask in force for the wait only, swapped in and out atomically: a signal
// blocked elsewhere can interrupt the wait without slipping in just before it. Null leaves the
// mask alone.
int Wait(std::vector<Waited>& waits, std::int64_t timeout_us, const sigset_t* during) {
    std::vector<pollfd> fds;
    fds.reserve(waits.size());
    for (const Waited& w : waits) {
        // An entry is added even for kNoSocket, since poll ignores negative descriptors; this
        // keeps both vectors on the same index.
        fds.push_back({w.socket, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
    }
    // 1500000 microseconds become 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
    const int n = ::ppoll(fds.data(), fds.size(), timeout_us < 0 ? nullptr : &wait, during);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // poll reports hang-ups and errors unasked. They count as readable so that the caller's
        // next Receive meets the end or the error.
        waits[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        waits[i].writable = (fds[i].revents & POLLOUT) != 0;
    }
    return n;
}
#endif


Poller::~Poller() {
#if defined(__linux__)
    if (epoll_ >= 0) ::close(epoll_);
#endif
}

#if defined(__linux__)
bool Poller::Register(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    const bool known = events_[static_cast<std::size_t>(fd)] != 0;
    int r = epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
    // A descriptor closed behind its back left with its registration; one
    // registered behind its back is there already.
    if (r != 0 && known && errno == ENOENT) r = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    if (r != 0 && !known && errno == EEXIST) r = epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    if (r != 0) return false;
    if (!known) listed_.push_back(fd);
    events_[static_cast<std::size_t>(fd)] = events;
    return true;
}
#endif

void Poller::Forget(Socket socket) {
#if defined(__linux__)
    const int fd = static_cast<int>(socket);
    if (fd < 0 || static_cast<std::size_t>(fd) >= events_.size() || events_[static_cast<std::size_t>(fd)] == 0) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    events_[static_cast<std::size_t>(fd)] = 0;
    listed_.erase(std::find(listed_.begin(), listed_.end(), fd));
#else
    (void)socket;
#endif
}

int Poller::Wait(std::vector<Waited>& waits, std::int64_t timeout_us, const void* during) {
#if defined(__linux__)
    const auto* mask = static_cast<const sigset_t*>(during);
    if (epoll_ < 0 && !failed_) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        failed_ = epoll_ < 0;
    }
    if (failed_) return net::Wait(waits, timeout_us, mask);
    // index_: this wait's place of each descriptor, + 1; 0: not waited on now.
    for (int fd : listed_) index_[static_cast<std::size_t>(fd)] = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        Waited& w = waits[i];
        w.readable = w.writable = false;
        const int fd = static_cast<int>(w.socket);
        const std::uint32_t want = (w.read ? EPOLLIN : 0u) | (w.write ? EPOLLOUT : 0u);
        if (fd < 0 || want == 0) continue;
        if (static_cast<std::size_t>(fd) >= events_.size()) {
            events_.resize(static_cast<std::size_t>(fd) + 1, 0);
            index_.resize(static_cast<std::size_t>(fd) + 1, 0);
        }
        if (events_[static_cast<std::size_t>(fd)] != want && !Register(fd, want)) {
            // One the system will not register (no such descriptor kind here
            // yet): every wait looks at each, as Wait does.
            failed_ = true;
            return net::Wait(waits, timeout_us, mask);
        }
        index_[static_cast<std::size_t>(fd)] = static_cast<int>(i) + 1;
    }
    // Not waited on now: out, so that a peer's hang-up does not end the wait.
    for (std::size_t k = listed_.size(); k-- > 0;) {
        const int fd = listed_[k];
        if (index_[static_cast<std::size_t>(fd)] == 0) Forget(fd);
    }
    epoll_event ready[64];
    int n = -1;
    if (exact_) {
        timespec t{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
        n = epoll_pwait2(epoll_, ready, 64, timeout_us < 0 ? nullptr : &t, mask);
        if (n < 0 && errno == ENOSYS) exact_ = false;
    }
    if (!exact_) {
        const std::int64_t ms = timeout_us < 0 ? -1 : (timeout_us + 999) / 1000;
        n = epoll_pwait(epoll_, ready, 64, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms), mask);
    }
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const int at = index_[static_cast<std::size_t>(ready[k].data.fd)];
        if (at == 0) continue;
        Waited& w = waits[static_cast<std::size_t>(at - 1)];
        w.readable = (ready[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
        w.writable = (ready[k].events & EPOLLOUT) != 0;
        ++count;
    }
    return count;
#elif defined(_WIN32)
    (void)during;
    return net::Wait(waits, timeout_us);
#else
    return net::Wait(waits, timeout_us, static_cast<const sigset_t*>(during));
#endif
}

}  // namespace zarazoz::tools::net
