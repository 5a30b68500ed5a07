// The host tool's commands. Each opens the port, does its work and gives the
// port back as Close does, also when a signal ends it; each answers its exit
// status: 0 done, 1 a failure it has reported.
#pragma once

#include <string>

#include "settings.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

// SIGINT, SIGTERM and SIGHUP ask the running command to end; SIGPIPE is
// ignored, so that a closed pipe is an output error like any other.
void CatchStopSignals();

int Send(const LoadedModule& m, const Settings& s, const std::string& module_dir);
int Dump(const LoadedModule& m, const Settings& s, const std::string& module_dir);
int Play(const LoadedModule& m, const Settings& s, const std::string& module_dir);
int Gen(const LoadedModule& m, const Settings& s, const std::string& module_dir);
int Sequence(const LoadedModule& m, const Settings& s, const std::string& module_dir);
int IsoTp(const LoadedModule& m, const Settings& s, const std::string& module_dir);
#if !defined(_WIN32)
int Demo(const LoadedModule& m, const std::string& module_dir);
#endif

}  // namespace zarazoz::host
