// Write and Read: one CAN frame out or in per call.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "connection/module_state.h"
#include "record/record_line.h"
#include "zarazoz232.h"

namespace zarazoz::transfer {

namespace {

constexpr int kLineEnd = 0x0D;
constexpr std::size_t kReceiveArea = 1024;

int SendFrame(std::string_view frame_text) {
    auto& s = connection::State();
    if (s.entries.write == nullptr) return 1;
    if (!record::ComposeRecordLine(frame_text, s.outgoing)) return 1;
    record::AppendChecksum(s.outgoing);
    return seriallink::WriteText(s.entries, s.outgoing, s.texts.OutgoingLayout());
}

int ReceiveFrame(void* message, std::uint32_t wait_limit) {
    const auto& s = connection::State();
    // Checked before reading, so that no received frame is thrown away.
    if (s.entries.read == nullptr || message == nullptr) return 1;
    char area[kReceiveArea];
    area[0] = '\0';
    if (seriallink::ReadInto(s.entries, area, kLineEnd, wait_limit) != 0) return 1;
    // The area may come back without a NUL; never look past it.
    const void* nul = std::memchr(area, '\0', kReceiveArea);
    const std::size_t size = nul ? static_cast<const char*>(nul) - area : kReceiveArea;
    const std::string_view text(area, size);
    const std::string_view line = record::RecordFrom(text.substr(0, text.find('\r')));
    if (line.empty()) return 1;
    if (s.verify_checksum && !record::RecordLineHolds(line)) return 1;
    return record::ParseRecordLine(line, message) ? 0 : 1;
}

}  // namespace

}  // namespace zarazoz::transfer

extern "C" int ZARAZOZ_CALL Write(int lead, ...) {
    va_list ap;
    va_start(ap, lead);
    // Every generation of host std::string: read in the layout that reads
    // it with certainty, or refused.
    zarazoz::textlayout::HostArgument held;
    std::string_view text;
    const bool readable = zarazoz::connection::State().texts.Take(ap, held, text);
    va_end(ap);
    if (!readable) return 1;
    try {
        return zarazoz::transfer::SendFrame(text);
    } catch (...) {
        return 1;
    }
}

extern "C" int ZARAZOZ_CALL Read(int lead, ...) {
    va_list ap;
    va_start(ap, lead);
    void* message = va_arg(ap, void*);
    const std::uint32_t wait_limit = va_arg(ap, std::uint32_t);
    va_end(ap);
    try {
        return zarazoz::transfer::ReceiveFrame(message, wait_limit);
    } catch (...) {
        return 1;
    }
}
