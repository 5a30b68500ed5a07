#include "commands.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>

#include "adapter/emulator.h"
#endif

#include "common/frame_notation.h"
#include "output.h"
#include "port.h"

namespace zarazoz::host {

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// A frame to send, or why it cannot go; unsupported ones may be skipped.
std::optional<std::string> Sendable(const tools::ParsedFrame& f, const std::string& where, const Settings& s,
                                    unsigned long& skipped) {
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

// The port gets its settings back before the status goes out.
int Closed(const LoadedModule& m, int status) {
    m.Close();
    return status;
}

// A Write that failed: the port, or only this frame.
int WriteFailed(const LoadedModule& m, const Settings& s, const std::string& frame_text) {
    if (PortFailed(m, s)) {
        ReportPortFailed(s);
    } else {
        std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", s.port.c_str(), frame_text.c_str());
    }
    return Closed(m, 1);
}

bool SameFrame(const ZarazozMessage& a, const ZarazozMessage& b) {
    return a.identifier == b.identifier && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

// The frame text as the module sends it, read back into a record.
ZarazozMessage Expected(const std::string& frame_text) {
    ZarazozMessage m{};
    m.identifier = static_cast<std::uint32_t>(std::stoul(frame_text.substr(0, 3), nullptr, 16));
    m.length = static_cast<std::uint8_t>(std::stoul(frame_text.substr(3, 2), nullptr, 16));
    for (std::size_t i = 0; i < m.length && i < ZARAZOZ_MAX_DATA && 5 + 2 * i + 2 <= frame_text.size(); ++i) {
        m.data[i] = static_cast<std::uint8_t>(std::stoul(frame_text.substr(5 + 2 * i, 2), nullptr, 16));
    }
    return m;
}

// Waits up to `wait_ms` for the echo of `frame_text`; other traffic on a
// busy bus is passed over. False with the port failed.
bool AwaitEcho(const LoadedModule& m, const Settings& s, const std::string& frame_text, Printer& printer,
               bool& output_ok) {
    const ZarazozMessage expected = Expected(frame_text);
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.wait_ms);
    while (!g_stop) {
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ZarazozMessage back{};
        if (m.Read(back, static_cast<std::uint32_t>(left)) == 0) {
            if (!SameFrame(back, expected)) continue;
            output_ok = printer.Frame(back);
            return true;
        }
        if (Clock::now() < deadline && PortFailed(m, s)) return false;
    }
    return true;
}

}  // namespace

void CatchStopSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
#else
    // Without SA_RESTART: a wait ends at once and the command sees the stop.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int Send(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    std::vector<std::string> frames;
    unsigned long skipped = 0;
    for (const auto& word : s.words) {
        const auto parsed = tools::ParseFrame(word);
        if (!parsed.ok() && word.rfind("COM", 0) == 0) BadUsage(word + " is not a frame; the port is given as -p " + word);
        if (auto frame = Sendable(parsed, word, s, skipped)) frames.push_back(*frame);
    }
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    Printer printer(s, out);
    for (const auto& f : frames) {
        if (g_stop) break;
        if (m.Write(f) != 0) return WriteFailed(m, s, f);
        if (s.wait_ms == 0) continue;
        bool output_ok = true;
        if (!AwaitEcho(m, s, f, printer, output_ok)) {
            ReportPortFailed(s);
            return Closed(m, 1);
        }
        if (!output_ok) {
            out.ReportFailure();
            return Closed(m, 1);
        }
    }
    m.Close();
    ReportSkipped(skipped);
    return 0;
}

int Dump(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    if (!OpenPort(m, s, module_dir)) return 1;
    // The log is made once the port is open: a failed Open leaves no empty file.
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
    std::string log_name = "the output";
    if (s.log_file) {
        log_name = LocalTime(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count(),
                             "candump-%Y-%m-%d_%H%M%S.log");
        log.reset(CreateNewFile(log_name));
        if (!log) {
            std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", log_name.c_str(), std::strerror(errno));
            return Closed(m, 1);
        }
        std::fprintf(stderr, "zarazoz232: logging to %s\n", log_name.c_str());
    }
    Output out(log ? log.get() : stdout, log_name);
    Printer printer(s, out);
    constexpr unsigned kWaitMs = 200;
    long long received = 0;
    unsigned long long refused = 0;
    int early = 0;
    while (!g_stop && (s.count < 0 || received < s.count)) {
        ZarazozMessage msg{};
        const auto start = Clock::now();
        if (m.Read(msg, kWaitMs) == 0) {
            early = 0;
            // No adapter sends an identifier above 7FF: such a line is noise.
            if (msg.identifier > 0x7FF) {
                ++refused;
                continue;
            }
            bool pass = s.filters.empty();
            for (const Filter& f : s.filters) pass = pass || f.Accepts(msg.identifier);
            if (!pass) continue;
            if (!printer.Frame(msg)) {
                out.ReportFailure();
                return Closed(m, 1);
            }
            ++received;
            continue;
        }
        if (g_stop || Clock::now() - start >= std::chrono::milliseconds(kWaitMs)) {
            early = 0;  // a plain time-out
            continue;
        }
        // Back before its time: a line the module refused, or a port that failed.
        if (PortFailed(m, s)) {
            m.Close();
            ReportPortFailed(s);
            return 1;
        }
        ++refused;
        // A serial library that cannot say how its port is gets a pause, so
        // that nothing spins on a failing call.
        if (m.SerialPortState() == PortState::kUnknown && ++early > 32) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    m.Close();
    if (log && std::fclose(log.release()) != 0) {
        std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", log_name.c_str(), std::strerror(errno));
        return 1;
    }
    if (refused) std::fprintf(stderr, "zarazoz232: %s: left out %llu line(s) that were no frame\n", s.port.c_str(), refused);
    return 0;
}

int Play(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    const auto file = tools::ReadFrameFile(s.words[0], s.skip_unsupported);
    if (!file.error.empty()) BadUsage(file.error);
    if (!OpenPort(m, s, module_dir)) return 1;
    const auto start = Clock::now();
    long long sent = 0;
    for (const auto& f : file.frames) {
        if (g_stop || (s.count >= 0 && sent >= s.count)) break;
        // The log's own gaps, the first frame at once; a stop cuts the wait.
        if (!s.ignore_timestamps) {
            const auto due = start + std::chrono::microseconds(f.offset_us);
            while (!g_stop && Clock::now() < due) {
                std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
            }
            if (g_stop) break;
        }
        if (m.Write(f.frame_text) != 0) return WriteFailed(m, s, f.frame_text);
        ++sent;
    }
    m.Close();
    ReportSkipped(file.skipped);
    return 0;
}

#if !defined(_WIN32)
int Demo(const LoadedModule& m, const std::string& module_dir) {
    adapter::Emulator emulator(adapter::Options{});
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
                std::printf("received%s\n", tools::CandumpLine("COM1", back).c_str());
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
    return status;
}
#endif

}  // namespace zarazoz::host
