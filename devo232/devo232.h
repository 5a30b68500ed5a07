/*
 * DeVo232: the serial link library that the module loads at Open and does
 * all its input and output through. One port, index 0; every entry point is
 * a plain C function with a variable argument list after the port index,
 * and answers 0 for success and 1 for failure.
 *
 *   Open(0, "COM1", 115200, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8, DEVO232_STOP_BITS_TWO)
 *       0: the port is open, raw, with those settings, and held by this
 *       program alone. 1: no such port, in use, or settings it cannot make.
 *       "COMn" is the device DEVO232_COMn names, else /dev/ttyS{n-1}
 *       (Windows: \\.\COMn). Opening while open closes the old port first.
 *   Write(0, ZarazozText text)
 *       The text object by value; every character goes out as it stands,
 *       no line end added. 0 when all were written in time; 1 for a closed
 *       or vanished port, a time-out, or a malformed text object.
 *   Read(0, char* area, 0, int end, uint32_t wait_ms)
 *       0: one line, up to and including the first `end` character, in
 *       `area` NUL-terminated from its first byte; what followed it is kept
 *       for the next call. Never more than DEVO232_AREA_ROOM bytes are
 *       written: a longer line is dropped whole. 1: nothing within wait_ms
 *       (0: only what has arrived), or the port is closed or gone; the area
 *       then holds an empty text.
 *         ":0201230011AA1F\r" arrives  ->  Read(0, area, 0, '\r', 1000) == 0,
 *                                          area ":0201230011AA1F\r"
 *       What the device received before Open is discarded. A line longer
 *       than the area is delivered from the earliest carriage return in it
 *       after which the rest fits, or dropped whole without one: a
 *       handshake's U behind lines of a busy bus comes as whole record lines
 *       and the U,
 *         ":08...\r" x 40, then "U"  ->  Read(0, area, 0, 'U', 1000) == 0,
 *                                      area ":08...\r:08...\rU" (at most 63)
 *       while a record line too long for the area is never cut.
 *   Close(0)
 *       0; the device gets back the settings it had before Open. Only the
 *       process that opened the port closes or resets it: in a child that
 *       a host forked, Close (and the exit) only lets go of the child's copy.
 *
 * Beside the four, a query of this library's own, which the module does not
 * use and hosts may look up by name:
 *   PortStatus(0)
 *       DEVO232_PORT_OPEN: open and working; DEVO232_PORT_CLOSED: not open
 *       (or another port index); DEVO232_PORT_FAILED: opened, then the
 *       device went away or refused its I/O. A failed port fails every Read
 *       and Write at once, without waiting, until Close: a caller whose Read
 *       came back early asks this instead of trying again.
 *
 * A port index other than 0 gives 1. One thread may be in Read while
 * another is in Write (and either beside PortStatus); nothing else runs at
 * once.
 */
#ifndef DEVO232_H
#define DEVO232_H

#include <stdint.h>

#include "zarazoz232_export.h"
#include "zarazoz232_text.h"

/* Open's framing, numbered as Windows numbers them. */
#define DEVO232_PARITY_NONE 0
#define DEVO232_PARITY_ODD 1
#define DEVO232_PARITY_EVEN 2
#define DEVO232_PARITY_MARK 3
#define DEVO232_PARITY_SPACE 4
#define DEVO232_DATA_BITS_8 8
#define DEVO232_STOP_BITS_ONE 0
#define DEVO232_STOP_BITS_ONE_AND_A_HALF 1
#define DEVO232_STOP_BITS_TWO 2

/* PortStatus's answers. */
#define DEVO232_PORT_OPEN 0
#define DEVO232_PORT_CLOSED 1
#define DEVO232_PORT_FAILED 2

/* The smallest area a caller passes to Read, NUL included. */
#define DEVO232_AREA_ROOM 64

#ifdef __cplusplus
extern "C" {
#endif

ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Write(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Read(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Close(int port_index, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL PortStatus(int port_index);

#ifdef __cplusplus
}

#include <cstdarg>
#include <cstdint>

/* The arguments after the port index, taken in the one order the callers
 * pass them: for the library and for every stand-in of it. */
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
    int zero;  /* passed as 0; no meaning */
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

}  /* namespace devo232 */
#endif

#endif
