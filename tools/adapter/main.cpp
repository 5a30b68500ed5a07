// zarazoz232-adapter: a CAN adapter on a pseudo-terminal or on TCP, for work without hardware.
#include <signal.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/command_line.h"
#include "common/frame_file.h"
#include "common/frame_notation.h"
#if !defined(_WIN32)
#include "common/pseudo_terminal.h"
#endif
#include "common/sockets.h"
#include "emulator.h"

namespace {

// A signal handler is given only the signal's number, so it reaches main's emulator through this
// pointer. It is set before the handlers are installed and cleared once Run() has returned; a
// signal after that finds null and does nothing.
zarazoz::adapter::Emulator* g_emulator = nullptr;

// Stop() makes Run() return, so main still removes its link and prints the counts instead of dying
// on the spot.
void OnSignal(int) {
    if (g_emulator) g_emulator->Stop();
}

#if !defined(_WIN32)
// Only leaves a request: the printing is done in counts_asked, which Run() calls, because printf
// may not be called from a signal handler.
void OnCountsAsked(int) {
    if (g_emulator) g_emulator->AskCounts();
}
#endif

// The casts are needed because uint64_t is unsigned long on some platforms, while %llu takes
// unsigned long long. `corrupting` adds the last field, so the line keeps its usual form when
// --corrupt is not given.
void PrintCounts(const zarazoz::adapter::Counts& c, bool corrupting) {
    std::printf("handshakes %llu, frames received %llu, checksum errors %llu, frames sent %llu, frames dropped %llu",
                static_cast<unsigned long long>(c.handshakes), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.checksum_errors), static_cast<unsigned long long>(c.sent),
                static_cast<unsigned long long>(c.dropped));
    if (corrupting) std::printf(", lines corrupted %llu", static_cast<unsigned long long>(c.corrupted));
    std::printf("\n");
    // Into a pipe or a file stdout is buffered in blocks; without the flush, counts asked for by a
    // signal would not appear while the emulator goes on.
    std::fflush(stdout);
}

// Ends the program with the status the help gives for bad arguments. As it never returns, the
// cases in main that end in it need no break.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "zarazoz232-adapter: %s\n", message.c_str());
    std::exit(2);
}

// Keys of the options that have no short letter. Counting from kLongOnly keeps them apart from
// letter keys such as 'h', which share main's switch.
enum : int {
    kLink = zarazoz::tools::kLongOnly, kHandshake, kNoLoopback, kFeed, kRepeat, kRate, kLogTiming,
    kSkipUnsupported, kVanishAfter, kIsoTpEcu, kIsoTpBs, kIsoTpStMin, kCorrupt, kTakeRate, kListen, kVersion, kComplete, kHelpAll
};

