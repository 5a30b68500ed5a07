// Control surface of the serial link library double that the tests load in
// place of the real one. It records every call and plays back scripted
// results and replies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DOUBLE_TEXT_ROOM 2048

enum DoubleCallKind { kDoubleOpen = 'O', kDoubleWrite = 'W', kDoubleRead = 'R', kDoubleClose = 'C' };

typedef struct DoubleCall {
    int kind;
    int port_index;
    char text[DOUBLE_TEXT_ROOM];  // Open: the port name; Write: the text
    size_t text_size;
    uint32_t line_setting;  // Open
    int constants[3];       // Open: the three after the line setting
    int area_given;         // Read: a non-null destination
    int read_zero;          // Read: the argument after the area
    int end_character;      // Read
    uint32_t wait_limit;    // Read
    int64_t time_ns;        // steady clock, at entry
} DoubleCall;

#ifdef __cplusplus
extern "C" {
#endif

// Forget all calls and scripts; results become 0 and reads fail.
void Double_Reset(void);
// Until the next reset: "U" answers "U" and every record line comes back with
// a carriage return, as an adapter in loopback would. On at first load.
void Double_SetLoopback(int on);
void Double_SetOpenResult(int result);
void Double_SetWriteResult(int result);
// The next Read copies exactly `size` bytes to the area (append the NUL
// yourself) and returns `result`. Without a script, Read returns 1.
void Double_PushRead(int result, const char* bytes, size_t size);
// Until the next reset, every Read without a script copies these bytes.
void Double_SetRepeatRead(int result, const char* bytes, size_t size);
// Off: calls are not recorded, for measurements that make millions of them.
void Double_SetRecording(int on);
int Double_CallCount(void);
int Double_GetCall(int index, DoubleCall* out);

#ifdef __cplusplus
}
#endif
