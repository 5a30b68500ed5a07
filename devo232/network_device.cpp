#include "network_device.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace devo232 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr std::size_t kHeardRoom = 200;
// How long a raw server has to refuse a client, in round trips, and bounds.
constexpr std::uint32_t kSettleRoundTrips = 4, kSettleLeastMs = 50, kSettleMostMs = 500;

// A server's words, shown as a user would read them.
OpenResult Words(const std::string& heard) {
    std::string words;
    for (char c : heard) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isprint(u)) {
            words += c;
        } else if (!words.empty() && words.back() != ' ') {
            words += ' ';
        }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    return {OpenResult::Kind::kServerRefused, 0, words};
}

// RFC 2217's numbers for the framing that Open numbers as Windows does.
std::uint32_t ParityCode(int parity) { return static_cast<std::uint32_t>(parity) + 1; }
std::uint32_t StopSizeCode(int stop_bits) { return stop_bits == 0 ? 1 : stop_bits == 1 ? 3 : 2; }
constexpr std::uint32_t kNoFlowControl = 1;

}  // namespace

bool NetworkDevice::is_open() const { return connection_.is_open(); }

void NetworkDevice::Close() {
    connection_.Close(true);
    session_ = TelnetSession{};
}

OpenResult NetworkDevice::Open(const NetworkAddress& address, std::uint32_t baud, int parity, int data_bits,
                               int stop_bits) {
    using Kind = OpenResult::Kind;
    Close();
    if (baud == 0) return {Kind::kUnsupportedBaud};
    if (parity < 0 || parity > 4 || data_bits < 5 || data_bits > 8 || stop_bits < 0 || stop_bits > 2) {
        return {Kind::kUnsupportedFraming};
    }
    OpenResult result = connection_.Connect(address.host, address.port, kConnectMs);
    if (!result.opened()) return result;
    telnet_ = address.form == NetworkAddress::Form::kRfc2217;
    result = telnet_ ? Negotiate(baud, parity, data_bits, stop_bits) : Settle();
    if (!result.opened()) {
        connection_.Close();
        session_ = TelnetSession{};
        return result;
    }
    watching_ = telnet_ && session_.answered(TelnetSession::kBaudRate);
    asked_ = false;
    last_heard_ = Clock::now();
    return result;
}

void NetworkDevice::Heard(char* chunk, std::size_t got, std::string& heard, std::string& replies) {
    if (telnet_) got = session_.Take(chunk, got, replies);
    heard.append(chunk, std::min(got, kHeardRoom - std::min(heard.size(), kHeardRoom)));
}

OpenResult NetworkDevice::Refusal(std::string& heard) {
    // A write can fail before what the server said in closing has been read;
    // a server that keeps sending is not read for ever.
    char chunk[4096];
    std::size_t got = 0;
    std::string ignored;
    for (int chunks = 0; chunks < 16 && heard.size() < kHeardRoom &&
                         connection_.Receive(chunk, sizeof chunk, 0, got) == Received::kData;
         ++chunks) {
        Heard(chunk, got, heard, ignored);
    }
    return Words(heard);
}

template <class Done>
bool NetworkDevice::Listen(std::uint32_t wait_ms, std::string& heard, Done&& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    char chunk[4096];
    while (!done()) {
        const auto left = static_cast<std::uint32_t>(MsUntil(deadline));
        if (left == 0) return true;
        std::size_t got = 0;
        if (connection_.Receive(chunk, sizeof chunk, left, got) == Received::kGone) return false;
        std::string replies;
        Heard(chunk, got, heard, replies);
        if (!replies.empty() && Send(replies, kAnswerMs) != Written::kAll) return false;
    }
    return true;
}

