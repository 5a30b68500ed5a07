// zarazoz232: a host for the module, using only its five entry points.
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_notation.h"
#if !defined(_WIN32)
#include "adapter/emulator.h"
#endif
#include "device_path.h"
#include "serial_device.h"
#include "zarazoz232_loader.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

struct Settings {
    std::string port = "COM1";
    unsigned baud = 115200;
    unsigned wait_ms = 0;
    bool timestamps = false;
    bool log_lines = false;
    long count = -1;
};

void Usage(FILE* to) {
    std::fputs(
        "usage: zarazoz232 [options] send FRAME...   frames as 1230211AA or 123#11AA\n"
        "       zarazoz232 [options] dump             print received frames as candump does\n"
#if !defined(_WIN32)
        "       zarazoz232 demo                       try it all against a built-in emulator\n"
#endif
        "options:\n"
        "  -p, --port COMn       the adapter's port (default COM1; DEVO232_COMn=/dev/... maps it)\n"
        "  -s, --selector N      the module's port selector instead (COMn is selector n+4)\n"
        "  -b, --baud N          line setting, the baud rate (default 115200)\n"
        "  -w, --wait MS         send: how long to wait for the adapter's echo, 0: none (default 0)\n"
        "  -t                    dump: prefix each frame with its time of arrival\n"
        "  -L                    dump: candump log lines, (time) COM1 123#11AA\n"
        "  -n COUNT              dump: stop after COUNT frames\n",
        to);
}

#if defined(_WIN32)
constexpr const char* kModuleFile = "ZARAZOZ232.dll";
#else
constexpr const char* kModuleFile = "libZARAZOZ232.so";
#endif

using Module = zarazoz::LoadedModule;

// An installed module, or one freshly built beside the tool.
bool LoadModule(Module& m, std::string& error) {
    const std::string dir = zarazoz::ExecutableDirectory();
    for (const std::string& path : {dir + "/../lib/" + kModuleFile, dir + "/" + kModuleFile}) {
        if (m.Load(path)) return true;
    }
    error = std::string("cannot find ") + kModuleFile + " beside " + dir;
    return false;
}

// Why Open failed, as far as the host can see for itself: it opens the
// device as the serial library does, with the same code.
std::string OpenFailure(const std::string& port, unsigned baud) {
    const std::string device = devo232::DevicePath(port.c_str());
    if (device.empty()) return port + ": no device for this port name";
    devo232::SerialDevice probe;
    const devo232::OpenFailure why = probe.Open(device, baud, 0, 8, 2);
    probe.Close();
    if (why) return port + " (" + device + "): " + why.Describe();
    return port + " (" + device + "): the adapter did not answer the handshake";
}

bool OpenPort(const Module& m, const Settings& s, unsigned selector) {
    if (m.Open(static_cast<std::uint16_t>(selector), s.baud) == 0) return true;
    // Closed first: a failed handshake leaves the port open, and held.
    m.Close();
    std::fprintf(stderr, "zarazoz232: %s\n", OpenFailure(s.port, s.baud).c_str());
    return false;
}

std::string Timestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char buf[40];
    std::snprintf(buf, sizeof buf, "(%lld.%06ld)", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    return buf;
}

void PrintFrame(const Settings& s, const ZarazozMessage& msg) {
    if (s.log_lines) {
        std::printf("%s %s %s\n", Timestamp().c_str(), s.port.c_str(), zarazoz::tools::CompactNotation(msg).c_str());
    } else if (s.timestamps) {
        std::printf("%s%s\n", Timestamp().c_str(), zarazoz::tools::CandumpLine(s.port, msg).c_str());
    } else {
        std::printf("%s\n", zarazoz::tools::CandumpLine(s.port, msg).c_str());
    }
    std::fflush(stdout);
}

int Send(const Module& m, const Settings& s, unsigned selector, const std::vector<std::string>& args) {
    std::vector<std::string> frames;
    for (const auto& a : args) {
        const auto frame = zarazoz::tools::ToFrameText(a);
        if (!frame) {
            std::fprintf(stderr, "zarazoz232: not a frame: %s (write 1230211AA or 123#11AA)\n", a.c_str());
            return 2;
        }
        frames.push_back(*frame);
    }
    if (frames.empty()) {
        std::fprintf(stderr, "zarazoz232: send needs at least one frame\n");
        return 2;
    }
    if (!OpenPort(m, s, selector)) return 1;
    int status = 0;
    for (const auto& f : frames) {
        if (m.Write(f) != 0) {
            std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", s.port.c_str(), f.c_str());
            status = 1;
            break;
        }
        if (s.wait_ms > 0) {
            ZarazozMessage back{};
            if (m.Read(back, s.wait_ms) == 0) PrintFrame(s, back);
        }
    }
    m.Close();
    return status;
}

