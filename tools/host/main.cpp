// zarazoz232: a host for the module, using only its five entry points, with
// the habits of can-utils: send as cansend, dump as candump, play as canplayer.
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "adapter/emulator.h"
#endif

#include "common/arguments.h"
#include "common/frame_notation.h"
#include "device_path.h"
#include "serial_device.h"
#include "zarazoz232_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarazoz::tools::ParseUnsigned;

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

#if defined(_WIN32)
constexpr const char* kModuleFile = "ZARAZOZ232.dll";
constexpr const char* kSerialFile = "DeVo232.dll";
#else
constexpr const char* kModuleFile = "libZARAZOZ232.so";
constexpr const char* kSerialFile = "libDeVo232.so";
#endif

// candump's receive filters: id:mask accepts `received & mask == id & mask`,
// id~mask the opposite; a frame passes when any filter accepts it.
struct Filter {
    std::uint32_t id = 0, mask = 0;
    bool inverted = false;
    bool Accepts(std::uint32_t received) const { return ((received & mask) == (id & mask)) != inverted; }
};

struct Settings {
    std::string command;
    std::string port = "COM1";
    std::uint16_t selector = 5;
    bool port_given = false, selector_given = false;
    unsigned baud = 115200;
    unsigned wait_ms = 0;
    char time_mode = 0;      // dump -t: a, d, z or A
    bool log_lines = false;  // dump -L
    bool log_file = false;   // dump -l
    bool ignore_timestamps = false;  // play -t
    bool skip_unsupported = false;
    long long count = -1;
    std::vector<Filter> filters;
    std::vector<std::string> words;  // send: frames; play: the file
};

void Usage(FILE* to) {
    std::fputs(
        "usage: zarazoz232 [options] send FRAME...   send frames, as cansend (1230211AA or 123#11AA)\n"
        "       zarazoz232 [options] dump [FILTER]... print received frames, as candump\n"
        "       zarazoz232 [options] play FILE        send a log's frames with its timing, as canplayer\n"
#if !defined(_WIN32)
        "       zarazoz232 demo                       try it all against a built-in emulator\n"
#endif
        "options:\n"
#if defined(_WIN32)
        "  -p, --port COMn       the adapter's port (default COM1)\n"
#else
        "  -p, --port COMn       the adapter's port (default COM1; DEVO232_COMn=/dev/... maps it)\n"
#endif
        "  -s, --selector N      the module's port selector instead (COMn is selector n+4)\n"
        "  -b, --baud N          line setting, the baud rate (default 115200)\n"
        "  -w, --wait MS         send: wait this long for each frame's echo and print it\n"
        "  -t a|d|z|A            dump: time stamps: absolute, delta, from the first frame, with date\n"
        "  -t                    play: ignore the log's time stamps, send back to back\n"
        "  -L                    dump: candump log lines, (time) COM1 123#11AA\n"
        "  -l                    dump: write them to candump-YYYY-MM-DD_HHMMSS.log instead\n"
        "  -n COUNT              dump: stop after COUNT frames; play: send at most COUNT\n"
        "  --skip-unsupported    send, play: skip frames the adapter cannot carry, and count them\n"
        "  --version             print the version\n"
        "FILTER: id:mask (received & mask == id & mask) or id~mask (not), hex; any one passes.\n"
        "The module filters nothing: the filters are applied here.\n",
        to);
}

[[noreturn]] void BadUsage(const std::string& message) {
    std::fprintf(stderr, "zarazoz232: %s\n", message.c_str());
    std::exit(2);
}

bool IsCommand(const std::string& word) {
    return word == "send" || word == "dump" || word == "play" || word == "demo";
}

std::optional<Filter> ParseFilter(const std::string& text) {
    const auto at = text.find_first_of(":~");
    if (at == std::string::npos || at == 0 || at + 1 == text.size() || at > 8 || text.size() - at - 1 > 8) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != at && !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    Filter f;
    f.id = static_cast<std::uint32_t>(std::stoul(text.substr(0, at), nullptr, 16));
    f.mask = static_cast<std::uint32_t>(std::stoul(text.substr(at + 1), nullptr, 16));
    f.inverted = text[at] == '~';
    return f;
}

