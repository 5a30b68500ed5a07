// The DBC reader alone, in its own process: milliseconds to read a file
// (best of ten), for dbc_bench.py to set beside canmatrix's loadp_flat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "dbc/dbc.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e9;
    std::size_t messages = 0;
    for (int run = 0; run < 10; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const zarazoz::dbc::Read r = zarazoz::dbc::Parse(text, argv[1]);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!r.database) {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            return 1;
        }
        messages = r.database->messages.size();
        best = std::min(best, ms);
    }
    std::printf("%.3f %zu\n", best, messages);
    return 0;
}
