// The module as the host tool uses it: loaded from the install's layout,
// the port opened, and a failed Open or a failed port explained.
#pragma once

#include <string>

#include "command.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

// An installed module (the install's library folder, seen from its bin
// folder), or one freshly built (the build tree's lib/), or one beside the tool.
bool LoadModule(LoadedModule& m, std::string& module_dir, std::string& error);

// A device given as -p PATH reaches the serial library as the setting
// DEVO232_COMn of the first n this process has none of; the port becomes COMn.
void MapDevice(PortSettings& s);

// In this process's environment, where the module and the serial library read it.
void SetEnvironment(const std::string& name, const std::string& value);

// "COM1 (/dev/ttyUSB0)": the port and the device it stands for.
std::string Describe(const PortSettings& s);

// Opens the port; on failure closes it again and, unless `quiet`, says why
// on stderr.
bool OpenPort(const LoadedModule& m, const PortSettings& s, const std::string& module_dir, bool quiet = false);

// Whether a Read that came back early, or a failed Write, means the port
// failed: the serial library says so, or, from a library that cannot be
// asked, the device is gone.
bool PortFailed(const LoadedModule& m, const PortSettings& s);

// The message for a failed port, with the port and the cause.
void ReportPortFailed(const PortSettings& s);

}  // namespace zarazoz::host
