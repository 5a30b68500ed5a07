/*
 * Turns the command line into one checked Settings, or ends the process with a message.
 * ParseArguments walks argv twice: first to find the command, since some options mean different
 * things to different commands, then to look each word up in the kOptions table and run the
 * matching row's handler on the Settings. The words after isotp leave this path and go to
 * ParseIsoTp, which has a small grammar of its own. Rules that tie several options together are
 * tested last, when the order they were typed in no longer matters. Handlers report bad input
 * through BadUsage, which does not return, so they pass no error back.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/arguments.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

namespace {

using tools::ParseUnsigned;

// The caller picks the stream: stdout when help was asked for, stderr when the command is missing,
// so that piped output does not fill with help text. The text goes out through fputs, so a percent
// sign in it needs no escaping.
void Usage(FILE* to) {
    std::fputs(
        "Usage: zarazoz232 [OPTION]... send FRAME...|-\n"
        "  or:  zarazoz232 [OPTION]... dump [FILTER]...\n"
        "  or:  zarazoz232 [OPTION]... play FILE [PORT=INTERFACE]...\n"
        "  or:  zarazoz232 [OPTION]... gen\n"
        "  or:  zarazoz232 [OPTION]... sequence [-r]\n"
        "  or:  zarazoz232 [OPTION]... isotp send|recv|request|dump [ISOTP-OPTION]... [HEX]\n"
#if !defined(_WIN32)
        "  or:  zarazoz232 demo\n"
#endif
        "Send, print and replay CAN frames through the ZARAZOZ232 module and its\n"
        "serial library, with the habits of can-utils' cansend, candump, canplayer,\n"
        "cangen and cansequence.\n"
        "Options may stand before or after the command.\n"
        "\n"
        "Commands:\n"
        "  send FRAME...         send frames, as cansend: 1230211AA (the module's frame\n"
        "                        text) or 123#11AA (can-utils' form, also 123#11.AA)\n"
        "  send -                send the frames of standard input, one a line (both\n"
        "                        notations and candump log lines), through one Open\n"
        "  dump [FILTER]...      print received frames, as candump\n"
        "  play FILE             send the frames of a log or frame file with its timing,\n"
        "                        as canplayer; PORT=INTERFACE words (COM1=can0) send only\n"
        "                        the log's frames of those interfaces\n"
        "  gen                   generate frames, as cangen\n"
        "  sequence              send frames whose first byte counts 0, 1, ... 255, 0, ...;\n"
        "                        with -r receive them and report every gap, repeat or\n"
        "                        reordering, as cansequence\n"
        "  isotp send HEX        send one ISO-TP message of 1 to 4095 bytes (22F190 or\n"
        "                        22 F1 90), as isotpsend\n"
        "  isotp recv            receive ISO-TP messages and print each, as isotprecv\n"
        "  isotp request HEX     send a message and print the reply, in one process\n"
        "  isotp dump            decode the ISO-TP frames on the bus, as isotpdump\n"
#if !defined(_WIN32)
        "  demo                  try it all against a built-in emulator\n"
#endif
        "\n"
        "Options:\n"
#if defined(_WIN32)
        "  -p, --port COMn|PATH  the adapter's port (default COM1), or its device\n"
#else
        "  -p, --port COMn|PATH  the adapter's port (default COM1), or its device, such\n"
        "                        as /dev/ttyUSB0\n"
#endif
        "  -s, --selector N      the module's port selector instead (COMn is selector n+4)\n"
        "  -b, --baud N          line setting, the baud rate (default 115200)\n"
        "  -w, --wait MS         send: wait this long for each frame's echo and print it\n"
        "  -t a|d|z|A            dump: time stamps: absolute, delta, from the first frame,\n"
        "                        absolute with date\n"
        "  -t                    play: ignore the log's time stamps, send back to back\n"
        "  -L                    dump: candump log lines, (time) COM1 123#11AA\n"
        "  -l                    dump: write them to candump-YYYY-MM-DD_HHMMSS.log instead\n"
        "  -n COUNT              dump, sequence -r: stop after COUNT frames; play, gen,\n"
        "                        sequence: send at most COUNT (default: without end)\n"
        "  -T MS                 dump: end after MS milliseconds without a frame\n"
        "  -a                    dump: add candump's ASCII column\n"
        "  -I FILE               play: the file, as canplayer names it\n"
        "  -l NUM|i              play: send the file NUM times, or for ever (i)\n"
        "  -g MS                 gen: the gap between frames (default 200; 0: as fast as\n"
        "                        the line takes); play: a fixed gap instead of the log's;\n"
        "                        sequence: the gap (default 0)\n"
        "  -v                    gen, play: print each frame sent, as candump\n"
        "  -I ID|r|i             gen: the identifier, fixed (hex), random or incrementing\n"
        "  -L LEN|r|i            gen: the length, 0 to 8 (default: the data's, else random)\n"
        "  -D HEX|r|i            gen: the data, fixed, random, or counting up in the first\n"
        "                        bytes (default random)\n"
        "  -i ID                 sequence: the identifier (default 2)\n"
        "  -r                    sequence: receive and check instead of sending\n"
        "  -e                    sequence -r: end with exit 1 at the first error\n"
        "  --skip-unsupported    send, play: skip frames the adapter cannot carry, and\n"
        "                        count them\n"
        "  -h, --help            print this help\n"
        "  --version             print the version\n"
        "\n"
        "ISO-TP options (after the word isotp; the options above go before it):\n"
        "  -s TXID               the identifier messages are sent on (hex, up to 7FF)\n"
        "  -d RXID               the identifier they are received on; dump: the pair's\n"
        "                        other identifier (without -s and -d, every frame)\n"
        "  -p PAD                pad every frame to 8 bytes with PAD (hex)\n"
        "  -t MS                 the wait for each flow control (N_Bs) or consecutive\n"
        "                        frame (N_Cr), and for a reply (default 1000)\n"
        "  -b BS                 recv: the block size asked for in flow control (default 0)\n"
        "  -m STMIN              recv: the STmin asked for, as on the wire: 00-7F\n"
        "                        milliseconds, F1-F9 100-900 microseconds (default 00)\n"
        "  -n COUNT              recv: messages to receive (default 1, 0 for ever)\n"
        "\n"
        "Filters:\n"
        "  id:mask               passes a frame when received & mask == id & mask (hex)\n"
        "  id~mask               passes a frame when it does not\n"
        "  Any one filter passes a frame; several may be given, or one comma list. The\n"
        "  module filters nothing: the filters are applied here.\n"
        "\n"
        "Frames the adapter cannot carry (29-bit identifiers, remote, error and CAN FD\n"
        "frames, more than 8 data bytes, identifiers above 7FF) are refused with their\n"
        "reason. SIGINT, SIGTERM and SIGHUP end a command as Close does: the port gets\n"
        "its settings back.\n"
        "\n"
        "Environment:\n"
#if defined(_WIN32)
        "  DEVO232_COMn          the device of port COMn (default \\\\.\\COMn)\n"
#else
        "  DEVO232_COMn          the device of port COMn (default /dev/ttyS{n-1})\n"
#endif
        "\n"
        "Exit status:\n"
        "  0 done (also when a signal ended it), 1 a failure it has reported (the port,\n"
        "  the adapter, the output), 2 bad arguments or an unreadable file.\n"
        "\n"
        "Examples:\n"
        "  zarazoz232 -p /dev/ttyUSB0 dump\n"
        "                        print what an adapter on /dev/ttyUSB0 receives\n"
        "  zarazoz232 -w 500 send 123#11AA 7DF#0201\n"
        "                        send two frames, printing each one's echo\n"
        "  zarazoz232 dump -L -n 100 123:7FF > bus.log\n"
        "                        log 100 frames of identifier 123 as candump -L does\n"
        "  zarazoz232 play bus.log\n"
        "                        send them again with the log's timing\n"
        "  zarazoz232 isotp request -s 7E0 -d 7E8 22F190\n"
        "                        ask an ECU for its VIN by UDS and print the reply\n",
        to);
}

// Holds demo on every platform, though the help hides it on Windows: the word is then recognised
// as a command there too, and ParseArguments can refuse it with its own reason. A new command has
// to be added here, or the first pass calls it unknown.
bool IsCommand(const std::string& word) {
    return word == "send" || word == "dump" || word == "play" || word == "gen" || word == "sequence" ||
           word == "isotp" || word == "demo";
}

// The bound of 7FF is what makes the narrowing cast lossless; a value that fails to parse ends the
// process before the cast is reached.
std::uint32_t Identifier(const std::string& option, const std::string& v) {
    unsigned long long n = 0;
    if (!tools::ParseHex(v, 3, 0x7FF, n)) BadUsage(option + " takes an 11-bit identifier in hex, up to 7FF: " + v);
    return static_cast<std::uint32_t>(n);
}

std::uint8_t Byte(const std::string& option, const std::string& v) {
    unsigned long long n = 0;
    if (!tools::ParseHex(v, 2, 0xFF, n)) BadUsage(option + " takes a byte in hex, 00 to FF: " + v);
    return static_cast<std::uint8_t>(n);
}

// The words after "isotp": its action and isotp-tools' own options.
void ParseIsoTp(int argc, char** argv, int first, Settings& s) {
    // The general options before the word isotp are not seen here; ParseArguments handles those
    // itself. So -p is padding in this loop and the port in the other, and -t, -b and -s change
    // their meaning likewise.
    auto& t = s.isotp;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the loop's own index on to the value, so the value is not read again as a word.
        // Call it once for an option: a second call would swallow the word after it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) BadUsage(a + " needs a value");
            return argv[++i];
        };
        unsigned long long n = 0;
        // The action has to be the first word, because the branches for -p, -b, -m, -n and plain
        // words test it to decide whether they apply.
        if (t.action.empty()) {
            if (a != "send" && a != "recv" && a != "request" && a != "dump") {
                BadUsage("isotp takes send, recv, request or dump: " + a);
            }
            t.action = a;
        } else if (a == "-s") {
            t.source = Identifier(a, value());
        } else if (a == "-d") {
            t.destination = Identifier(a, value());
        } else if (a == "-p") {
            if (t.action == "dump") BadUsage("-p applies to isotp send, recv and request");
            t.padding = Byte(a, value());
        } else if (a == "-t") {
            const std::string v = value();
            // Zero is refused, so the wait is at least one millisecond; the upper bound keeps the
            // cast to unsigned lossless.
            if (!ParseUnsigned(v, 0x7FFFFFFF, n) || n == 0) BadUsage("-t takes milliseconds from 1: " + v);
            t.timeout_ms = static_cast<unsigned>(n);
        } else if (a == "-b" || a == "-m") {
            // Tested before the value is read, so "isotp send -b" complains that -b is for recv
            // rather than that its value is missing.
            if (t.action != "recv") BadUsage(a + " applies to isotp recv only");
            const std::string v = value();
            (a == "-b" ? t.block_size : t.st_min) = Byte(a, v);
        } else if (a == "-n") {
            if (t.action != "recv") BadUsage("-n applies to isotp recv only");
            const std::string v = value();
            // Zero is let through here, unlike for -t, since it stands for receiving without end.
            // The bound fits a long long, so the count cannot turn negative in the cast.
            if (!ParseUnsigned(v, 0x7FFFFFFFFFFFull, n)) BadUsage("-n takes a count of messages: " + v);
            t.count = static_cast<long long>(n);
        } else if (!a.empty() && a[0] == '-') {
            BadUsage("unknown isotp option " + a + " (--help lists them)");
        } else if ((t.action == "send" || t.action == "request") && t.message.empty()) {
            // The message is only gathered here, not checked to be hex. The words 22, F1 and 90
            // come in one by one: the first is stored as it is, the others are appended with a
            // space, giving "22 F1 90".
            t.message = a;
        } else if (t.action == "send" || t.action == "request") {
            t.message += " " + a;  // "22 F1 90" written as words
        } else {
            BadUsage("isotp " + t.action + " takes no more words: " + a);
        }
    }
    if (t.action.empty()) BadUsage("isotp needs send, recv, request or dump");
    // These test whether the optionals hold a value, not what the value is, so identifier 0 counts
    // as given.
    if (t.action != "dump" && (!t.source || !t.destination)) {
        BadUsage("isotp " + t.action + " needs -s TXID and -d RXID");
    }
    // Only dump can get here with one of the two unset, as the check above has already stopped the
    // other actions; that is why the message can name dump outright.
    if (t.source.has_value() != t.destination.has_value()) BadUsage("isotp dump takes -s and -d together");
    if ((t.action == "send" || t.action == "request") && t.message.empty()) {
        BadUsage("isotp " + t.action + " needs the message in hex, such as 22F190");
    }
}

// One field of gen: r, i or hexadecimal within `max` (data, max 0: up to 8
// whole bytes).
bool GenField(const std::string& v, unsigned long long max) {
    // The letters are tested before the hex parse, as neither is a hex digit. The value itself is
    // thrown away: the caller stores the text, and this only says whether it is acceptable.
    if (v == "r" || v == "i") return true;
    unsigned long long n = 0;
    // Sixteen digits are eight bytes, the most a classic CAN frame carries. Two digits make a
    // byte, so 11AA passes as two bytes while 1AA is refused for its odd length.
    if (max == 0) return tools::ParseHex(v, 16, ~0ull, n) && v.size() % 2 == 0;
    return tools::ParseHex(v, 16, max, n);
}

std::optional<Filter> ParseFilter(const std::string& text) {
    // Splits at the first separator and wants 1 to 8 characters on each side. For 123:7FF the
    // separator is at 3 and the size is 7, which leaves 7 - 3 - 1 = 3 characters of mask.
    const auto at = text.find_first_of(":~");
    if (at == std::string::npos || at == 0 || at + 1 == text.size() || at > 8 || text.size() - at - 1 > 8) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Also catches a second separator, as in 123:7FF:1, because only the first one is exempt.
        // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (i != at && !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    Filter f;
    // stoul cannot throw here: both parts are known to be non-empty, all hex digits and at most 8
    // long, so each fits in 32 bits.
    f.id = static_cast<std::uint32_t>(std::stoul(text.substr(0, at), nullptr, 16));
    f.mask = static_cast<std::uint32_t>(std::stoul(text.substr(at + 1), nullptr, 16));
    f.inverted = text[at] == '~';
    return f;
}

// Both slashes count on every platform, and Settings::Interface splits on the same pair. A bare
// name such as ttyUSB0 has neither, so -p refuses it unless it is a COM port.
bool IsDevicePath(const std::string& port) { return port.find_first_of("/\\") != std::string::npos; }

}  // namespace

// Declared in the header, which is why the helpers above can call it. Being noreturn, it lets
// callers go straight on to use the value they have just checked. The message is passed as an
// argument and not as the format, since it often holds the user's own words, percent signs
// included.
[[noreturn]] void BadUsage(const std::string& message) {
    std::fprintf(stderr, "zarazoz232: %s\n", message.c_str());
    std::exit(2);
}

std::string Settings::Interface() const {
    // With /dev/ttyUSB0 the last slash is at 4 and the name is ttyUSB0. A device that ends in a
    // slash leaves nothing after it, and the port name is used instead, so the label does not come
    // out empty.
    if (device.empty()) return port;
    const auto slash = device.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? device : device.substr(slash + 1);
    return last.empty() ? port : last;
}

namespace {

// What an option does with its value ("" for a flag), once its command allows it.
using Apply = void (*)(Settings& s, const std::string& option, const std::string& value);

// One meaning of one option. Both passes of ParseArguments read these rows: the first to tell
// values from command words, the second to find the row for the command and call its handler.
struct Option {
    const char* name;
    const char* long_name;  // nullptr: none
    const char* command;    // the one command this meaning is for; nullptr: every command
    bool takes_value;
    // A null handler sends the option to ApplyShared, which then has to know it by name.
    Apply apply;
    // Written -tA as well as -t A; the next word is its value in the first
    // pass only when it is one of these letters.
    const char* attached_values = nullptr;
};

// The maximum is chosen by each caller to fit the field it assigns, which is what makes the casts
// around these calls lossless. The complaint should end in a colon and a space, as the user's text
// is joined straight on to it.
unsigned long long Number(const std::string& v, unsigned long long max, const std::string& complaint) {
    unsigned long long n = 0;
    if (!ParseUnsigned(v, max, n)) BadUsage(complaint + v);
    return n;
}

// Every option, one row for each meaning: where an option means one thing to
// one command and another to the next (-t, -L, -l, -I), it has a row for
// each, and the rows' order is the order "applies to" lists them in.
const Option kOptions[] = {
    {"-p", "--port", nullptr, true,
     [](Settings& s, const std::string&, const std::string& port) {
         unsigned long long n = 0;
         // The COM form is tried first. The number is written back without leading zeros, so COM01
         // is stored as COM1.
         if (tools::ParseComPort(port, n)) {
             // COM01 is COM1, for the module's port name and for every label.
             s.port = "COM" + std::to_string(n);
             s.selector = SelectorFor(static_cast<unsigned>(n));
             // Lets the last -p win: without this, "-p /dev/ttyUSB0 -p COM2" would keep the path
             // beside the new port.
             s.device.clear();
         } else if (IsDevicePath(port)) {
             // Only the device changes. Port and selector stay as they were, COM1 and 5 by
             // default, and the path becomes the device that port is mapped to.
             s.device = port;
         } else {
             BadUsage(port + ": a port is COM and a number, such as COM1, or a device path");
         }
         s.port_given = true;
     }},
    {"-s", "--selector", nullptr, true,
     [](Settings& s, const std::string&, const std::string& v) {
         // Sets the port name along with the number, so the two stay in step, just as -p COMn sets
         // the selector along with the name.
         s.selector = static_cast<std::uint16_t>(Number(v, 65535, "a selector is a number up to 65535: "));
         s.port = PortNameFor(s.selector);
         s.selector_given = true;
     }},
    {"-b", "--baud", nullptr, true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.baud = static_cast<unsigned>(Number(v, 0xFFFFFFFFu, "the baud rate is a number: "));
     }},
    {"-w", "--wait", "send", true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.wait_ms = static_cast<unsigned>(Number(v, 0xFFFFFFFFu, "-w takes milliseconds: "));
     }},
    {"-n", nullptr, "dump", true, nullptr},
    {"-n", nullptr, "play", true, nullptr},
    {"-n", nullptr, "gen", true, nullptr},
    {"-n", nullptr, "sequence", true, nullptr},
    {"-t", nullptr, "dump", true,
     [](Settings& s, const std::string&, const std::string& mode) {
         // The length test comes first, so mode[0] is read only for a string of exactly one
         // character. An empty mode means -t was the last word, and the message then leaves out
         // the colon and the value.
         if (mode.size() != 1 || std::string("adzA").find(mode[0]) == std::string::npos) {
             BadUsage("-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date)" +
                      (mode.empty() ? std::string() : ": " + mode));
         }
         s.time_mode = mode[0];
     },
     "adzA"},
    {"-t", nullptr, "play", false,
     [](Settings& s, const std::string& option, const std::string&) {
         // play's -t takes no value, yet its row also matches the attached form, so that -tA after
         // play gets this message instead of "unknown option". The option parameter holds the
         // whole word as typed.
         if (option != "-t") BadUsage("play takes a plain -t, to ignore the time stamps: " + option);
         s.ignore_timestamps = true;
     },
     "adzA"},
    {"-L", nullptr, "dump", false, [](Settings& s, const std::string&, const std::string&) { s.log_lines = true; }},
    {"-L", nullptr, "gen", true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.gen_length = v;
         // The text is stored before it is checked, which does no harm because a refusal ends the
         // process. Digits 0 to 8 read the same in hex and decimal, so the hex check serves for a
         // length too.
         if (!GenField(v, 8)) BadUsage("-L takes a length from 0 to 8, r or i: " + v);
     }},
    {"-l", nullptr, "dump", false, [](Settings& s, const std::string&, const std::string&) { s.log_file = true; }},
    {"-l", nullptr, "play", true,
     [](Settings& s, const std::string&, const std::string& v) {
         unsigned long long n = 0;
         if (v == "i") {
             // Minus one stands for endless and can come only from the letter i, because a typed
             // number has to be from 1 up.
             s.count_loops = -1;
         } else if (!ParseUnsigned(v, 0x7FFFFFFF, n) || n == 0) {
             BadUsage("-l takes a number of loops from 1, or i for ever: " + v);
         } else {
             s.count_loops = static_cast<long long>(n);
         }
     }},
    {"-I", nullptr, "gen", true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.gen_id = v;
         if (!GenField(v, 0x7FF)) BadUsage("-I takes an identifier up to 7FF, r or i: " + v);
     }},
    {"-I", nullptr, "play", true,
     [](Settings& s, const std::string&, const std::string& file) { s.words.push_back(file); }},
    {"-D", nullptr, "gen", true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.gen_data = v;
         if (!GenField(v, 0)) BadUsage("-D takes up to 8 data bytes in hex, r or i: " + v);
     }},
    {"-g", nullptr, "gen", true, nullptr},
    {"-g", nullptr, "play", true, nullptr},
    {"-g", nullptr, "sequence", true, nullptr},
    {"-v", nullptr, "gen", false, nullptr},
    {"-v", nullptr, "play", false, nullptr},
    {"-i", nullptr, "sequence", true,
     [](Settings& s, const std::string&, const std::string& v) {
         unsigned long long n = 0;
         if (!tools::ParseHex(v, 16, 0x7FF, n)) BadUsage("-i takes an identifier up to 7FF: " + v);
         s.sequence_id = static_cast<std::uint32_t>(n);
     }},
    {"-r", nullptr, "sequence", false, [](Settings& s, const std::string&, const std::string&) { s.receive = true; }},
    {"-e", nullptr, "sequence", false,
     [](Settings& s, const std::string&, const std::string&) { s.stop_at_error = true; }},
    {"-T", nullptr, "dump", true,
     [](Settings& s, const std::string&, const std::string& v) {
         s.idle_ms = static_cast<long long>(Number(v, 0x7FFFFFFFFFFFull, "-T takes milliseconds: "));
     }},
    {"-a", nullptr, "dump", false, [](Settings& s, const std::string&, const std::string&) { s.ascii = true; }},
    {"--skip-unsupported", nullptr, "send", false, nullptr},
    {"--skip-unsupported", nullptr, "play", false, nullptr},
};

// The options that mean the same to several commands: one handler for their rows.
void ApplyShared(Settings& s, const std::string& option, const std::string& v) {
    // Serves the rows whose handler is null. A new row of that kind needs a branch here too, or
    // its option would be accepted and then do nothing.
    if (option == "-n") {
        // The default count of -1 means no limit; a typed count cannot reach it, as the bound
        // stays well inside a long long.
        s.count = static_cast<long long>(Number(v, 0x7FFFFFFFFFFFull, "-n takes a count of frames: "));
    } else if (option == "-g") {
        s.gap_ms = static_cast<unsigned>(Number(v, 0xFFFFFFFFu, "-g takes milliseconds: "));
        // Tells a typed -g from the default gap, which the number alone cannot do: "-g 200" sets
        // the same 200 the field starts with. The sequence -r check depends on this.
        s.gap_given = true;
    } else if (option == "-v") {
        s.verbose = true;
    } else if (option == "--skip-unsupported") {
        s.skip_unsupported = true;
    }
}

// Whether `word` is this row's option: by name, or for -t also with its value attached.
bool Names(const Option& o, const std::string& word) {
    if (word == o.name || (o.long_name && word == o.long_name)) return true;
    // A prefix match, so -tA and also a wrong -tx find the -t rows, and the handler can complain
    // about the letter.
    return o.attached_values && word.rfind(o.name, 0) == 0;
}

// The first pass looks for the command only: whether the word after `word`
// is its value, whatever the command turns out to be. An option with one
// meaning that takes a value takes it whatever it says; one whose meaning
// depends on the command never takes a command word.
bool NextIsValue(const std::string& word, const char* next) {
    const Option* first = nullptr;
    bool one_meaning = true, any_value = false;
    for (const Option& o : kOptions) {
        // Compares whole names rather than calling Names: -tA already carries its value, so it
        // must not claim the next word as well.
        if (word != o.name && !(o.long_name && word == o.long_name)) continue;
        if (o.attached_values) {
            // "-t d dump" skips the d, while "-t play" leaves play to be found as the command. The
            // length test also keeps out an empty word, whose first character is the terminator,
            // which strchr would report as found.
            return next && std::strlen(next) == 1 && std::strchr(o.attached_values, next[0]) != nullptr;
        }
        if (!first) first = &o;
        // Handlers are compared as well as takes_value. Both -I rows take a value but handle it
        // differently, so -I counts as having two meanings; the four -n rows share a null handler
        // and count as one.
        one_meaning = one_meaning && o.takes_value == first->takes_value && o.apply == first->apply;
        any_value = any_value || o.takes_value;
    }
    if (!any_value || next == nullptr) return false;
    // So "-p dump" takes dump as the port's text, whereas in "-l dump" the word stays free to be
    // the command, since for dump -l is a plain flag.
    return one_meaning || !IsCommand(next);
}

}  // namespace

// Options may stand before or after the command, as can-utils users write
// them; what -t means depends on the command, so that is found first.
Settings ParseArguments(int argc, char** argv) {
    // The first pass settles only the command, help and version. Unknown options slip through it
    // and are reported by the second pass, which knows the command.
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            // Output is buffered, so a full disk may show only at the flush. Checking it makes
            // "--help > file" end with 1 when the text did not get there.
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
        }
        if (a == "--version") {
            std::printf("zarazoz232 %s\n", ZARAZOZ_VERSION);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
        }
        // Skips the value so that it is taken neither for the command nor for an unknown one: in
        // "-n 100 dump" the 100 is passed over and dump is found.
        if (NextIsValue(a, i + 1 < argc ? argv[i + 1] : nullptr)) {
            ++i;
        } else if (s.command.empty() && IsCommand(a)) {
            s.command = a;
        } else if (s.command.empty() && !a.empty() && a[0] != '-') {
            BadUsage("unknown command " + a + " (send, dump, play, gen, sequence, isotp" +
#if defined(_WIN32)
                     std::string(")")
#else
                     std::string(" or demo)")
#endif
            );
        }
    }
    // Reached with no words at all or with options only. The full help goes to stderr and the
    // status is 2, as for other bad arguments.
    if (s.command.empty()) {
        Usage(stderr);
        std::exit(2);
    }
    // After "isotp" the words are isotp-tools' own: -s, -d, -p, -t, -b mean
    // there what they mean to isotpsend and isotprecv.
    int isotp_at = argc;
    for (int i = 1; s.command == "isotp" && i < argc; ++i) {
        if (std::string(argv[i]) == "isotp") {
            isotp_at = i;
            break;
        }
    }
    if (isotp_at < argc) {
        // ParseIsoTp takes everything after the word isotp. Cutting argc down to end with that
        // word keeps the second pass from reading the same options with their general meaning.
        ParseIsoTp(argc, argv, isotp_at + 1, s);
        argc = isotp_at + 1;
    }
#if defined(_WIN32)
    if (s.command == "demo") BadUsage("demo needs the emulator, which runs on Linux only");
#endif
    const std::string& c = s.command;
    bool command_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const Option* named = nullptr;  // the option's first row
        const Option* meant = nullptr;  // its row for this command
        for (const Option& o : kOptions) {
            // Goes through the whole table, as both the first row with this name and the first row
            // fitting the command are wanted. With "-L" after gen these are different rows: dump's
            // is named, gen's is meant.
            if (!Names(o, a)) continue;
            if (!named) named = &o;
            if (!meant && (!o.command || c == o.command)) meant = &o;
        }
        // The option exists but not for this command. A row without a command fits every command,
        // so the rows listed here all have one, and o.command is not null when it is appended.
        // Comparing short names also makes --wait find its row.
        if (named && !meant) {
            std::string list;
            for (const Option& o : kOptions) {
                if (std::strcmp(o.name, named->name) == 0) list += std::string(list.empty() ? "" : " and ") + o.command;
            }
            // -tx is -t's, as written.
            BadUsage((named->attached_values ? std::string(named->name) : a) + " applies to " + list + " only");
        }
        if (meant) {
            std::string value;
            // For -tA the name is 2 characters long, so the value is what follows, "A". For a lone
            // -t the next word is taken only if this command's row wants a value.
            if (meant->attached_values && a.size() > std::strlen(meant->name)) {
                value = a.substr(std::strlen(meant->name));
            } else if (meant->attached_values) {
                // A missing value is the option's own complaint, not "needs a value".
                if (meant->takes_value && i + 1 < argc) value = argv[++i];
            } else if (meant->takes_value) {
                if (i + 1 >= argc) BadUsage(a + " needs a value");
                value = argv[++i];
            }
            (meant->apply ? meant->apply : ApplyShared)(s, a, value);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            BadUsage("unknown option " + a + " (--help lists them)");
        } else if (a == c && !command_seen) {
            command_seen = true;
        } else if (c == "dump") {
            // For 123:7FF,200~700 the first comma is at 7, so the first piece is 123:7FF and start
            // becomes 8; no further comma is found, the end is the size, 15, and start becomes 16,
            // which stops the loop. Because start may equal the size, a trailing comma yields an
            // empty piece, which is refused as a filter.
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
        } else if (c == "demo" || c == "gen" || c == "sequence") {
            BadUsage(c + " takes no arguments: " + a);
        } else if (c == "play" && a.find('=') != std::string::npos) {
            // COM1=can0: the log's can0 goes to the port.
            const auto eq = a.find('=');
            // The first equals sign splits the word, so the interface part may hold another. A log
            // whose name contains one cannot be given as a plain word, but -I puts its file
            // straight into words without coming through here.
            const std::string port = a.substr(0, eq), from = a.substr(eq + 1);
            if (from.empty() || port.empty()) BadUsage("a mapping is PORT=INTERFACE, such as COM1=can0: " + a);
            s.mappings.push_back({port, from});
        } else {
            s.words.push_back(a);
        }
    }
    // Each of the two sets the port name, or the device, that the other would change, so together
    // they would depend on their order.
    if (s.port_given && s.selector_given) BadUsage("give the port either as -p COMn or as -s N, not both");
    if (s.log_lines && s.log_file) BadUsage("-L prints log lines, -l writes them to a file: one of them");
    if ((s.log_lines || s.log_file) && s.time_mode) {
        BadUsage("-L and -l write log lines, which carry their own time stamps: no -t");
    }
    if (c == "send" && s.words.empty()) BadUsage("send needs at least one frame");
    // A file given with -I and one given as a plain word land in the same list, so giving both is
    // refused as well as giving none.
    if (c == "play" && s.words.size() != 1) BadUsage("play takes one file");
    if (c == "sequence" && s.stop_at_error && !s.receive) BadUsage("-e applies to sequence -r only");
    if (c == "sequence" && s.receive && s.gap_given) BadUsage("-g applies to sending, not to sequence -r");
    // A lone "-" reads standard input. Mixed with frames it is refused, wherever it stands among
    // them.
    if (c == "send" && s.words.size() > 1 &&
        std::find(s.words.begin(), s.words.end(), "-") != s.words.end()) {
        BadUsage("send - reads its frames from standard input: no other frames");
    }
    return s;
}

}  // namespace zarazoz::host
