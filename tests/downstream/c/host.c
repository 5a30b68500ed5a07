/* Loads the module named on the command line at run time and resolves its
 * entry points: COM1, one frame out and back. Prints the frame received. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>

#include "zarazoz232.h"

static ZarazozEntry entry(void* module, const char* name) {
    ZarazozEntry e;
    *(void**)(&e) = dlsym(module, name);
    return e;
}

int main(int argc, char** argv) {
    void* module = argc > 1 ? dlopen(argv[1], RTLD_NOW) : NULL;
    ZarazozEntry open_, write_, read_, close_;
    ZarazozMessage m;
    int i;
    if (!module) return 1;
    open_ = entry(module, "Open");
    write_ = entry(module, "Write");
    read_ = entry(module, "Read");
    close_ = entry(module, "Close");
    if (open_(0, 0, 0, 5, 0, 0, 115200u) != 0) {
        close_(0);
        fprintf(stderr, "COM1: open failed\n");
        return 1;
    }
    if (write_(0, zarazoz_text_from("1230211AA", 9)) != 0) return 1;
    if (read_(0, &m, 2000u) != 0) return 1;
    printf("%03X [%u]", (unsigned)m.identifier, (unsigned)m.length);
    for (i = 0; i < m.length; ++i) printf(" %02X", m.data[i]);
    printf("\n");
    return close_(0);
}
