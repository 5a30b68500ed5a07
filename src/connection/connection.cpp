// Open, Close and UpdateRxFilter.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/module_state.h"
#include "zarazoz232.h"
#include "zarazoz232_ports.h"

namespace zarazoz::connection {

namespace {

constexpr unsigned kSettleMilliseconds = 200;
constexpr char kHandshake = 'U';
constexpr std::uint32_t kHandshakeWait = 1000;
constexpr std::size_t kHandshakeReply = 64;

// The adapter's U first, or the U behind traffic that was on the line before
// it: whole record lines, each from ':' to its carriage return. Anything else
// before the U is no answer.
bool HandshakeAnswered(const char (&reply)[kHandshakeReply]) {
    if (reply[0] == kHandshake) return true;
    std::size_t at = 0;
    while (at < kHandshakeReply && reply[at] == ':') {
        ++at;
        while (at < kHandshakeReply && reply[at] != '\r' && reply[at] != ':' && reply[at] != '\0') ++at;
        if (at == kHandshakeReply || reply[at] != '\r') return false;
        ++at;
    }
    return at > 0 && at < kHandshakeReply && reply[at] == kHandshake;
}

int OpenConnection(std::uint16_t selector, std::uint32_t line_setting) {
    ModuleState& s = State();
    if (s.open == 1) return 0;

    s.library = platform::LoadBesideModule(seriallink::kLibraryName);
    if (s.library == nullptr) return 1;
    const seriallink::Entries found = seriallink::Resolve(s.library);
    // A library without all four entry points is never called, and leaves
    // Write and Read nothing to call either.
    s.entries = found.complete() ? found : seriallink::Entries{};
    if (!s.entries.complete()) return 1;

    s.texts.ReadSetting();
    s.verify_checksum = platform::SettingIsOn("ZARAZOZ232_VERIFY_CHECKSUM");
    if (seriallink::OpenPort(s.entries, PortNameFor(selector).c_str(), line_setting) == 1) return 1;
    s.open = 1;
    platform::SleepMilliseconds(kSettleMilliseconds);

    s.outgoing.assign(1, kHandshake);
    seriallink::WriteText(s.entries, s.outgoing, s.texts.OutgoingLayout());
    // Zeroed, so that a read that delivers nothing fails the handshake.
    char reply[kHandshakeReply] = {};
    seriallink::ReadInto(s.entries, reply, kHandshake, kHandshakeWait);
    return HandshakeAnswered(reply) ? 0 : 1;
}

}  // namespace

}  // namespace zarazoz::connection

using zarazoz::connection::State;

extern "C" int ZARAZOZ_CALL Open(int lead, ...) {
    va_list ap;
    va_start(ap, lead);
    (void)va_arg(ap, std::int32_t);
    (void)va_arg(ap, int);  // 8-bit, promoted
    const auto selector = static_cast<std::uint16_t>(va_arg(ap, int));
    (void)va_arg(ap, int);  // 8-bit, promoted
    (void)va_arg(ap, std::int32_t);
    const std::uint32_t line_setting = va_arg(ap, std::uint32_t);
    va_end(ap);
    try {
        return zarazoz::connection::OpenConnection(selector, line_setting);
    } catch (...) {
        return 1;
    }
}

extern "C" int ZARAZOZ_CALL Close(int, ...) {
    auto& s = State();
    if (s.open == 1) {
        try {
            zarazoz::seriallink::ClosePort(s.entries);
        } catch (...) {
        }
        s.open = 0;
    }
    return 0;
}

extern "C" int ZARAZOZ_CALL UpdateRxFilter(int lead, ...) {
    if (State().open == 0) return 0;
    va_list ap;
    va_start(ap, lead);
    (void)va_arg(ap, std::int32_t);  // the filter is taken and discarded
    va_end(ap);
    return 1;
}
