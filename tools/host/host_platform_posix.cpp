/*
 * Finds the tool's own folder through /proc and loads the module with the dynamic linker, trying
 * the lib folder next to the tool's before the tool's own.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "host_platform.h"

namespace zarazoz::host {

std::string SelfDirectory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the length it returned bounds the string.
    std::string dir(path, static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/'));
}

std::vector<std::string> ModuleCandidates(const std::string& dir) {
    return {dir + "/../lib/" + kModuleFile, dir + "/" + kModuleFile};
}

// RTLD_NOW makes an unresolved symbol fail the load here, not a later call.
void* LoadModule(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* ModuleEntry(void* module, const char* name) { return dlsym(module, name); }

}  // namespace zarazoz::host
