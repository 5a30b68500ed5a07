// The serial library's exports as it, and every stand-in of it, defines
// them, and the arguments after the port index taken in the one order the
// callers pass them. Not installed: hosts see the interface in devo232.h.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "devo232.h"
#include "zarazoz232_text.h"

extern "C" {
ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Write(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Read(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Close(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL PortStatus(int port_index);
ZARAZOZ_EXPORT int ZARAZOZ_CALL PortDevice(int port_index, char* area, int room);
ZARAZOZ_EXPORT int ZARAZOZ_CALL OpenFailureReason(int port_index, char* area, int room);
ZARAZOZ_EXPORT int ZARAZOZ_CALL PortIntake(int port_index, unsigned long* lines_read, int* line_waiting);
}

namespace devo232 {

struct OpenArguments {
    const char* port_name;
    std::uint32_t line_setting;
    int parity, data_bits, stop_bits;
};

inline OpenArguments TakeOpenArguments(va_list& ap) {
    OpenArguments a;
    a.port_name = va_arg(ap, const char*);
    a.line_setting = va_arg(ap, std::uint32_t);
    a.parity = va_arg(ap, int);
    a.data_bits = va_arg(ap, int);
    a.stop_bits = va_arg(ap, int);
    return a;
}

inline ZarazozText TakeWriteArgument(va_list& ap) { return va_arg(ap, ZarazozText); }

struct ReadArguments {
    char* area;
    int zero;  // passed as 0; no meaning
    int end;
    std::uint32_t wait_ms;
};

inline ReadArguments TakeReadArguments(va_list& ap) {
    ReadArguments a;
    a.area = va_arg(ap, char*);
    a.zero = va_arg(ap, int);
    a.end = va_arg(ap, int);
    a.wait_ms = va_arg(ap, std::uint32_t);
    return a;
}

}  // namespace devo232
