#if defined(_WIN32)
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tcp_connection.h"

namespace devo232 {

namespace {

using Clock = std::chrono::steady_clock;

// The few calls that Winsock names or answers differently.
#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
// Whether the server has all that was written: not to be asked here, so
// the quiet alone decides.
bool AllDelivered(Socket) { return true; }
int LastError() { return WSAGetLastError(); }
void CloseSocket(Socket s) { closesocket(s); }
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool Interrupted(int e) { return e == WSAEINTR; }
bool Refused(int e) { return e == WSAECONNREFUSED; }
bool Unreachable(int e) { return e == WSAENETUNREACH || e == WSAEHOSTUNREACH; }
bool TimedOut(int e) { return e == WSAETIMEDOUT; }
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
bool SetNonBlocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}
// 1 ready, 0 nothing in `ms`, -1 failed. select, as WSAPoll does not
// report a connection that failed.
int Wait(Socket s, bool for_write, int ms) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int r = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
    return r > 0 ? 1 : r;
}
// A lookup left running when its time ran out must find this library still
// there when it ends.
void KeepThisLibraryLoaded() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&KeepThisLibraryLoaded), &self);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed connection is an error, not a signal
constexpr int kShutSend = SHUT_WR;
// Whether the server's system has acknowledged all that was written.
bool AllDelivered(Socket s) {
    int queued = 0;
    return ioctl(s, TIOCOUTQ, &queued) != 0 || queued == 0;
}
int LastError() { return errno; }
void CloseSocket(Socket s) { ::close(s); }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
bool Interrupted(int e) { return e == EINTR; }
bool Refused(int e) { return e == ECONNREFUSED; }
bool Unreachable(int e) { return e == ENETUNREACH || e == EHOSTUNREACH; }
bool TimedOut(int e) { return e == ETIMEDOUT; }
bool StartSockets() { return true; }
bool SetNonBlocking(Socket s) {
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int Wait(Socket s, bool for_write, int ms) {
    pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, ms);
    return r < 0 && errno == EINTR ? 0 : r;
}
void KeepThisLibraryLoaded() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&KeepThisLibraryLoaded), &self) && self.dli_fname) {
        dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}
#endif

// The class holds its socket as an integer so that its header needs no socket headers. The value
// -1 survives the trip there and back, which is_open relies on.
Socket S(std::uintptr_t s) { return static_cast<Socket>(s); }

// Owns the list getaddrinfo returned, so that every way out of Connect frees it.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first) freeaddrinfo(first);
    }
};

// A lookup that may outlive the Open that started it.
struct Lookup {
    // Guards the fields below, which the lookup thread and Resolve share. Each holds a shared_ptr,
    // so the last to finish destroys the Lookup.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // Never true together with done: each side looks at the other's flag under the lock before
    // setting its own. That settles which side has to free the result.
    bool abandoned = false;
    int error = 0;
    addrinfo* result = nullptr;
};

// Naming the stream type and TCP keeps getaddrinfo from listing an address once per socket type;
// AF_UNSPEC admits both IPv4 and IPv6.
addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

#if !defined(_WIN32)
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    // Restores the mask as it was, not an empty one, so signals the caller had blocked stay
    // blocked. It also runs if starting the thread throws.
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t before_;
};
#endif

