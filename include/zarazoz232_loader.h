/*
 * For C++17 hosts that load the module at run time, the usual way: the five
 * entry points resolved once and called with typed arguments, so that no
 * host has to get the variable argument lists right by hand.
 *
 *   zarazoz::LoadedModule m(zarazoz::ExecutableDirectory() + "/../lib/libZARAZOZ232.so");
 *   if (!m.loaded()) { std::cerr << m.error(); return 1; }
 *   if (m.Open(zarazoz::SelectorFor(1), 115200) != 0) { m.Close(); return 1; }  // COM1
 *   m.Write("1230211AA");                       // sends ":0201230011AA1F"
 *   ZarazozMessage frame;
 *   if (m.Read(frame, 1000) == 0) { ... }       // frame.identifier 0x123, length 2, ...
 *   m.Close();
 *
 * Header only; the calls are exactly those of zarazoz232.h.
 */
#ifndef ZARAZOZ232_LOADER_H
#define ZARAZOZ232_LOADER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devo232.h"
#include "zarazoz232.h"
#include "zarazoz232_ports.h"

#if defined(_WIN32)
/* The system's loader calls this header makes, declared as the system's
 * headers declare them (with STRICT, their default), so that a host gets
 * no <windows.h> from here, nor its macros (ERROR, DELETE, interface, min,
 * max); a host that includes it as well sees the same declarations. */
struct HINSTANCE__;
#if defined(_WIN64)
typedef long long(__stdcall* ZarazozSystemProc)();
#else
typedef int(__stdcall* ZarazozSystemProc)();
#endif
extern "C" {
__declspec(dllimport) HINSTANCE__* __stdcall LoadLibraryExA(const char*, void*, unsigned long);
__declspec(dllimport) HINSTANCE__* __stdcall GetModuleHandleA(const char*);
__declspec(dllimport) ZarazozSystemProc __stdcall GetProcAddress(HINSTANCE__*, const char*);
__declspec(dllimport) int __stdcall FreeLibrary(HINSTANCE__*);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(HINSTANCE__*, char*, unsigned long);
}
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#endif

