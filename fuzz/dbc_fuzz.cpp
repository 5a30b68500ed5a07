// DBC databases: whatever the file holds, reading it ends in a database or
// in an error naming a line, never in a crash; every message of a database
// read decodes any frame, and each value in its shortest form reads back
// as itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dbc/dbc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zarazoz::dbc::Read r = zarazoz::dbc::Parse(text, "fuzz.dbc");
    if (r.database.has_value() == !r.error.empty()) std::abort();
    if (!r.database) {
        if (r.error.rfind("fuzz.dbc:", 0) != 0) std::abort();
        return 0;
    }
    // The frame: the input's last bytes, of each length up to 8.
    std::uint8_t frame[8] = {};
    for (std::size_t i = 0; i < 8 && i < size; ++i) frame[i] = data[size - 1 - i];
    for (const auto& m : r.database->messages) {
        for (std::size_t length = 0; length <= 8; ++length) {
            for (const auto& d : zarazoz::dbc::Decode(m, frame, length)) {
                if (!std::isfinite(d.value)) continue;
                const std::string shortest = zarazoz::dbc::ShortestNumber(d.value);
                if (std::strtod(shortest.c_str(), nullptr) != d.value) std::abort();
            }
        }
    }
    return 0;
}
