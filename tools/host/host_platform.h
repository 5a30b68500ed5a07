// What the host tool needs of the operating system.
#pragma once

#include <string>
#include <vector>

namespace zarazoz::host {

#if defined(_WIN32)
inline constexpr const char* kModuleFile = "ZARAZOZ232.dll";
#else
inline constexpr const char* kModuleFile = "libZARAZOZ232.so";
#endif

std::string SelfDirectory();
// Where an installed or a freshly built module sits, relative to the tool.
std::vector<std::string> ModuleCandidates(const std::string& self_directory);
void* LoadModule(const std::string& path);
void* ModuleEntry(void* module, const char* name);

}  // namespace zarazoz::host
