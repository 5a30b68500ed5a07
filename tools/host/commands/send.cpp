// send, as cansend: the frames given, or those of standard input.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/arguments.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

enum : int { kSkipUnsupported = tools::kLongOnly, kDbc };

struct SendOptions {
    unsigned wait_ms = 0;
    bool skip_unsupported = false;
    std::vector<std::string> frames;  // "-": standard input
    std::vector<std::string> databases;  // --dbc: frames are MESSAGE SIGNAL=VALUE...
};

// --dbc's words: a message of the database, by name or identifier (hex),
// and its signals' values; the frame text, or exit 2 naming what is wrong.
std::string EncodedFrame(const dbc::Database& db, const std::vector<std::string>& words) {
    const std::string& named = words.front();
    const dbc::Message* m = db.FindByName(named);
    unsigned long long id = 0;
    if (m == nullptr && tools::ParseHex(named, 3, tools::kHighestIdentifier, id)) {
        m = db.Find(static_cast<std::uint32_t>(id));
    }
    if (m == nullptr) BadUsage("no message " + named + " in the database");
    std::vector<std::pair<std::string, std::string>> values;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) BadUsage("a signal's value is SIGNAL=VALUE: " + words[i]);
        values.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    const dbc::Encoded e = dbc::Encode(*m, values);
    if (!e.error.empty()) BadUsage(e.error);
    ZarazozMessage frame{};
    frame.identifier = m->identifier;
    frame.length = static_cast<std::uint8_t>(e.data.size());
    std::copy(e.data.begin(), e.data.end(), frame.data);
    return tools::FrameTextOf(frame);
}

// Only the first `length` bytes are compared, so whatever lies behind them in the records does not
// matter. The lengths are compared first, which makes a.length valid for both sides of the memcmp.
bool SameFrame(const ZarazozMessage& a, const ZarazozMessage& b) {
    return a.identifier == b.identifier && a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

enum class Echo { kReceived, kNone, kStopped, kPortFailed };

// Waits up to `wait_ms` for the echo of `frame_text`, in slices a stop cuts
// short; other traffic on a busy bus is passed over.
Echo AwaitEcho(Session& session, unsigned wait_ms, const std::string& frame_text, Printer& printer, bool& output_ok) {
    const ZarazozMessage expected = tools::RecordOfFrameText(frame_text);
    // The deadline is fixed once, so frames from other senders cannot prolong the wait however
    // many arrive.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!Stopped()) {
        const auto now = Clock::now();
        if (now >= deadline) return Echo::kNone;
        // Rounded up, so that 0.4 ms left asks for a wait of 1 ms; rounding down would give 0 and
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ZarazozMessage back{};
        const Session::Got got = session.Receive(back, static_cast<unsigned>(std::min<long long>(left, Session::kSliceMs)));
        if (got == Session::Got::kFailed) return Echo::kPortFailed;
        // An empty slice, a refused read and a frame that differs all lead back to the loop's
        // checks for a stop and for the deadline.
        if (got != Session::Got::kFrame || !SameFrame(back, expected)) continue;
        output_ok = printer.Frame(back);
        return Echo::kReceived;
    }
    return Echo::kStopped;
}

// Sends one frame, and with -w prints its echo; false after a failure it
// has reported, with `status` its exit status.
bool SendOne(Session& session, const SendOptions& o, const std::string& f, Printer& printer, int& status) {
    if (session.module().Write(f) != 0) {
        status = session.WriteFailed(f);
        return false;
    }
    if (o.wait_ms == 0) return true;
    bool output_ok = true;
    switch (AwaitEcho(session, o.wait_ms, f, printer, output_ok)) {
        case Echo::kReceived: break;
        // A stop is no failure: returning true lets the caller's loop see Stopped() itself and
        // finish through its normal close and report.
        case Echo::kStopped: return true;
        case Echo::kPortFailed: status = session.PortWentAway(); return false;
        case Echo::kNone:
            session.Close();
            std::fprintf(stderr, "zarazoz232: no echo of %s within %u ms\n",
                         tools::CompactNotation(tools::RecordOfFrameText(f)).c_str(), o.wait_ms);
            status = 1;
            return false;
    }
    // The echo did arrive here, but printing it failed; that is reported apart from a missing
    // echo.
    if (!output_ok) {
        status = session.OutputFailed();
        return false;
    }
    return true;
}

