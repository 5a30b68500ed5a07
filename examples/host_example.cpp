// A minimal host: load the module, open COM1, send one frame, read one back.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "zarazoz232.h"

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "./libZARAZOZ232.so";
    void* module = dlopen(path.c_str(), RTLD_NOW);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    auto open = reinterpret_cast<ZarazozEntry>(dlsym(module, "Open"));
    auto write = reinterpret_cast<ZarazozEntry>(dlsym(module, "Write"));
    auto read = reinterpret_cast<ZarazozEntry>(dlsym(module, "Read"));
    auto close = reinterpret_cast<ZarazozEntry>(dlsym(module, "Close"));

    // Selector 5 is COM1; the line setting is the baud rate.
    if (open(0, 0, 0, 5, 0, 0, 115200) != 0) {
        std::fprintf(stderr, "COM1: the adapter did not answer\n");
        close(0);
        return 1;
    }
    const std::string frame = "1230211AA";  // identifier 123, 2 bytes: 11 AA
    if (write(0, zarazoz::MakeText(frame)) != 0) std::fprintf(stderr, "COM1: write failed\n");
    ZarazozMessage m{};
    if (read(0, &m, 1000) == 0) {
        std::printf("%03X [%u]", m.identifier, m.length);
        for (int i = 0; i < m.length; ++i) std::printf(" %02X", m.data[i]);
        std::printf("\n");
    }
    close(0);
    return 0;
}
