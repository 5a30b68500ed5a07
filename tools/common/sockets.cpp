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
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

namespace zarazoz::tools::net {

#if defined(_WIN32)
const Socket kNoSocket = INVALID_SOCKET;

namespace {
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR; }
std::string ErrorText(int e) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(e), 0, text,
                   sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(e) : s;
}
}  // namespace

bool Start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
void Close(Socket s) {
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
void SetNonBlocking(Socket s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

void SetSendBuffer(Socket s, int bytes) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void SetReceiveBuffer(Socket s, int bytes) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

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

long Receive(Socket s, char* data, std::size_t size) {
#if defined(_WIN32)
    const int n = ::recv(s, data, static_cast<int>(size), 0);
#else
    const ssize_t n = ::recv(s, data, size, 0);
#endif
    if (n >= 0) return static_cast<long>(n);
    return WouldBlock(LastError()) ? -1 : -2;
}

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
        if (h.empty() || h.find(':') != std::string::npos) return false;
    }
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
    got.out_of_descriptors = got.socket < 0 && (errno == EMFILE || errno == ENFILE);
#endif
    if (got.socket == kNoSocket) return got;
    SetNonBlocking(got.socket);
    const int on = 1;
    setsockopt(got.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    getnameinfo(reinterpret_cast<const sockaddr*>(&peer), size, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    got.family = peer.ss_family;
    if (peer.ss_family == AF_INET6) {
        got.who = std::string("[") + host + "]:" + service;
        std::memcpy(got.address, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
    } else {
        got.who = std::string(host) + ":" + service;
        std::memcpy(got.address, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    }
    return got;
}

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
    for (int tries = 0; ok && reader == kNoSocket && tries < 1000; ++tries) {
        reader = ::accept(listening, nullptr, nullptr);
        if (reader == kNoSocket) Sleep(1);
    }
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

int Wait(std::vector<Waited>& waits, std::int64_t timeout_us) {
#if defined(_WIN32)
    // select, which Wine and every Windows have alike.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    bool any = false;
    for (Waited& w : waits) {
        w.readable = w.writable = false;
        if (w.socket == kNoSocket) continue;
        if (w.read) FD_SET(w.socket, &readable);
        if (w.write) FD_SET(w.socket, &writable);
        any = any || w.read || w.write;
    }
    if (!any) {
        Sleep(timeout_us < 0 ? INFINITE : static_cast<DWORD>((timeout_us + 999) / 1000));
        return 0;
    }
    timeval tv{static_cast<long>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000)};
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
int Wait(std::vector<Waited>& waits, std::int64_t timeout_us, const sigset_t* during) {
    std::vector<pollfd> fds;
    fds.reserve(waits.size());
    for (const Waited& w : waits) {
        fds.push_back({w.socket, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
    }
    timespec wait{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
    const int n = ::ppoll(fds.data(), fds.size(), timeout_us < 0 ? nullptr : &wait, during);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        waits[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        waits[i].writable = (fds[i].revents & POLLOUT) != 0;
    }
    return n;
}
#endif

}  // namespace zarazoz::tools::net
