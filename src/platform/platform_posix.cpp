#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zarazoz::platform {

namespace {

// The module's own file, absolute and free of symbolic links. Taken once,
// as the module is loaded: a host that loaded it by a relative path may
// change directory before it calls Open.
std::string ResolveModulePath() noexcept {
    try {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&LoadBesideModule), &info) == 0 || info.dli_fname == nullptr) return {};
        char* real = realpath(info.dli_fname, nullptr);
        if (real == nullptr) return {};
        std::string path(real);
        std::free(real);
        return path;
    } catch (...) {
        return {};
    }
}

const std::string g_module_path = ResolveModulePath();

bool Absolute(const char* dir) { return dir != nullptr && dir[0] == '/'; }

void* OpenByPath(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

// The loader's own search, but only where it cannot reach the current
// directory: an empty or relative entry in LD_LIBRARY_PATH (or a run path)
// stands for a folder relative to it. The folders the loader would search are
// tried one by one, absolute ones only, by full path; the search by bare name,
// which also consults the loader's cache, only when every folder is absolute.
void* SearchAbsolute(const std::string& file) {
    void* self = g_module_path.empty() ? nullptr : dlopen(g_module_path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) self = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    std::vector<std::string> dirs;
    bool all_absolute = true;
    if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> room(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(room.data());
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const char* dir = info->dls_serpath[i].dls_name;
                if (Absolute(dir)) {
                    dirs.emplace_back(dir);
                } else {
                    all_absolute = false;
                }
            }
        }
    } else {
        all_absolute = false;
    }
    if (self != nullptr) dlclose(self);
    for (const std::string& dir : dirs) {
        if (void* handle = OpenByPath(dir + "/" + file)) return handle;
    }
    return all_absolute ? OpenByPath(file) : nullptr;
}

}  // namespace

LibraryHandle LoadBesideModule(const char* name) noexcept {
    try {
        const std::string file = std::string("lib") + name + ".so";
        // Beside the module first, as users install the two together.
        if (!g_module_path.empty()) {
            const std::string beside = g_module_path.substr(0, g_module_path.rfind('/') + 1) + file;
            if (void* handle = OpenByPath(beside)) return handle;
        }
        return SearchAbsolute(file);
    } catch (...) {
        return nullptr;
    }
}

void* ResolveEntry(LibraryHandle library, const char* name) noexcept {
    if (library == nullptr) return nullptr;
    return dlsym(library, name);
}

void SleepMilliseconds(unsigned milliseconds) noexcept {
    // An absolute deadline keeps the pause whole across signals.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool SettingIsOn(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr || std::strcmp(value, "0") == 0 || value[0] == '\0') return false;
    // Anything else is off, and said by nobody here: the host's standard
    // error is the host's (a closed pipe would kill it, a descriptor 2 it
    // reopened for its data would take the words). The tools say it.
    return std::strcmp(value, "1") == 0;
}

}  // namespace zarazoz::platform
