#include "port.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/device_mapping.h"
#include "device.h"
#include "device_path.h"

namespace zarazoz::host {

namespace {

std::string DeviceOf(const PortSettings& s) { return devo232::DevicePath(s.port.c_str()); }

// Whether the serial library sits beside the module, as installed. Only
// looked for, never loaded: the tool runs no library it was not given.
bool SerialLibraryBeside(const std::string& module_dir) {
    std::ifstream file(module_dir + "/" + kSerialLibraryFile, std::ios::binary);
    return static_cast<bool>(file);
}

// Why Open failed: the serial library says why its own Open failed, if it
// did. From a serial library that cannot be asked, the host opens the
// device itself with the serial library's code; only the device the user
// named is ever opened here.
std::string OpenFailure(const LoadedModule& m, const PortSettings& s, const std::string& module_dir) {
    const std::string device = DeviceOf(s);
    const std::string where = device.empty() ? s.port : Describe(s);
    std::optional<std::string> why = m.SerialOpenFailure();
    if (!why && !device.empty()) {
        devo232::OpenResult result;
        devo232::OpenDevice(device, s.baud, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8, DEVO232_STOP_BITS_TWO,
                            result);
        why = result.Describe();
    }
    if (!why) return where + ": " + devo232::OpenResult{devo232::OpenResult::Kind::kNoDevice}.Describe();
    if (!why->empty()) return where + ": " + *why;
    if (!SerialLibraryBeside(module_dir)) {
        return std::string("the serial library ") + kSerialLibraryFile + " is missing beside " + module_dir + "/" +
               kModuleFile;
    }
    return where + ": the adapter did not answer the handshake with U";
}

}  // namespace

void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

bool LoadModule(LoadedModule& m, std::string& module_dir, std::string& error) {
    const std::string dir = ExecutableDirectory();
    for (const std::string& folder : {dir + "/" ZARAZOZ_BIN_TO_LIB, dir + "/../lib", dir}) {
        if (m.Load(folder + "/" + kModuleFile)) {
            module_dir = folder;
            return true;
        }
    }
    error = std::string("cannot load ") + kModuleFile + " from " + dir + "/" ZARAZOZ_BIN_TO_LIB ": " + m.error();
    return false;
}

void MapDevice(PortSettings& s) {
    if (s.device.empty()) return;
    const unsigned n = tools::ComNumberForDevice(
        s.device, [](unsigned k) { return std::getenv(("DEVO232_COM" + std::to_string(k)).c_str()); });
    if (n == 0) return;  // every COMn taken: the open fails on COM1's device
    SetEnvironment("DEVO232_COM" + std::to_string(n), s.device);
    s.port = "COM" + std::to_string(n);
    s.selector = SelectorFor(n);
}

std::string Describe(const PortSettings& s) {
    if (!s.device.empty()) return s.device;
    return s.port + " (" + DeviceOf(s) + ")";
}

bool OpenPort(const LoadedModule& m, const PortSettings& s, const std::string& module_dir, bool quiet) {
    if (m.Open(s.selector, s.baud) == 0) return true;
    // Closed first: a failed handshake leaves the port open, and held.
    m.Close();
    if (!quiet) std::fprintf(stderr, "zarazoz232: %s\n", OpenFailure(m, s, module_dir).c_str());
    return false;
}

bool PortFailed(const LoadedModule& m, const PortSettings& s) {
    switch (m.SerialPortState()) {
        case PortState::kOpen: return false;
        case PortState::kFailed:
        case PortState::kClosed: return true;
        case PortState::kUnknown: break;
    }
    return !devo232::DevicePresent(DeviceOf(s));
}

void ReportPortFailed(const PortSettings& s) {
    std::fprintf(stderr, "zarazoz232: %s: the port failed: the device went away\n", Describe(s).c_str());
}

}  // namespace zarazoz::host
