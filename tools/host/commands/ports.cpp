// ports: the serial ports present, as the serial library lists them.
#include <cstdio>
#include <string>

#include "port_list.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// Prints one line for each serial port that devo232::ListPorts returns, the device name first and
// then whichever details are not empty. With -n the line is the device name alone, which suits
// scripts.
enum : int { kNames = 'n' };

int RunPorts(const Invocation& in) {
    if (!in.words.operands.empty()) BadUsage("ports takes no arguments: " + in.words.operands[0]);
    bool names = false;
    for (const auto& o : in.words.options) names = names || o.def->key == kNames;
    for (const devo232::PortInfo& p : devo232::ListPorts()) {
        std::string line = p.device;
        if (!names) {
            // What the system knows, each part only where it says something.
            const auto part = [&](const std::string& label, const std::string& value) {
                if (!value.empty()) line += "  " + label + value;
            };
            // The vendor id alone decides whether the pair is printed, so a port without one shows
            // no USB part at all.
            if (!p.vid.empty()) line += "  USB " + p.vid + ":" + p.pid;
            part("", p.manufacturer);
            part("", p.product);
            part("serial ", p.serial);
            part("", p.by_id);
            part("", p.description);
        }
        std::printf("%s\n", line.c_str());
    }
    // Output to stdout is buffered, so a full disk or a closed pipe may show only at this flush.
    // Checking the stream's error flag as well catches a failure in an earlier printf, and either
    // one gives exit 1.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

const Command kPortsCommand{
    "ports",
    "",
    "list the serial ports present and what the system knows\nof each; none is opened",
    {{kNames, nullptr, nullptr, "the ports' devices alone, one a line"}},
#if defined(_WIN32)
    "Each COMn with its friendly name and, for USB, its vendor and product ids.\n",
#else
    "Each device with, for USB, its vendor and product ids, maker, product and\n"
    "serial number as sysfs gives them, and its /dev/serial/by-id name.\n",
#endif
    false,
    nullptr,
    RunPorts,
};

}  // namespace zarazoz::host
