// play, as canplayer: a log or frame file sent with its timing.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/arguments.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

enum : int { kSkipUnsupported = tools::kLongOnly };

struct PlayOptions {
    bool ignore_timestamps = false;  // -t
    bool skip_unsupported = false;
    bool verbose = false;
    long long count = -1;
    long long loops = 1;  // -1 for ever
    std::optional<unsigned> gap_ms;
    std::vector<std::string> files;
    std::vector<std::string> mapped;  // the log's interfaces that go to the port
};

PlayOptions Parse(const Invocation& in) {
    PlayOptions o;
    for (const auto& opt : in.words.options) {
        const std::string& v = opt.value;
        switch (opt.def->key) {
            case 't': o.ignore_timestamps = true; break;
            case 'n': o.count = Count(v, "frames"); break;
            case 'I': o.files.push_back(v); break;
            case 'l': {
                unsigned long long n = 0;
                if (v == "i") {
                    o.loops = -1;
                } else if (!tools::ParseUnsigned(v, 0x7FFFFFFF, n) || n == 0) {
                    BadUsage("-l takes a number of loops from 1, or i for ever: " + v);
                } else {
                    o.loops = static_cast<long long>(n);
                }
                break;
            }
            case 'g': o.gap_ms = static_cast<unsigned>(Number(v, 0xFFFFFFFFu, "-g takes milliseconds: ")); break;
            case 'v': o.verbose = true; break;
            case kSkipUnsupported: o.skip_unsupported = true; break;
            default: break;
        }
    }
    const std::string& port = in.port.port;
    for (const std::string& word : in.words.operands) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) {
            o.files.push_back(word);
            continue;
        }
        // COM1=can0: the log's can0 goes to the port.
        const std::string to = word.substr(0, eq), from = word.substr(eq + 1);
        if (from.empty() || to.empty()) BadUsage("a mapping is PORT=INTERFACE, such as COM1=can0: " + word);
        unsigned long long n = 0;  // COM01 is COM1 here too
        const std::string named = tools::ParseComPort(to, n) ? "COM" + std::to_string(n) : to;
        // The port by any name it goes by: COMn, the device as given, or
        // the device's name as the frames printed show it. One play opens
        // one port, as the module has one connection.
        if (named != port && to != in.port.Given() && to != in.port.Interface()) {
            BadUsage(word + ": the port is " + in.port.Given() +
                     (in.port.device.empty() ? " (give another with -p)"
                                             : " (" + port + "; give another with -p, one play a port)"));
        }
        if (std::find(o.mapped.begin(), o.mapped.end(), from) == o.mapped.end()) o.mapped.push_back(from);
    }
    if (o.files.size() != 1) BadUsage("play takes one file");
    return o;
}

