// isotp send|recv|request|dump, as isotpsend, isotprecv and isotpdump: its
// -s, -d, -p, -t and -b are theirs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/arguments.h"
#include "common/isotp.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// Sends, receives or decodes ISO-TP messages over the module's port. Parse turns the command line
// into IsoTpOptions and refuses bad combinations before RunIsoTp opens a session. Dump then reads
// frames straight from the session, while the other actions give a ModuleLink to isotp::Transmit
// and isotp::Receiver, which exchange frames through it. The link remembers a port failure,
// because an empty Receive may equally mean a time-out or a stop signal. Callers therefore ask the
// link before they trust a result, and Failed turns the outcome into a message and an exit status.
struct IsoTpOptions {
    std::string action;  // send, recv, request or dump
    // Both are set or neither is once Parse returns, and only dump may go without them.
    std::optional<std::uint32_t> source, destination;  // -s TXID, -d RXID
    std::optional<std::uint8_t> padding;                // -p PAD
    unsigned timeout_ms = 1000;                         // -t MS
    std::uint8_t block_size = 0, st_min = 0;            // -b BS, -m STMIN
    long long count = 1;                                // -n COUNT, 0: for ever
    char time_mode = 0;                                 // dump -t a|d|z|A
    std::string message;                                // HEX; send: standard input without it
};

// isotpsend's way: the message on standard input when none is given.
std::string MessageFromInput() {
    std::string text;
    char chunk[4096];
    // A short read does not end the loop, only one that yields nothing, so piped input may arrive
    // in pieces.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) {
        text.append(chunk, n);
        // Three characters a byte as isotpsend reads them ("22 F1 90"), and room for line ends.
        if (text.size() > 4 * isotp::kMaxMessage) break;
    }
    // A read cut short by a stop signal is not reported as an input error.
    if (std::ferror(stdin) && !Stopped()) BadUsage(std::string("cannot read standard input: ") + std::strerror(errno));
    // Line ends and tabs count as blanks, so a message may span lines: 22 F1, a line break and 90
    // read as 22 F1 90.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // Input of blanks alone gives an empty string, which Parse refuses as a missing message.
    const auto first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The range is checked before the cast, so nothing is lost in it: 7FF passes and 800 ends in
// BadUsage with the option's name.
std::uint32_t Identifier(const std::string& option, const std::string& v) {
    unsigned long long n = 0;
    if (!tools::ParseHex(v, 3, tools::kHighestIdentifier, n)) BadUsage(option + " takes an 11-bit identifier in hex, up to 7FF: " + v);
    return static_cast<std::uint32_t>(n);
}

std::uint8_t Byte(const std::string& option, const std::string& v) {
    unsigned long long n = 0;
    if (!tools::ParseHex(v, 2, 0xFF, n)) BadUsage(option + " takes a byte in hex, 00 to FF: " + v);
    return static_cast<std::uint8_t>(n);
}

