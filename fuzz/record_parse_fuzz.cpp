// Incoming record lines: any bytes either fill the record exactly as the
// C library's strtoul reads each field, or leave it untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record_line.h"

namespace {
std::uint32_t Strtoul(const std::string& s, std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(std::strtoul(s.substr(at, n).c_str(), nullptr, 16));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    unsigned char record[sizeof(ZarazozMessage)];
    std::memset(record, 0xA5, sizeof record);
    const bool stored = zarazoz::record::ParseRecordLine(line, record);
    if (!stored) {
        for (unsigned char b : record) {
            if (b != 0xA5) std::abort();
        }
        return 0;
    }
    if (size < 7) std::abort();
    const std::uint8_t length = static_cast<std::uint8_t>(Strtoul(line, 1, 2));
    const std::uint32_t identifier = Strtoul(line, 4, 3);
    if (length > ZARAZOZ_MAX_DATA || (length > 0 && size < 9u + 2u * length)) std::abort();
    if (std::memcmp(record, &identifier, 4) != 0 || record[4] != 0xA5 || record[5] != length) std::abort();
    for (int i = 0; i < ZARAZOZ_MAX_DATA; ++i) {
        const unsigned char expected =
            i < length ? static_cast<unsigned char>(Strtoul(line, 9 + 2 * i, 2)) : 0xA5;
        if (record[6 + i] != expected) std::abort();
    }
    return 0;
}
