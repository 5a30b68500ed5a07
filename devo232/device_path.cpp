/*
 * Turns a COMn name into a device path, letting an environment setting win over the numbered
 * default.
 */
#include "device_path.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace devo232 {

std::string DevicePath(const char* port_name) {
    if (port_name == nullptr || std::strncmp(port_name, "COM", 3) != 0) return {};
    const char* digits = port_name + 3;
    const std::size_t count = std::strlen(digits);
    // Nine digits at most keep the number under 2^31, so strtol cannot overflow even a 32-bit
    // long.
    if (count == 0 || count > 9) return {};
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return {};
    }
    // The digits are used as written: COM01 looks up DEVO232_COM01, though its default is COM1's.
    const std::string setting = std::string("DEVO232_COM") + digits;
    if (const char* path = std::getenv(setting.c_str()); path && *path) return path;
    const long number = std::strtol(digits, nullptr, 10);
    // COM0 gets this far only without a setting, and has no default.
    if (number < 1) return {};
#if defined(_WIN32)
    // The device namespace reaches COM10 and above too.
    return std::string("\\\\.\\COM") + std::to_string(number);
#else
    return "/dev/ttyS" + std::to_string(number - 1);
#endif
}

}  // namespace devo232