// Options may stand before or after the command, as can-utils users write
// them; what -t means depends on the command, so that is found first.
Settings ParseArguments(int argc, char** argv) {
    Settings s;
    const auto takes_value = [](const std::string& a) {
        return a == "-p" || a == "--port" || a == "-s" || a == "--selector" || a == "-b" || a == "--baud" ||
               a == "-w" || a == "--wait" || a == "-n";
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        }
        if (a == "--version") {
            std::printf("zarazoz232 %s\n", ZARAZOZ_VERSION);
            std::exit(0);
        }
        const bool time_mode = a == "-t" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 &&
                               std::strchr("adzA", argv[i + 1][0]) != nullptr;
        if (takes_value(a) || time_mode) {
            ++i;
        } else if (s.command.empty() && IsCommand(a)) {
            s.command = a;
        } else if (s.command.empty() && !a.empty() && a[0] != '-') {
            BadUsage("unknown command " + a + " (send, dump, play" +
#if defined(_WIN32)
                     std::string(")")
#else
                     std::string(" or demo)")
#endif
            );
        }
    }
    if (s.command.empty()) {
        Usage(stderr);
        std::exit(2);
    }
#if defined(_WIN32)
    if (s.command == "demo") BadUsage("demo needs the emulator, which runs on Linux only");
#endif
    const std::string& c = s.command;
    auto only = [&](const std::string& option, std::initializer_list<const char*> commands) {
        for (const char* allowed : commands) {
            if (c == allowed) return;
        }
        std::string list;
        for (const char* allowed : commands) list += std::string(list.empty() ? "" : " and ") + allowed;
        BadUsage(option + " applies to " + list + " only");
    };
    bool command_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) BadUsage(a + " needs a value");
            return argv[++i];
        };
        unsigned long long n = 0;
        if (a == "-p" || a == "--port") {
            const std::string port = value();
            if (port.rfind("COM", 0) != 0 || !ParseUnsigned(port.substr(3), 65531, n)) {
                BadUsage(port + ": a port is COM and a number, such as COM1");
            }
            s.port = port;
            s.selector = static_cast<std::uint16_t>(n + 4);
            s.port_given = true;
        } else if (a == "-s" || a == "--selector") {
            const std::string v = value();
            if (!ParseUnsigned(v, 65535, n)) BadUsage("a selector is a number up to 65535: " + v);
            s.selector = static_cast<std::uint16_t>(n);
            s.port = "COM" + std::to_string(static_cast<long>(n) - 4);
            s.selector_given = true;
        } else if (a == "-b" || a == "--baud") {
            const std::string v = value();
            if (!ParseUnsigned(v, 0xFFFFFFFFu, n)) BadUsage("the baud rate is a number: " + v);
            s.baud = static_cast<unsigned>(n);
        } else if (a == "-w" || a == "--wait") {
            only(a, {"send"});
            const std::string v = value();
            if (!ParseUnsigned(v, 0xFFFFFFFFu, n)) BadUsage("-w takes milliseconds: " + v);
            s.wait_ms = static_cast<unsigned>(n);
        } else if (a == "-n") {
            only(a, {"dump", "play"});
            const std::string v = value();
            if (!ParseUnsigned(v, 0x7FFFFFFFFFFFull, n)) BadUsage("-n takes a count of frames: " + v);
            s.count = static_cast<long long>(n);
        } else if (a.rfind("-t", 0) == 0 && c == "play") {
            if (a != "-t") BadUsage("play takes a plain -t, to ignore the time stamps: " + a);
            s.ignore_timestamps = true;
        } else if (a.rfind("-t", 0) == 0) {
            only("-t", {"dump", "play"});
            const std::string mode = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
            if (mode.size() != 1 || std::string("adzA").find(mode[0]) == std::string::npos) {
                BadUsage("-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date)" +
                         (mode.empty() ? std::string() : ": " + mode));
            }
            s.time_mode = mode[0];
        } else if (a == "-L") {
            only(a, {"dump"});
            s.log_lines = true;
        } else if (a == "-l") {
            only(a, {"dump"});
            s.log_file = true;
        } else if (a == "--skip-unsupported") {
            only(a, {"send", "play"});
            s.skip_unsupported = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            BadUsage("unknown option " + a + " (--help lists them)");
        } else if (a == c && !command_seen) {
            command_seen = true;
        } else if (c == "dump") {
            std::size_t start = 0;
            // candump also takes a comma-separated list.
            while (start <= a.size()) {
                const std::size_t comma = std::min(a.find(',', start), a.size());
                const std::string one = a.substr(start, comma - start);
                const auto filter = ParseFilter(one);
                if (!filter) {
                    BadUsage("not a filter: " + one + " (id:mask or id~mask in hex; the port is -p COMn)");
                }
                s.filters.push_back(*filter);
                start = comma + 1;
            }
        } else if (c == "demo") {
            BadUsage("demo takes no arguments: " + a);
        } else {
            s.words.push_back(a);
        }
    }
    if (s.port_given && s.selector_given) BadUsage("give the port either as -p COMn or as -s N, not both");
    if (s.log_lines && s.log_file) BadUsage("-L prints log lines, -l writes them to a file: one of them");
    if ((s.log_lines || s.log_file) && s.time_mode) {
        BadUsage("-L and -l write log lines, which carry their own time stamps: no -t");
    }
    if (c == "send" && s.words.empty()) BadUsage("send needs at least one frame");
    if (c == "play" && s.words.size() != 1) BadUsage("play takes one file");
    return s;
}