namespace zarazoz {

/* The module's and its serial library's file names, as installed side by side. */
inline constexpr const char* kModuleFile = ZARAZOZ_MODULE_FILE;
inline constexpr const char* kSerialLibraryFile = ZARAZOZ_SERIAL_LIBRARY_FILE;

/* What the serial library says of its port (its PortStatus); kUnknown when
 * the library the module loaded has no such query, or none is loaded. */
enum class PortState { kUnknown = -1, kOpen = 0, kClosed = 1, kFailed = 2 };

/* The folder of the running program, where an installed module is found
 * relative to it ("." when the system does not say). */
inline std::string ExecutableDirectory() {
    char path[4096] = {};
#if defined(_WIN32)
    const unsigned long n = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::size_t size = n < sizeof path ? n : 0;
#else
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
    const std::string file(path, size);
    const auto slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

class LoadedModule {
public:
    LoadedModule() = default;
    explicit LoadedModule(const std::string& path) { Load(path); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    LoadedModule(LoadedModule&& other) noexcept { *this = std::move(other); }
    LoadedModule& operator=(LoadedModule&& other) noexcept {
        if (this != &other) {
            Unload();
            std::swap(handle_, other.handle_);
            std::swap(entries_, other.entries_);
            std::swap(serial_, other.serial_);
            std::swap(queries_, other.queries_);
            error_ = std::move(other.error_);
        }
        return *this;
    }
    ~LoadedModule() { Unload(); }

    /* Loads the module file at `path` and resolves all five entry points.
     * False, with the reason in error(), when it cannot be loaded or lacks
     * one; nothing stays loaded then. */
    bool Load(const std::string& path) {
        Unload();
#if defined(_WIN32)
        // By full path; the module's own imports are looked for beside it.
        const unsigned long kWithAlteredSearchPath = 0x8;  // LOAD_WITH_ALTERED_SEARCH_PATH
        handle_ = LoadLibraryExA(path.c_str(), nullptr, kWithAlteredSearchPath);
        if (!handle_) {
            error_ = "cannot load " + path + ": error " + std::to_string(GetLastError());
            return false;
        }
#else
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            error_ = why ? why : "cannot load " + path;
            return false;
        }
#endif
        entries_.open = Find("Open");
        entries_.close = Find("Close");
        entries_.write = Find("Write");
        entries_.read = Find("Read");
        entries_.update_rx_filter = Find("UpdateRxFilter");
        if (!entries_.open || !entries_.close || !entries_.write || !entries_.read || !entries_.update_rx_filter) {
            Unload();
            error_ = path + " lacks an entry point of the module";
            return false;
        }
        error_.clear();
        return true;
    }

    /* The module's state goes with it; a port still open is not closed. */
    void Unload() {
        queries_ = Queries{};
#if !defined(_WIN32)
        if (serial_) dlclose(serial_);
#endif
        serial_ = nullptr;
        if (!handle_) return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HINSTANCE__*>(handle_));
#else
        dlclose(handle_);
#endif
        handle_ = nullptr;
        entries_ = Entries{};
    }

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    /* 0 when the adapter on "COM<selector-4>" answered the handshake. A
     * failed handshake leaves the port open: call Close. */
    int Open(std::uint16_t selector, std::uint32_t line_setting) const {
        return entries_.open(0, 0, 0, static_cast<int>(selector), 0, 0, line_setting);
    }
    /* The serial library's result, 0 when sent; 1 for a frame text the
     * module refuses. The long form of `frame_text` points at its caller's
     * characters, which stay alive for the call. */
    int Write(const ZarazozText& frame_text) const { return entries_.write(0, frame_text); }
    int Write(const std::string& frame_text) const { return Write(MakeText(frame_text)); }
    int Write(const char* frame_text) const { return Write(MakeText(frame_text)); }
    /* 0 with a frame in `record`; 1, the record untouched, otherwise. */
    int Read(ZarazozMessage* record, std::uint32_t wait_limit) const { return entries_.read(0, record, wait_limit); }
    int Read(ZarazozMessage& record, std::uint32_t wait_limit) const { return Read(&record, wait_limit); }
    /* 1 while the connection is open, 0 while closed; filters nothing. */
    int UpdateRxFilter(std::int32_t filter) const { return entries_.update_rx_filter(0, filter); }
    int Close() const { return entries_.close(0); }

    /* Asks the serial library that the module loaded, wherever it found it,
     * how its port is: a Read that came back before its wait limit was a
     * refused line while the port is kOpen, and the end when it is kFailed.
     * Never loads a library: one that is not loaded yet answers kUnknown. */
    PortState SerialPortState() const {
        FindQueries();
        if (!queries_.port_status) return PortState::kUnknown;
        switch (queries_.port_status(0)) {
            case DEVO232_PORT_OPEN: return PortState::kOpen;
            case DEVO232_PORT_CLOSED: return PortState::kClosed;
            case DEVO232_PORT_FAILED: return PortState::kFailed;
            default: return PortState::kUnknown;
        }
    }

    /* The device the serial library's latest Open named ("/dev/ttyUSB0"):
     * nullopt when the library cannot be asked, empty when it named none. */
    std::optional<std::string> SerialPortDevice() const { return AskText(&Queries::port_device); }

    /* Why the serial library's latest Open failed ("in use by another
     * program"): nullopt when it cannot be asked, empty when it opened. */
    std::optional<std::string> SerialOpenFailure() const { return AskText(&Queries::open_failure_reason); }

    /* What the serial library's PortIntake says: the descriptor to wait on
     * before a Read with no wait (-1: none), the lines its Read delivered
     * since Open and whether a whole one waits. nullopt when it cannot be
     * asked. */
    struct SerialIntake {
        int descriptor = -1;
        unsigned long lines_read = 0;
        bool line_waiting = false;
    };
    std::optional<SerialIntake> SerialIntakeNow() const {
        FindQueries();
        if (!queries_.port_intake) return std::nullopt;
        SerialIntake intake;
        int waiting = 0;
        intake.descriptor = queries_.port_intake(0, &intake.lines_read, &waiting);
        intake.line_waiting = waiting != 0;
        return intake;
    }

private:
    struct Entries {
        ZarazozEntry open = nullptr, close = nullptr, write = nullptr, read = nullptr, update_rx_filter = nullptr;
    };
    struct Queries {
        Devo232PortStatus port_status = nullptr;
        Devo232PortText port_device = nullptr, open_failure_reason = nullptr;
        Devo232PortIntake port_intake = nullptr;
    };

    std::optional<std::string> AskText(Devo232PortText Queries::*which) const {
        FindQueries();
        if (!(queries_.*which)) return std::nullopt;
        char area[4096];
        if ((queries_.*which)(0, area, static_cast<int>(sizeof area)) != 0) return std::string();
        return std::string(area);
    }

    template <typename Entry>
    static Entry Query(void* serial, const char* name) {
#if defined(_WIN32)
        return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE__*>(serial), name)));
#else
        return reinterpret_cast<Entry>(dlsym(serial, name));
#endif
    }

    void FindQueries() const {
        if (queries_.port_status) return;
#if defined(_WIN32)
        void* const serial = GetModuleHandleA(kSerialLibraryFile);
        if (!serial) return;
#else
        std::string path;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* found) {
                const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
                if (!name || std::strcmp(name + 1, kSerialLibraryFile) != 0) return 0;
                *static_cast<std::string*>(found) = info->dlpi_name;
                return 1;
            },
            &path);
        if (path.empty()) return;
        void* const serial = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!serial) return;
#endif
        queries_.port_status = Query<Devo232PortStatus>(serial, "PortStatus");
        queries_.port_device = Query<Devo232PortText>(serial, "PortDevice");
        queries_.open_failure_reason = Query<Devo232PortText>(serial, "OpenFailureReason");
        queries_.port_intake = Query<Devo232PortIntake>(serial, "PortIntake");
        // PortStatus is the first query there was: a library without it has none.
        if (!queries_.port_status) queries_ = Queries{};
#if !defined(_WIN32)
        if (queries_.port_status) {
            serial_ = serial;
        } else {
            dlclose(serial);
        }
#endif
    }

    ZarazozEntry Find(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<ZarazozEntry>(
            reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE__*>(handle_), name)));
#else
        return reinterpret_cast<ZarazozEntry>(dlsym(handle_, name));
#endif
    }

    void* handle_ = nullptr;
    Entries entries_;
    mutable void* serial_ = nullptr;  // a reference to the serial library, held while its queries are
    mutable Queries queries_;
    std::string error_;
};

}  // namespace zarazoz

#endif
