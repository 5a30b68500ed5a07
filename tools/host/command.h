// The host tool's commands, one table: each command's name, operands,
// options and run function, from which the usage text, the manual page and
// the bash completion's lists are made.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace zarazoz::host {

// The tool's own options: the port and the line. The port once,
// normalised: "COM1" (also for -p COM01), or what -s or a device path
// given to -p comes to.
struct PortSettings {
    std::string port = "COM1";
    std::string device;  // -p PATH: the device the port is mapped to
    std::uint16_t selector = 5;
    bool port_given = false, selector_given = false;
    unsigned baud = 115200;
    // The module refuses lines whose checksum fails (ZARAZOZ232_VERIFY_CHECKSUM).
    bool verify_checksum = true;

    // The interface name in printed frames: COMn, or a device path's last part.
    std::string Interface() const;
    // The port as the user gave it: COMn, or the device path or URL.
    std::string Given() const;
};

struct Invocation {
    std::string command;
    PortSettings port;
    tools::ParsedWords words;  // the command's own options and operands
    bool output_closed = false;  // the tool was started without a standard output
};

struct Command {
    const char* name;
    const char* operands;  // after the name in the usage line; "" for none
    const char* summary;   // the commands list's lines
    std::vector<tools::OptionDef> options;
    const char* notes;  // more help after the options; nullptr: none
    // Its options include the tool's -p, -s and -b; a command whose letters
    // mean something else (isotp) takes the tool's only before its name.
    bool takes_port_options = true;
    // Words offered first by the completion ("send recv ..."); nullptr: files.
    const char* operand_words = nullptr;
    int (*run)(const Invocation&) = nullptr;
};

// Every command, in the order the help lists them.
const std::vector<const Command*>& Commands();

// Ends the tool with "zarazoz232: MESSAGE" and exit 2, after every open
// port is given back.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void BadUsage(const std::string& message);

// A whole number up to `max`, or exit 2 with `complaint` and the value.
unsigned long long Number(const std::string& value, unsigned long long max, const std::string& complaint);

// The command line read against the table: --help, --version and the
// completion's queries answer here and exit.
Invocation ParseCommandLine(int argc, char** argv);

extern const Command kSendCommand, kDumpCommand, kPlayCommand, kGenCommand, kSequenceCommand, kIsoTpCommand,
    kConvertCommand, kServeCommand, kPortsCommand, kDbcCommand, kDemoCommand;

}  // namespace zarazoz::host