// Reads the action first, since it decides which options are allowed and what -t means. Standard
// input is read last, so a wrong option is reported without waiting for a message to be typed.
IsoTpOptions Parse(const Invocation& in) {
    IsoTpOptions t;
    const auto& operands = in.words.operands;
    if (operands.empty()) BadUsage("isotp needs send, recv, request or dump");
    t.action = operands[0];
    if (t.action != "send" && t.action != "recv" && t.action != "request" && t.action != "dump") {
        BadUsage("isotp takes send, recv, request or dump: " + t.action);
    }
    const bool sends = t.action == "send" || t.action == "request";
    for (const auto& opt : in.words.options) {
        const std::string& v = opt.value;
        const std::string name = tools::OptionName(*opt.def);
        switch (opt.def->key) {
            case 's': t.source = Identifier(name, v); break;
            case 'd': t.destination = Identifier(name, v); break;
            case 'p':
                if (t.action == "dump") BadUsage("-p applies to isotp send, recv and request");
                t.padding = Byte(name, v);
                break;
            // The braces give n its own scope; without them the later case labels would jump past
            // its initialisation, which C++ does not allow.
            case 't': {
                // isotpdump's -t is candump's; the others' the time-out.
                if (t.action == "dump") {
                    t.time_mode = TimeMode(v);
                    break;
                }
                unsigned long long n = 0;
                // The upper limit keeps the value within unsigned, and 0 is refused, so a wait
                // always has some length.
                if (!tools::ParseUnsigned(v, 0x7FFFFFFF, n) || n == 0) BadUsage("-t takes milliseconds from 1: " + v);
                t.timeout_ms = static_cast<unsigned>(n);
                break;
            }
            case 'b':
            case 'm':
                if (t.action != "recv") BadUsage(name + " applies to isotp recv only");
                (opt.def->key == 'b' ? t.block_size : t.st_min) = Byte(name, v);
                // The range has a gap, so a valid byte is not enough: 7F and F1 pass, 80 does not.
                if (opt.def->key == 'm' && !isotp::StMinValid(t.st_min)) {
                    BadUsage("-m takes an STmin as on the wire, 00-7F or F1-F9 (the others are reserved): " + v);
                }
                break;
            case 'n':
                if (t.action != "recv") BadUsage("-n applies to isotp recv only");
                // Zero is allowed here and means no limit; RunIsoTp tests for it.
                t.count = static_cast<long long>(Number(v, 0x7FFFFFFFFFFFull, "-n takes a count of messages: "));
                break;
            default: break;
        }
    }
    // Starts at 1 because operand 0 is the action. A blank goes between words, so 22 F1 90 given
    // as three words equals one quoted argument.
    for (std::size_t i = 1; i < operands.size(); ++i) {
        if (!sends) BadUsage("isotp " + t.action + " takes no more words: " + operands[i]);
        t.message += (t.message.empty() ? "" : " ") + operands[i];  // "22 F1 90" written as words
    }
    // RunIsoTp dereferences both identifiers for these actions without asking again.
    if (t.action != "dump" && (!t.source || !t.destination)) {
        BadUsage("isotp " + t.action + " needs -s TXID and -d RXID");
    }
    if (t.source.has_value() != t.destination.has_value()) BadUsage("isotp dump takes -s and -d together");
    // The destination can be read here because the line before has made sure that the two come
    // together.
    if (t.source && *t.source == *t.destination) {
        // On a bus that echoes, a request would take its own frames for the reply.
        BadUsage("-s and -d name the same identifier: ISO-TP needs two");
    }
    if (sends && t.message.empty()) t.message = MessageFromInput();
    if (sends && t.message.empty()) BadUsage("isotp " + t.action + " needs the message in hex, such as 22F190");
    return t;
}

// ISO-TP over the module: frames out on one identifier, in on another.
class ModuleLink final : public isotp::Link {
public:
    // Keeps a reference, so the session must outlive the link.
    ModuleLink(Session& session, std::uint32_t tx, std::uint32_t rx) : session_(session), tx_(tx), rx_(rx) {}

    // A failed write also sets failed_, which is never cleared: later Receive calls return at
    // once.
    bool Send(const isotp::Frame& f) override {
        if (session_.module().Write(tools::FrameTextOf(isotp::RecordOfIsoTpFrame(tx_, f))) == 0) return true;
        failed_ = true;
        return false;
    }

