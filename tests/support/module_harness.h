// A fresh copy of the module's state for each test: the module is loaded
// for the test and unloaded after it, beside a chosen serial library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loaded_library.h"
#include "zarazoz232.h"

namespace testsupport {

#if defined(_WIN32)
inline constexpr const char* kModuleFile = "ZARAZOZ232.dll";
inline constexpr const char* kSerialFile = "DeVo232.dll";
#else
inline constexpr const char* kModuleFile = "libZARAZOZ232.so";
inline constexpr const char* kSerialFile = "libDeVo232.so";
#endif

// The module and the real serial library as the build lays them out.
inline std::string InstalledLib() { return ExecutableDirectory() + "/../lib"; }

struct Module {
    explicit Module(const std::string& folder)
        : path(folder + "/" + kModuleFile), library(path) {
        open = library.Get<ZarazozEntry>("Open");
        close = library.Get<ZarazozEntry>("Close");
        write = library.Get<ZarazozEntry>("Write");
        read = library.Get<ZarazozEntry>("Read");
        update_rx_filter = library.Get<ZarazozEntry>("UpdateRxFilter");
    }

    bool complete() const { return open && close && write && read && update_rx_filter; }

    int Open(unsigned selector, unsigned line_setting) const {
        return open(0, 0, 0, selector, 0, 0, line_setting);
    }
    int Write(const std::string& frame_text) const { return write(0, zarazoz::MakeText(frame_text)); }
    int Read(ZarazozMessage* message, unsigned wait_limit) const { return read(0, message, wait_limit); }
    int Close() const { return close(0); }
    int UpdateRxFilter(int filter) const { return update_rx_filter(0, filter); }

    std::string path;
    LoadedLibrary library;
    ZarazozEntry open, close, write, read, update_rx_filter;
};

}  // namespace testsupport
