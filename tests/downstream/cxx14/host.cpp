// Links the module and calls its entry points directly: COM1, one frame out
// and back. Prints the frame as received.
#include <cstdio>

#include "zarazoz232.h"

int main() {
    if (Open(0, 0, 0, 5, 0, 0, 115200u) != 0) {
        Close(0);
        std::fprintf(stderr, "COM1: open failed\n");
        return 1;
    }
    const char frame[] = "7DF0802010C0000000000";  // 21 characters: the text object's long form
    if (Write(0, zarazoz_text_from(frame, sizeof frame - 1)) != 0) return 1;
    ZarazozMessage m = {};
    if (Read(0, &m, 2000u) != 0) return 1;
    std::printf("%03X [%u]", static_cast<unsigned>(m.identifier), m.length);
    for (int i = 0; i < m.length; ++i) std::printf(" %02X", m.data[i]);
    std::printf("\n");
    return Close(0);
}
