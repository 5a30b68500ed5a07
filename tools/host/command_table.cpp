#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "command.h"
#include "common/arguments.h"
#include "network_address.h"
#include "serial_device.h"
#include "zarazoz232_loader.h"

namespace zarazoz::host {

namespace {

using tools::OptionDef;

enum : int { kVersionKey = tools::kLongOnly + 100, kHelpAllKey, kCompleteKey, kNoChecksumKey };

const OptionDef kPortOption{'p', "port", "COMn|PATH",
#if defined(_WIN32)
                             "the adapter's port (default COM1), its device, or a\nnetwork port rfc2217://HOST:PORT or socket://HOST:PORT"};
#else
                             "the adapter's port (default COM1), its device, such as\n/dev/ttyUSB0, or a network port rfc2217://HOST:PORT or\nsocket://HOST:PORT"};
#endif
const OptionDef kSelectorOption{'s', "selector", "N", "the module's port selector instead (COMn is selector n+4)"};
const OptionDef kBaudOption{'b', "baud", "N", "line setting, the baud rate (default 115200)"};
const OptionDef kNoChecksumOption{kNoChecksumKey, "no-checksum-check", nullptr,
                                   "take lines from the adapter whose checksum fails, as the\n"
                                   "module does for hosts that do not ask it to check"};
const OptionDef kHelpOption{'h', "help", nullptr, "print this help"};
const OptionDef kVersionOption{kVersionKey, "version", nullptr, "print the version"};
// For the manual page and the completion; not in the help.
const OptionDef kHelpAllOption{kHelpAllKey, "help-all", nullptr, nullptr};
const OptionDef kCompleteOption{kCompleteKey, "complete", "WHAT", nullptr};

const std::vector<const OptionDef*> kPortOptions{&kPortOption, &kSelectorOption, &kBaudOption, &kNoChecksumOption};

std::vector<const OptionDef*> ToolOptions() {
    std::vector<const OptionDef*> all = kPortOptions;
    for (const OptionDef* o : {&kHelpOption, &kVersionOption, &kHelpAllOption, &kCompleteOption}) all.push_back(o);
    return all;
}

// What a command reads its words against: its own options, the tool's port
// options where they mean the same, and --help.
std::vector<const OptionDef*> OptionsOf(const Command& c) {
    std::vector<const OptionDef*> all;
    for (const OptionDef& o : c.options) all.push_back(&o);
    if (c.takes_port_options) all.insert(all.end(), kPortOptions.begin(), kPortOptions.end());
    all.push_back(&kHelpOption);
    return all;
}

const Command* Find(const std::string& name) {
    for (const Command* c : Commands()) {
        if (name == c->name) return c;
    }
    return nullptr;
}

std::string CommandList() {
    std::string list;
    const auto& all = Commands();
    for (std::size_t i = 0; i < all.size(); ++i) {
        list += all[i]->name;
        if (i + 2 < all.size()) list += ", ";
        else if (i + 2 == all.size()) list += " or ";
    }
    return list;
}

std::string VersionText() { return std::string("zarazoz232 ") + ZARAZOZ_VERSION + "\n"; }

[[noreturn]] void Exit(FILE* to, const std::string& text, int status) {
    std::fputs(text.c_str(), to);
    std::exit(std::fflush(to) == 0 && !std::ferror(to) ? status : 1);
}

std::string UsageLine(const Command& c, bool first) {
    std::string line = std::string(first ? "Usage: " : "  or:  ") + "zarazoz232 " +
                       (c.takes_port_options || !c.options.empty() ? "[OPTION]... " : "") + c.name;
    if (*c.operands) line += std::string(" ") + c.operands;
    return line + "\n";
}

std::string UsageLines() {
    std::string text;
    bool first = true;
    for (const Command* c : Commands()) {
        text += UsageLine(*c, first);
        first = false;
    }
    return text;
}

std::string CommandHelp(const Command& c) {
    std::string text = UsageLine(c, true);
    text += std::string(c.summary) + ".\n\nOptions:\n" + tools::OptionHelp(OptionsOf(c));
    if (c.notes) text += std::string("\n") + c.notes;
    return text;
}

// The help; for the manual page (help2man reads it) each command's options
// follow the tool's as a section of their own, and the exit status stands
// in a section of the page's own.
std::string ToolHelp(bool manual = false) {
    std::string text = UsageLines();
    text +=
        "Send, print and replay CAN frames through the ZARAZOZ232 module and its\n"
        "serial library, with the habits of can-utils' cansend, candump, canplayer,\n"
        "cangen and cansequence.\n"
        "\n"
        "Commands:\n";
    for (const Command* c : Commands()) {
        std::string head = std::string("  ") + c->name;
        text += head + std::string(24 - head.size(), ' ');
        for (const char* s = c->summary; *s; ++s) {
            text += *s;
            if (*s == '\n') text += std::string(24, ' ');
        }
        text += '\n';
    }
    text += "\nOptions:\n" + tools::OptionHelp({&kPortOption, &kSelectorOption, &kBaudOption, &kNoChecksumOption,
                                                 &kHelpOption, &kVersionOption});
    text +=
        "\n"
        "The port options may also stand after the command, except after isotp, whose\n"
        "-p, -s and -b are its own. Each command's options: zarazoz232 COMMAND --help.\n"
        "Frames the adapter cannot carry (29-bit identifiers, remote, error and CAN FD\n"
        "frames, more than 8 data bytes, identifiers above 7FF) are refused with their\n"
        "reason. SIGINT, SIGTERM and SIGHUP end a command as Close does: the port gets\n"
        "its settings back.\n";
    for (const Command* c : manual ? Commands() : std::vector<const Command*>{}) {
        text += std::string("\nzarazoz232 ") + c->name + (*c->operands ? " " : "") + c->operands + ":\n  ";
        for (const char* s = c->summary; *s; ++s) text += *s == '\n' ? std::string("\n  ") : std::string(1, *s);
        std::vector<const OptionDef*> own;
        for (const OptionDef& o : c->options) own.push_back(&o);
        text += ".\n\n" + tools::OptionHelp(own);
        if (c->notes) text += c->notes;
    }
    text +=
        "\n"
        "Environment:\n"
#if defined(_WIN32)
        "  DEVO232_COMn          the device of port COMn (default \\\\.\\COMn)\n"
#else
        "  DEVO232_COMn          the device of port COMn (default /dev/ttyS{n-1})\n"
#endif
        ;
    if (!manual) {
        text +=
            "\n"
            "Exit status:\n"
            "  0 done (also when a signal ended it), 1 a failure it has reported (the port,\n"
            "  the adapter, the output), 2 bad arguments or an unreadable file.\n";
    }
    text +=
        "\n"
        "Examples:\n"
#if defined(_WIN32)
        "  zarazoz232 -p COM3 dump\n"
        "                        print what an adapter on COM3 receives\n"
#else
        "  zarazoz232 -p /dev/ttyUSB0 dump\n"
        "                        print what an adapter on /dev/ttyUSB0 receives\n"
#endif
        "  zarazoz232 -p rfc2217://rig7:2000 dump\n"
        "                        the same for an adapter that ser2net serves on rig7\n"
        "  zarazoz232 send -w 500 123#11AA 7DF#0201\n"
        "                        send two frames, printing each one's echo\n"
        "  zarazoz232 dump -L -n 100 123:7FF > bus.log\n"
        "                        log 100 frames of identifier 123 as candump -L does\n"
        "  zarazoz232 play bus.log\n"
        "                        send them again with the log's timing\n"
        "  zarazoz232 isotp request -s 7E0 -d 7E8 22F190\n"
        "                        ask an ECU for its VIN by UDS and print the reply\n";
    return text;
}

// One line an option: its names as written, a tab, its value's name ("" for
// a flag), for the bash completion.
std::string CompletionList(const std::string& what) {
    std::vector<const OptionDef*> options;
    std::string text;
    if (what == "commands") {
        for (const Command* c : Commands()) text += std::string(c->name) + "\n";
        return text;
    }
    if (what == "tool") {
        options = {&kPortOption, &kSelectorOption, &kBaudOption, &kNoChecksumOption, &kHelpOption, &kVersionOption};
    } else if (const Command* c = Find(what)) {
        options = OptionsOf(*c);
        text += std::string("@operands\t") + (c->operand_words ? c->operand_words : "") + "\n";
    } else {
        BadUsage("--complete takes commands, tool or a command: " + what);
    }
    for (const OptionDef* o : options) {
        const char* value = o->value_name && !o->value_optional ? o->value_name : "";
        if (o->key < tools::kLongOnly) text += std::string("-") + static_cast<char>(o->key) + "\t" + value + "\n";
        if (o->long_name) text += std::string("--") + o->long_name + "\t" + value + "\n";
    }
    return text;
}

bool IsDevicePath(const std::string& port) { return port.find_first_of("/\\") != std::string::npos; }

void ApplyPortOption(PortSettings& p, const tools::ParsedOption& o) {
    switch (o.def->key) {
        case 'p': {
            unsigned long long n = 0;
            if (tools::ParseComPort(o.value, n)) {
                // COM01 is COM1, for the module's port name and for every label.
                p.port = "COM" + std::to_string(n);
                p.selector = SelectorFor(static_cast<unsigned>(n));
                p.device.clear();
            } else if (IsDevicePath(o.value)) {
                p.device = o.value;
            } else {
                BadUsage(o.value + ": a port is COM and a number, such as COM1, or a device path");
            }
            p.port_given = true;
            break;
        }
        case 's':
            p.selector = static_cast<std::uint16_t>(Number(o.value, 65535, "a selector is a number up to 65535: "));
            p.port = PortNameFor(p.selector);
            p.selector_given = true;
            break;
        case 'b':
            p.baud = static_cast<unsigned>(Number(o.value, 0xFFFFFFFFu, "the baud rate is a number: "));
            break;
        case kNoChecksumKey: p.verify_checksum = false; break;
        default: break;
    }
}

// What no Open could take is a bad argument, said before any Open: a
// selector that names no COMn, a malformed network port, a baud rate no
// serial device of this system is set to.
void CheckPort(const PortSettings& p) {
    if (p.selector_given && p.selector < 5) {
        BadUsage("-s takes a selector from 5 (COMn is selector n+4): " + std::to_string(p.selector));
    }
    std::string device = p.device;
    if (device.empty()) {
        const char* set = std::getenv(("DEVO232_" + p.port).c_str());
        device = set ? set : "";
    }
    if (devo232::LooksLikeNetworkAddress(device)) {
        devo232::NetworkAddress address;
        const std::string why = devo232::ParseNetworkAddress(device, address);
        // Named as given: the URL of -p, or COMn and the URL its setting holds.
        const std::string where = p.device.empty() ? p.port + " (" + device + ")" : device;
        if (!why.empty()) BadUsage(where + ": " + why + " (a network port is rfc2217://HOST:PORT or socket://HOST:PORT)");
        return;  // a server takes any rate the line does
    }
    if (!devo232::BaudSupported(p.baud)) {
        BadUsage("-b " + std::to_string(p.baud) + ": no serial device here takes that baud rate (such as 9600, 57600, "
                 "115200)");
    }
}

bool IsPortOption(const tools::ParsedOption& o) {
    for (const OptionDef* p : kPortOptions) {
        if (o.def == p) return true;
    }
    return false;
}

// The words read against `options`; a problem is said in one line. An
// option that another command takes is said to apply there.
tools::ParsedWords Read(const std::vector<std::string>& words, const std::vector<const OptionDef*>& options,
                        const Command* command) {
    tools::ParsedWords parsed;
    const tools::ParseProblem p = tools::ParseOptions(words, options, parsed);
    using Kind = tools::ParseProblem::Kind;
    if (p.kind == Kind::kMissingValue) BadUsage(p.option + " needs a value");
    if (p.kind == Kind::kNoValueTaken) BadUsage(p.option + " takes no value");
    if (p.kind == Kind::kUnknown) {
        std::set<std::string> takers;  // in alphabetical order
        for (const Command* c : Commands()) {
            for (const OptionDef& o : c->options) {
                if (c != command && tools::Names(o, p.option)) takers.insert(c->name);
            }
        }
        std::string others;
        for (const std::string& name : takers) others += (others.empty() ? "" : " and ") + name;
        if (!others.empty()) BadUsage(p.option + " applies to " + others + " only");
        if (!command) BadUsage("unknown option " + p.option + " (zarazoz232 --help lists them)");
        BadUsage(std::string(command->name) + ": unknown option " + p.option + " (zarazoz232 " + command->name +
                 " --help lists them)");
    }
    return parsed;
}

// Whether the word after the option `word`, written before the command, is
// its value: so for an option that takes one wherever it is known, and for
// one that takes one only in some commands (-t, -L, -l) unless that word is
// a command.
bool NextIsValue(const std::string& word, const std::string* next) {
    if (!next || word.size() < 2 || (word[1] != '-' && word.size() != 2) || word.find('=') != std::string::npos) {
        return false;
    }
    bool some = false, all = true;
    auto look = [&](const OptionDef& o) {
        if (!tools::Names(o, word)) return;
        const bool takes = o.value_name && !o.value_optional;
        some = some || takes;
        all = all && takes;
    };
    for (const OptionDef* o : ToolOptions()) look(*o);
    for (const Command* c : Commands()) {
        for (const OptionDef& o : c->options) look(o);
    }
    return some && (all || !Find(*next));
}

}  // namespace