// One table for the parser, the help text and the completion list, so these cannot disagree. A new
// row also needs a case in main's switch; without one the option is accepted and has no effect.
const std::vector<zarazoz::tools::OptionDef> kOptions{
    {kLink, "link", "PATH",
     "also make a symbolic link PATH to the device; PATH must not\n"
     "exist (a link an earlier emulator left to a vanished device\nis replaced)"},
    {kListen, "listen", "[ADDR:]PORT",
     "be the adapter on TCP instead, for a host that opens\n"
     "socket://HOST:PORT, one at a time (127.0.0.1 unless an\n"
     "address is named; port 0: one the system picks); it prints\n"
     "socket://HOST:PORT where it prints the device"},
    {kHandshake, "handshake", "MODE", "echo (answer U with U, default), none, wrong (answer X)"},
    {kNoLoopback, "no-loopback", nullptr, "do not send received frames back"},
    {kFeed, "feed", "FILE",
     "send the frames in FILE (frame text, 123#11AA, candump log\n"
     "lines, an ASC, BLF or TRC log, or a pcap or pcapng capture\n"
     "of SocketCAN's link type)\n"
     "at each handshake of a host; implies --no-loopback"},
    {kRepeat, "repeat", "N", "send the feed N times (default 1)"},
    {kRate, "rate", "FPS", "frames per second for the feed, 0.001 to 10000000\n(default: as fast as the line takes)"},
    {kTakeRate, "take-rate", "FPS",
     "take the host's frames no faster than FPS a second, 1 to\n"
     "10000000, as a slow line does: the host waits on its writes\n(default: as fast as they come)"},
    {kLogTiming, "log-timing", nullptr, "keep the gaps between the log's time stamps, as canplayer"},
    {kSkipUnsupported, "skip-unsupported", nullptr,
     "skip frames the adapter cannot carry (29-bit, remote, CAN\n"
     "FD, error frames) and count them, instead of refusing the\nfile"},
    {kVanishAfter, "vanish-after", "N", "drop the line without a word after N received frames"},
    {kIsoTpEcu, "isotp-ecu", "TXID:RXID",
     "play an ECU on ISO-TP: answer each message received on\n"
     "TXID with the same bytes, the first plus 0x40 (UDS's\n"
     "positive response), on RXID; implies --no-loopback"},
    {kIsoTpBs, "isotp-bs", "N", "the ECU's block size in its flow control (default 0)"},
    {kIsoTpStMin, "isotp-stmin", "MS", "the ECU's STmin in its flow control, 0 to 127 (default 0)"},
    {kCorrupt, "corrupt", "N",
     "change one character of one line in N that it sends, as noise\n"
     "on the line would: the line keeps its shape, its checksum\nfails"},
    {'h', "help", nullptr, "print this help"},
    {kVersion, "version", nullptr, "print the version"},
    // For the bash completion: the options, one a line, and their values' names.
    {kComplete, "complete", nullptr, nullptr},
    // For the manual page: the help without the exit status, a section of the page's own.
    {kHelpAll, "help-all", nullptr, nullptr},
};

// The pointers lead into kOptions, which is const and lives as long as the program, so they stay
// valid in the parsed words too.
std::vector<const zarazoz::tools::OptionDef*> Defs() {
    std::vector<const zarazoz::tools::OptionDef*> defs;
    for (const auto& o : kOptions) defs.push_back(&o);
    return defs;
}

void Usage(FILE* to, bool manual = false) {
    std::fputs(
        "Usage: zarazoz232-adapter [OPTION]...\n"
        "Play a CAN adapter on a new pseudo-terminal, for hosts of the ZARAZOZ232 module\n"
        "without hardware: print its device path, answer each host's handshake, check\n"
        "every record line it receives, and loop frames back or feed frames of its own.\n"
        "\n"
        "Options:\n",
        to);
    std::fputs(zarazoz::tools::OptionHelp(Defs()).c_str(), to);
    std::fputs("\nIt stops on SIGINT or SIGTERM and prints its counts.\n", to);
    // These numbers restate what main does: 1 when Start() fails, 2 through Fail, 0 once Run() has
    // returned. A change there needs one here.
    if (!manual) {
        std::fputs(
            "\n"
            "Exit status:\n"
            "  0 stopped, 1 no pseudo-terminal or no listener, 2 bad arguments or an\n"
            "  unreadable feed file.\n",
            to);
    }
    std::fputs(
        "\n"
        "Examples:\n"
        "  zarazoz232-adapter --link /tmp/ttyCAN &\n"
        "                        a loopback adapter at /tmp/ttyCAN, for\n"
        "                        zarazoz232 -p /tmp/ttyCAN send -w 500 123#11AA\n"
        "  zarazoz232-adapter --listen 29537 &\n"
        "                        the same on TCP, for\n"
        "                        zarazoz232 -p socket://127.0.0.1:29537 send 123#11AA\n"
        "  zarazoz232-adapter --feed bus.log --log-timing\n"
        "                        an adapter that sends a log's frames with its timing\n",
        to);
}

}  // namespace