int Dump(const Module& m, const Settings& s, unsigned selector) {
    if (!OpenPort(m, s, selector)) return 1;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    long received = 0;
    while (!g_interrupted && (s.count < 0 || received < s.count)) {
        ZarazozMessage msg{};
        if (m.Read(msg, 200) != 0) continue;
        PrintFrame(s, msg);
        ++received;
    }
    m.Close();
    return 0;
}

#if !defined(_WIN32)
int Demo(const Module& m) {
    zarazoz::adapter::Emulator emulator(zarazoz::adapter::Options{});
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232: emulator: %s\n", emulator.error().c_str());
        return 1;
    }
    std::thread serving([&] { emulator.Run(); });
    setenv("DEVO232_COM1", emulator.device().c_str(), 1);
    std::printf("adapter emulator on %s, as COM1\n", emulator.device().c_str());

    Settings s;
    int status = 0;
    if (OpenPort(m, s, 5)) {
        std::printf("opened COM1, handshake answered\n");
        for (const char* f : {"1230211AA", "7DF0802010C0000000000", "12300", "3FF08DEADBEEF01020304"}) {
            const int sent = m.Write(f);
            ZarazozMessage back{};
            const int got = sent == 0 ? m.Read(back, 1000) : 1;
            std::printf("sent %-22s ", f);
            if (got == 0) {
                std::printf("received%s\n", zarazoz::tools::CandumpLine("COM1", back).c_str());
            } else {
                std::printf("no frame back\n");
                status = 1;
            }
        }
        m.Close();
        std::printf("closed COM1\n");
    } else {
        status = 1;
    }
    emulator.Stop();
    serving.join();
    const auto c = emulator.counts();
    std::printf("emulator: %llu handshake(s), %llu frame(s) received, %llu checksum error(s)\n",
                static_cast<unsigned long long>(c.handshakes), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.checksum_errors));
    return status;
}
#endif

bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out <= max && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    long selector = -1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zarazoz232: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long n = 0;
        if (a == "-p" || a == "--port") {
            s.port = value();
            if (s.port.rfind("COM", 0) != 0 || !ParseNumber(s.port.c_str() + 3, 65531, n)) {
                std::fprintf(stderr, "zarazoz232: %s: a port is COM and a number\n", s.port.c_str());
                return 2;
            }
        } else if (a == "-s" || a == "--selector") {
            if (!ParseNumber(value(), 65535, n)) {
                std::fprintf(stderr, "zarazoz232: a selector is a number up to 65535\n");
                return 2;
            }
            selector = static_cast<long>(n);
            s.port = "COM" + std::to_string(selector - 4);
        } else if (a == "-b" || a == "--baud") {
            if (!ParseNumber(value(), 0xFFFFFFFFul, n)) {
                std::fprintf(stderr, "zarazoz232: the line setting is a number\n");
                return 2;
            }
            s.baud = static_cast<unsigned>(n);
        } else if (a == "-w" || a == "--wait") {
            if (!ParseNumber(value(), 0xFFFFFFFFul, n)) return 2;
            s.wait_ms = static_cast<unsigned>(n);
        } else if (a == "-t") {
            s.timestamps = true;
        } else if (a == "-L") {
            s.log_lines = true;
        } else if (a == "-n") {
            if (!ParseNumber(value(), 0x7FFFFFFFul, n)) return 2;
            s.count = static_cast<long>(n);
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-' && words.empty()) {
            std::fprintf(stderr, "zarazoz232: unknown option %s\n", a.c_str());
            return 2;
        } else {
            words.push_back(a);
        }
    }
    if (words.empty()) {
        Usage(stderr);
        return 2;
    }
    if (selector < 0) selector = std::strtol(s.port.c_str() + 3, nullptr, 10) + 4;

    Module m;
    std::string error;
    if (!LoadModule(m, error)) {
        std::fprintf(stderr, "zarazoz232: %s\n", error.c_str());
        return 1;
    }
    const std::string command = words[0];
    words.erase(words.begin());
    if (command == "send") return Send(m, s, static_cast<unsigned>(selector), words);
    if (command == "dump") return Dump(m, s, static_cast<unsigned>(selector));
#if !defined(_WIN32)
    if (command == "demo") return Demo(m);
#endif
    std::fprintf(stderr, "zarazoz232: unknown command %s\n", command.c_str());
    Usage(stderr);
    return 2;
}
