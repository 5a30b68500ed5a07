// zarazoz232-extcap: the adapter as a capture interface of Wireshark and
// tshark, through Wireshark's extcap interface. It lists one interface per
// port it can name, and captures by running the host tool's dump -w into
// Wireshark's fifo, so that the port is opened as every host opens it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "port_list.h"
#include "zarazoz232_loader.h"

extern char** environ;

namespace {

using zarazoz::tools::kLongOnly;
using zarazoz::tools::OptionDef;

// Counting from kLongOnly keeps these keys clear of the option letters and of 0, which main uses
// for no action given.
enum : int {
    kInterfaces = kLongOnly, kVersion, kDlts, kConfig, kCapture, kInterface, kFifo, kPort, kBaud, kFilter, kHelp,
    kOwnVersion,
};

const std::vector<OptionDef> kOptions{
    {kInterfaces, "extcap-interfaces", nullptr, nullptr}, {kVersion, "extcap-version", "VERSION", nullptr},
    {kDlts, "extcap-dlts", nullptr, nullptr},             {kConfig, "extcap-config", nullptr, nullptr},
    {kCapture, "capture", nullptr, nullptr},              {kInterface, "extcap-interface", "NAME", nullptr},
    {kFifo, "fifo", "PATH", nullptr},                     {kPort, "port", "PORT", nullptr},
    {kBaud, "baud", "N", nullptr},                        {kFilter, "extcap-capture-filter", "FILTER", nullptr},
    {kHelp, "help", nullptr, nullptr},                    {kOwnVersion, "version", nullptr, nullptr},
};

// Starts each interface name printed for Wireshark; main checks for it and PortOf strips it, so
// the three must agree.
constexpr const char* kPrefix = "zarazoz232-";

// The ports it can name: each DEVO232_COMn setting, then the serial devices
// present, as the serial library lists them.
std::vector<std::string> Ports() {
    std::vector<std::string> ports;
    for (char** e = environ; *e; ++e) {
        const std::string setting = *e;
        const auto eq = setting.find('=');
        // A setting with an empty value is skipped. "DEVO232_COM3=/dev/ttyUSB0" has its '=' at 12,
        // so the 4 characters from 8 give "COM3".
        if (setting.rfind("DEVO232_COM", 0) == 0 && eq != std::string::npos && eq + 1 < setting.size()) {
            ports.push_back(setting.substr(8, eq - 8));
        }
    }
    // Keeps what follows the last slash, "ttyUSB0" for "/dev/ttyUSB0"; a name without a slash
    // stays whole, as npos + 1 wraps to 0. A device that a DEVO232_COMn setting also names is
    // listed under both names.
    for (const devo232::PortInfo& p : devo232::ListPorts()) ports.push_back(p.device.substr(p.device.rfind('/') + 1));
    return ports;
}

// The port an interface stands for: COMn as it is, a device by its path.
std::string PortOf(const std::string& interface_name) {
    // The name must begin with kPrefix, which main checks before any call. "zarazoz232-COM3" gives
    // "COM3", and "zarazoz232-ttyUSB0" gives "/dev/ttyUSB0".
    const std::string name = interface_name.substr(std::strlen(kPrefix));
    return name.rfind("COM", 0) == 0 ? name : "/dev/" + name;
}

// Writes to stderr because Wireshark reads the answers from stdout; the 2 returned becomes main's
// exit status.
int Fail(const std::string& why) {
    std::fprintf(stderr, "zarazoz232-extcap: %s\n", why.c_str());
    return 2;
}

// Wireshark's capture child blocks opening the fifo until a writer opens
// it: a capture that failed before that would leave it waiting for ever.
// So the fifo is opened first, before anything can fail, and stays open
// (across the exec too) until this process and the tool have ended; a
// failure then closes it, and Wireshark shows the words at once.
void OpenFifoFirst(int argc, char** argv) {
    bool capture = false;
    const char* fifo = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--capture") capture = true;
        if (word == "--fifo" && i + 1 < argc) fifo = argv[i + 1];
        if (word.rfind("--fifo=", 0) == 0) fifo = argv[i] + 7;
    }
    if (capture && fifo && *fifo) (void)open(fifo, O_WRONLY);
}

}  // namespace

