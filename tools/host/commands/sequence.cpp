// sequence, as cansequence: frames that count, sent or checked.
#include <cstdio>
#include <optional>

#include "common/arguments.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// Sends frames whose single data byte counts up modulo 256, or receives such frames and checks the
// count. Parse turns the words into SequenceOptions and refuses options that do not fit the chosen
// direction; RunSequence then opens the session and runs either SendSequence or CheckSequence.
// Both loop until a stop or until the -n count is reached, where a negative count means no limit,
// and both print a total after closing the session.
struct SequenceOptions {
    std::uint32_t id = 2;
    bool receive = false;        // -r
    bool stop_at_error = false;  // -e
    std::optional<unsigned> gap_ms;
    long long count = -1;
};

SequenceOptions Parse(const Invocation& in) {
    SequenceOptions o;
    for (const auto& opt : in.words.options) {
        switch (opt.def->key) {
            case 'i': {
                unsigned long long n = 0;
                // The value is read as hexadecimal, so -i 10 means identifier 16.
                if (!tools::ParseHex(opt.value, 16, tools::kHighestIdentifier, n)) BadUsage("-i takes an identifier up to 7FF: " + opt.value);
                o.id = static_cast<std::uint32_t>(n);
                break;
            }
            case 'r': o.receive = true; break;
            case 'e': o.stop_at_error = true; break;
            case 'g': o.gap_ms = static_cast<unsigned>(Number(opt.value, 0xFFFFFFFFu, "-g takes milliseconds: ")); break;
            case 'n': o.count = Count(opt.value, "frames"); break;
            default: break;
        }
    }
    if (!in.words.operands.empty()) BadUsage("sequence takes no arguments: " + in.words.operands[0]);
    if (o.stop_at_error && !o.receive) BadUsage("-e applies to sequence -r only");
    if (o.receive && o.gap_ms) BadUsage("-g applies to sending, not to sequence -r");
    return o;
}

int SendSequence(Session& session, const SequenceOptions& o, const char* id) {
    unsigned long long sent = 0;
    const unsigned gap = o.gap_ms.value_or(0);
    // Due times are added up from this start rather than taken from the end of each write, so time
    // spent writing does not add up. With a gap of 10 ms the waits end at 10, 20 and 30 ms.
    auto due = Clock::now();
    while (!Stopped() && (o.count < 0 || sent < static_cast<unsigned long long>(o.count))) {
        char text[16];
        // The text is the identifier, the length 01 and one byte: the eleventh frame on identifier
        // 2 is "002010A". The mask makes the byte after FF come out as 00.
        std::snprintf(text, sizeof text, "%s01%02X", id, static_cast<unsigned>(sent & 0xFF));
        if (session.module().Write(text) != 0) return session.WriteFailed(text);
        ++sent;
        due += std::chrono::milliseconds(gap);
        if (gap > 0 && !WaitUntil(due)) break;
    }
    session.Close();
    std::fprintf(stderr, "zarazoz232: sent %llu frame(s) on %s\n", sent, id);
    return 0;
}

// Every gap, repeat or reordering is said on a line of its own.
int CheckSequence(Session& session, const SequenceOptions& o) {
    unsigned long long received = 0, lost = 0, repeated = 0;
    // -1 means nothing has been received yet, so the first frame sets the count whatever its value
    // and is never an error.
    int expected = -1;
    int status = 0;
    while (!Stopped() && (o.count < 0 || received < static_cast<unsigned long long>(o.count))) {
        ZarazozMessage msg{};
        const Next next = NextFrame(session, msg);
        if (next == Next::kFailed) return 1;
        // A frame without data carries no count. It is passed over like those of other identifiers
        // and does not use up -n.
        if (next == Next::kNone || msg.identifier != o.id || msg.length == 0) continue;
        ++received;
        const int got = msg.data[0];
        if (expected >= 0 && got != expected) {
            std::printf("sequence: expected %d, got %d\n", expected, got);
            std::fflush(stdout);
            // The distance forward round the circle of 256: expecting 254 and getting 1 gives 3,
            // for the lost 254, 255 and 0. Distances from 128 up are taken as steps back.
            const int ahead = (got - expected + 256) % 256;
            if (got == (expected + 255) % 256) {
                ++repeated;  // the one before, again
            } else if (ahead < 128) {
                lost += static_cast<unsigned>(ahead);
            } else if (lost > 0) {
                // Expecting 5 and getting 7 counts two lost; when 5 then turns up late, one
                // remains. The test for zero keeps the unsigned total from wrapping.
                --lost;  // a late one, counted lost before
            }
            if (o.stop_at_error) {
                // Only -e turns an error in the count into exit 1; without it the errors are
                // printed and the status stays 0. The break still leads to the close and the
                // totals below.
                status = 1;
                break;
            }
            // Moving `expected` back to a late frame would make the next frame in order look like
            // a new gap.
            if (ahead >= 128) continue;  // late or repeated: the count goes on
        }
        expected = (got + 1) % 256;
    }
    session.Close();
    std::printf("sequence: received %llu, lost %llu, repeated %llu\n", received, lost, repeated);
    if (std::fflush(stdout) != 0) return 1;
    return status;
}

int RunSequence(const Invocation& in) {
    const SequenceOptions o = Parse(in);
    Session session(in, o.receive);
    if (!session.ok()) return 1;
    char id[8];
    // Three digits with leading zeros, as the frame text needs them: 2 becomes "002". Parse allows
    // nothing above 7FF, so the text always fits.
    std::snprintf(id, sizeof id, "%03X", static_cast<unsigned>(o.id));
    return o.receive ? CheckSequence(session, o) : SendSequence(session, o, id);
}

}  // namespace

// Each key here must have its case in Parse, whose default branch ignores a key it does not know.
const Command kSequenceCommand{
    "sequence",
    "[-r]",
    "send frames whose first byte counts 0, 1, ... 255, 0, ...;\n"
    "with -r receive them and report every gap, repeat or\n"
    "reordering, as cansequence",
    {
        {'i', nullptr, "ID", "the identifier (default 2)"},
        {'r', nullptr, nullptr, "receive and check instead of sending"},
        {'e', nullptr, nullptr, "with -r: end with exit 1 at the first error"},
        {'g', nullptr, "MS", "the gap between frames (default 0)"},
        {'n', nullptr, "COUNT", "send COUNT frames, from 1; with -r: stop after COUNT\n(without -n: until a signal)"},
    },
    nullptr,
    true,
    nullptr,
    RunSequence,
};

}  // namespace zarazoz::host