    // Waits for a frame on the receiving identifier, in slices of at most kSliceMs so that a stop
    // signal is noticed during a long wait. An empty result means a time-out, a stop or a failed
    // port; failed() tells the last from the others.
    std::optional<isotp::Frame> Receive(std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        // A wait of 0 looks through what has arrived, though not for ever
        // under a flood of other frames.
        constexpr int kLookedAtMost = 1024;
        for (int looked = 0; !Stopped() && !failed_; ++looked) {
            const auto now = Clock::now();
            const bool late = now >= deadline;
            // With a wait of 0 the first pass is already late, so it goes on until nothing more
            // has arrived or 1024 looks are done. Any other wait ends at its deadline.
            if (late && (wait.count() != 0 || looked >= kLookedAtMost)) break;
            // Rounded up, since 0.4 ms cut to 0 would make the loop spin without waiting until the
            // deadline.
            const auto left = late ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ZarazozMessage msg{};
            const Session::Got got =
                session_.Receive(msg, static_cast<unsigned>(std::min<long long>(left, Session::kSliceMs)));
            if (got == Session::Got::kFrame) {
                // Frames on other identifiers are dropped without moving the deadline, so busy
                // traffic cannot stretch the wait.
                if (msg.identifier != rx_) continue;
                return isotp::FrameOf(msg);
            }
            if (got == Session::Got::kFailed) failed_ = true;
            if (got == Session::Got::kRefused) continue;  // noise: what else has arrived is looked at
            // Reached with late set only for a wait of 0; otherwise an empty slice just leads to
            // the next one.
            if (late) break;  // nothing more has arrived
        }
        return std::nullopt;
    }

    void Sleep(std::chrono::microseconds how_long) override { std::this_thread::sleep_for(how_long); }

    bool failed() const { return failed_; }

private:
    Session& session_;
    std::uint32_t tx_, rx_;
    bool failed_ = false;
};

// Maps an unfinished exchange to an exit status. The port's failure is asked about first, because
// the result r alone may look like a plain time-out. A stop signal is looked at before r is
// described, for the same reason.
int Failed(Session& session, const ModuleLink& link, isotp::Result r, const isotp::Options& o) {
    if (link.failed()) return session.PortWentAway();
    session.Close();
    // A signal ends a command as Close does, with exit 0: what was cut short is said.
    if (Stopped()) {
        std::fprintf(stderr, "zarazoz232: isotp: interrupted\n");
        return 0;
    }
    std::fprintf(stderr, "zarazoz232: isotp: %s\n", isotp::Describe(r, o).c_str());
    return 1;
}

// Every frame of the pair, or every frame, as isotpdump decodes it.
int Dump(Session& session, const IsoTpOptions& t) {
    Stamper stamper(t.time_mode);
    while (!Stopped()) {
        ZarazozMessage msg{};
        const Next next = NextFrame(session, msg);
        if (next == Next::kFailed) return 1;
        if (next == Next::kNone) continue;
        // Without -s and -d every frame passes. With them both directions are shown, so flow
        // control appears among the data it answers.
        if (t.source && msg.identifier != *t.source && msg.identifier != *t.destination) continue;
        char id[8];
        std::snprintf(id, sizeof id, "%03X", static_cast<unsigned>(msg.identifier));
        if (!session.out().Line(stamper.Next() + "  " + session.port().Interface() + "  " + id + "  " +
                                isotp::DescribeFrame(isotp::FrameOf(msg)))) {
            return session.OutputFailed();
        }
    }
    return 0;
}

