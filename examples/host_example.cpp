// A minimal host: load the module, open COM1, send one frame, read one back.
#include <cstdio>
#include <string>

#include "zarazoz232_loader.h"

int main(int argc, char** argv) {
    // The module named on the command line; else beside the program's own
    // install (<prefix>/bin and <prefix>/lib); else where the system's
    // loader finds it, as the Debian package installs it.
    zarazoz::LoadedModule module;
    if (argc > 1) {
        module.Load(argv[1]);
    } else if (!module.Load(zarazoz::ExecutableDirectory() + "/../lib/" + zarazoz::kModuleFile)) {
        module.Load(zarazoz::kModuleFile);
    }
    if (!module.loaded()) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    // The line setting is the baud rate.
    if (module.Open(zarazoz::SelectorFor(1), 115200) != 0) {
        std::fprintf(stderr, "COM1: the adapter did not answer\n");
        module.Close();  // a failed handshake leaves the port open
        return 1;
    }
    if (module.Write("1230211AA") != 0) std::fprintf(stderr, "COM1: write failed\n");  // 123 [2] 11 AA
    ZarazozMessage m{};
    if (module.Read(m, 1000) == 0) {
        std::printf("%03X [%u]", static_cast<unsigned>(m.identifier), m.length);
        for (int i = 0; i < m.length; ++i) std::printf(" %02X", m.data[i]);
        std::printf("\n");
    }
    module.Close();
    return 0;
}
