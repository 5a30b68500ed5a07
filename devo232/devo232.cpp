// The serial link library's four entry points and its queries, for port
// index 0: the only place where the library's results become the 0 and 1
// of its boundary.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "devo232_entry_points.h"
#include "port_list.h"
#include "serial_port.h"
#include "text_layouts.h"

namespace {

// Built on the first call from whichever entry point comes first, then shared by them all, so
// Write, Read and the queries see the port that Open left behind.
devo232::SerialPort& Port() {
    static devo232::SerialPort port;
    return port;
}

// One reader for the whole library: Open has it read its setting, and Write takes its text
// argument through it.
zarazoz::textlayout::HostTextReader& Texts() {
    static zarazoz::textlayout::HostTextReader texts;
    return texts;
}

constexpr int kOk = 0;
constexpr int kFailed = 1;

// The whole text, NUL-terminated, or an empty area and kFailed.
int CopyOut(const std::string& text, char* area, int room) {
    // Without room for even the NUL, nothing is written; the check also makes the cast of `room`
    // to an unsigned size below sound.
    if (area == nullptr || room <= 0) return kFailed;
    // A text as long as `room` fails too, since its NUL needs one byte more: the 12 characters of
    // "/dev/ttyUSB0" need a room of 13.
    if (text.empty() || text.size() >= static_cast<std::size_t>(room)) {
        area[0] = '\0';
        return kFailed;
    }
    std::memcpy(area, text.c_str(), text.size() + 1);
    return kOk;
}

}  // namespace

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    // The arguments are taken whatever the port index, so a caller must pass the full list even
    // with an index that is refused.
    const devo232::OpenArguments a = devo232::TakeOpenArguments(ap);
    va_end(ap);
    if (port_index != 0) return kFailed;
    try {
        // Runs before the port is touched: if it throws, a port already open stays as it was and
        // Open answers 1.
        Texts().ReadSetting();
        return Port().Open(a.port_name, a.line_setting, a.parity, a.data_bits, a.stop_bits) ? kOk : kFailed;
    } catch (...) {
        // No exception may cross the C boundary into the host, so it becomes a plain failure.
        return kFailed;
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Write(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    // The text in whichever generation's layout reads it with certainty, by
    // the module's own table and rules.
    zarazoz::textlayout::HostArgument held;
    // Only a view of the characters; `held` sits beside it at function scope so that anything
    // viewed there outlives the port's Write.
    std::string_view bytes;
    const bool readable = Texts().Take(ap, held, bytes);
    va_end(ap);
    if (port_index != 0 || !readable) return kFailed;
    try {
        return Port().Write(bytes.data(), bytes.size()) ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Read(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    const devo232::ReadArguments a = devo232::TakeReadArguments(ap);
    va_end(ap);
    if (a.area == nullptr) return kFailed;
    if (port_index != 0) {
        a.area[0] = '\0';
        return kFailed;
    }
    try {
        // ReadLine leaves an empty text whenever it fails.
        return Port().ReadLine(a.area, static_cast<char>(a.end), a.wait_ms) ? kOk : kFailed;
    } catch (...) {
        // An exception may come after part of a line was copied, so the area is emptied again
        // here.
        a.area[0] = '\0';
        return kFailed;
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL PortStatus(int port_index) {
    if (port_index != 0) return DEVO232_PORT_CLOSED;
    switch (Port().status()) {
        case devo232::SerialPort::Status::kOpen: return DEVO232_PORT_OPEN;
        case devo232::SerialPort::Status::kFailed: return DEVO232_PORT_FAILED;
        case devo232::SerialPort::Status::kClosed: break;
    }
    return DEVO232_PORT_CLOSED;
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL PortIntake(int port_index, unsigned long* lines_read, int* line_waiting) {
    unsigned long read = 0;
    bool waiting = false;
    // For another index the call is skipped and the starting values stand: -1, 0 lines, none
    // waiting.
    const int descriptor = port_index == 0 ? Port().Intake(read, waiting) : -1;
    if (lines_read != nullptr) *lines_read = read;
    if (line_waiting != nullptr) *line_waiting = waiting ? 1 : 0;
    return descriptor;
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL PortDevice(int port_index, char* area, int room) {
    // An empty text makes CopyOut clear the area and answer 1, which serves as the failure path of
    // the text queries.
    if (port_index != 0) return CopyOut({}, area, room);
    try {
        return CopyOut(Port().device_path(), area, room);
    } catch (...) {
        return CopyOut({}, area, room);
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL PortList(int port_index, char* area, int room) {
    if (port_index != 0) return CopyOut({}, area, room);
    try {
        const std::string text = devo232::PortListText(devo232::ListPorts());
        // No port is an answer too: an empty list, and 0.
        if (text.empty() && area != nullptr && room > 0) {
            area[0] = '\0';
            return kOk;
        }
        return CopyOut(text, area, room);
    } catch (...) {
        return CopyOut({}, area, room);
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL OpenFailureReason(int port_index, char* area, int room) {
    if (port_index != 0) return CopyOut({}, area, room);
    try {
        // An empty description also ends as 1 with an empty area.
        return CopyOut(Port().last_open().Describe(), area, room);
    } catch (...) {
        return CopyOut({}, area, room);
    }
}

extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Close(int port_index, ...) {
    if (port_index != 0) return kFailed;
    try {
        Port().Close();
    } catch (...) {
    }
    // Reached after an exception as well, so closing port 0 answers 0 whatever happens.
    return kOk;
}
