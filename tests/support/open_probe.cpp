// Loads a module and prints what its Open answers for COM1: for what only a
// fresh process can show, such as the loader's settings at start-up. Given
// a data file too, it is a host that closed its standard error and opened
// that file, which takes descriptor 2: it prints the file's size after Open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "zarazoz232_loader.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    int data = -1;
    if (argc == 3) {
        close(2);
        data = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (data != 2) return 3;
    }
    const zarazoz::LoadedModule module(argv[1]);
    if (!module.loaded()) return 2;
    std::printf("%d\n", module.Open(zarazoz::SelectorFor(1), 115200));
    if (data >= 0) {
        struct stat st {};
        fstat(data, &st);
        std::printf("%lld\n", static_cast<long long>(st.st_size));
    }
    return 0;
}
