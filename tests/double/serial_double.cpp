/*
 * Stands in for the serial library by exporting its entry points, while the Double_ functions let
 * a test script their results and look at the calls afterwards. Both sides meet in one
 * DoubleState: the entry points log what they were given, Write may queue an echo of its text, and
 * Read hands queued replies out first in, first out. The state has no lock, so calls and scripting
 * must not overlap in different threads.
 */
#include "serial_double.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "devo232_entry_points.h"
#ifdef DOUBLE_READS_OFFSET4
#include "older_text.h"
#endif

namespace {

struct Reply {
    int result;
    std::string bytes;
};

struct DoubleState {
    std::vector<DoubleCall> calls;
    std::deque<Reply> replies;
    int open_result = 0;
    int write_result = 0;
    bool loopback = true;
    bool recording = true;
    bool repeat = false;
    Reply repeated;
    DoubleCall scratch;  // where calls go while recording is off
};

DoubleState& S() {
    static DoubleState s;
    return s;
}

// The reference points into the calls vector and holds only until the next push_back, so a caller
// fills it in before anything else is recorded. Zeroing the whole record leaves the fields of
// other call kinds at 0 and the text NUL-terminated.
DoubleCall& Record(int kind, int port_index) {
    if (!S().recording) return S().scratch;
    DoubleCall c;
    std::memset(&c, 0, sizeof c);
    c.kind = kind;
    c.port_index = port_index;
    c.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    S().calls.push_back(c);
    return S().calls.back();
}

void KeepText(DoubleCall& c, std::string_view text) {
    if (!S().recording) return;
    // The full length is kept even when the copy is cut to 2047 characters, so a test can tell
    // that it was cut.
    c.text_size = text.size();
    std::memcpy(c.text, text.data(), std::min<size_t>(text.size(), DOUBLE_TEXT_ROOM - 1));
}

}  // namespace

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    const devo232::OpenArguments a = devo232::TakeOpenArguments(ap);
    va_end(ap);
    DoubleCall& c = Record(kDoubleOpen, port_index);
    KeepText(c, a.port_name ? std::string_view(a.port_name) : std::string_view());
    c.line_setting = a.line_setting;
    c.constants[0] = a.parity;
    c.constants[1] = a.data_bits;
    c.constants[2] = a.stop_bits;
    return S().open_result;
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Write(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
#ifdef DOUBLE_READS_OFFSET4
    // A serial library of the VS2003-VS2008 generation.
    const auto text = va_arg(ap, testsupport::OlderText);
    va_end(ap);
    // Capacity 15 marks characters held inline; with any other they lie behind the pointer.
    const std::string_view chars = text.capacity == 15 ? std::string_view(text.chars.inline_chars, text.size)
                                                       : std::string_view(text.chars.pointer, text.size);
#else
    const ZarazozText text = devo232::TakeWriteArgument(ap);
    va_end(ap);
    const std::string_view chars = zarazoz::TextView(text);
#endif
    KeepText(Record(kDoubleWrite, port_index), chars);
    if (S().loopback) {
        std::string reply(chars);
        // The handshake "U" is echoed bare, a record line with the carriage return that ends it.
        // The NUL becomes part of the bytes because Read copies exactly those.
        if (reply != "U") reply += '\r';
        reply.push_back('\0');
        S().replies.push_back({0, reply});
    }
    return S().write_result;
}

#ifndef DOUBLE_WITHOUT_READ
extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Read(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    const devo232::ReadArguments a = devo232::TakeReadArguments(ap);
    va_end(ap);
    DoubleCall& c = Record(kDoubleRead, port_index);
    char* area = a.area;
    c.area_given = area != nullptr;
    c.read_zero = a.zero;
    c.end_character = a.end;
    c.wait_limit = a.wait_ms;
    // Queued replies go first, and the repeated one serves only an empty queue. Bytes are copied
    // even when the result is a failure; no area size is passed, so a reply has to fit the
    // caller's buffer.
    if (S().replies.empty()) {
        if (!S().repeat) return 1;
        if (area) std::memcpy(area, S().repeated.bytes.data(), S().repeated.bytes.size());
        return S().repeated.result;
    }
    const Reply r = S().replies.front();
    S().replies.pop_front();
    if (area) std::memcpy(area, r.bytes.data(), r.bytes.size());
    return r.result;
}
#endif

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Close(int port_index, ...) {
    Record(kDoubleClose, port_index);
    return 0;
}

extern "C" ZARAZOZ_EXPORT void Double_Reset(void) {
    // A fresh state has loopback on, so it is switched off here to leave only scripted replies.
    S() = DoubleState{};
    S().loopback = false;
}
extern "C" ZARAZOZ_EXPORT void Double_SetLoopback(int on) { S().loopback = on != 0; }
extern "C" ZARAZOZ_EXPORT void Double_SetOpenResult(int result) { S().open_result = result; }
extern "C" ZARAZOZ_EXPORT void Double_SetWriteResult(int result) { S().write_result = result; }
extern "C" ZARAZOZ_EXPORT void Double_PushRead(int result, const char* bytes, size_t size) {
    S().replies.push_back({result, std::string(bytes, size)});
}
extern "C" ZARAZOZ_EXPORT void Double_SetRepeatRead(int result, const char* bytes, size_t size) {
    S().repeated = {result, std::string(bytes, size)};
    S().repeat = true;
}
extern "C" ZARAZOZ_EXPORT void Double_SetRecording(int on) { S().recording = on != 0; }
extern "C" ZARAZOZ_EXPORT int Double_CallCount(void) { return static_cast<int>(S().calls.size()); }
extern "C" ZARAZOZ_EXPORT int Double_GetCall(int index, DoubleCall* out) {
    if (index < 0 || index >= Double_CallCount()) return 1;
    *out = S().calls[static_cast<size_t>(index)];
    return 0;
}
