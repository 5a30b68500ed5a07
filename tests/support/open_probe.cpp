// Loads a module and prints what its Open answers for COM1: for what only a
// fresh process can show, such as the loader's settings at start-up.
#include <cstdio>

#include "zarazoz232_loader.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const zarazoz::LoadedModule module(argv[1]);
    if (!module.loaded()) return 2;
    std::printf("%d\n", module.Open(zarazoz::SelectorFor(1), 115200));
    return 0;
}
