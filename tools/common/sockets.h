// The few TCP calls the tools make (serve's and the emulator's listeners,
// their connections, a pair that wakes a waiting thread), the same on POSIX
// and on Winsock, where they are named and answered differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace zarazoz::tools::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
extern const Socket kNoSocket;

// Winsock started, once; always true on POSIX.
bool Start();
void Close(Socket s);
void SetNonBlocking(Socket s);
// The system's buffer toward the peer, fixed at `bytes` (it grows by itself otherwise).
void SetSendBuffer(Socket s, int bytes);
void SetReceiveBuffer(Socket s, int bytes);

// Bytes sent, or -1 when it takes none now, -2 once it failed for good.
long Send(Socket s, const char* data, std::size_t size);
// Bytes received, 0 once closed, -1 when none wait, -2 once it failed.
long Receive(Socket s, char* data, std::size_t size);

// "[ADDR:]PORT", ADDR a name, an IPv4 address or a bracketed IPv6 one; the
// host is left as it was when the text names none. PORT 0 is refused unless
// `any_port` (the system picks one).
bool ParseListen(const std::string& text, std::string& host, std::string& port, bool any_port = false);
// A non-blocking listening socket, or kNoSocket with the reason in `why`.
// `receive_buffer` > 0: each connection's receive buffer, in bytes.
Socket Listen(const std::string& host, const std::string& port, std::string& why, int receive_buffer = 0);
int BoundPort(Socket listening);

struct Accepted {
    Socket socket = kNoSocket;
    std::string who;                  // "192.0.2.7:50000", "[::1]:50000"
    int family = 0;                   // AF_INET or AF_INET6
    unsigned char address[16] = {};   // the peer's, 4 or 16 bytes
    // Out of descriptors (POSIX's EMFILE, ENFILE), nothing taken.
    bool out_of_descriptors = false;
};
// The next connection waiting, non-blocking and without delay; kNoSocket
// when none waits.
Accepted Accept(Socket listening);

// [0] is read, [1] written: a byte on it ends another thread's Wait.
bool WakePair(Socket pair[2]);

struct Waited {
    Socket socket;
    bool read = false, write = false;           // what to wait for
    bool readable = false, writable = false;    // what came (a hang-up or error is readable)
};
// Until one is ready or `timeout_us` passed (-1: no limit); ignores
// kNoSocket. The count ready (0 also when a signal ended it), or -1 when
// the wait itself failed.
int Wait(std::vector<Waited>& waits, std::int64_t timeout_us);
#if !defined(_WIN32)
// As Wait, under the signal mask `during` while it waits: a signal blocked
// otherwise ends the wait even when it came just before it (ppoll).
int Wait(std::vector<Waited>& waits, std::int64_t timeout_us, const sigset_t* during);
#endif

// Wait for a loop that waits on much the same descriptors again and again:
// on Linux they stay registered with the system between waits (epoll), so
// that a wait costs what is ready, not a look at every descriptor (a
// pseudo-terminal's look costs microseconds). Elsewhere it is Wait.
class Poller {
public:
    Poller() = default;
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // As Wait; `during` as Wait's (ignored on Windows).
    int Wait(std::vector<Waited>& waits, std::int64_t timeout_us, const void* during = nullptr);
    // `socket` is about to be closed: a descriptor of the same number later
    // is another.
    void Forget(Socket socket);

private:
#if defined(__linux__)
    bool Register(int fd, std::uint32_t events);
    int epoll_ = -1;
    bool failed_ = false;               // epoll refused: Wait as any other
    bool exact_ = true;                 // epoll_pwait2's waits of microseconds (Linux 5.11)
    std::vector<std::uint32_t> events_; // registered, by descriptor (0: not)
    std::vector<int> index_;            // this wait's place of each descriptor
    std::vector<int> listed_;           // the descriptors registered
#endif
};

}  // namespace zarazoz::tools::net