// The addresses for host and port, found by `deadline`.
OpenResult Resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                   AddressList& list) {
    using Kind = OpenResult::Kind;
    // An address needs no name server.
    const addrinfo numeric = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
    // For a name this fails without asking the network, and its error is dropped because the full
    // lookup follows. Both lookups use AI_NUMERICSERV, so the port must be digits: a service name
    // ends as kNameNotFound.
    if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &list.first) == 0) return {};
    // After a failure the pointer is not guaranteed to be null, and AddressList would free
    // whatever it held.
    list.first = nullptr;
    auto lookup = std::make_shared<Lookup>();
    {
#if !defined(_WIN32)
        // The lookup thread is born with every signal blocked: a host's
        // signal goes to the host's own threads, never to one it does not know.
        const AllSignalsBlocked blocked;
#endif
        // getaddrinfo takes no timeout, so it runs in a detached thread that can be left behind.
        // The captures are copies because Resolve and its arguments may be gone before it ends.
        std::thread([lookup, host, port] {
            const addrinfo hints = Hints(AI_NUMERICSERV | AI_ADDRCONFIG);
            addrinfo* result = nullptr;
            const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
            std::lock_guard<std::mutex> hold(lookup->lock);
            // Resolve has given up, so nobody else will ever see this result: it is freed here.
            if (lookup->abandoned) {
                if (error == 0) freeaddrinfo(result);
                return;
            }
            lookup->error = error;
            lookup->result = error == 0 ? result : nullptr;
            lookup->done = true;
            lookup->ended.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> hold(lookup->lock);
    // The predicate is tested before waiting, so a lookup that ended earlier is not missed, and
    // once more at the deadline, so an answer arriving just then still counts.
    if (!lookup->ended.wait_until(hold, deadline, [&] { return lookup->done; })) {
        // Set with the lock still held: the thread either finished before this or will find the
        // flag.
        lookup->abandoned = true;
        KeepThisLibraryLoaded();
        return {Kind::kTimedOut, 0, "looking up " + host};
    }
    if (lookup->error != 0) return {Kind::kNameNotFound, 0, host};
    // Ownership passes to the list; Lookup itself frees nothing.
    list.first = lookup->result;
    return {};
}

// The causes with a Kind of their own go without the number; the rest carry the system's error
// code along.
OpenResult ConnectionFailed(int error) {
    using Kind = OpenResult::Kind;
    if (Refused(error)) return {Kind::kRefused};
    if (Unreachable(error)) return {Kind::kUnreachable};
    if (TimedOut(error)) return {Kind::kTimedOut, 0, "connecting"};
    return {Kind::kCannotOpen, error};
}

// What the system may hold of a host's lines before a write waits: a few
// kB, as a serial port's buffer, not the megabytes TCP grows to, so that a
// write returns once the far side is taking the lines, at its pace.
constexpr int kSendBuffer = 4096;

void TuneForLines(Socket s) {
    // Lines are small and each is awaited: no waiting to fill a segment.
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSendBuffer), sizeof kSendBuffer);
    // A server that vanishes without a word is found out in seconds.
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
#if defined(_WIN32)
    tcp_keepalive timing{1, 5000, 2000};  // Windows probes ten times
    DWORD size = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0, &size, nullptr, nullptr);
#elif defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    const int idle = 5, interval = 2, count = 3;
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idle), sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&interval), sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
#endif
}

}  // namespace

int MsUntil(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    // Rounding down would turn the last 0.4 ms into 0, which callers read as time run out; rounded
    // up it is 1.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

bool TcpConnection::is_open() const { return S(socket_) != kNoSocket; }

void TcpConnection::Close(bool drain) {
    if (!is_open()) return;
    // As a serial port's close waits for its output to drain: the server is
    // told the end (after the last line), and what it still sends is read
    // until it closes, within kDrainMs. Closed with unread input, the
    // connection would end in a reset, which throws away on the server's
    // side whatever it had not read yet of the last lines.
    // A server that stays open after the end (not every one closes then)
    // is left once all that was written has reached it and it has been
    // quiet for kQuietMs.
    const Socket s = S(socket_);
    if (drain && ::shutdown(s, kShutSend) == 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
        char chunk[4096];
        for (int left; (left = MsUntil(deadline)) > 0;) {
            const int ready = Wait(s, false, left < kQuietMs ? left : kQuietMs);
            if (ready < 0 || (ready == 0 && AllDelivered(s))) break;
            if (ready == 0) continue;
            const auto n = ::recv(s, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && !Interrupted(LastError()) && !WouldBlock(LastError()))) break;
        }
    }
    CloseSocket(s);
    socket_ = static_cast<std::uintptr_t>(kNoSocket);
}

