#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace zarazoz::platform {

namespace {

// The folder of this DLL, found from an address inside it.
std::string ModuleDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LoadFamilyLibrary), &self)) {
        return {};
    }
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    std::string dir(path, n);
    const auto slash = dir.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

}  // namespace

LibraryHandle LoadFamilyLibrary(const char* name) noexcept {
    try {
        const std::string file = std::string(name) + ".dll";
        // Beside this DLL first, by full path.
        const std::string dir = ModuleDirectory();
        if (!dir.empty()) {
            if (HMODULE h = LoadLibraryExA((dir + file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return h;
        }
        // Then the application's folder and System32 only: never the
        // current directory, which a document or a download may share.
        return LoadLibraryExA(file.c_str(), nullptr,
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } catch (...) {
        return nullptr;
    }
}

void* ResolveEntry(LibraryHandle library, const char* name) noexcept {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void SleepMilliseconds(unsigned milliseconds) noexcept { Sleep(milliseconds); }

}  // namespace zarazoz::platform
