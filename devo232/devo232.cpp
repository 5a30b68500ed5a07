// The serial link library's four entry points, for port index 0.
#include <cstdarg>
#include <cstdint>

#include "port_name.h"
#include "serial_port.h"
#include "zarazoz232_text.h"

#if defined(_WIN32)
#define DEVO232_API extern "C"
#define DEVO232_CALL __cdecl
#else
#define DEVO232_API extern "C" __attribute__((visibility("default")))
#define DEVO232_CALL
#endif

namespace {

devo232::SerialPort& Port() {
    static devo232::SerialPort port;
    return port;
}

}  // namespace

DEVO232_API int DEVO232_CALL Open(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    const char* name = va_arg(ap, const char*);
    const std::uint32_t line_setting = va_arg(ap, std::uint32_t);
    const int parity = va_arg(ap, int);
    const int data_bits = va_arg(ap, int);
    const int stop_bits = va_arg(ap, int);
    va_end(ap);
    if (port_index != 0) return 1;
    try {
        return Port().Open(devo232::DevicePath(name), line_setting, parity, data_bits, stop_bits);
    } catch (...) {
        return 1;
    }
}

DEVO232_API int DEVO232_CALL Write(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    const ZarazozText text = va_arg(ap, ZarazozText);
    va_end(ap);
    if (port_index != 0 || !zarazoz::TextWellFormed(text)) return 1;
    const std::string_view bytes = zarazoz::TextView(text);
    return Port().Write(bytes.data(), bytes.size());
}

DEVO232_API int DEVO232_CALL Read(int port_index, ...) {
    va_list ap;
    va_start(ap, port_index);
    char* area = va_arg(ap, char*);
    (void)va_arg(ap, int);
    const int end = va_arg(ap, int);
    const std::uint32_t wait_ms = va_arg(ap, std::uint32_t);
    va_end(ap);
    if (port_index != 0) {
        if (area) area[0] = '\0';
        return 1;
    }
    try {
        return Port().ReadLine(area, static_cast<char>(end), wait_ms);
    } catch (...) {
        if (area) area[0] = '\0';
        return 1;
    }
}

DEVO232_API int DEVO232_CALL Close(int port_index, ...) {
    if (port_index != 0) return 1;
    Port().Close();
    return 0;
}
