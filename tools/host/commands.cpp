/*
 * Carries out the commands of a command-line tool for a serial frame adapter: sending, dumping,
 * replaying, generating, sequence checking, ISO-TP exchanges and, outside Windows, a demo against
 * an emulator. A command checks what input it can, calls OpenPort, then loops over Write or Read
 * on the loaded module and gives the port back with Close before it returns its exit status.
 * Frames travel as text towards the module and come back as ZarazozMessage, which Printer and
 * Output turn into lines. The commands share one stop flag, raised by the handler that
 * CatchStopSignals installs, and their loops poll it so that a stop still reaches Close.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>

#include "adapter/emulator.h"
#endif

#include "common/arguments.h"
#include "common/frame_notation.h"
#include "common/isotp.h"
#include "output.h"
#include "port.h"

namespace zarazoz::host {

namespace {

using Clock = std::chrono::steady_clock;

// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// only raises this flag. Nothing lowers it again: after one stop, each later wait and loop ends at
// its next check.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// A frame to send, or why it cannot go; unsupported ones may be skipped.
std::optional<std::string> Sendable(const tools::ParsedFrame& f, const std::string& where, const Settings& s,
                                    unsigned long& skipped) {
    // The result is the text to write, or nullopt for a frame that was counted in `skipped` and is
    // to be passed over.
    if (f.ok()) return f.frame_text;
    if (s.skip_unsupported && f.unsupported()) {
        ++skipped;
        return std::nullopt;
    }
    // No value is returned after this call, so the function relies on BadUsage not coming back.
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
    // The port is asked for its state while it is still open, which is why Closed comes last. The
    // result is always 1, so callers can return it as it is.
    if (PortFailed(m, s)) {
        ReportPortFailed(s);
    } else {
        std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", s.port.c_str(), frame_text.c_str());
    }
    return Closed(m, 1);
}

bool SameFrame(const ZarazozMessage& a, const ZarazozMessage& b) {
    // The lengths are compared first, so memcmp reads the same number of bytes on both sides; what
    // lies in `data` beyond the length does not count.
    return a.identifier == b.identifier && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

// Waits up to `wait_ms` for the echo of `frame_text`; other traffic on a
// busy bus is passed over. False with the port failed.
bool AwaitEcho(const LoadedModule& m, const Settings& s, const std::string& frame_text, Printer& printer,
               bool& output_ok) {
    // The module hands back a decoded message, so the sent text is decoded too and the two are
    // compared field by field.
    const ZarazozMessage expected = tools::MessageOf(frame_text);
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.wait_ms);
    while (!g_stop) {
        const auto now = Clock::now();
        // A missing echo is no error: the time running out and a stop both give true, with nothing
        // printed.
        if (now >= deadline) return true;
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give waits
        // of 0 and a busy loop just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ZarazozMessage back{};
        if (m.Read(back, static_cast<std::uint32_t>(left)) == 0) {
            if (!SameFrame(back, expected)) continue;
            // True is returned even when printing failed; `output_ok` carries that separately,
            // because the port is still good and the caller reports the two differently.
            output_ok = printer.Frame(back);
            return true;
        }
        // A Read that fails before the deadline is either a refused line or a broken port, and
        // only the second ends the wait. At the deadline it is a plain time-out and the port is
        // not asked.
        if (Clock::now() < deadline && PortFailed(m, s)) return false;
    }
    return true;
}

}  // namespace

void CatchStopSignals() {
#if defined(_WIN32)
    // Windows has no sigaction, so the standard C call is used, for the two signals it shares with
    // the other branch.
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
#else
    // Without SA_RESTART: a wait ends at once and the command sees the stop.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    // SIGHUP is caught as well, so closing the terminal ends a command the same way as an
    // interrupt, with the port given back.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of killing the
    // process, so the command can report it and still close the port.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// Sends one frame, and with -w prints its echo; false after a failure it
// has reported, with the port closed.
bool SendOne(const LoadedModule& m, const Settings& s, const std::string& f, Output& out, Printer& printer,
             int& status) {
    if (m.Write(f) != 0) {
        // WriteFailed has closed the port by the time this returns. `status` is set only on the
        // paths that return false, so callers read it only then.
        status = WriteFailed(m, s, f);
        return false;
    }
    if (s.wait_ms == 0) return true;
    bool output_ok = true;
    if (!AwaitEcho(m, s, f, printer, output_ok)) {
        ReportPortFailed(s);
        status = Closed(m, 1);
        return false;
    }
    if (!output_ok) {
        out.ReportFailure();
        status = Closed(m, 1);
        return false;
    }
    return true;
}

// send -: a frame a line from standard input, through one Open.
int SendStream(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    Printer printer(s, out);
    unsigned long skipped = 0;
    std::string line;
    int status = 0;
    // Counting starts at 1 and includes blank lines, so "-:3" in a message is the third line of
    // the input.
    for (unsigned long number = 1; !g_stop; ++number) {
        const tools::LineRead read = tools::ReadLine(stdin, line);
        if (read == tools::LineRead::kEnd) break;
        const auto where = "-:" + std::to_string(number);
        if (read == tools::LineRead::kFailed) {
            m.Close();
            std::fprintf(stderr, "zarazoz232: cannot read standard input: %s\n", std::strerror(errno));
            return 1;
        }
        if (read == tools::LineRead::kTooLong) {
            // Closed first because BadUsage does not return, and nothing after it could give the
            // port back.
            m.Close();
            BadUsage(where + ": line longer than " + std::to_string(tools::kMaxFileLine) + " bytes");
        }
        const tools::FeedLine parsed = tools::ParseFeedLine(line);
        if (parsed.blank) continue;
        // A line that is said and ends the stream gives the port back first:
        // the frames before it went out.
        if (!parsed.frame.ok() && !(s.skip_unsupported && parsed.frame.unsupported())) m.Close();
        const auto frame = Sendable(parsed.frame, where, s, skipped);
        // An empty `frame` is a skipped one. When SendOne gives false it has closed the port
        // itself, so there is no Close here.
        if (frame && !SendOne(m, s, *frame, out, printer, status)) return status;
    }
    m.Close();
    ReportSkipped(skipped);
    return 0;
}

int Send(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    if (s.words.size() == 1 && s.words[0] == "-") return SendStream(m, s, module_dir);
    std::vector<std::string> frames;
    unsigned long skipped = 0;
    // All words are parsed before the port is opened, so one bad frame among several means that
    // none of them is sent.
    for (const auto& word : s.words) {
        const auto parsed = tools::ParseFrame(word);
        // A word that begins with COM and does not parse as a frame is most likely a misplaced
        // port name, so it gets its own hint.
        if (!parsed.ok() && word.rfind("COM", 0) == 0) BadUsage(word + " is not a frame; the port is given as -p " + word);
        if (auto frame = Sendable(parsed, word, s, skipped)) frames.push_back(*frame);
    }
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    Printer printer(s, out);
    int status = 0;
    for (const auto& f : frames) {
        // A stop between frames leaves the loop for the normal ending: the port is closed, skips
        // are reported and the status is 0.
        if (g_stop) break;
        if (!SendOne(m, s, f, out, printer, status)) return status;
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
    // The longest single Read. It bounds how late a stop or the end of the idle time is noticed on
    // a silent bus.
    constexpr unsigned kWaitMs = 200;
    long long received = 0;
    unsigned long long refused = 0;
    int early = 0;
    // -T: the dump ends once this long has passed without a frame.
    auto last_frame = Clock::now();
    while (!g_stop && (s.count < 0 || received < s.count)) {
        ZarazozMessage msg{};
        const auto start = Clock::now();
        unsigned wait_ms = kWaitMs;
        // A negative `idle_ms` means no idle limit. Otherwise the wait is cut to what is left of
        // it: with a limit of 500 and 350 ms gone, Read gets min(200, 150) = 150 ms.
        if (s.idle_ms >= 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(start - last_frame).count();
            if (idle >= s.idle_ms) break;
            wait_ms = static_cast<unsigned>(std::min<long long>(kWaitMs, s.idle_ms - idle));
        }
        if (m.Read(msg, wait_ms) == 0) {
            early = 0;
            // No adapter sends an identifier above 7FF: such a line is noise.
            if (msg.identifier > 0x7FF) {
                ++refused;
                continue;
            }
            // Without filters every frame passes; with several, one that accepts is enough. A
            // frame that does not pass counts neither towards `count` nor as activity for the idle
            // limit, since `last_frame` moves only after printing.
            bool pass = s.filters.empty();
            for (const Filter& f : s.filters) pass = pass || f.Accepts(msg.identifier);
            if (!pass) continue;
            if (!printer.Frame(msg)) {
                out.ReportFailure();
                return Closed(m, 1);
            }
            ++received;
            last_frame = Clock::now();
            continue;
        }
        // Read gives the same failure for silence and for trouble, so the clock decides: if the
        // whole wait went by, it was silence.
        if (g_stop || Clock::now() - start >= std::chrono::milliseconds(wait_ms)) {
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
    // Buffered lines may reach the disk only at fclose, so its result is checked. release() takes
    // the file from the unique_ptr, which would otherwise close it a second time.
    if (log && std::fclose(log.release()) != 0) {
        std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", log_name.c_str(), std::strerror(errno));
        return 1;
    }
    if (refused) std::fprintf(stderr, "zarazoz232: %s: left out %llu line(s) that were no frame\n", s.port.c_str(), refused);
    return 0;
}

// Sleeps until `due`, in slices a stop cuts short; false when stopped.
bool WaitUntil(Clock::time_point due) {
    // A `due` already in the past returns at once without sleeping. The slices are at most 50 ms,
    // which is about how long a stop can go unnoticed.
    while (!g_stop && Clock::now() < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !g_stop;
}

int Play(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    // The whole file is read and checked before OpenPort, so a bad file never touches the port.
    const auto file = tools::ReadFrameFile(s.words[0], s.skip_unsupported);
    if (!file.error.empty()) BadUsage(file.error);
    // With interface mapping, only the log's mapped interfaces go to the port.
    std::vector<std::string> mapped;
    for (const auto& mapping : s.mappings) {
        unsigned long long n = 0;  // COM01 is COM1 here too
        // The number is parsed and written out again, so COM01 compares equal to COM1; a name that
        // is no COM port is compared as written.
        const std::string port = tools::ParseComPort(mapping.port, n) ? "COM" + std::to_string(n) : mapping.port;
        if (port != s.port) {
            BadUsage(mapping.port + "=" + mapping.from + ": the port is " + s.port + " (give another with -p)");
        }
        mapped.push_back(mapping.from);
    }
    // These point into `file.frames`, so `file` must stay alive and unchanged until the last loop
    // is done.
    std::vector<const tools::TimedFrame*> frames;
    unsigned long unmapped = 0;
    for (const auto& f : file.frames) {
        if (!mapped.empty() && std::find(mapped.begin(), mapped.end(), f.interface_name) == mapped.end()) {
            ++unmapped;
            continue;
        }
        frames.push_back(&f);
    }
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    Printer printer(s, out);
    long long sent = 0;
    // The check for empty `frames` keeps front() valid and stops an endless replay from spinning
    // when the mapping left nothing to send.
    for (long long loop = 0; !g_stop && (s.count_loops < 0 || loop < s.count_loops) && !frames.empty(); ++loop) {
        const auto start = Clock::now();
        // Times count from the first frame kept, not from the start of the log: offsets of 5000000
        // and 5020000 us go out at 0 and 20 ms. Each loop takes a new `start`, so the log's gaps
        // repeat.
        const std::int64_t first = frames.front()->offset_us;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const tools::TimedFrame& f = *frames[i];
            // `count` limits the frames of all loops together. This break leaves only the inner
            // loop; the same test after it, or the stop flag in the outer condition, ends the
            // replay.
            if (g_stop || (s.count >= 0 && sent >= s.count)) break;
            // A fixed gap, or the log's own gaps; the first frame at once.
            if (s.gap_given) {
                // The gap is counted from now, after the last Write returned, so the time that
                // Write took comes on top of it.
                if (i > 0 && !WaitUntil(Clock::now() + std::chrono::milliseconds(s.gap_ms))) break;
            } else if (!s.ignore_timestamps && !WaitUntil(start + std::chrono::microseconds(f.offset_us - first))) {
                break;
            }
            if (m.Write(f.frame_text) != 0) return WriteFailed(m, s, f.frame_text);
            ++sent;
            if (s.verbose && !printer.Frame(tools::MessageOf(f.frame_text))) {
                out.ReportFailure();
                return Closed(m, 1);
            }
        }
        if (s.count >= 0 && sent >= s.count) break;
    }
    m.Close();
    ReportSkipped(file.skipped);
    if (unmapped) std::fprintf(stderr, "zarazoz232: skipped %lu frame(s) of unmapped interfaces\n", unmapped);
    return 0;
}

namespace {

// One field of gen, as cangen takes it: r(andom), i(ncrementing), or fixed
// hexadecimal, read once.
struct GenValue {
    // `fixed` is worked out from `random` and `increment`, so the members must stay declared in
    // that order. An empty text leaves all three false, which Gen takes as a field not given.
    explicit GenValue(const std::string& written)
        : random(written == "r"), increment(written == "i"), fixed(!random && !increment && !written.empty()) {
        // Digits are taken in pairs, and an odd one at the end is left out of `bytes`: "1A2" gives
        // the single byte 1A, while `number` becomes 0x1A2.
        for (std::size_t i = 0; fixed && i + 2 <= written.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(written.substr(i, 2), nullptr, 16)));
        }
        // stoull throws on text without hex digits and on values over 64 bits. Eight data bytes
        // are 16 digits and just fit.
        if (fixed) number = std::stoull(written, nullptr, 16);
    }
    bool random, increment, fixed;
    unsigned long long number = 0;     // a fixed identifier or length
    std::vector<std::uint8_t> bytes;   // fixed data
};

}  // namespace

int Gen(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    const GenValue id(s.gen_id), length(s.gen_length), data(s.gen_data);
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    Printer printer(s, out);
    std::mt19937_64 random(std::random_device{}());
    unsigned long long sent = 0;
    auto due = Clock::now();
    while (!g_stop && (s.count < 0 || sent < static_cast<unsigned long long>(s.count))) {
        ZarazozMessage frame{};
        // Random and counted identifiers are kept to 11 bits: after 7FF, at frame 2048, the count
        // starts again at 000.
        frame.identifier = static_cast<std::uint32_t>(id.random      ? random() % 0x800
                                                      : id.increment ? sent % 0x800
                                                                     : id.number);
        // Fixed data gives the length unless -L says otherwise; it is cut or
        // padded with zeros to that length.
        frame.length = static_cast<std::uint8_t>(length.increment ? sent % 9
                                                 : length.fixed   ? length.number
                                                 : !length.random && data.fixed ? data.bytes.size()
                                                                                : random() % 9);
        // The second limit keeps the writes inside `data` whatever length was asked for.
        for (unsigned i = 0; i < frame.length && i < ZARAZOZ_MAX_DATA; ++i) {
            frame.data[i] = static_cast<std::uint8_t>(data.random      ? random()
                                                      : data.increment ? sent >> (8 * i)
                                                      : i < data.bytes.size() ? data.bytes[i]
                                                                              : 0);
        }
        const std::string frame_text = tools::FrameTextOf(frame);
        if (m.Write(frame_text) != 0) return WriteFailed(m, s, frame_text);
        ++sent;
        if (s.verbose && !printer.Frame(frame)) {
            out.ReportFailure();
            return Closed(m, 1);
        }
        // The schedule moves on from the previous due time, not from now, so the time spent in
        // Write does not add up. After a delay, frames go out without waiting until the schedule
        // is met again.
        due += std::chrono::milliseconds(s.gap_ms);
        if (s.gap_ms > 0 && !WaitUntil(due)) break;
    }
    m.Close();
    std::fprintf(stderr, "zarazoz232: sent %llu frame(s)\n", sent);
    return 0;
}

namespace {

enum class Next { kFrame, kNone, kFailed };

// The next frame within a slice of 200 ms; a failed port is reported and
// given back.
Next NextFrame(const LoadedModule& m, const Settings& s, ZarazozMessage& msg) {
    if (m.Read(msg, 200) == 0) return Next::kFrame;
    // kNone covers both a silent slice and a refused line. Callers simply loop on it, which brings
    // them back to the stop flag at least every 200 ms or so.
    if (!PortFailed(m, s)) return Next::kNone;
    m.Close();
    ReportPortFailed(s);
    return Next::kFailed;
}

}  // namespace

int Sequence(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    if (!OpenPort(m, s, module_dir)) return 1;
    char id[8];
    std::snprintf(id, sizeof id, "%03X", static_cast<unsigned>(s.sequence_id));
    if (!s.receive) {
        unsigned long long sent = 0;
        // Unlike Gen, a sequence uses the gap only when one was given; otherwise it sends as fast
        // as Write returns.
        const unsigned gap = s.gap_given ? s.gap_ms : 0;
        auto due = Clock::now();
        while (!g_stop && (s.count < 0 || sent < static_cast<unsigned long long>(s.count))) {
            char text[16];
            // The text is the identifier, a length of 01 and one counter byte that wraps after FF.
            // On identifier 123, frame 300 becomes 123012C, as 300 & 0xFF is 2C.
            std::snprintf(text, sizeof text, "%s01%02X", id, static_cast<unsigned>(sent & 0xFF));
            if (m.Write(text) != 0) return WriteFailed(m, s, text);
            ++sent;
            due += std::chrono::milliseconds(gap);
            if (gap > 0 && !WaitUntil(due)) break;
        }
        m.Close();
        std::fprintf(stderr, "zarazoz232: sent %llu frame(s) on %s\n", sent, id);
        return 0;
    }
    // Every gap, repeat or reordering is said on a line of its own.
    unsigned long long received = 0, lost = 0, repeated = 0;
    // -1 means that no frame has come yet: the first one is taken as it is, so a receiver may join
    // a running sequence at any number.
    int expected = -1;
    int status = 0;
    while (!g_stop && (s.count < 0 || received < static_cast<unsigned long long>(s.count))) {
        ZarazozMessage msg{};
        const Next next = NextFrame(m, s, msg);
        if (next == Next::kFailed) return 1;
        // Other identifiers and frames without data are passed over and do not count towards
        // `count`.
        if (next == Next::kNone || msg.identifier != s.sequence_id || msg.length == 0) continue;
        ++received;
        const int got = msg.data[0];
        if (expected >= 0 && got != expected) {
            std::printf("sequence: expected %d, got %d\n", expected, got);
            std::fflush(stdout);
            // How far `got` lies ahead, modulo 256. Expecting 254 and getting 1 gives 3 lost.
            // Steps below 128 count as a gap, larger ones as a frame from the past.
            const int ahead = (got - expected + 256) % 256;
            if (got == (expected + 255) % 256) {
                ++repeated;  // the one before, again
            } else if (ahead < 128) {
                lost += static_cast<unsigned>(ahead);
            } else if (lost > 0) {
                // Expecting 10 and getting 13 counts 3 lost and moves on to 14. If 11 then turns
                // up, it lies 253 ahead, so the loss drops to 2 and 14 is still expected.
                --lost;  // a late one, counted lost before
            }
            // Only with this setting does a wrong number change the exit status; otherwise it
            // shows in the printed totals alone.
            if (s.stop_at_error) {
                status = 1;
                break;
            }
            if (ahead >= 128) continue;  // late or repeated: the count goes on
        }
        expected = (got + 1) % 256;
    }
    m.Close();
    std::printf("sequence: received %llu, lost %llu, repeated %llu\n", received, lost, repeated);
    if (std::fflush(stdout) != 0) return 1;
    return status;
}

namespace {

// ISO-TP over the module: frames out on one identifier, in on another.
class ModuleLink final : public isotp::Link {
public:
    // Keeps references to both, so the module and the settings must outlive the link.
    ModuleLink(const LoadedModule& m, const Settings& s, std::uint32_t tx, std::uint32_t rx)
        : m_(m), s_(s), tx_(tx), rx_(rx) {}

    bool Send(const isotp::Frame& f) override {
        if (m_.Write(tools::FrameTextOf(isotp::MessageOf(tx_, f))) == 0) return true;
        // This flag is never cleared. After one failed Write, Receive returns at once, so the
        // transfer ends instead of waiting for an answer.
        failed_ = true;
        return false;
    }

    // Empty after a time-out, a stop or a failure; failed() tells the last one apart. Frames with
    // other identifiers are dropped and do not extend the deadline.
    std::optional<isotp::Frame> Receive(std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        while (!g_stop && !failed_) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ZarazozMessage msg{};
            // Waits of at most 200 ms, so a long time-out can still be cut short by a stop.
            if (m_.Read(msg, static_cast<std::uint32_t>(std::min<long long>(left, 200))) == 0) {
                if (msg.identifier != rx_) continue;
                // Only frames on the receiving identifier are counted. IsoTp compares this count
                // before and after a call to tell silence from a message that broke off.
                ++received_;
                return isotp::FrameOf(msg);
            }
            if (PortFailed(m_, s_)) failed_ = true;
        }
        return std::nullopt;
    }

    void Sleep(std::chrono::microseconds how_long) override { std::this_thread::sleep_for(how_long); }

    bool failed() const { return failed_; }
    unsigned long long received() const { return received_; }

private:
    const LoadedModule& m_;
    const Settings& s_;
    std::uint32_t tx_, rx_;
    bool failed_ = false;
    unsigned long long received_ = 0;
};

int IsoTpFailed(const LoadedModule& m, const Settings& s, const ModuleLink& link, isotp::Result r,
                const isotp::Options& o) {
    // A broken link also makes the protocol report some result of its own, so the link is asked
    // first and the real cause is the one printed.
    if (link.failed()) {
        ReportPortFailed(s);
    } else {
        std::fprintf(stderr, "zarazoz232: isotp: %s\n", isotp::Describe(r, o).c_str());
    }
    return Closed(m, 1);
}

}  // namespace

int IsoTp(const LoadedModule& m, const Settings& s, const std::string& module_dir) {
    const auto& t = s.isotp;
    std::vector<std::uint8_t> message;
    // Parsed before the port is opened, and only for the two actions that carry a message.
    if ((t.action == "send" || t.action == "request") && !isotp::ParseHexBytes(t.message, message)) {
        BadUsage("a message is 1 to 4095 bytes in hex, such as 22F190 or 22 F1 90: " + t.message);
    }
    isotp::Options o;
    o.padding = t.padding;
    o.timeout = std::chrono::milliseconds(t.timeout_ms);
    o.block_size = t.block_size;
    o.st_min = t.st_min;
    if (!OpenPort(m, s, module_dir)) return 1;
    Output out(stdout, "the output");
    if (t.action == "dump") {
        // Every frame of the pair, or every frame, as isotpdump decodes it.
        while (!g_stop) {
            ZarazozMessage msg{};
            const Next next = NextFrame(m, s, msg);
            if (next == Next::kFailed) return 1;
            if (next == Next::kNone) continue;
            // With a source given, `destination` must be set too, since it is read without a
            // check. Frames of either direction pass.
            if (t.source && msg.identifier != *t.source && msg.identifier != *t.destination) continue;
            char id[8];
            std::snprintf(id, sizeof id, "%03X", static_cast<unsigned>(msg.identifier));
            if (!out.Line("  " + s.Interface() + "  " + id + "  " + isotp::DescribeFrame(isotp::FrameOf(msg)))) {
                out.ReportFailure();
                return Closed(m, 1);
            }
        }
        return Closed(m, 0);
    }
    // Every action but dump needs both identifiers: frames go out on `source` and are taken in on
    // `destination`.
    ModuleLink link(m, s, *t.source, *t.destination);
    if (t.action == "send" || t.action == "request") {
        const isotp::Result sent = isotp::Transmit(link, message, o);
        if (sent != isotp::Result::kDone) return IsoTpFailed(m, s, link, sent, o);
        if (t.action == "send") return Closed(m, 0);
        // The flow control of a long request is no reply: only what comes after it counts.
        const unsigned long long before = link.received();
        std::vector<std::uint8_t> reply;
        const isotp::Result got = isotp::Receive(link, reply, o);
        // "No reply" is said only when not a single frame came. A reply that began and then
        // stalled goes on to IsoTpFailed, which names the protocol result.
        if (got == isotp::Result::kTimedOut && link.received() == before && !link.failed()) {
            std::fprintf(stderr, "zarazoz232: isotp: no reply within %u ms\n", t.timeout_ms);
            return Closed(m, 1);
        }
        if (got != isotp::Result::kDone) return IsoTpFailed(m, s, link, got, o);
        if (!out.Line(isotp::HexBytes(reply))) {
            out.ReportFailure();
            return Closed(m, 1);
        }
        return Closed(m, 0);
    }
    // recv: COUNT messages (0: for ever); a fault ends that message only.
    for (long long got_count = 0; !g_stop && (t.count == 0 || got_count < t.count);) {
        const unsigned long long before = link.received();
        std::vector<std::uint8_t> got;
        const isotp::Result r = isotp::Receive(link, got, o);
        // A failed port is looked at before the result, because it ends the command, while a
        // protocol fault is only reported and the next message awaited.
        if (link.failed()) return IsoTpFailed(m, s, link, r, o);
        if (r == isotp::Result::kTimedOut && link.received() == before) continue;  // no message began
        if (r != isotp::Result::kDone) {
            std::fprintf(stderr, "zarazoz232: isotp: %s\n", isotp::Describe(r, o).c_str());
            continue;
        }
        ++got_count;
        if (!out.Line(isotp::HexBytes(got))) {
            out.ReportFailure();
            return Closed(m, 1);
        }
    }
    return Closed(m, 0);
}

#if !defined(_WIN32)
int Demo(const LoadedModule& m, const std::string& module_dir) {
    adapter::Emulator emulator(adapter::Options{});
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232: emulator: %s\n", emulator.error().c_str());
        return 1;
    }
    // The emulator needs a thread of its own, since this one blocks in OpenPort and Read while
    // waiting for its answers.
    std::thread serving([&] { emulator.Run(); });
    // Names the emulator's device for COM1, so it has to be set before OpenPort.
    setenv("DEVO232_COM1", emulator.device().c_str(), 1);
    std::printf("adapter emulator on %s, as COM1\n", emulator.device().c_str());

    Settings s;
    int status = 0;
    if (OpenPort(m, s, module_dir)) {
        std::printf("opened COM1, handshake answered\n");
        // The four frames cover 2, 8, 0 and 8 data bytes: in 1230211AA, 123 is the identifier, 02
        // the length and 11 AA the data.
        for (const char* f : {"1230211AA", "7DF0802010C0000000000", "12300", "3FF08DEADBEEF01020304"}) {
            const int sent = m.Write(f);
            ZarazozMessage back{};
            // A failed Write skips the Read, which would only wait out its second, and counts as
            // no frame back. The remaining frames are still tried.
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
    // Stop has to come before join, which waits for Run to return. No path between starting the
    // thread and here returns early, since destroying a thread that was not joined ends the
    // program.
    emulator.Stop();
    serving.join();
    // Read after the join, when the serving thread can no longer change the counts.
    const auto c = emulator.counts();
    std::printf("emulator: %llu handshake(s), %llu frame(s) received, %llu checksum error(s)\n",
                static_cast<unsigned long long>(c.handshakes), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.checksum_errors));
    // ferror also catches a printf that failed earlier, which a final flush that succeeds would
    // not show.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
    return status;
}
#endif

}  // namespace zarazoz::host