// send -: a frame a line from standard input, through one Open.
int SendStream(Session& session, const SendOptions& o) {
    Printer printer(session.port().Interface(), {}, session.out());
    unsigned long skipped = 0;
    std::string line;
    int status = 0;
    // Blank lines are counted too, since the number goes up on every pass, so "-:3" in a message
    // is the third line of the input as an editor shows it.
    for (unsigned long number = 1; !Stopped(); ++number) {
        const tools::LineRead read = tools::ReadLine(stdin, line);
        if (read == tools::LineRead::kEnd) break;
        const auto where = "-:" + std::to_string(number);
        // A signal while it waits on standard input ends it as any command.
        if (read == tools::LineRead::kFailed && Stopped()) break;
        if (read == tools::LineRead::kFailed) {
            session.Close();
            std::fprintf(stderr, "zarazoz232: cannot read standard input: %s\n", std::strerror(errno));
            return 1;
        }
        if (read == tools::LineRead::kTooLong) {
            BadUsage(where + ": line longer than " + std::to_string(tools::kMaxFileLine) + " bytes");
        }
        const tools::FeedLine parsed = tools::ParseFeedLine(line);
        if (parsed.blank) continue;
        // An empty result is a frame that was skipped and counted; the loop goes on to the next
        // line without sending.
        const auto frame = Sendable(parsed.frame, where, o.skip_unsupported, skipped);
        if (frame && !SendOne(session, o, *frame, printer, status)) return status;
    }
    session.Close();
    ReportSkipped(skipped);
    return 0;
}

int RunSend(const Invocation& in) {
    SendOptions o;
    for (const auto& opt : in.words.options) {
        if (opt.def->key == 'w') {
            o.wait_ms = static_cast<unsigned>(Number(opt.value, 0xFFFFFFFFu, "-w takes milliseconds: "));
        } else if (opt.def->key == kSkipUnsupported) {
            o.skip_unsupported = true;
        } else if (opt.def->key == kDbc) {
            o.databases.push_back(opt.value);
        }
    }
    o.frames = in.words.operands;
    dbc::Database database;
    PrintStyle style;
    if (!o.databases.empty()) {
        database = ReadDatabases(o.databases);
        if (o.frames.empty()) BadUsage("send --dbc needs a message of the database, and its signals' values");
        o.frames = {EncodedFrame(database, o.frames)};
        style.database = &database;
    }
    if (o.frames.empty()) BadUsage("send needs at least one frame");
    const bool stream = o.frames.size() == 1 && o.frames[0] == "-";
    if (!stream && std::find(o.frames.begin(), o.frames.end(), "-") != o.frames.end()) {
        BadUsage("send - reads its frames from standard input: no other frames");
    }
    std::vector<std::string> frames;
    unsigned long skipped = 0;
    for (const auto& word : stream ? std::vector<std::string>{} : o.frames) {
        const auto parsed = tools::ParseFrame(word);
        if (!parsed.ok() && word.rfind("COM", 0) == 0) BadUsage(word + " is not a frame; the port is given as -p " + word);
        if (auto frame = Sendable(parsed, word, o.skip_unsupported, skipped)) frames.push_back(*frame);
    }
    Session session(in, o.wait_ms > 0);
    if (!session.ok()) return 1;
    if (stream) return SendStream(session, o);
    Printer printer(session.port().Interface(), style, session.out());
    int status = 0;
    for (const auto& f : frames) {
        if (Stopped()) break;
        if (!SendOne(session, o, f, printer, status)) return status;
    }
    session.Close();
    ReportSkipped(skipped);
    return 0;
}

}  // namespace

const Command kSendCommand{
    "send",
    "FRAME...|-",
    "send frames, as cansend: 1230211AA (the module's frame\n"
    "text) or 123#11AA (can-utils' form, also 123#11.AA); with\n"
    "-, the frames of standard input, one a line (both notations\n"
    "and candump log lines), through one Open",
    {
        {'w', "wait", "MS", "wait this long for each frame's echo and print it; no\necho within it is an error (exit 1)"},
        {kSkipUnsupported, "skip-unsupported", nullptr, "skip frames the adapter cannot carry, and count them"},
        {kDbc, "dbc", "FILE.dbc",
         "send one frame of a DBC database by its signals: MESSAGE\n"
         "(name or identifier) SIGNAL=VALUE..., each value physical or\n"
         "one of its names; the others take their start value, else\n"
         "0 (repeatable: several databases as one)"},
    },
    nullptr,
    true,
    nullptr,
    RunSend,
};

}  // namespace zarazoz::host