// An installed module (the install's library folder, seen from its bin
// folder), or one freshly built (the build tree's lib/), or one beside the tool.
bool LoadModule(zarazoz::LoadedModule& m, std::string& module_dir, std::string& error) {
    const std::string dir = zarazoz::ExecutableDirectory();
    for (const std::string& folder : {dir + "/" ZARAZOZ_BIN_TO_LIB, dir + "/../lib", dir}) {
        if (m.Load(folder + "/" + kModuleFile)) {
            module_dir = folder;
            return true;
        }
    }
    error = std::string("cannot load ") + kModuleFile + " from " + dir + "/" ZARAZOZ_BIN_TO_LIB ": " + m.error();
    return false;
}

// Whether the serial library sits beside the module, as installed. Only
// looked for, never loaded: the tool runs no library it was not given.
bool SerialLibraryBeside(const std::string& module_dir) {
    const std::string path = module_dir + "/" + kSerialFile;
    std::ifstream file(path, std::ios::binary);
    return static_cast<bool>(file);
}

std::string Describe(const Settings& s, const std::string& device) { return s.port + " (" + device + ")"; }

// Why Open failed, as far as the host can see for itself: it opens the
// device as the serial library does, with the same code.
std::string OpenFailure(const Settings& s, const std::string& module_dir) {
    const std::string device = devo232::DevicePath(s.port.c_str());
    if (device.empty()) return s.port + ": no device for this port name";
    devo232::SerialDevice probe;
    const devo232::OpenFailure why = probe.Open(device, s.baud, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8,
                                                DEVO232_STOP_BITS_TWO);
    probe.Close();
    if (why) return Describe(s, device) + ": " + why.Describe();
    if (!SerialLibraryBeside(module_dir)) {
        return std::string("the serial library ") + kSerialFile + " is missing beside " + module_dir + "/" + kModuleFile;
    }
    return Describe(s, device) + ": the adapter did not answer the handshake with U";
}

bool OpenPort(const zarazoz::LoadedModule& m, const Settings& s, const std::string& module_dir) {
    if (m.Open(s.selector, s.baud) == 0) return true;
    // Closed first: a failed handshake leaves the port open, and held.
    m.Close();
    std::fprintf(stderr, "zarazoz232: %s\n", OpenFailure(s, module_dir).c_str());
    return false;
}

