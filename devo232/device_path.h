// Which device a Windows-style port name stands for on this machine.
#pragma once

#include <string>

namespace devo232 {

// "COMn" to a device path: DEVO232_COMn from the environment when set,
// otherwise /dev/ttyS{n-1} (on Windows \\.\COMn). Empty when the name
// maps to nothing.
std::string DevicePath(const char* port_name);

}  // namespace devo232
