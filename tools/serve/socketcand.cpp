/*
 * Turns a client's bytes into commands, and frames and refusals back into message text. Feed
 * gathers what stands between < and >, and each finished message goes to Parse, which splits it
 * into words and picks the reader its first word calls for. A reader that fails puts its reason in
 * `why` and returns false, and ErrorMessage makes such a reason fit to send. The only state kept
 * from call to call is the reader's partly gathered message.
 */
#include "socketcand.h"

#include <cctype>
#include <cstdio>

#include "common/frame_notation.h"

namespace zarazoz::serve::socketcand {

namespace {

// What may stand between messages. Inside a message isspace decides instead, which takes vertical
// tab and form feed too.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A run of blanks makes no empty word: " open  COM1 " gives "open" and "COM1", and blanks alone
// give no words at all.
std::vector<std::string> Words(const std::string& message) {
    std::vector<std::string> words;
    // Words part at any white space, as a stream reads them.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = 0; at < message.size();) {
        if (blank(message[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < message.size() && !blank(message[end])) ++end;
        words.emplace_back(message, at, end - at);
        at = end;
    }
    return words;
}

// `digits` is the most allowed, not an exact width: "7" and "007" both read as 7. Checking each
// character first keeps out the sign, blanks and 0x prefix that stoul would accept, and spares its
// exceptions.
bool Hex(const std::string& w, std::size_t digits, unsigned long& out) {
    if (w.empty() || w.size() > digits) return false;
    for (char c : w) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    out = std::stoul(w, nullptr, 16);
    return true;
}

// Nine digits, 999999999 at most, fit an unsigned long of 32 bits, so stoul cannot run out of
// range.
bool Decimal(const std::string& w, unsigned long& out) {
    if (w.empty() || w.size() > 9) return false;
    for (char c : w) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    out = std::stoul(w);
    return true;
}

// ID LEN B0 B1 ... from `at`: a frame the adapter carries, or why not.
bool ReadFrame(const std::vector<std::string>& w, std::size_t at, ZarazozMessage& m, std::string& why) {
    // From here on w[at] and w[at + 1] exist, and the subtractions below cannot wrap.
    if (w.size() < at + 2) {
        why = "a frame is ID LEN and LEN data bytes";
        return false;
    }
    unsigned long id = 0, length = 0;
    // The width decides, not the value: 00000123 counts as extended. This goes before the
    // three-digit read, which would only call it no identifier.
    if (w[at].size() == 8 && Hex(w[at], 8, id)) {
        why = tools::RefusalReason(tools::Refusal::kExtended);
        return false;
    }
    if (!Hex(w[at], 3, id)) {
        why = "not an identifier: " + w[at];
        return false;
    }
    // Three hex digits reach FFF, so 800 and above still have to be turned away.
    if (id > tools::kHighestIdentifier) {
        why = tools::RefusalReason(tools::Refusal::kIdentifierAbove7FF);
        return false;
    }
    // The R stands where the length would, and must be looked for first: it is no hex digit and
    // would be refused as a bad length.
    if (w[at + 1] == "R" || w[at + 1] == "r") {
        why = tools::RefusalReason(tools::Refusal::kRemote);
        return false;
    }
    if (!Hex(w[at + 1], 2, length)) {
        why = "not a length: " + w[at + 1];
        return false;
    }
    // The data words are counted as well as the stated length, so nine bytes after a length of 8
    // are called too long, not a mismatch.
    if (length > ZARAZOZ_MAX_DATA || w.size() - at - 2 > ZARAZOZ_MAX_DATA) {
        why = tools::RefusalReason(tools::Refusal::kTooLong);
        return false;
    }
    // "123 2 11" stops here: the length says 2, one byte follows. Past this check, w[at + 2 + i]
    // exists for each i below length.
    if (w.size() - at - 2 != length) {
        why = "the length says " + std::to_string(length) + " data bytes, " + std::to_string(w.size() - at - 2) +
              " follow";
        return false;
    }
    m.identifier = static_cast<std::uint32_t>(id);
    m.length = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned long b = 0;
        // A bad byte leaves `m` partly filled, so a caller uses it only after true.
        if (!Hex(w[at + 2 + i], 2, b)) {
            why = "not a data byte: " + w[at + 2 + i];
            return false;
        }
        m.data[i] = static_cast<std::uint8_t>(b);
    }
    return true;
}

// SECS USECS from `at`.
bool ReadInterval(const std::vector<std::string>& w, std::size_t at, std::int64_t& us, std::string& why) {
    unsigned long secs = 0, usecs = 0;
    // The size is tested first, since the words may not be there to index.
    if (w.size() < at + 2 || !Decimal(w[at], secs) || !Decimal(w[at + 1], usecs)) {
        why = "an interval is SECONDS MICROSECONDS";
        return false;
    }
    // Widened before the multiplication, as unsigned long may have 32 bits. "1 500000" gives
    // 1500000.
    us = static_cast<std::int64_t>(secs) * 1000000 + static_cast<std::int64_t>(usecs);
    return true;
}

// Unlike a frame, the identifier must be the last word.
bool ReadIdentifier(const std::vector<std::string>& w, std::size_t at, ZarazozMessage& m, std::string& why) {
    unsigned long id = 0;
    if (w.size() != at + 1 || !Hex(w[at], 8, id)) {
        why = "an identifier in hex, and nothing after it";
        return false;
    }
    if (id > tools::kHighestIdentifier) {
        // The width only picks the reason here: 00000800 is refused as extended, 800 as above the
        // range.
        why = tools::RefusalReason(w[at].size() == 8 ? tools::Refusal::kExtended : tools::Refusal::kIdentifierAbove7FF);
        return false;
    }
    m.identifier = static_cast<std::uint32_t>(id);
    return true;
}

}  // namespace

// A message may be spread over several calls. On false, those completed earlier in the same bytes
// are already in `messages`.
bool MessageReader::Feed(std::string_view bytes, std::vector<std::string>& messages, std::string& why) {
    for (char c : bytes) {
        if (!inside_) {
            if (c == '<') {
                inside_ = true;
                message_.clear();
            } else if (!Space(c)) {
                why = "not a message: text between messages";
                return false;
            }
            continue;
        }
        if (c == '>') {
            messages.push_back(message_);
            inside_ = false;
            continue;
        }
        if (c == '<') {
            why = "a message inside a message";
            return false;
        }
        // Tested before the byte is added: a message of exactly kMaxMessage bytes passes, and one
        // byte more ends the stream.
        if (message_.size() == kMaxMessage) {
            why = "a message longer than " + std::to_string(kMaxMessage) + " bytes";
            return false;
        }
        message_.push_back(c);
    }
    return true;
}

// The words after the verb are read by position, and a command is returned only when its reader
// has accepted them.
std::optional<Command> Parse(const std::string& message, std::string& why) {
    const std::vector<std::string> w = Words(message);
    if (w.empty()) {
        why = "an empty message";
        return std::nullopt;
    }
    Command c{};
    const std::string& verb = w[0];
    // For verbs without arguments: "rawmode 1" is refused rather than read as rawmode.
    const auto alone = [&](Command::Kind kind) -> std::optional<Command> {
        if (w.size() != 1) {
            why = verb + " takes nothing more";
            return std::nullopt;
        }
        c.kind = kind;
        return c;
    };
    if (verb == "open") {
        if (w.size() != 2) {
            why = "open takes a bus name";
            return std::nullopt;
        }
        c.kind = Command::Kind::kOpen;
        c.name = w[1];
        return c;
    }
    if (verb == "rawmode") return alone(Command::Kind::kRawMode);
    if (verb == "bcmmode") return alone(Command::Kind::kBcmMode);
    if (verb == "controlmode") return alone(Command::Kind::kControlMode);
    if (verb == "echo") return alone(Command::Kind::kEcho);
    if (verb == "send" || verb == "update") {
        if (!ReadFrame(w, 1, c.frame, why)) return std::nullopt;
        c.kind = verb == "send" ? Command::Kind::kSend : Command::Kind::kUpdate;
        return c;
    }
    if (verb == "add") {
        // In "add 1 500000 123 1 FF" the interval is words 1 and 2, and the frame starts at word
        // 3.
        if (!ReadInterval(w, 1, c.interval_us, why) || !ReadFrame(w, 3, c.frame, why)) return std::nullopt;
        c.kind = Command::Kind::kAdd;
        return c;
    }
    if (verb == "delete" || verb == "unsubscribe") {
        if (!ReadIdentifier(w, 1, c.frame, why)) return std::nullopt;
        c.kind = verb == "delete" ? Command::Kind::kDelete : Command::Kind::kUnsubscribe;
        return c;
    }
    if (verb == "subscribe") {
        if (!ReadInterval(w, 1, c.interval_us, why) || !ReadIdentifier(w, 3, c.frame, why)) return std::nullopt;
        c.kind = Command::Kind::kSubscribe;
        return c;
    }
    if (verb == "statistics") {
        unsigned long ms = 0;
        if (w.size() != 2 || !Decimal(w[1], ms)) {
            why = "statistics takes milliseconds";
            return std::nullopt;
        }
        c.kind = Command::Kind::kStatistics;
        // Milliseconds become the microseconds used for the other intervals: 250 is kept as
        // 250000. Zero is accepted.
        c.interval_us = static_cast<std::int64_t>(ms) * 1000;
        return c;
    }
    // The verb is cut, as it may be nearly as long as the longest message and is sent back in the
    // answer.
    why = "unknown command " + verb.substr(0, 64);
    return std::nullopt;
}

// Replaces what `out` held, so one string can serve frame after frame.
void AppendFrameMessage(const ZarazozMessage& m, std::int64_t time_us, std::string& out) {
    char head[64];
    // The fraction is padded to six digits: 1000005 gives 1.000005, not 1.5. Even the widest
    // values fit in 64 bytes, so `n` is the length written.
    const int n = std::snprintf(head, sizeof head, " < frame %03X %lld.%06lld ", static_cast<unsigned>(m.identifier),
                                static_cast<long long>(time_us / 1000000), static_cast<long long>(time_us % 1000000));
    out.assign(head, static_cast<std::size_t>(n));
    static const char kHex[] = "0123456789ABCDEF";
    // Bounded by the array as well as by the length. Each byte gives its high digit first, 0x1A as
    // "1A".
    for (int i = 0; i < m.length && i < ZARAZOZ_MAX_DATA; ++i) {
        out.push_back(kHex[m.data[i] >> 4]);
        out.push_back(kHex[m.data[i] & 0xF]);
    }
    out += " >";
}

std::string FrameMessage(const ZarazozMessage& m, std::int64_t time_us) {
    std::string out;
    AppendFrameMessage(m, time_us, out);
    return out;
}

std::string ErrorMessage(const std::string& why) {
    // A client's bytes come back printable: \x00 for a NUL, never the byte,
    // and no < or > that would end the message early.
    std::string text = "< error ";
    for (char c : why) {
        // Without the cast, a byte such as 0xFF could be negative where char is signed, and print
        // as more than two digits.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '<' && c != '>') {
            text.push_back(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        text += escaped;
    }
    return text + " >";
}

}  // namespace zarazoz::serve::socketcand
