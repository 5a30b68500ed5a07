/*
 * ZARAZOZ232: CAN-bus interface module for an adapter on an RS-232 port.
 *
 * A host loads the module and calls its five entry points, one call at a time:
 *
 *   Open(0, 0, 0, selector, 0, 0, line_setting)  port "COM<selector-4>"; 0 ok, 1 failed
 *   Write(0, ZarazozText frame_text)             frame text "IIILLDD..", e.g. "1230211AA";
 *                                                the serial library's result (0 ok)
 *   Read(0, ZarazozMessage* record, wait_limit)  0 when a frame was stored, 1 otherwise
 *   UpdateRxFilter(0, filter)                    1 while open, 0 while closed
 *   Close()                                      always 0
 *
 * Every variable argument takes one 32-bit slot, except the text object,
 * which travels by value.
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
