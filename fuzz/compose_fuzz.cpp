// Frame texts: any text of five or more characters composes to the line its
// fields call for, with the checksum strtoul's byte sum gives, and is fit to
// send exactly when that line holds no second ':' and no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "record_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string frame(reinterpret_cast<const char*>(data), size);
    if (frame.size() < zarazoz::record::kMinFrameText) return 0;
    const std::size_t length = std::strtol(frame.substr(3, 2).c_str(), nullptr, 16) & 0xFF;
    const std::string expected =
        ":" + frame.substr(3, 2) + "0" + frame.substr(0, 3) + "00" + frame.substr(5, 2 * length);
    // Sendable exactly when the line has no second start mark and no control character.
    bool clean = true;
    for (std::size_t i = 1; i < expected.size(); ++i) {
        const auto c = static_cast<unsigned char>(expected[i]);
        if (c == ':' || c < 0x20 || c == 0x7F) clean = false;
    }
    std::string line = "untouched";
    if (zarazoz::record::ComposeRecordLine(frame, line) != clean) std::abort();
    if (!clean) {
        if (line != "untouched") std::abort();
        return 0;
    }
    if (line != expected) std::abort();

    unsigned sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        sum += std::strtoul(line.substr(i, 2).c_str(), nullptr, 16) & 0xFF;
    }
    char checksum[3];
    const char* digits = "0123456789ABCDEF";
    const unsigned c = (~sum + 1) & 0xFF;
    checksum[0] = digits[c >> 4];
    checksum[1] = digits[c & 15];
    checksum[2] = '\0';
    zarazoz::record::AppendChecksum(line);
    if (line != expected + checksum) std::abort();
    return 0;
}