OpenResult NetworkDevice::Negotiate(std::uint32_t baud, int parity, int data_bits, int stop_bits) {
    using Setting = TelnetSession::Setting;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNegotiateMs);
    // An answer is waited for up to a second, and none past the deadline.
    const auto answer_wait = [&] { return std::min(kAnswerMs, static_cast<std::uint32_t>(MsUntil(deadline))); };
    std::string heard;
    if (Send(session_.Start(), kAnswerMs) != Written::kAll) return Refusal(heard);
    if (!Listen(answer_wait(), heard, [&] { return session_.com_port() != TelnetSession::ComPort::kUndecided; })) {
        return Refusal(heard);
    }
    // A server without COM port control still carries the bytes, at
    // whatever settings its port has.
    if (session_.com_port() != TelnetSession::ComPort::kAccepted) return {};
    const struct {
        Setting setting;
        std::uint32_t value;
        std::size_t bytes;
    } asks[] = {
        {TelnetSession::kBaudRate, baud, 4},
        {TelnetSession::kDataSize, static_cast<std::uint32_t>(data_bits), 1},
        {TelnetSession::kParity, ParityCode(parity), 1},
        {TelnetSession::kStopSize, StopSizeCode(stop_bits), 1},
        {TelnetSession::kControl, kNoFlowControl, 1},
    };
    // Only the line's settings: a pseudo-terminal behind the server cannot
    // answer for modem lines, and the adapter needs none. A server that does
    // not answer one is taken to keep its own, and not waited for again.
    bool answering = true;
    for (const auto& ask : asks) {
        if (Send(TelnetSession::Ask(ask.setting, ask.value, ask.bytes), kAnswerMs) != Written::kAll) {
            return Refusal(heard);
        }
        if (!answering) continue;
        if (!Listen(answer_wait(), heard, [&] { return session_.answered(ask.setting); })) return Refusal(heard);
        answering = session_.answered(ask.setting);
    }
    return {};
}

OpenResult NetworkDevice::Settle() {
    const std::uint32_t wait =
        std::clamp(connection_.connect_ms() * kSettleRoundTrips, kSettleLeastMs, kSettleMostMs);
    std::string heard;
    if (!Listen(wait, heard, [] { return false; })) return Refusal(heard);
    return {};
}

NetworkDevice::Written NetworkDevice::Send(const std::string& bytes, std::uint32_t timeout_ms) {
    std::lock_guard<std::mutex> hold(send_lock_);
    return connection_.Send(bytes.data(), bytes.size(), timeout_ms);
}

NetworkDevice::Written NetworkDevice::Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) {
    std::lock_guard<std::mutex> hold(send_lock_);
    if (!telnet_) return connection_.Send(bytes, size, timeout_ms);
    escaped_.clear();
    TelnetSession::Escape(bytes, size, escaped_);
    return connection_.Send(escaped_.data(), escaped_.size(), timeout_ms);
}

std::uint32_t NetworkDevice::MsUntilLook() const {
    return static_cast<std::uint32_t>(MsUntil(asked_ ? asked_at_ + std::chrono::milliseconds(kLookAnswerMs)
                                                     : last_heard_ + std::chrono::milliseconds(kQuietMs)));
}

bool NetworkDevice::Watch(std::chrono::steady_clock::time_point now) {
    if (asked_) {
        if (session_.answered(TelnetSession::kBaudRate)) {
            asked_ = false;
            last_heard_ = now;
        }
        return asked_ ? now < asked_at_ + std::chrono::milliseconds(kLookAnswerMs) : true;
    }
    if (now < last_heard_ + std::chrono::milliseconds(kQuietMs)) return true;
    // RFC 2217's baud rate 0 asks without changing anything.
    session_.Forget(TelnetSession::kBaudRate);
    if (Send(TelnetSession::Ask(TelnetSession::kBaudRate, 0, 4), kAnswerMs) == Written::kGone) return false;
    asked_ = true;
    asked_at_ = now;
    return true;
}

NetworkDevice::Received NetworkDevice::Receive(LineBuffer& buffer, std::uint32_t wait_ms) {
    // Waits end in time for the watch, which looks after each read, so
    // that an answer already there is read before it is missed.
    if (watching_) wait_ms = std::min(wait_ms, MsUntilLook());
    char* room = buffer.Reserve(kReceiveChunk);
    std::size_t got = 0;
    const Received received = connection_.Receive(room, kReceiveChunk, wait_ms, got);
    if (received == Received::kGone) return received;
    if (received == Received::kData && telnet_) {
        std::string replies;
        got = session_.Take(room, got, replies);
        if (!replies.empty() && Send(replies, kAnswerMs) == Written::kGone) return Received::kGone;
    }
    buffer.Commit(got);
    if (watching_) {
        const auto now = Clock::now();
        if (got > 0) {
            // Data comes only from the far port: it is there.
            last_heard_ = now;
            asked_ = false;
        }
        if (!Watch(now)) return Received::kGone;
    }
    return got > 0 ? Received::kData : Received::kNothing;
}

}  // namespace devo232