// Goes from words to a running emulator in a fixed order: parse, take the values one by one, check
// them against each other, read the feed through, start, link, install the handlers, print the
// device, run, tidy up. Checks between options wait until the loop is over, so that the order of
// the words does not matter. Faults in the arguments or the feed file end the program before
// Start() has created anything.
int main(int argc, char** argv) {
    using zarazoz::tools::ParsePositive;
    using zarazoz::tools::ParseUnsigned;
    zarazoz::adapter::Options options;
    // Both stay out of `options` at first: the link is main's own business, and the feed's name is
    // passed on only after the file has been read through.
    std::string link, feed;
    bool skip_unsupported = false;
    zarazoz::tools::ParsedWords words;
    const auto problem = zarazoz::tools::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), Defs(), words);
    switch (problem.kind) {
        case zarazoz::tools::ParseProblem::Kind::kNone: break;
        case zarazoz::tools::ParseProblem::Kind::kMissingValue: Fail(problem.option + " needs a value");
        case zarazoz::tools::ParseProblem::Kind::kNoValueTaken: Fail(problem.option + " takes no value");
        case zarazoz::tools::ParseProblem::Kind::kUnknown: Fail("unknown option " + problem.option + " (--help lists them)");
    }
    // The program takes no operands; the first one is enough for the message.
    if (!words.operands.empty()) Fail("unexpected argument " + words.operands[0] + " (--help lists the options)");
    // A value given again overwrites the one before it: with --repeat 2 and then --repeat 5 in the
    // list, the feed goes out 5 times.
    for (const auto& [def, v] : words.options) {
        unsigned long long n = 0;
        switch (def->key) {
            case kLink:
                // An empty `link` means further down that none was asked for, so an empty word
                // would be ignored without a message.
                if (v.empty()) Fail("--link takes a path, not an empty word");
                link = v;
                break;
            case kListen:
                // Set before parsing, so that a word with only a port leaves this address in
                // place. A listen_port that is not empty is what the checks after the loop take as
                // the sign of TCP.
                options.listen_host = "127.0.0.1";
                if (!zarazoz::tools::net::ParseListen(v, options.listen_host, options.listen_port, true)) {
                    Fail("--listen takes [ADDR:]PORT, such as 29537 or 0.0.0.0:29537: " + v);
                }
                break;
            case kHandshake:
                if (v == "echo") options.handshake = zarazoz::adapter::Handshake::kEcho;
                else if (v == "none") options.handshake = zarazoz::adapter::Handshake::kSilent;
                else if (v == "wrong") options.handshake = zarazoz::adapter::Handshake::kWrong;
                else Fail("unknown handshake mode " + v + " (echo, none or wrong)");
                break;
            case kNoLoopback: options.loopback = false; break;
            case kFeed:
                if (v.empty()) Fail("--feed takes a file, not an empty word");
                feed = v;
                // Nothing in the loop turns loopback on again, so this holds wherever
                // --no-loopback or --isotp-ecu stand.
                options.loopback = false;
                break;
            case kRepeat:
                // The upper bound is the largest 32-bit number, so the cast below loses nothing.
                if (!ParseUnsigned(v, 0xFFFFFFFFu, n) || n == 0) Fail("--repeat takes a whole number from 1: " + v);
                options.feed_repeat = static_cast<unsigned>(n);
                break;
            case kVanishAfter:
                // In Options 0 stands for never, so a 0 given here is refused rather than taken as
                // the opposite of what was asked. The bound ~0ull admits the whole 64-bit range.
                if (!ParseUnsigned(v, ~0ull, n) || n == 0) Fail("--vanish-after takes a whole number from 1: " + v);
                options.vanish_after = n;
                break;
            // The bounds keep the gap between two frames from 100 ns (at 10000000) to 1000 s (at
            // 0.001). ParsePositive has already refused zero, negative numbers, infinity and NaN.
            case kRate:
                // Within these the pacing's nanoseconds neither overflow nor vanish.
                if (!ParsePositive(v, options.feed_rate) || options.feed_rate < 0.001 || options.feed_rate > 1e7) {
                    Fail("--rate takes frames per second from 0.001 to 10000000: " + v);
                }
                break;
            case kTakeRate:
                // Here 0 would mean no limit, and ParsePositive refuses it. The bounds give gaps
                // from 1 s down to 100 ns.
                if (!ParsePositive(v, options.take_rate) || options.take_rate < 1 || options.take_rate > 1e7) {
                    Fail("--take-rate takes frames per second from 1 to 10000000: " + v);
                }
                break;
            // For 7E0:7E8 the colon is at 3, and the halves become 0x7E0 to listen on and 0x7E8 to
            // answer on. The test for a missing colon comes first, since the two substr calls need
            // its place. Three hex digits reach FFF, so the limit kHighestIdentifier is needed
            // besides the digit count. A second colon lands in the right half, where ParseHex
            // refuses it.
            case kIsoTpEcu: {
                const auto colon = v.find(':');
                unsigned long long listen = 0, answer = 0;
                if (colon == std::string::npos || !zarazoz::tools::ParseHex(v.substr(0, colon), 3, zarazoz::tools::kHighestIdentifier, listen) ||
                    !zarazoz::tools::ParseHex(v.substr(colon + 1), 3, zarazoz::tools::kHighestIdentifier, answer)) {
                    Fail("--isotp-ecu takes TXID:RXID, 11-bit identifiers in hex such as 7E0:7E8: " + v);
                }
                options.ecu = true;
                options.ecu_listen = static_cast<std::uint32_t>(listen);
                options.ecu_answer = static_cast<std::uint32_t>(answer);
                options.loopback = false;
                break;
            }
            case kIsoTpBs:
                // 0 is a real setting here: in ISO-TP it lets the sender go on to the end of the
                // message without another flow control. 255 is the most the one byte holds.
                if (!ParseUnsigned(v, 255, n)) Fail("--isotp-bs takes a block size from 0 to 255: " + v);
                options.ecu_block_size = static_cast<std::uint8_t>(n);
                break;
            case kIsoTpStMin:
                // In ISO-TP the STmin byte counts milliseconds only up to 127; higher values are
                // reserved or mean fractions of a millisecond.
                if (!ParseUnsigned(v, 127, n)) Fail("--isotp-stmin takes milliseconds from 0 to 127: " + v);
                options.ecu_st_min = static_cast<std::uint8_t>(n);
                break;
            case kCorrupt:
                // As with --vanish-after, 0 means none in Options, so it cannot be asked for here.
                if (!ParseUnsigned(v, ~0ull, n) || n == 0) Fail("--corrupt takes a whole number from 1: " + v);
                options.corrupt_every = n;
                break;
            case kLogTiming: options.log_timing = true; break;
            case kSkipUnsupported: skip_unsupported = true; break;
            // Help acts at its turn in the loop: a bad value in an entry before it has already
            // failed, one after it is not looked at, and the checks between options are not
            // reached.
            case 'h':
                Usage(stdout);
                return 0;
            case kHelpAll:
                Usage(stdout, true);
                return 0;
            case kComplete:
                // Name and value name are split by a tab, as in "--link", tab, "PATH"; an option
                // without a value has nothing after the tab. Rows without help text, this one
                // among them, are left out.
                for (const auto& o : kOptions) {
                    if (o.help) std::printf("--%s\t%s\n", o.long_name, o.value_name ? o.value_name : "");
                }
                return 0;
            case kVersion:
                std::printf("zarazoz232-adapter %s\n", ZARAZOZ_VERSION);
                return 0;
            default: break;
        }
    }
    // A feed_rate above 0 means --rate was given, since that option refuses 0.
    if (options.log_timing && options.feed_rate > 0) Fail("--log-timing and --rate exclude each other");
    if (!link.empty() && !options.listen_port.empty()) Fail("--link is for the pseudo-terminal, not --listen");
