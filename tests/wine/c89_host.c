/* A host written as USING-THE-DLL.txt tells, in C89: the module loaded by
 * its full path, COM1 opened, one frame written, then the frames read and
 * printed until one with IDENTIFIER (hex) came or the wait ran out.
 * Usage: c89_host DLL FRAMETEXT IDENTIFIER */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "zarazoz232.h"

typedef int(__cdecl *HostEntry)(int, ...);

/* GetProcAddress's FARPROC goes through the generic function pointer, which
 * a compiler takes without a word for any other. */

int main(int argc, char **argv) {
    HMODULE dll;
    HostEntry open_, write_, read_, close_;
    ZarazozMessage record;
    unsigned long wanted;
    int tries, i, found = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: c89_host DLL FRAMETEXT IDENTIFIER\n");
        return 2;
    }
    wanted = strtoul(argv[3], NULL, 16);
    dll = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) {
        fprintf(stderr, "cannot load %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    open_ = (HostEntry)(void (*)(void))GetProcAddress(dll, "Open");
    write_ = (HostEntry)(void (*)(void))GetProcAddress(dll, "Write");
    read_ = (HostEntry)(void (*)(void))GetProcAddress(dll, "Read");
    close_ = (HostEntry)(void (*)(void))GetProcAddress(dll, "Close");
    if (!open_ || !write_ || !read_ || !close_) {
        fprintf(stderr, "an entry point is missing\n");
        return 1;
    }
    if (open_(0, 0, 0, 5, 0, 0, 115200) != 0) { /* COM1 */
        close_(0);
        fprintf(stderr, "COM1: no handshake\n");
        return 1;
    }
    if (write_(0, zarazoz_text_from(argv[2], strlen(argv[2]))) != 0) {
        close_(0);
        fprintf(stderr, "COM1: the frame was not sent\n");
        return 1;
    }
    for (tries = 0; tries < 20 && !found; ++tries) {
        if (read_(0, &record, 500) != 0) continue;
        printf("%03lX [%u]", (unsigned long)record.identifier, (unsigned)record.length);
        for (i = 0; i < record.length && i < ZARAZOZ_MAX_DATA; ++i) printf(" %02X", (unsigned)record.data[i]);
        printf("\n");
        found = record.identifier == wanted;
    }
    close_(0);
    return found ? 0 : 1;
}
