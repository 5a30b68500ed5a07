#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zarazoz::platform {

namespace {

std::string FolderOf(const std::string& file) {
    const auto slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string ModuleFile(HMODULE module) {
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(module, path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

// The folder of this DLL, found from an address inside it.
std::string ModuleDirectory() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LoadBesideModule), &self)) {
        return {};
    }
    return FolderOf(ModuleFile(self));
}

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir;
}

// "C:\..." or "\\server\...": a folder that does not depend on the current one.
bool Absolute(const std::string& dir) {
    const bool drive = dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
                       (dir[2] == '\\' || dir[2] == '/');
    const bool unc = dir.size() >= 3 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/');
    return drive || unc;
}

std::string SystemFolder(UINT (WINAPI* get)(LPSTR, UINT)) {
    char path[MAX_PATH * 4];
    const UINT n = get(path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : WithSlash(std::string(path, n));
}

// Where a family library may be, in order, each an absolute folder: the
// module's own, the application's, System32, the Windows folder, then the
// absolute folders of PATH. Never the current directory, which a document or
// a download may share, and without the newer search flags, so that every
// Windows version takes it.
std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders = {ModuleDirectory(), FolderOf(ModuleFile(nullptr)),
                                        SystemFolder(GetSystemDirectoryA), SystemFolder(GetWindowsDirectoryA)};
    const DWORD need = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (need > 0) {
        std::string path(need, '\0');
        const DWORD n = GetEnvironmentVariableA("PATH", path.data(), need);
        path.resize(n < need ? n : 0);
        for (std::size_t start = 0; start <= path.size();) {
            std::size_t end = path.find(';', start);
            if (end == std::string::npos) end = path.size();
            std::string dir = path.substr(start, end - start);
            if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
            if (Absolute(dir)) folders.push_back(WithSlash(dir));
            start = end + 1;
        }
    }
    std::vector<std::string> absolute;
    for (const std::string& f : folders) {
        if (Absolute(f)) absolute.push_back(f);
    }
    return absolute;
}

}  // namespace

LibraryHandle LoadBesideModule(const char* name) noexcept {
    try {
        const std::string file = std::string(name) + ".dll";
        // No error box for a folder without it.
        const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        HMODULE found = nullptr;
        for (const std::string& folder : SearchFolders()) {
            const std::string path = folder + file;
            if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
            // By full path; its own imports are then looked for beside it first.
            found = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (found) break;
        }
        SetErrorMode(mode);
        return found;
    } catch (...) {
        return nullptr;
    }
}

void* ResolveEntry(LibraryHandle library, const char* name) noexcept {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void SleepMilliseconds(unsigned milliseconds) noexcept { Sleep(milliseconds); }

// The process's own environment block, which SetEnvironmentVariable (and a
// host's C runtime) writes, not a runtime's copy of it.
bool SettingIsOn(const char* name) noexcept {
    char value[4] = {};
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    if (n == 0 || (n == 1 && value[0] == '0')) return false;
    if (n == 1 && value[0] == '1') return true;
    try {
        OutputDebugStringA(("ZARAZOZ232: " + std::string(name) + " is 1, or 0 or empty; taken as 0\n").c_str());
    } catch (...) {
    }
    return false;
}

}  // namespace zarazoz::platform
