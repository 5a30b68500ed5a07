// A serial port that a server on the network carries (ser2net, a serial
// device server): raw over TCP for socket://, or Telnet with COM port
// control for rfc2217://, which sets the far port's line as Open asks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "device.h"
#include "network_address.h"
#include "tcp_connection.h"
#include "telnet.h"

namespace devo232 {

class NetworkDevice final : public Device {
public:
    // Time for the lookup and the connection together.
    static constexpr std::uint32_t kConnectMs = 3000;
    // Time for each answer of the Telnet negotiation, and for all of them:
    // a slow server costs Open at most kConnectMs + kNegotiateMs.
    static constexpr std::uint32_t kAnswerMs = 1000, kNegotiateMs = 3000;
    // After this much silence the server is asked whether its port is
    // still there, and has this long to answer.
    static constexpr std::uint32_t kQuietMs = 1000, kLookAnswerMs = 3000;

    NetworkDevice() = default;
    ~NetworkDevice() override { NetworkDevice::Close(); }

    // Framing as SerialDevice::Open numbers it. A server that refuses this
    // client (its port in use) fails the Open, with its own words.
    OpenResult Open(const NetworkAddress& address, std::uint32_t baud, int parity, int data_bits, int stop_bits);
    void Close() override;
    bool is_open() const override;

    Written Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) override;
    Received Receive(LineBuffer& buffer, std::uint32_t wait_ms) override;

private:
    // Reads and answers the server until `done` says so or `wait_ms` has
    // passed; false when the connection closed meanwhile. Data is dropped,
    // but its start kept in `heard`: what came before Open is not the host's.
    template <class Done>
    bool Listen(std::uint32_t wait_ms, std::string& heard, Done&& done);
    OpenResult Negotiate(std::uint32_t baud, int parity, int data_bits, int stop_bits);
    // Takes a chunk received during Open: the negotiation's part into
    // `replies`, the start of the data into `heard`.
    void Heard(char* chunk, std::size_t got, std::string& heard, std::string& replies);
    // The server turned this client away: in its own words, if it gave any.
    OpenResult Refusal(std::string& heard);
    // Waits for a server that refuses clients to say so.
    OpenResult Settle();
    Written Send(const std::string& bytes, std::uint32_t timeout_ms);
    // For a server that answers COM port queries: after a silence it is
    // asked for the baud rate, which it answers only while its port is
    // there (ser2net keeps the connection of a port gone mid-stream until
    // the host next writes). False once the port has gone.
    bool Watch(std::chrono::steady_clock::time_point now);
    std::uint32_t MsUntilLook() const;

    TcpConnection connection_;
    bool telnet_ = false;
    TelnetSession session_;  // touched only by Open and the reading thread
    std::mutex send_lock_;   // a reply to the server never splits a Write
    std::string escaped_;    // under send_lock_
    // The watch, by the reading thread alone.
    bool watching_ = false;
    bool asked_ = false;
    std::chrono::steady_clock::time_point last_heard_{}, asked_at_{};
};

}  // namespace devo232
