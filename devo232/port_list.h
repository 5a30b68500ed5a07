// The serial ports present and what the system knows of each: on Linux
// the device, its /dev/serial/by-id name and a USB adapter's ids, maker,
// product and serial number as sysfs gives them; on Windows each COMn with
// its friendly name. Opens none of them.
#pragma once

#include <string>
#include <vector>

namespace devo232 {

struct PortInfo {
    std::string device;        // /dev/ttyUSB0; COM3
    std::string by_id;         // /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0
    std::string vid, pid;      // "0403", "6001": USB only
    std::string manufacturer, product, serial;
    std::string description;   // "USB Serial Port (COM3)" where the system names it
};

// In the system's order of kinds, each kind by its number: ttyS2 before ttyS10.
std::vector<PortInfo> ListPorts();

// One line a port, its fields in the order above with a tab between and a
// newline after; a field's own tabs and newlines become spaces.
std::string PortListText(const std::vector<PortInfo>& ports);

}  // namespace devo232