std::int64_t WallMicros() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string Stamp(std::int64_t us, bool wide) {
    char buf[48];
    std::snprintf(buf, sizeof buf, wide ? "(%010lld.%06lld)" : "(%03lld.%06lld)",
                  static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
    return buf;
}

// The local time of `seconds` in strftime's `format`.
std::string LocalTime(std::time_t seconds, const char* format) {
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string DateStamp(std::int64_t us) {
    const std::string date = LocalTime(static_cast<std::time_t>(us / 1000000), "%Y-%m-%d %H:%M:%S");
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%s.%06lld)", date.c_str(), static_cast<long long>(us % 1000000));
    return buf;
}

class Printer {
public:
    Printer(const Settings& s, FILE* out) : s_(s), out_(out) {}

    void Frame(const ZarazozMessage& msg) {
        const std::int64_t now = WallMicros();
        if (first_ < 0) first_ = previous_ = now;
        std::string line;
        if (s_.log_lines || s_.log_file) {
            line = Stamp(now, true) + " " + s_.port + " " + zarazoz::tools::CompactNotation(msg);
        } else {
            switch (s_.time_mode) {
                case 'a': line = " " + Stamp(now, true); break;
                case 'A': line = " " + DateStamp(now); break;
                case 'd': line = " " + Stamp(now - previous_, false); break;
                case 'z': line = " " + Stamp(now - first_, false); break;
                default: break;
            }
            line += zarazoz::tools::CandumpLine(s_.port, msg);
        }
        previous_ = now;
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }

private:
    const Settings& s_;
    FILE* out_;
    std::int64_t first_ = -1, previous_ = -1;
};

// A frame to send, or why it cannot go; unsupported ones may be skipped.
std::optional<std::string> Sendable(const zarazoz::tools::ParsedFrame& f, const std::string& where,
                                    const Settings& s, unsigned long& skipped) {
    if (f.ok()) return f.frame_text;
    if (s.skip_unsupported && f.unsupported()) {
        ++skipped;
        return std::nullopt;
    }
    BadUsage(where + ": " + f.Reason());
}

void ReportSkipped(unsigned long skipped) {
    if (skipped) std::fprintf(stderr, "zarazoz232: skipped %lu frame(s) the adapter cannot carry\n", skipped);
}

int Send(const zarazoz::LoadedModule& m, const Settings& s, const std::string& module_dir) {
    std::vector<std::string> frames;
    unsigned long skipped = 0;
    for (const auto& word : s.words) {
        const auto parsed = zarazoz::tools::ParseFrame(word);
        if (!parsed.ok() && word.rfind("COM", 0) == 0) BadUsage(word + " is not a frame; the port is given as -p " + word);
        if (auto frame = Sendable(parsed, word, s, skipped)) frames.push_back(*frame);
    }
    if (!OpenPort(m, s, module_dir)) return 1;
    Printer printer(s, stdout);
    int status = 0;
    for (const auto& f : frames) {
        if (m.Write(f) != 0) {
            std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", s.port.c_str(), f.c_str());
            status = 1;
            break;
        }
        if (s.wait_ms > 0) {
            ZarazozMessage back{};
            if (m.Read(back, s.wait_ms) == 0) printer.Frame(back);
        }
    }
    m.Close();
    ReportSkipped(skipped);
    return status;
}

std::string LogFileName() {
    return LocalTime(std::time(nullptr), "candump-%Y-%m-%d_%H%M%S.log");
}

int Dump(const zarazoz::LoadedModule& m, const Settings& s, const std::string& module_dir) {
    FILE* out = stdout;
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
    if (s.log_file) {
        const std::string name = LogFileName();
        log.reset(std::fopen(name.c_str(), "wx"));
        if (!log) {
            std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        out = log.get();
        std::fprintf(stderr, "zarazoz232: logging to %s\n", name.c_str());
    }
    if (!OpenPort(m, s, module_dir)) return 1;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const std::string device = devo232::DevicePath(s.port.c_str());
    Printer printer(s, out);
    constexpr unsigned kWaitMs = 200;
    long long received = 0;
    int early = 0;
    while (!g_interrupted && (s.count < 0 || received < s.count)) {
        ZarazozMessage msg{};
        const auto start = Clock::now();
        if (m.Read(msg, kWaitMs) == 0) {
            early = 0;
            bool pass = s.filters.empty();
            for (const Filter& f : s.filters) pass = pass || f.Accepts(msg.identifier);
            if (!pass) continue;
            printer.Frame(msg);
            ++received;
            continue;
        }
        if (Clock::now() - start >= std::chrono::milliseconds(kWaitMs)) {
            early = 0;  // a plain time-out
            continue;
        }
        // Back before its time: a line the module refused, or a port that failed.
        if (!devo232::SerialDevice::Present(device)) {
            m.Close();
            std::fprintf(stderr, "zarazoz232: %s: the port failed: the device went away\n", Describe(s, device).c_str());
            return 1;
        }
        // Never a loop that spins on a failing call.
        if (++early > 32) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m.Close();
    return 0;
}

int Play(const zarazoz::LoadedModule& m, const Settings& s, const std::string& module_dir) {
    const auto file = zarazoz::tools::ReadFrameFile(s.words[0], s.skip_unsupported);
    if (!file.error.empty()) BadUsage(file.error);
    if (!OpenPort(m, s, module_dir)) return 1;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const auto start = Clock::now();
    long long sent = 0;
    int status = 0;
    for (const auto& f : file.frames) {
        if (g_interrupted || (s.count >= 0 && sent >= s.count)) break;
        // The log's own gaps, the first frame at once.
        if (!s.ignore_timestamps) std::this_thread::sleep_until(start + std::chrono::microseconds(f.offset_us));
        if (m.Write(f.frame_text) != 0) {
            std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", s.port.c_str(), f.frame_text.c_str());
            status = 1;
            break;
        }
        ++sent;
    }
    m.Close();
    ReportSkipped(file.skipped);
    return status;
}

#if !defined(_WIN32)
int Demo(const zarazoz::LoadedModule& m, const std::string& module_dir) {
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
    if (OpenPort(m, s, module_dir)) {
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

}  // namespace

int main(int argc, char** argv) {
    const Settings s = ParseArguments(argc, argv);
    zarazoz::LoadedModule m;
    std::string module_dir, error;
    if (!LoadModule(m, module_dir, error)) {
        std::fprintf(stderr, "zarazoz232: %s\n", error.c_str());
        return 1;
    }
    if (s.command == "send") return Send(m, s, module_dir);
    if (s.command == "dump") return Dump(m, s, module_dir);
    if (s.command == "play") return Play(m, s, module_dir);
#if !defined(_WIN32)
    return Demo(m, module_dir);
#else
    return 2;
#endif
}