int main(int argc, char** argv) {
    OpenFifoFirst(argc, argv);
    std::vector<const OptionDef*> defs;
    for (const auto& o : kOptions) defs.push_back(&o);
    zarazoz::tools::ParsedWords words;
    const auto problem = zarazoz::tools::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defs, words);
    if (problem.kind != zarazoz::tools::ParseProblem::Kind::kNone) return Fail("cannot read " + problem.option);
    int action = 0;
    std::string interface_name, fifo, port, baud = "115200";
    for (const auto& [def, v] : words.options) {
        switch (def->key) {
            case kInterface: interface_name = v; break;
            case kFifo: fifo = v; break;
            case kPort: port = v; break;
            case kBaud: baud = v; break;
            case kVersion: case kFilter: break;  // nothing to do with either
            default: action = def->key;
        }
    }
    if (action == kInterfaces) {
        std::printf("extcap {version=%s}{help=file:///usr/share/doc/zarazoz232-tools/}\n", ZARAZOZ_VERSION);
        for (const std::string& p : Ports()) {
            std::printf("interface {value=%s%s}{display=CAN adapter on %s (ZARAZOZ232)}\n", kPrefix, p.c_str(),
                        p.c_str());
        }
        return 0;
    }
    if (action == kOwnVersion) {
        std::printf("zarazoz232-extcap %s\n", ZARAZOZ_VERSION);
        return 0;
    }
    if (action == kHelp || action == 0) {
        std::puts(
            "Usage: zarazoz232-extcap --extcap-interfaces\n"
            "  or:  zarazoz232-extcap --extcap-dlts|--extcap-config --extcap-interface IF\n"
            "  or:  zarazoz232-extcap --capture --extcap-interface IF --fifo PATH [--port PORT] [--baud N]\n"
            "Wireshark's extcap interface to a CAN adapter through the ZARAZOZ232 module: Wireshark\n"
            "and tshark call it from their extcap folder, where the tools package links it. It\n"
            "lists one interface per port it can name (each DEVO232_COMn setting and each serial\n"
            "device present) and captures with zarazoz232 dump -w into Wireshark's fifo, until\n"
            "Wireshark closes the fifo or stops it. A port that zarazoz232 serve shares is\n"
            "captured through one of its pseudo-terminals (--port PATH).\n"
            "\n"
            "Options:\n"
            "  --port PORT           the port, a COMn name or a device path (default: the\n"
            "                        interface's)\n"
            "  --baud N              the line setting, the baud rate (default 115200)\n"
            "  --help                print this help\n"
            "  --version             print the version");
        return 0;
    }
    if (interface_name.rfind(kPrefix, 0) != 0 || interface_name.size() == std::strlen(kPrefix)) {
        return Fail("no interface of ours: " + interface_name);
    }
    if (action == kDlts) {
        std::printf("dlt {number=227}{name=CAN_SOCKETCAN}{display=CAN frames, as SocketCAN gives them}\n");
        return 0;
    }
    if (action == kConfig) {
        std::printf("arg {number=0}{call=--port}{display=Port}{type=string}{default=%s}"
                    "{tooltip=A COMn name (its DEVO232_COMn setting names the device) or a device path}\n",
                    PortOf(interface_name).c_str());
        std::printf("arg {number=1}{call=--baud}{display=Baud rate}{type=unsigned}{default=115200}"
                    "{tooltip=The line setting}\n");
        return 0;
    }
    if (action != kCapture) return Fail("no action: --extcap-interfaces, --extcap-dlts, --extcap-config or --capture");
    if (fifo.empty()) return Fail("--capture needs --fifo");
    if (port.empty()) port = PortOf(interface_name);
    // The host tool beside this program writes the capture into the fifo,
    // and ends when Wireshark closes it or stops it.
    const std::string tool = zarazoz::ExecutableDirectory() + "/zarazoz232";
    std::vector<std::string> args{tool, "-p", port, "-b", baud, "dump", "-w", fifo};
    std::vector<char*> argv_out;
    for (auto& a : args) argv_out.push_back(a.data());
    argv_out.push_back(nullptr);
    execv(tool.c_str(), argv_out.data());
    return Fail("cannot run " + tool + ": " + std::strerror(errno));
}