// The file is read as it is sent, and again for each loop: memory stays
// flat however long the log. A line that cannot go ends the play with its
// reason after the frames before it went out.
int RunPlay(const Invocation& in) {
    const PlayOptions o = Parse(in);
    tools::FrameFileReader reader(o.files[0], o.skip_unsupported);
    // Frames of interfaces that go nowhere are passed over before they are
    // judged: a 29-bit frame of can1 stops nothing that sends only can0.
    reader.OnlyInterfaces(o.mapped);
    // The first frame before the port is opened: a file that is no log at
    // all is refused without touching the adapter.
    tools::TimedFrame f;
    tools::FrameFileReader::Got got = reader.Next(f);
    if (got == tools::FrameFileReader::Got::kError) BadUsage(reader.error());
    Session session(in, o.verbose);
    if (!session.ok()) return 1;
    Printer printer(session.port().Interface(), {}, session.out());
    long long sent = 0;
    unsigned long skipped = 0, unmapped = 0;
    std::vector<std::string> seen;
    for (long long loop = 0; !Stopped() && (o.loops < 0 || loop < o.loops); ++loop) {
        if (loop > 0 && (!reader.Rewind() || (got = reader.Next(f)) == tools::FrameFileReader::Got::kError)) {
            BadUsage(reader.error());
        }
        const auto start = Clock::now();
        std::optional<std::int64_t> first;
        long long sent_in_pass = 0;
        for (; got == tools::FrameFileReader::Got::kFrame; got = reader.Next(f)) {
            if (Stopped() || (o.count >= 0 && sent >= o.count)) break;
            // A fixed gap, or the log's own gaps; the first frame at once.
            if (!first) first = f.offset_us;
            if (o.gap_ms) {
                if (sent_in_pass > 0 && !WaitUntil(Clock::now() + std::chrono::milliseconds(*o.gap_ms))) break;
            } else if (!o.ignore_timestamps && !WaitUntil(start + std::chrono::microseconds(f.offset_us - *first))) {
                break;
            }
            if (session.module().Write(f.frame_text) != 0) return session.WriteFailed(f.frame_text);
            ++sent;
            ++sent_in_pass;
            if (o.verbose && !printer.Frame(tools::RecordOfFrameText(f.frame_text))) return session.OutputFailed();
        }
        if (got == tools::FrameFileReader::Got::kError) BadUsage(reader.error());
        // Each pass's own, as each pass sends its own.
        skipped += reader.skipped();
        unmapped += reader.unmapped();
        if (loop == 0) seen = reader.interfaces_seen();
        // Nothing to send in a whole pass: no loop would send more.
        if (sent_in_pass == 0 || (o.count >= 0 && sent >= o.count)) break;
    }
    session.Close();
    ReportSkipped(skipped);
    if (unmapped) std::fprintf(stderr, "zarazoz232: skipped %lu frame(s) of unmapped interfaces\n", unmapped);
    // A mapping of an interface the log has not is a mistake, never a
    // silent nothing (read in the first pass, which reaches the file's end
    // unless -n or a stop ended it first).
    std::string missing;
    for (const std::string& name : o.mapped) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty() && !Stopped() && (o.count < 0 || sent < o.count)) {
        std::string has;
        for (const std::string& name : seen) has += (has.empty() ? "" : ", ") + (name.empty() ? "(none named)" : name);
        std::fprintf(stderr, "zarazoz232: %s has no frames of %s (its interfaces: %s)\n", o.files[0].c_str(),
                     missing.c_str(), has.empty() ? "none" : has.c_str());
        if (sent == 0) return 2;
    }
    return 0;
}

}  // namespace

const Command kPlayCommand{
    "play",
    "FILE [PORT=INTERFACE]...",
#if defined(ZARAZOZ_HAVE_LIBPCAP)
    "send the frames of a log (candump, ASC, BLF, TRC), a frame\n"
    "file or a capture (pcap, pcapng of SocketCAN's link type)\n"
    "with its timing, as canplayer; PORT=INTERFACE words\n"
    "(COM1=can0, COM1=2 for a numbered channel) send only the\n"
    "log's frames of those interfaces",
#else
    "send the frames of a log (candump, ASC, BLF, TRC) or a frame\n"
    "file with its timing, as canplayer; PORT=INTERFACE words\n"
    "(COM1=can0, COM1=2 for a numbered channel) send only the\n"
    "log's frames of those interfaces",
#endif
    {
        {'I', nullptr, "FILE", "the file, as canplayer names it"},
        {'t', nullptr, nullptr, "ignore the log's time stamps, send back to back"},
        {'g', nullptr, "MS", "a fixed gap between frames instead of the log's"},
        {'l', nullptr, "NUM|i", "send the file NUM times, or for ever (i)"},
        {'n', nullptr, "COUNT", "send at most COUNT frames, from 1 (without -n: the whole\nfile, as often as -l says)"},
        {'v', nullptr, nullptr, "print each frame sent, as candump"},
        {kSkipUnsupported, "skip-unsupported", nullptr, "skip frames the adapter cannot carry, and count them"},
    },
#if defined(ZARAZOZ_HAVE_LIBPCAP)
    nullptr,
#else
    "This build reads no captures (it was built without libpcap): convert one to\n"
    "a candump log elsewhere first.\n",
#endif
    true,
    "LOG",
    RunPlay,
};

}  // namespace zarazoz::host