std::string PortSettings::Given() const { return device.empty() ? port : device; }

std::string PortSettings::Interface() const {
    if (device.empty()) return port;
    const auto slash = device.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? device : device.substr(slash + 1);
    return last.empty() ? port : last;
}

[[noreturn]] void BadUsage(const std::string& message) { throw UsageError(message); }

unsigned long long Number(const std::string& v, unsigned long long max, const std::string& complaint) {
    unsigned long long n = 0;
    if (!tools::ParseUnsigned(v, max, n)) BadUsage(complaint + v);
    return n;
}

const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> all{&kSendCommand,     &kDumpCommand,  &kPlayCommand,  &kGenCommand,
                                                 &kSequenceCommand, &kIsoTpCommand, &kConvertCommand,
                                                 &kServeCommand,    &kPortsCommand, &kDbcCommand,
                                                 &kDemoCommand};
    return all;
}

Invocation ParseCommandLine(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    // The command is the first word that is no option and no option's value.
    std::size_t at = words.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            if (i + 1 < words.size() && Find(words[i + 1])) at = i + 1;
            break;
        }
        if (w.size() > 1 && w[0] == '-') {
            if (NextIsValue(w, i + 1 < words.size() ? &words[i + 1] : nullptr)) ++i;
            continue;
        }
        at = i;
        break;
    }
    Invocation in;
    const Command* command = at < words.size() ? Find(words[at]) : nullptr;
    std::vector<std::string> before(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(at, words.size())));
    if (!before.empty() && before.back() == "--" && command) before.pop_back();
    std::vector<std::string> after;
    if (command) after.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());

    // Before the command, or without one: the tool's own options.
    const bool own_before = !command || !command->takes_port_options;
    if (own_before) {
        for (const auto& o : Read(before, ToolOptions(), nullptr).options) {
            switch (o.def->key) {
                case 'h': Exit(stdout, command ? CommandHelp(*command) : ToolHelp(), 0);
                case kVersionKey: Exit(stdout, VersionText(), 0);
                case kHelpAllKey: Exit(stdout, ToolHelp(true), 0);
                case kCompleteKey: Exit(stdout, CompletionList(o.value), 0);
                default: ApplyPortOption(in.port, o);
            }
        }
    }
    if (!command) {
        if (at < words.size()) BadUsage("unknown command " + words[at] + " (" + CommandList() + ")");
        Exit(stderr, UsageLines() + "zarazoz232 --help tells more.\n", 2);
    }
    in.command = command->name;
    std::vector<std::string> own = own_before ? after : before;
    if (!own_before) own.insert(own.end(), after.begin(), after.end());
    std::vector<const OptionDef*> options = OptionsOf(*command);
    options.push_back(&kVersionOption);
    tools::ParsedWords parsed = Read(own, options, command);
    for (auto& o : parsed.options) {
        if (o.def == &kHelpOption) Exit(stdout, CommandHelp(*command), 0);
        if (o.def == &kVersionOption) Exit(stdout, VersionText(), 0);
        if (command->takes_port_options && IsPortOption(o)) {
            ApplyPortOption(in.port, o);
        } else {
            in.words.options.push_back(std::move(o));
        }
    }
    in.words.operands = std::move(parsed.operands);
    if (in.port.port_given && in.port.selector_given) {
        BadUsage("give the port either as -p COMn or as -s N, not both");
    }
    CheckPort(in.port);
    return in;
}

}  // namespace zarazoz::host
