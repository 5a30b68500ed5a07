// Numbers as both tools take them from the command line: whole, in range,
// nothing left over, so that "-n abc" or "--rate 1x" is an error and not 0.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zarazoz::tools {

inline bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out <= max;
}

inline bool ParsePositive(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out) && out > 0;
}

}  // namespace zarazoz::tools