#if defined(_WIN32)
    if (!link.empty()) Fail("--link is for the pseudo-terminal, which Windows has not: use --listen [ADDR:]PORT");
    if (options.listen_port.empty()) Fail("Windows has no pseudo-terminals: give --listen [ADDR:]PORT");
#endif
    bool ecu_setting = false;
    // Looks at the options given and not at their values: 0 is both the default and a valid
    // setting, so --isotp-bs 0 without --isotp-ecu is still refused.
    for (const auto& o : words.options) ecu_setting = ecu_setting || o.def->key == kIsoTpBs || o.def->key == kIsoTpStMin;
    if (ecu_setting && !options.ecu) Fail("--isotp-bs and --isotp-stmin need --isotp-ecu");
    // `feed` is empty here only if --feed was not given, as that option refuses an empty word.
    if ((options.log_timing || options.feed_rate > 0 || options.feed_repeat != 1) && feed.empty()) {
        Fail("--rate, --repeat and --log-timing need --feed");
    }
    unsigned long skipped = 0;
    if (!feed.empty()) {
        // Read through once, to refuse a faulty file before anything starts;
        // the emulator reads it again as it sends.
        const auto file = zarazoz::tools::ReadFrameFile(feed, skip_unsupported, false);
        if (!file.error.empty()) Fail(file.error);
        options.feed = feed;
        // The emulator's own reading has to use the same setting as the pass above, or it would
        // stop at frames which that pass skipped.
        options.feed_skip_unsupported = skip_unsupported;
        skipped = file.skipped;
        // Goes to standard error, so that the device stays the first line on standard output,
        // where a script looks for it.
        if (skipped) std::fprintf(stderr, "zarazoz232-adapter: %s: skipped %lu frame(s) the adapter cannot carry\n", feed.c_str(), skipped);
    }

    zarazoz::adapter::Emulator emulator(options);
    // Has to come before the link, which needs the device's name. Status 1 tells a missing device
    // or listener from bad arguments.
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232-adapter: %s\n", emulator.error().c_str());
        return 1;
    }
