// gen, as cangen: frames made up, fixed, random or counting.
#include <cstdio>
#include <random>
#include <vector>

#include "common/arguments.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// One field of gen, as cangen takes it: r(andom), i(ncrementing), or fixed
// hexadecimal within `max` (data, max 0: up to 8 whole bytes), read once.
struct GenValue {
    // An empty text sets none of the three flags; RunGen relies on this to tell a length that was
    // not given from a fixed one.
    GenValue(const std::string& written, unsigned long long max, const std::string& complaint)
        : random(written == "r"), increment(written == "i"), fixed(!random && !increment && !written.empty()) {
        unsigned long long n = 0;
        // Data needs an even number of digits, as two make a byte: 1122 passes, 123 does not.
        if (fixed && !(max == 0 ? tools::ParseHex(written, 16, ~0ull, n) && written.size() % 2 == 0
                                : tools::ParseHex(written, 16, max, n))) {
            BadUsage(complaint + written);
        }
        // Only data uses these bytes. An identifier such as 7FF also leaves 7F here, but is read
        // from number.
        for (std::size_t i = 0; fixed && i + 2 <= written.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(written.substr(i, 2), nullptr, 16)));
        }
        number = n;
    }
    // Members are initialised in this order, and fixed is computed from the other two, so it must
    // stay last.
    bool random, increment, fixed;
    unsigned long long number = 0;     // a fixed identifier or length
    std::vector<std::uint8_t> bytes;   // fixed data
};

// Checks all options before the port is opened, then builds, writes and, with -v, prints one frame
// a pass. The single counter sent drives every incrementing field, so identifier, length and data
// advance in step.
int RunGen(const Invocation& in) {
    std::string id_text = "r", length_text, data_text = "r";  // no length: the fixed data's, else random
    unsigned gap_ms = 200;
    long long count = -1;
    bool verbose = false;
    for (const auto& opt : in.words.options) {
        switch (opt.def->key) {
            case 'I': id_text = opt.value; break;
            case 'L': length_text = opt.value; break;
            case 'D': data_text = opt.value; break;
            case 'g': gap_ms = static_cast<unsigned>(Number(opt.value, 0xFFFFFFFFu, "-g takes milliseconds: ")); break;
            case 'n': count = Count(opt.value, "frames"); break;
            case 'v': verbose = true; break;
            default: break;
        }
    }
    if (!in.words.operands.empty()) BadUsage("gen takes no arguments: " + in.words.operands[0]);
    const GenValue id(id_text, tools::kHighestIdentifier, "-I takes an identifier up to 7FF, r or i: ");
    const GenValue length(length_text, 8, "-L takes a length from 0 to 8, r or i: ");
    const GenValue data(data_text, 0, "-D takes up to 8 data bytes in hex, r or i: ");

    Session session(in, verbose);
    if (!session.ok()) return 1;
    Printer printer(session.port().Interface(), {}, session.out());
    // Seeded afresh for each run, so random frames are not meant to repeat from one run to the
    // next.
    std::mt19937_64 random(std::random_device{}());
    unsigned long long sent = 0;
    auto due = Clock::now();
    while (!Stopped() && (count < 0 || sent < static_cast<unsigned long long>(count))) {
        ZarazozMessage frame{};
        // Both remainders stay within 11 bits: the counter at 2047 gives 7FF, at 2048 it starts
        // again at 000.
        frame.identifier = static_cast<std::uint32_t>(id.random      ? random() % 0x800
                                                      : id.increment ? sent % 0x800
                                                                     : id.number);
        // Fixed data gives the length unless -L says otherwise; it is cut or
        // padded with zeros to that length.
        frame.length = static_cast<std::uint8_t>(length.increment ? sent % 9
                                                 : length.fixed   ? length.number
                                                 : !length.random && data.fixed ? data.bytes.size()
                                                                                : random() % 9);
        for (unsigned i = 0; i < frame.length && i < ZARAZOZ_MAX_DATA; ++i) {
            // Counting data puts the lowest byte first: 258, hex 102, gives 02 01 and then zeros.
            // The shift reaches at most 56, within the 64-bit counter. Fixed data AABB at length 4
            // gives AA BB 00 00.
            frame.data[i] = static_cast<std::uint8_t>(data.random      ? random()
                                                      : data.increment ? sent >> (8 * i)
                                                      : i < data.bytes.size() ? data.bytes[i]
                                                                              : 0);
        }
        const std::string frame_text = tools::FrameTextOf(frame);
        // The counter moves only after a successful write, so the closing total holds no frame the
        // module refused.
        if (session.module().Write(frame_text) != 0) return session.WriteFailed(frame_text);
        ++sent;
        if (verbose && !printer.Frame(frame)) return session.OutputFailed();
        // The next time is counted from the last due time, not from now, so delays do not add up:
        // with a gap of 200 ms and 30 ms spent writing, the wait is 170 ms. After a longer delay,
        // frames follow without waiting until the schedule is caught up.
        due += std::chrono::milliseconds(gap_ms);
        if (gap_ms > 0 && !WaitUntil(due)) break;
    }
    session.Close();
    std::fprintf(stderr, "zarazoz232: sent %llu frame(s)\n", sent);
    return 0;
}

}  // namespace

// Each key here needs its case in RunGen's switch; one without a case would be accepted and then
// ignored.
const Command kGenCommand{
    "gen",
    "",
    "generate frames, as cangen",
    {
        {'I', nullptr, "ID|r|i", "the identifier, fixed (hex), random or incrementing"},
        {'L', nullptr, "LEN|r|i", "the length, 0 to 8 (default: the data's, else random)"},
        {'D', nullptr, "HEX|r|i", "the data, fixed, random, or counting up in the first\nbytes (default random)"},
        {'g', nullptr, "MS", "the gap between frames (default 200; 0: as fast as the\nline takes)"},
        {'n', nullptr, "COUNT", "send COUNT frames, from 1 (without -n: until a signal)"},
        {'v', nullptr, nullptr, "print each frame sent, as candump"},
    },
    nullptr,
    true,
    nullptr,
    RunGen,
};

}  // namespace zarazoz::host
