// A TCP connection to the server of a serial port on the network: the part
// of a network port that differs between POSIX sockets and Winsock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device.h"
#include "open_result.h"

namespace devo232 {

// Milliseconds from now until `deadline`, rounded up so that no wait ends
// early, at most INT32_MAX; 0 once it has passed.
int MsUntil(std::chrono::steady_clock::time_point deadline);

class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection() { Close(); }

    // Looks `host` up and connects to it, the whole within `timeout_ms`: an
    // address that cannot be reached, or a name server that does not
    // answer, fails in time.
    OpenResult Connect(const std::string& host, const std::string& port, std::uint32_t timeout_ms);
    // With `drain`, tells the server the end and waits, kDrainMs at most,
    // for it to close (the host's Close); without, closes at once (an Open
    // that failed, where nothing of the host's waits).
    void Close(bool drain = false);
    static constexpr int kDrainMs = 5000, kQuietMs = 200;
    bool is_open() const;
    // How long the connection took, the lookup aside: about one round trip.
    std::uint32_t connect_ms() const { return connect_ms_; }

    Device::Written Send(const char* bytes, std::size_t size, std::uint32_t timeout_ms);
    // Up to `room` bytes into `into`, `got` of them, waiting up to `wait_ms`
    // for the first; kGone once the server has closed or reset it.
    Device::Received Receive(char* into, std::size_t room, std::uint32_t wait_ms, std::size_t& got);

private:
    std::uintptr_t socket_ = static_cast<std::uintptr_t>(-1);
    std::uint32_t connect_ms_ = 0;
};

}  // namespace devo232
