// The module as the tests load it: through the public loader, from a folder
// that holds the serial library it is to find.
#pragma once

#include <string>

#include "zarazoz232_loader.h"

namespace testsupport {

#if defined(_WIN32)
inline constexpr const char* kModuleFile = "ZARAZOZ232.dll";
inline constexpr const char* kSerialFile = "DeVo232.dll";
#else
inline constexpr const char* kModuleFile = "libZARAZOZ232.so";
inline constexpr const char* kSerialFile = "libDeVo232.so";
#endif

using zarazoz::ExecutableDirectory;

// The module and the real serial library as the build lays them out.
inline std::string InstalledLib() { return ExecutableDirectory() + "/../lib"; }

struct Module : zarazoz::LoadedModule {
    explicit Module(const std::string& folder)
        : zarazoz::LoadedModule(folder + "/" + kModuleFile), path(folder + "/" + kModuleFile) {}
    std::string path;
};

}  // namespace testsupport
