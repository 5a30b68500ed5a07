/*
 * ZARAZOZ232: CAN-bus interface module for an adapter on an RS-232 port.
 *
 * A host loads the module and calls its five entry points, one call at a
 * time (one thread in Read while another is in Write is the one exception).
 * Every variable argument takes one 32-bit slot, except the text object,
 * which travels by value. C++17 hosts: zarazoz232_loader.h makes these
 * typed calls.
 *
 *   Open(0, 0, 0, selector, 0, 0, line_setting)
 *       Opens "COM<selector-4>" (selector 5 is COM1) with the line setting
 *       (the baud rate), then hands the adapter "U" and expects "U" back.
 *       0: the adapter answered. 1: the serial library or the port could
 *       not be opened, or the handshake failed. A failed handshake leaves
 *       the port open: call Close. Open while open returns 0 at once.
 *   Write(0, ZarazozText frame_text)
 *       The frame text "IIILL" + data, identifier and length in hex:
 *         "1230211AA"  ->  the line ":0201230011AA1F" (checksum appended)
 *       The serial library's result, 0 when sent. 1 without sending for a
 *       frame text under 5 characters, one that puts ':' or a control
 *       character on the line, or a malformed text object.
 *   Read(0, ZarazozMessage* record, uint32_t wait_limit)
 *       Waits up to wait_limit ms (0: only what has arrived) for a line:
 *         ":0201230011AA1F\r"  ->  identifier 0x123, length 2, data 11 AA
 *       0 when a frame was stored. 1 otherwise, and the record is left
 *       untouched: nothing arrived, the line was malformed, or record is
 *       null. The record needs room for ZARAZOZ_MAX_DATA data bytes.
 *       With ZARAZOZ232_VERIFY_CHECKSUM=1 in the environment at Open, a
 *       line that is not a whole data record (hex digits, the length its
 *       field gives, type 00, a checksum that holds) is refused as well;
 *       unset, empty or 0 takes every line as before, and any other value
 *       counts as 0 and is reported (OutputDebugString on Windows,
 *       standard error elsewhere).
 *   UpdateRxFilter(0, int32_t filter)
 *       1 while open, 0 while closed. Filters nothing.
 *   Close()
 *       Closes the port if open. Always 0.
 */
#ifndef ZARAZOZ232_H
#define ZARAZOZ232_H

#include <stddef.h>
#include <stdint.h>

#include "zarazoz232_export.h"
#include "zarazoz232_text.h"

/* Room for data bytes in a message record: the classic CAN maximum. */
#define ZARAZOZ_MAX_DATA 8

typedef struct ZarazozMessage {
    uint32_t identifier;   /* offset 0, little-endian */
    uint8_t reserved;      /* offset 4, never written by the module */
    uint8_t length;        /* offset 5 */
    uint8_t data[ZARAZOZ_MAX_DATA]; /* offset 6 */
} ZarazozMessage;

#ifdef __cplusplus
static_assert(offsetof(ZarazozMessage, identifier) == 0, "record layout");
static_assert(offsetof(ZarazozMessage, reserved) == 4, "record layout");
static_assert(offsetof(ZarazozMessage, length) == 5, "record layout");
static_assert(offsetof(ZarazozMessage, data) == 6, "record layout");
#endif

/* The port selector that names "COMn" is n + ZARAZOZ_SELECTOR_OFFSET. */
#define ZARAZOZ_SELECTOR_OFFSET 4
/* The highest n of a "COMn" that a selector reaches: 65535 - 4. */
#define ZARAZOZ_HIGHEST_COM_NUMBER 65531

/* The module's and its serial library's file names, installed side by side. */
#if defined(_WIN32)
#define ZARAZOZ_MODULE_FILE "ZARAZOZ232.dll"
#define ZARAZOZ_SERIAL_LIBRARY_FILE "DeVo232.dll"
#else
#define ZARAZOZ_MODULE_FILE "libZARAZOZ232.so"
#define ZARAZOZ_SERIAL_LIBRARY_FILE "libDeVo232.so"
#endif

/* The shape of every entry point, for hosts that resolve them at run time. */
typedef int(ZARAZOZ_CALL* ZarazozEntry)(int, ...);

#ifdef __cplusplus
extern "C" {
#endif

ZARAZOZ_EXPORT int ZARAZOZ_CALL Open(int, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Close(int, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Write(int, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL Read(int, ...);
ZARAZOZ_EXPORT int ZARAZOZ_CALL UpdateRxFilter(int, ...);

#ifdef __cplusplus
}
#endif

#endif