int RunIsoTp(const Invocation& in) {
    const IsoTpOptions t = Parse(in);
    std::vector<std::uint8_t> message;
    // Decoded before the session exists, so a malformed message never opens the port.
    if ((t.action == "send" || t.action == "request") && !isotp::ParseHexBytes(t.message, message)) {
        BadUsage("a message is 1 to 4095 bytes in hex, such as 22F190 or 22 F1 90: " + t.message);
    }
    isotp::Options o;
    o.padding = t.padding;
    o.timeout = std::chrono::milliseconds(t.timeout_ms);
    o.block_size = t.block_size;
    o.st_min = t.st_min;
    Session session(in, true);
    if (!session.ok()) return 1;
    // Returns before the link is built, since dump may have no identifiers to dereference.
    if (t.action == "dump") return Dump(session, t);
    ModuleLink link(session, *t.source, *t.destination);
    if (t.action == "send" || t.action == "request") {
        // A request goes through the same transmission as a send, and only then waits for its
        // reply on the same link.
        const isotp::Result sent = isotp::Transmit(link, message, o);
        if (sent != isotp::Result::kDone) return Failed(session, link, sent, o);
        if (t.action == "send") return 0;
        // The flow control of a long request is no reply: only a message
        // that begins after it counts; one cut short by another is said and
        // the other taken.
        isotp::Receiver receiver(link, o);
        std::vector<std::uint8_t> reply;
        isotp::Result got;
        // Each interruption is reported and the wait goes on with the message that cut in; reply
        // is used only after kDone.
        while ((got = receiver.Next(reply)) == isotp::Result::kInterrupted) {
            std::fprintf(stderr, "zarazoz232: isotp: %s\n", isotp::Describe(got, o).c_str());
        }
        // Tells silence from a reply that broke off: began() is false when no message started. The
        // link and the signal are checked too, because both can also end a wait empty-handed.
        if (got == isotp::Result::kTimedOut && !receiver.began() && !link.failed() && !Stopped()) {
            session.Close();
            std::fprintf(stderr, "zarazoz232: isotp: no reply within %u ms\n", t.timeout_ms);
            return 1;
        }
        if (got != isotp::Result::kDone) return Failed(session, link, got, o);
        if (!session.out().Line(isotp::HexBytes(reply))) return session.OutputFailed();
        return 0;
    }
    // recv: COUNT messages (0: for ever); a fault ends that message only.
    isotp::Receiver receiver(link, o);
    // The header has no increment: only complete messages count. With -n 2, a fault between two
    // good messages does not use up one of them.
    for (long long got_count = 0; !Stopped() && (t.count == 0 || got_count < t.count);) {
        std::vector<std::uint8_t> got;
        const isotp::Result r = receiver.Next(got);
        // Must come before the time-out test below: on a failed port Receive returns at once, and
        // taking that for a quiet spell would loop without end.
        if (link.failed()) return Failed(session, link, r, o);
        if (Stopped()) break;
        // A quiet bus is no fault, so recv simply waits again; the time-out matters only once a
        // message has begun.
        if (r == isotp::Result::kTimedOut && !receiver.began()) continue;  // no message began
        if (r != isotp::Result::kDone) {
            std::fprintf(stderr, "zarazoz232: isotp: %s\n", isotp::Describe(r, o).c_str());
            continue;
        }
        ++got_count;
        if (!session.out().Line(isotp::HexBytes(got))) return session.OutputFailed();
    }
    return 0;
}

}  // namespace

// Parse's switch needs a case for each key listed here. The single t entry serves two meanings,
// told apart by the action: time stamps for dump, milliseconds for the rest.
const Command kIsoTpCommand{
    "isotp",
    "send|recv|request|dump [HEX]",
    "send [HEX]: one ISO-TP message of 1 to 4095 bytes (22F190\n"
    "or 22 F1 90; without HEX, standard input's), as isotpsend;\n"
    "recv: receive messages and\n"
    "print each, as isotprecv; request HEX: send a message and\n"
    "print the reply; dump: decode the ISO-TP frames on the bus,\n"
    "as isotpdump",
    {
        {'s', nullptr, "TXID", "the identifier messages are sent on (hex, up to 7FF)"},
        {'d', nullptr, "RXID", "the identifier they are received on; dump: the pair's\n"
                               "other identifier (without -s and -d, every frame)"},
        {'p', nullptr, "PAD", "pad every frame to 8 bytes with PAD (hex)"},
        {'t', nullptr, "MS", "the wait for each flow control (N_Bs) or consecutive\n"
                             "frame (N_Cr), and for a reply (default 1000); dump:\n"
                             "a|d|z|A, time stamps as candump -t"},
        {'b', nullptr, "BS", "recv: the block size asked for in flow control (default 0)"},
        {'m', nullptr, "STMIN", "recv: the STmin asked for, as on the wire: 00-7F\n"
                                "milliseconds, F1-F9 100-900 microseconds (default 00)"},
        {'n', nullptr, "COUNT", "recv: messages to receive (default 1; 0: until a signal)"},
    },
    "The tool's -p, -s and -b stand before the word isotp.\n",
    false,
    "send recv request dump",
    RunIsoTp,
};

}  // namespace zarazoz::host
