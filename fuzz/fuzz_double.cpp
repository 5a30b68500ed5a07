// A serial link library for fuzzing the module: its Read delivers whatever
// bytes the fuzzer chose, NUL or not, with the fuzzer's result; its Write
// keeps what the module sent.
#include <cstdarg>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>

#include "devo232_entry_points.h"

namespace {
std::string g_reply;
int g_read_result = 0;
std::string g_written;
}  // namespace

extern "C" ZARAZOZ_EXPORT void FuzzDouble_SetReply(int result, const char* bytes, size_t size) {
    g_read_result = result;
    g_reply.assign(bytes, size);
}
extern "C" ZARAZOZ_EXPORT const char* FuzzDouble_Written(size_t* size) {
    *size = g_written.size();
    return g_written.data();
}

extern "C" ZARAZOZ_EXPORT int Open(int, ...) { return 0; }
extern "C" ZARAZOZ_EXPORT int Close(int, ...) { return 0; }

extern "C" ZARAZOZ_EXPORT int Write(int port, ...) {
    va_list ap;
    va_start(ap, port);
    const ZarazozText text = devo232::TakeWriteArgument(ap);
    va_end(ap);
    g_written = zarazoz::ToString(text);
    return 0;
}

extern "C" ZARAZOZ_EXPORT int Read(int port, ...) {
    va_list ap;
    va_start(ap, port);
    char* area = devo232::TakeReadArguments(ap).area;
    va_end(ap);
    // Read's area holds 1024 bytes; a shorter reply ends with a NUL, a full
    // one may have none at all.
    const size_t n = std::min<size_t>(g_reply.size(), 1024);
    std::memcpy(area, g_reply.data(), n);
    if (n < 1024) area[n] = '\0';
    return g_read_result;
}
