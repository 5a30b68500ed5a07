// gen, as cangen: frames made up, fixed, random or counting.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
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

enum : int { kDbc = tools::kLongOnly };

// gen --dbc: the messages of the database the adapter carries, and a frame
// of one with each signal at a value its range allows, picked at random.
class DatabaseFrames {
public:
    DatabaseFrames(const dbc::Database& db, const std::string& id_text) {
        for (const dbc::Message& m : db.messages) {
            if (!m.extended && m.length <= ZARAZOZ_MAX_DATA) messages_.push_back(&m);
        }
        if (id_text == "r" || id_text == "i") {
            increment_ = id_text == "i";
        } else {
            const dbc::Message* one = db.FindByName(id_text);
            unsigned long long id = 0;
            if (!one && tools::ParseHex(id_text, 3, tools::kHighestIdentifier, id)) one = db.Find(static_cast<std::uint32_t>(id));
            if (!one) BadUsage("-I with --dbc takes a message of the database, r or i: " + id_text);
            if (one->extended) BadUsage(one->name + " has a 29-bit identifier: the adapter carries 11-bit identifiers");
            if (one->length > ZARAZOZ_MAX_DATA) BadUsage(one->name + " is more than 8 bytes: the adapter carries at most 8");
            messages_.assign(1, one);
        }
        if (messages_.empty()) BadUsage("the database has no message the adapter carries");
    }

    ZarazozMessage Next(std::mt19937_64& random, unsigned long long sent) {
        const dbc::Message& m =
            *messages_[increment_ ? sent % messages_.size() : random() % messages_.size()];
        const dbc::Signal* mux = m.multiplexor();
        std::vector<std::pair<std::string, std::string>> values;
        std::optional<std::uint64_t> selector;
        if (mux) {
            // A value that selects some of its signals, where there are such.
            std::vector<std::uint64_t> choices;
            for (const dbc::Signal& s : m.signals) {
                if (s.selected_by) choices.push_back(*s.selected_by);
            }
            if (!choices.empty()) {
                selector = choices[random() % choices.size()];
                values.emplace_back(mux->name, std::to_string(*selector));
            }
        }
        for (const dbc::Signal& s : m.signals) {
            if (&s == mux && selector) continue;
            if (s.selected_by && (!selector || *s.selected_by != *selector)) continue;
            if (s.kind != dbc::Signal::Kind::kInteger || s.length > 62) continue;
            // A raw value within its bits and, where it has one, its range.
            double low = s.is_signed ? -std::ldexp(1.0, static_cast<int>(s.length) - 1) : 0;
            double high = s.is_signed ? std::ldexp(1.0, static_cast<int>(s.length) - 1) - 1
                                      : std::ldexp(1.0, static_cast<int>(s.length)) - 1;
            if (s.maximum > s.minimum && s.factor != 0) {
                double a = (s.minimum - s.offset) / s.factor, b = (s.maximum - s.offset) / s.factor;
                if (a > b) std::swap(a, b);
                low = std::max(low, std::ceil(a));
                high = std::min(high, std::floor(b));
            }
            if (low > high) continue;
            const auto span = static_cast<std::uint64_t>(high - low) + 1;
            const double raw = low + static_cast<double>(span == 0 ? random() : random() % span);
            values.emplace_back(s.name, dbc::ShortestNumber(raw * s.factor + s.offset));
        }
        dbc::Encoded e = dbc::Encode(m, values);
        if (!e.error.empty()) e.data.assign(m.length, 0);  // a value the rounding took out of its range
        ZarazozMessage frame{};
        frame.identifier = m.identifier;
        frame.length = static_cast<std::uint8_t>(e.data.size());
        std::copy(e.data.begin(), e.data.end(), frame.data);
        return frame;
    }

private:
    std::vector<const dbc::Message*> messages_;
    bool increment_ = false;
};

int RunGen(const Invocation& in) {
    std::string id_text = "r", length_text, data_text = "r";  // no length: the fixed data's, else random
    unsigned gap_ms = 200;
    long long count = -1;
    bool verbose = false, length_or_data = false;
    std::vector<std::string> databases;
    for (const auto& opt : in.words.options) {
        length_or_data = length_or_data || opt.def->key == 'L' || opt.def->key == 'D';
        switch (opt.def->key) {
            case kDbc: databases.push_back(opt.value); break;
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
    dbc::Database database;
    std::optional<DatabaseFrames> from_database;
    PrintStyle style;
    if (!databases.empty()) {
        if (length_or_data) BadUsage("--dbc makes each frame from the message's signals: no -L or -D");
        database = ReadDatabases(databases);
        from_database.emplace(database, id_text);
        style.database = &database;
        id_text = "r";
    }
    const GenValue id(id_text, tools::kHighestIdentifier, "-I takes an identifier up to 7FF, r or i: ");
    const GenValue length(length_text, 8, "-L takes a length from 0 to 8, r or i: ");
    const GenValue data(data_text, 0, "-D takes up to 8 data bytes in hex, r or i: ");

    Session session(in, verbose);
    if (!session.ok()) return 1;
    Printer printer(session.port().Interface(), style, session.out());
    std::mt19937_64 random(std::random_device{}());
    unsigned long long sent = 0;
    auto due = Clock::now();
    while (!Stopped() && (count < 0 || sent < static_cast<unsigned long long>(count))) {
        ZarazozMessage frame{};
        if (from_database) {
            frame = from_database->Next(random, sent);
        } else {
            frame.identifier = static_cast<std::uint32_t>(id.random      ? random() % 0x800
                                                          : id.increment ? sent % 0x800
                                                                         : id.number);
            // Fixed data gives the length unless -L says otherwise; it is cut
            // or padded with zeros to that length.
            frame.length = static_cast<std::uint8_t>(length.increment ? sent % 9
                                                     : length.fixed   ? length.number
                                                     : !length.random && data.fixed ? data.bytes.size()
                                                                                    : random() % 9);
            for (unsigned i = 0; i < frame.length && i < ZARAZOZ_MAX_DATA; ++i) {
                frame.data[i] = static_cast<std::uint8_t>(data.random      ? random()
                                                          : data.increment ? sent >> (8 * i)
                                                          : i < data.bytes.size() ? data.bytes[i]
                                                                                  : 0);
            }
        }
        const std::string frame_text = tools::FrameTextOf(frame);
        if (session.module().Write(frame_text) != 0) return session.WriteFailed(frame_text);
        ++sent;
        if (verbose && !printer.Frame(frame)) return session.OutputFailed();
        due += std::chrono::milliseconds(gap_ms);
        if (gap_ms > 0 && !WaitUntil(due)) break;
    }
    session.Close();
    std::fprintf(stderr, "zarazoz232: sent %llu frame(s)\n", sent);
    return 0;
}

}  // namespace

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
        {kDbc, "dbc", "FILE.dbc",
         "frames of a DBC database's messages, each signal at a\n"
         "random value its range allows; -I names one message (name\n"
         "or identifier), i takes them in turn (repeatable)"},
    },
    nullptr,
    true,
    nullptr,
    RunGen,
};

}  // namespace zarazoz::host