OpenResult TcpConnection::Connect(const std::string& host, const std::string& port, std::uint32_t timeout_ms) {
    Close();
    if (!StartSockets()) return {OpenResult::Kind::kCannotOpen, LastError()};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    AddressList addresses;
    OpenResult result = Resolve(host, port, deadline, addresses);
    if (!result.opened()) return result;
    // Stands only if the list is empty. Each failed address overwrites it, so the caller hears of
    // the last one.
    result = {OpenResult::Kind::kNoDevice};
    for (const addrinfo* a = addresses.first; a != nullptr; a = a->ai_next) {
        const Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kNoSocket || !SetNonBlocking(s)) {
            // The error is read before CloseSocket, which could replace it.
            result = {OpenResult::Kind::kCannotOpen, LastError()};
            if (s != kNoSocket) CloseSocket(s);
            continue;
        }
        const auto started = Clock::now();
        int error = 0;
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            error = LastError();
            if (WouldBlock(error)) {
                error = 0;
                const int ready = Wait(s, true, MsUntil(deadline));
                // The deadline is shared, so once it has passed there is no time for the remaining
                // addresses either.
                if (ready == 0) {
                    CloseSocket(s);
                    return {OpenResult::Kind::kTimedOut, 0, "connecting"};
                }
                socklen_t size = sizeof error;
                if (ready < 0) {
                    error = LastError();
                } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
                    error = LastError();
                }
            }
        }
        if (error != 0) {
            CloseSocket(s);
            result = ConnectionFailed(error);
            continue;
        }
        // Counted from this address's own connect, so addresses that failed before it add nothing.
        connect_ms_ = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        TuneForLines(s);
        // Stored only now, so a failed Connect leaves the object closed.
        socket_ = static_cast<std::uintptr_t>(s);
        return {};
    }
    return result;
}

Device::Written TcpConnection::Send(const char* bytes, std::size_t size, std::uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < size) {
        // Pieces of at most 65536 bytes fit the int that Winsock takes: 70000 bytes are offered as
        // 65536, then 4464, if each is taken whole.
        const std::size_t want = size - done < 0x10000 ? size - done : 0x10000;
        const auto n = ::send(S(socket_), bytes + done, static_cast<int>(want), kSendFlags);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int error = LastError();
        if (n < 0 && Interrupted(error)) continue;
        if (n == 0 || !WouldBlock(error)) return Device::Written::kGone;
        // The clock is read only when the socket takes no more, so a timeout of 0 still sends what
        // fits at once. After kTimedOut or kGone part of the bytes may have left, and how many is
        // not told.
        const int left = MsUntil(deadline);
        if (left <= 0) return Device::Written::kTimedOut;
        if (Wait(S(socket_), true, left) < 0) return Device::Written::kGone;
    }
    return Device::Written::kAll;
}

// `room` must be at least 1: a recv of zero bytes returns 0, which is read here as the server
// having closed.
Device::Received TcpConnection::Receive(char* into, std::size_t room, std::uint32_t wait_ms, std::size_t& got) {
    got = 0;
    const int want = room < 0x10000 ? static_cast<int>(room) : 0x10000;
    // Read first and wait only when nothing is there, as for a device.
    for (bool waited = false;;) {
        const auto n = ::recv(S(socket_), into, want, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Device::Received::kData;
        }
        if (n == 0) return Device::Received::kGone;  // the server closed it
        const int error = LastError();
        if (Interrupted(error)) continue;
        if (!WouldBlock(error)) return Device::Received::kGone;  // reset
        // Woken once and still nothing to read: ending here keeps the call from waiting `wait_ms`
        // a second time.
        if (waited) return Device::Received::kNothing;
        const int r = Wait(S(socket_), false, static_cast<int>(wait_ms < 0x7FFFFFFF ? wait_ms : 0x7FFFFFFF));
        if (r < 0) return Device::Received::kGone;
        if (r == 0) return Device::Received::kNothing;
        waited = true;
    }
}

}  // namespace devo232
