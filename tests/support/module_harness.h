// The module as the tests load it: through the public loader, from a folder
// that holds the serial library it is to find.
#pragma once

#include <string>

#include "loaded_library.h"
#include "zarazoz232_loader.h"

namespace testsupport {

using zarazoz::kModuleFile;
inline constexpr const char* kSerialFile = zarazoz::kSerialLibraryFile;

using zarazoz::ExecutableDirectory;

// The module and the real serial library as the build lays them out.
inline std::string InstalledLib() { return ExecutableDirectory() + "/../lib"; }

struct Module : zarazoz::LoadedModule {
    explicit Module(const std::string& folder)
        : zarazoz::LoadedModule(folder + "/" + kModuleFile), path(folder + "/" + kModuleFile), raw_(path) {}
    // An entry point by name, for calls the typed loader does not make: a
    // selector beyond 16 bits, a text object of an older generation.
    ZarazozEntry Raw(const char* name) const { return raw_.Get<ZarazozEntry>(name); }
    std::string path;

private:
    LoadedLibrary raw_;
};

}  // namespace testsupport
