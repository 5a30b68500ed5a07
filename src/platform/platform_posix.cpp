#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <string>

#include "platform/platform.h"

namespace zarazoz::platform {

namespace {

// Any address inside this module identifies the file it was loaded from.
const char* ModulePath() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadFamilyLibrary), &info) == 0) return nullptr;
    return info.dli_fname;
}

}  // namespace

LibraryHandle LoadFamilyLibrary(const char* name) noexcept {
    try {
        const std::string file = std::string("lib") + name + ".so";
        // Beside the module first, as users install the two together. Only a
        // path with a slash keeps the loader from a search of its own.
        if (const char* self = ModulePath()) {
            std::string path(self);
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) {
                path.resize(slash + 1);
                path += file;
                if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
            }
        }
        // Then the loader's normal search, which does not look in the
        // current directory.
        return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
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

}  // namespace zarazoz::platform
