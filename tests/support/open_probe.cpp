// Loads a module and prints what its Open answers for COM1: for what only a
// fresh process can show, such as the loader's settings at start-up.
#include <cstdio>

#include "loaded_library.h"
#include "zarazoz232.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    testsupport::LoadedLibrary module(argv[1]);
    const auto open = module.Get<ZarazozEntry>("Open");
    if (open == nullptr) return 2;
    std::printf("%d\n", open(0, 0, 0, 5, 0, 0, 115200));
    return 0;
}