#if !defined(_WIN32)
    if (!link.empty()) {
        // Only a link an earlier emulator left, to a pseudo-terminal that is
        // gone, is replaced; anything else at PATH is the user's.
        if (zarazoz::tools::StaleLink(link)) unlink(link.c_str());
        // symlink() does not overwrite: whatever else is at the path makes it fail with EEXIST,
        // and the user's file stays as it was.
        if (symlink(emulator.device().c_str(), link.c_str()) != 0) {
            Fail("cannot link " + link + ": " + (errno == EEXIST ? std::string("it exists and is not a link this emulator left")
                                                                  : std::string(std::strerror(errno))));
        }
    }
    g_emulator = &emulator;
    // The flags stay zero, without SA_RESTART, so a signal interrupts a blocking wait instead of
    // letting it resume unseen.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // As dd does: the counts so far, and it goes on.
    sa.sa_handler = OnCountsAsked;
    sigaction(SIGUSR1, &sa, nullptr);
    // Has to be set before Run(), which calls it. It holds references to `emulator` and `options`,
    // both of which outlive the run.
    emulator.counts_asked = [&] { PrintCounts(emulator.counts(), options.corrupt_every != 0); };
    // A write to a connection or pipe whose reader has gone then fails with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
#else
    // Ctrl-C and Ctrl-Break, as SIGINT is on Linux.
    g_emulator = &emulator;
    signal(SIGINT, OnSignal);
    signal(SIGBREAK, OnSignal);
#endif

    // Printed only when the link and the handlers are in place, so a script that waits for this
    // line can use the link or send a signal at once. With --listen and port 0 it is also how the
    // caller learns the port.
    std::printf("%s\n", emulator.device().c_str());
    std::fflush(stdout);
    // Blocks until a signal stops it or --vanish-after takes effect; the steps below run in both
    // cases, and the status is 0.
    emulator.Run();
    g_emulator = nullptr;
#if !defined(_WIN32)
    if (!link.empty()) {
        char target[256] = {};
        // Removes the link only while it still leads to this emulator's device, since another may
        // have taken the path meanwhile. readlink() writes no closing NUL: the zeroed array and
        // the size less one supply it. A link that is gone gives -1 and is left at that.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && emulator.device() == target) unlink(link.c_str());
    }
#endif

    PrintCounts(emulator.counts(), options.corrupt_every != 0);
    return 0;
}
