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
 *       DEVO232_COMn may name a serial port on the network instead,
 *       rfc2217://HOST:PORT (Telnet with COM port control, which sets the
 *       far port's line as asked) or socket://HOST:PORT (raw TCP); HOST is
 *       a name, an IPv4 address or [an IPv6 address]. Open connects within
 *       3 s; a connection that closes later is a device gone away.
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
 * Beside the four, queries of this library's own, which the module does not
 * use and hosts look up by name (GetProcAddress, dlsym):
 *   PortStatus(0)
 *       DEVO232_PORT_OPEN: open and working; DEVO232_PORT_CLOSED: not open
 *       (or another port index); DEVO232_PORT_FAILED: opened, then the
 *       device went away or refused its I/O. A failed port fails every Read
 *       and Write at once, without waiting, until Close: a caller whose Read
 *       came back early asks this instead of trying again.
 *   PortDevice(0, char* area, int room)
 *       0: the device the latest Open named, NUL-terminated in `area`;
 *       1, the area empty, when no Open named one or it needs more than
 *       `room` bytes. Kept after Close.
 *         DEVO232_COM1=/dev/ttyUSB0, Open(0, "COM1", ...)  ->  "/dev/ttyUSB0"
 *   OpenFailureReason(0, char* area, int room)
 *       0: why the latest Open failed, in words for a user; 1, the area
 *       empty, when it did not fail (or none was made).
 *         Open(0, "COM1", ...) == 1, another program holds it
 *             ->  "in use by another program"
 *         Open(0, "COM1", ...) == 1, no such device
 *             ->  the system's text for it, such as "No such file or directory"
 *         Open(0, "COM1", ...) == 1, DEVO232_COM1=rfc2217://rig7:2000, the
 *         server serving another client
 *             ->  "the server refused: Port already in use"
 *
 *   PortList(0, char* area, int room)
 *       0: the serial ports present, a line each, NUL-terminated in `area`
 *       (empty when there is none); 1, the area empty, when they need more
 *       than `room` bytes. Each line is DEVICE, BY-ID, VID, PID,
 *       MANUFACTURER, PRODUCT, SERIAL and DESCRIPTION with a tab between,
 *       empty where the system says nothing; none of the ports is opened.
 *         "/dev/ttyUSB0\t/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0\t0403\t6001\tFTDI\t
 *          FT232R USB UART\tA6008isP\t\n"   (one line)
 *         "COM3\t\t0403\t6001\tFTDI\t\t\tUSB Serial Port (COM3)\n"   (Windows)
 *
 *   PortIntake(0, unsigned long* lines_read, int* line_waiting)
 *       For a caller that waits on the port beside descriptors of its own
 *       and then reads with a wait of 0: the descriptor that turns readable
 *       when bytes arrive, or -1 when there is none to wait on (not open,
 *       failed, a port on the network, whose reads also watch it, and
 *       Windows). `lines_read`: the lines Read has delivered since Open
 *       (counted round when they pass its range: a difference tells);
 *       `line_waiting`: 1 when a whole line has arrived and waits for Read,
 *       so that a caller reads it without waiting for the descriptor.
 *       Either may be null.
 *
 * A port index other than 0 gives 1. One thread may be in Read while
 * another is in Write (and either beside the queries); nothing else runs at
 * once. This header declares none of the functions: a host loads them (the
 * module does, by name, at its Open), and a serial library defines them as
 *   extern "C" ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int port_index, ...) { ... }
 */
#ifndef DEVO232_H
#define DEVO232_H

#include "zarazoz232_export.h"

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

/* The queries' types, for hosts that look them up; the four entry points
 * have the type ZarazozEntry of zarazoz232.h. */
typedef int(ZARAZOZ_CALL* Devo232PortStatus)(int port_index);
typedef int(ZARAZOZ_CALL* Devo232PortText)(int port_index, char* area, int room);
typedef int(ZARAZOZ_CALL* Devo232PortIntake)(int port_index, unsigned long* lines_read, int* line_waiting);

#endif
