/*
 * Finds the tool's own folder and loads the module from it, or failing that from the neighbouring
 * lib folder, through the Windows loader.
 */
#include <windows.h>

#include "host_platform.h"

namespace zarazoz::host {

std::string SelfDirectory() {
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path cut short returns the full buffer size, so that counts as failure too.
    if (n == 0 || n >= sizeof path) return ".";
    std::string dir(path, n);
    const auto slash = dir.find_last_of("\\/");
    return slash == std::string::npos ? "." : dir.substr(0, slash);
}

std::vector<std::string> ModuleCandidates(const std::string& dir) {
    return {dir + "\\" + kModuleFile, dir + "\\..\\lib\\" + kModuleFile};
}

void* LoadModule(const std::string& path) {
    // The flag makes the module's own dependencies be looked for in its folder, not in the tool's.
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* ModuleEntry(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace zarazoz::host
