// The socketcand protocol as serve speaks it, apart from any socket: the
// stream cut into "< ... >" messages, the messages read, the frames
// written. Pure text handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarazoz232.h"

namespace zarazoz::serve::socketcand {

// No message of the protocol comes near this.
inline constexpr std::size_t kMaxMessage = 4096;

// Cuts a client's byte stream into messages, "< open COM1 >" as "open COM1".
// Whitespace between messages is allowed; anything else there, or a message
// that grows past kMaxMessage, ends the stream: it cannot be read any longer.
class MessageReader {
public:
    // False, with the reason, once the stream cannot be read any longer.
    bool Feed(std::string_view bytes, std::vector<std::string>& messages, std::string& why);

private:
    std::string message_;
    bool inside_ = false;
};

struct Command {
    enum class Kind {
        kOpen, kRawMode, kBcmMode, kControlMode, kEcho, kSend, kAdd, kUpdate, kDelete, kSubscribe, kUnsubscribe,
        kStatistics,
    } kind;
    std::string name;           // open
    ZarazozMessage frame{};     // send, add, update: the frame; delete, subscribe, unsubscribe: its identifier
    std::int64_t interval_us = 0;  // add, subscribe; statistics: its period
};

// One message read, or why not: an unknown command, a field that is no
// number, and a frame the adapter cannot carry (a 29-bit identifier, a
// remote frame, more than 8 bytes) each with its reason.
std::optional<Command> Parse(const std::string& message, std::string& why);

// " < frame 123 1700000000.123456 11AA >": the identifier in upper-case hex
// (three digits), the data as one run of hex digits. The space goes before
// the message: a client that drops one character after the last whole
// message of each read (python-can's) drops that space, and a read never
// ends in text without a "<".
std::string FrameMessage(const ZarazozMessage& m, std::int64_t time_us);
// The same into `out`, which keeps its room.
void AppendFrameMessage(const ZarazozMessage& m, std::int64_t time_us, std::string& out);

// "< error REASON >", the reason's bytes outside printable ASCII, and < and
// >, as \xNN.
std::string ErrorMessage(const std::string& why);

}  // namespace zarazoz::serve::socketcand
