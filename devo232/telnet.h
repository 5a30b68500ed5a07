// The Telnet side of an rfc2217:// port: options negotiated as a COM port
// client needs them (BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION
// offered), every command taken out of the received bytes, data bytes 0xFF
// doubled going out, and the server's answers to the COM port settings kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace devo232 {

class TelnetSession {
public:
    // The COM port settings a client sends; the server answers each with
    // its number plus 100.
    enum Setting : std::uint8_t { kBaudRate = 1, kDataSize = 2, kParity = 3, kStopSize = 4, kControl = 5 };
    static constexpr std::size_t kLongestSubnegotiation = 64;

    // What the client says first: its offers and requests.
    std::string Start();

    // Takes the bytes as they arrived, any number at a time: the data bytes
    // among them are moved to the front, and their count returned. What the
    // negotiation answers is added to `replies`, to be sent.
    std::size_t Take(char* bytes, std::size_t size, std::string& replies);

    // `bytes` with each 0xFF doubled, added to `out`.
    static void Escape(const char* bytes, std::size_t size, std::string& out);

    // The subnegotiation that asks for `setting` with `value` (big-endian,
    // as many bytes as the setting takes).
    static std::string Ask(Setting setting, std::uint32_t value, std::size_t value_bytes);

    // Whether the server took COM-PORT-OPTION, refused it, or has not said.
    enum class ComPort { kUndecided, kAccepted, kRefused };
    ComPort com_port() const { return com_port_; }

    // Whether the server has answered `setting`, and with what value.
    bool answered(Setting setting) const { return answered_[setting]; }
    std::uint32_t answer(Setting setting) const { return answers_[setting]; }
    // Forgets the answer to `setting`, before it is asked again.
    void Forget(Setting setting) { answered_[setting] = false; }
    // Subnegotiations too long to be sane, dropped.
    std::size_t refused_subnegotiations() const { return refused_; }

private:
    void Negotiate(std::uint8_t verb, std::uint8_t option, std::string& replies);
    void Subnegotiation();

    enum class State { kData, kCommand, kOption, kSub, kSubCommand };
    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    std::string sub_;
    bool sub_refused_ = false;  // too long, or broken by another command: dropped at IAC SE
    std::size_t refused_ = 0;

    // Per option: enabled, and asked for but not yet answered; ours
    // (WILL/WONT) and the server's (DO/DONT) kept apart.
    std::array<bool, 256> ours_{}, ours_asked_{}, theirs_{}, theirs_asked_{};
    ComPort com_port_ = ComPort::kUndecided;
    std::array<bool, 16> answered_{};
    std::array<std::uint32_t, 16> answers_{};
};

}  // namespace devo232
