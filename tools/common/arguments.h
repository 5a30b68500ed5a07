// Numbers as both tools take them from the command line: whole, in range,
// nothing left over, so that "-n abc" or "--rate 1x" is an error and not 0.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "zarazoz232.h"

namespace zarazoz::tools {

inline bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out <= max;
}

// Hexadecimal of 1 to `digits` digits, nothing else, at most `max`.
inline bool ParseHex(const std::string& text, std::size_t digits, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > digits || text.size() > 16 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    out = std::strtoull(text.c_str(), nullptr, 16);
    return out <= max;
}

// "COMn" and its number: COM01 is COM1; false for any other word.
inline bool ParseComPort(const std::string& port, unsigned long long& number) {
    return port.rfind("COM", 0) == 0 && ParseUnsigned(port.substr(3), ZARAZOZ_HIGHEST_COM_NUMBER, number);
}

inline bool ParsePositive(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out) && out > 0;
}

}  // namespace zarazoz::tools
