// dump, as candump: received frames printed, filtered, logged.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "logs/log_format.h"
#include "shared.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <sys/stat.h>
#endif

namespace zarazoz::host {

namespace {

// candump's receive filters: id:mask accepts `received & mask == id & mask`,
// id~mask the opposite; a frame passes when any filter accepts it.
struct Filter {
    std::uint32_t id = 0, mask = 0;
    bool inverted = false;
    bool Accepts(std::uint32_t received) const { return ((received & mask) == (id & mask)) != inverted; }
};

struct DumpOptions {
    PrintStyle style;
    bool log_file = false;  // -l
    std::string capture;    // -w FILE ("-": standard output)
    long long count = -1;
    long long idle_ms = -1;  // -T: end after this long without a frame
    std::vector<Filter> filters;
    std::vector<std::string> databases;  // --dbc
};

enum : int { kDbc = tools::kLongOnly };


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

bool IsFifo(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

bool ReaderGone(FILE* to) {
#if defined(_WIN32)
    (void)to;
    return false;
#else
    pollfd p{fileno(to), 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

DumpOptions Parse(const Invocation& in) {
    DumpOptions o;
    for (const auto& opt : in.words.options) {
        const std::string& v = opt.value;
        switch (opt.def->key) {
            case 't': o.style.time_mode = TimeMode(v); break;
            case 'L': o.style.log_lines = true; break;
            case 'l': o.log_file = true; break;
            case 'w':
                if (v.empty()) BadUsage("-w takes a file, or - for standard output");
                o.capture = v;
                break;
            case 'n': o.count = Count(v, "frames"); break;
            case 'T': o.idle_ms = static_cast<long long>(Number(v, 0x7FFFFFFFFFFFull, "-T takes milliseconds: ")); break;
            case 'a': o.style.ascii = true; break;
            case kDbc: o.databases.push_back(v); break;
            default: break;
        }
    }
    for (const std::string& word : in.words.operands) {
        // candump also takes a comma-separated list.
        std::size_t start = 0;
        while (start <= word.size()) {
            const std::size_t comma = std::min(word.find(',', start), word.size());
            const std::string one = word.substr(start, comma - start);
            const auto filter = ParseFilter(one);
            if (!filter) BadUsage("not a filter: " + one + " (id:mask or id~mask in hex; the port is -p COMn)");
            o.filters.push_back(*filter);
            start = comma + 1;
        }
    }
    if (o.style.log_lines && o.log_file) BadUsage("-L prints log lines, -l writes them to a file: one of them");
    if (!o.capture.empty() && (o.style.log_lines || o.log_file || o.style.time_mode || o.style.ascii)) {
        BadUsage("-w writes a capture and prints no frames: no -L, -l, -t or -a");
    }
    if ((o.style.log_lines || o.log_file) && o.style.time_mode) {
        BadUsage("-L and -l write log lines, which carry their own time stamps: no -t");
    }
    o.style.log_lines = o.style.log_lines || o.log_file;
    return o;
}

int RunDump(const Invocation& in) {
    DumpOptions o = Parse(in);
    dbc::Database database;
    if (!o.databases.empty()) {
        if (!o.capture.empty()) BadUsage("-w writes a capture, which has no room for signals: no --dbc");
        database = ReadDatabases(o.databases);
        o.style.database = &database;
    }
    const bool capture_out = o.capture == "-";
    bool capture_fifo = false, look_at_reader = true;
    Session session(in, capture_out || (!o.log_file && o.capture.empty()));
    if (!session.ok()) return 1;
    // The log is made once the port is open: a failed Open leaves no empty file.
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
    std::string log_name = "the output";
    if (o.log_file) {
        const std::string stem = LocalTime(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count(),
                                           "candump-%Y-%m-%d_%H%M%S");
        // A second dump in the same second takes the next free name; none
        // ever replaces a file.
        for (int n = 0; n < 1000 && !log; ++n) {
            log_name = stem + (n ? "-" + std::to_string(n) : std::string()) + ".log";
            log.reset(CreateNewFile(log_name));
            if (!log && errno != EEXIST) break;
        }
        if (!log) {
            session.Close();
            std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", log_name.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(stderr, "zarazoz232: logging to %s\n", log_name.c_str());
    } else if (!o.capture.empty() && !capture_out) {
        // As the log, made once the port is open and never replacing a
        // file; a fifo (Wireshark's, for an extcap) is written into.
        log_name = o.capture;
        capture_fifo = IsFifo(log_name);
        log.reset(capture_fifo ? std::fopen(log_name.c_str(), "wb") : CreateNewFile(log_name));
        if (!log) {
            session.Close();
            std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", log_name.c_str(), std::strerror(errno));
            return 1;
        }
    }
#if defined(_WIN32)
    if (capture_out) _setmode(_fileno(stdout), _O_BINARY);
#endif
    Output log_out(log.get(), log_name);
    Output& out = log ? log_out : session.out();
    Printer printer(session.port().Interface(), o.style, out);
    // A file named for another format than pcap (.pcapng, .asc, .blf, .trc,
    // .log) is written as that one; a fifo, standard output and other names
    // take pcap, which Wireshark reads as it comes.
    std::optional<logs::LogFormat> format;
    if (log && !capture_fifo) format = logs::FormatOfName(log_name);
    const std::unique_ptr<logs::LogWriter> writer = logs::MakeWriter(format.value_or(logs::LogFormat::kPcap));
    logs::BusFrame bus_frame;
    bus_frame.channel = session.port().Interface();
    std::string bytes;
    const auto put = [&](const ZarazozMessage& msg) {
        if (o.capture.empty()) return printer.Frame(msg);
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        bus_frame.time_us = now.count();
        bus_frame.id = msg.identifier;
        bus_frame.length = std::min<std::uint8_t>(msg.length, ZARAZOZ_MAX_DATA);
        std::memcpy(bus_frame.data.data(), msg.data, bus_frame.length);
        bytes.clear();
        writer->Write(bus_frame, bytes);
        return out.Bytes(bytes);
    };
    writer->Start(bytes);
    if (!o.capture.empty() && !out.Bytes(bytes)) {
        session.Close();
        out.ReportFailure();
        return 1;
    }
    constexpr unsigned kWaitMs = Session::kSliceMs;
    // Under a burst the output goes a buffer at a time, not a write a frame;
    // a frame after a quiet spell goes at once, and the last of a burst
    // within a short wait, so a person watching sees each as it comes.
    constexpr auto kFlushEvery = std::chrono::milliseconds(50);
    constexpr unsigned kPendingWaitMs = 20;
    out.Hold(true);
    auto flushed = Clock::now() - kFlushEvery;
    const auto flush = [&] {
        flushed = Clock::now();
        return out.Flush();
    };
    // A write that failed: Wireshark closing its fifo is how a capture ends,
    // anything else an error. -1: the capture ended.
    const auto write_failed = [&]() -> int {
        if (capture_fifo && (errno == EPIPE || ReaderGone(log.get()))) return -1;
        session.Close();
        out.ReportFailure();
        return 1;
    };
    long long received = 0;
    bool port_failed = false;
    // -T: the dump ends once this long has passed without a frame.
    auto last_frame = Clock::now();
    while (!Stopped() && (o.count < 0 || received < o.count)) {
        // A fifo whose reader has gone ends the capture, traffic or not:
        // looked at after each quiet slice and every 256 frames.
        if (capture_fifo && look_at_reader && ReaderGone(log.get())) break;
        look_at_reader = received % 256 == 255;
        ZarazozMessage msg{};
        unsigned wait_ms = kWaitMs;
        if (o.idle_ms >= 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_frame).count();
            if (idle >= o.idle_ms) break;
            wait_ms = static_cast<unsigned>(std::min<long long>(kWaitMs, o.idle_ms - idle));
        }
        if (out.pending()) wait_ms = std::min(wait_ms, kPendingWaitMs);
        const Session::Got got = session.Receive(msg, wait_ms);
        if (got == Session::Got::kFrame) {
            bool pass = o.filters.empty();
            for (const Filter& f : o.filters) pass = pass || f.Accepts(msg.identifier);
            if (!pass) continue;
            if (!put(msg) || (Clock::now() - flushed >= kFlushEvery && !flush())) {
                if (write_failed() < 0) break;
                return 1;
            }
            ++received;
            last_frame = Clock::now();
            continue;
        }
        // The port gone: what was written so far is finished as a whole
        // file (a BLF's last container and its counts), then it is said.
        if (got == Session::Got::kFailed) {
            port_failed = true;
            break;
        }
        if (got == Session::Got::kNone) {
            look_at_reader = true;
            if (out.pending() && !flush()) {
                if (write_failed() < 0) break;
                return 1;
            }
        }
    }
    if (!o.capture.empty()) {
        bytes.clear();
        writer->Finish(bytes);
        if (!out.Bytes(bytes) && write_failed() > 0) return 1;
    }
    if (out.pending() && !flush() && write_failed() > 0) return 1;
    if (!o.capture.empty() && format && !writer->StartAgain().empty()) {
        // The counts and times the file's header holds, now that they are known.
        const std::string again = writer->StartAgain();
        if (std::fflush(log.get()) != 0 || std::fseek(log.get(), 0, SEEK_SET) != 0 ||
            std::fwrite(again.data(), 1, again.size(), log.get()) != again.size()) {
            session.Close();
            std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", log_name.c_str(), std::strerror(errno));
            return 1;
        }
    }
    session.Close();
    if (log && std::fclose(log.release()) != 0 && !(capture_fifo && errno == EPIPE)) {
        std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", log_name.c_str(), std::strerror(errno));
        return 1;
    }
    if (port_failed) return session.PortWentAway();
    session.ReportRefused();
    return 0;
}

}  // namespace

const Command kDumpCommand{
    "dump",
    "[FILTER]...",
    "print received frames, as candump",
    {
        {'t', nullptr, "a|d|z|A",
         "time stamps: absolute, delta, from the first frame,\nabsolute with date", true},
        {'L', nullptr, nullptr, "candump log lines, (time) COM1 123#11AA"},
        {'l', nullptr, nullptr, "write them to candump-YYYY-MM-DD_HHMMSS.log instead"},
        {'n', nullptr, "COUNT", "stop after COUNT frames, from 1 (without -n: until a\nsignal, or -T)"},
        {'T', nullptr, "MS", "end after MS milliseconds without a frame"},
        {'a', nullptr, nullptr, "add candump's ASCII column"},
        {kDbc, "dbc", "FILE.dbc",
         "decode the frames a DBC database names: their signals after\n"
         "each line, as cantools decode --single-line (repeatable)"},
        {'w', nullptr, "FILE", "write a capture for Wireshark (pcap, SocketCAN's link\n"
                               "type) to FILE, or with - to standard output, instead\n"
                               "of printing; a FILE named .pcapng, .asc, .blf, .trc or\n"
                               ".log is written in that format"},
    },
    "Filters:\n"
    "  id:mask               passes a frame when received & mask == id & mask (hex)\n"
    "  id~mask               passes a frame when it does not\n"
    "  Any one filter passes a frame; several may be given, or one comma list. The\n"
    "  module filters nothing: the filters are applied here.\n",
    true,
    nullptr,
    RunDump,
};

}  // namespace zarazoz::host
