#include "frame_notation.h"

#include <cctype>
#include <cstring>

#include "common/text.h"
#include "record_line.h"

namespace zarazoz::tools {

namespace {

// True for empty text as well: ParseCompact therefore tests for an empty identifier on its own,
// while the empty data of 123# passes as length 0.
bool AllHex(std::string_view s) {
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// stoul throws when the text does not start with a number, so ParseCompact and ParseFrame check
// their digits with AllHex first.
unsigned long Hex(std::string_view s) { return std::stoul(std::string(s), nullptr, 16); }

ParsedFrame Refused(Refusal why) {
    ParsedFrame p;
    p.refusal = why;
    return p;
}

ParsedFrame Accepted(std::string frame_text) {
    ParsedFrame p;
    p.frame_text = std::move(frame_text);
    p.refusal = Refusal::kNone;
    return p;
}

constexpr unsigned long kErrorFlag = 0x20000000ul;

ParsedFrame ParseCompact(std::string_view w, std::size_t hash) {
    const std::string_view id = w.substr(0, hash);
    std::string_view rest = w.substr(hash + 1);
    // can-utils writes 3 digits or 8; fewer than 3 are taken as the short form.
    if (id.empty() || (id.size() > 3 && id.size() != 8) || !AllHex(id)) return Refused(Refusal::kNotAFrame);
    // Eight digits mark the long form whatever their value: 00000123 is refused as extended,
    // 20000004 as an error frame because its flag bit is set.
    if (id.size() == 8) return Refused(Hex(id) & kErrorFlag ? Refusal::kError : Refusal::kExtended);
    // A second '#' (123##...) marks CAN FD. This and the remote mark are tested before the data,
    // where they would only count as bad digits.
    if (!rest.empty() && rest.front() == '#') return Refused(Refusal::kFd);
    if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) return Refused(Refusal::kRemote);
    std::string data;
    for (char c : rest) {
        // Dots between bytes are dropped, so 11.AA reads as 11AA.
        if (c != '.') data.push_back(c);
    }
    if (data.size() % 2 != 0 || !AllHex(data)) return Refused(Refusal::kNotAFrame);
    // Counted in digits, two to a byte, and tested before the loop below writes into m.data.
    if (data.size() > 2 * ZARAZOZ_MAX_DATA) return Refused(Refusal::kTooLong);
    ZarazozMessage m{};
    m.identifier = static_cast<std::uint32_t>(Hex(id));
    // Three digits can reach FFF, so the width alone does not keep the identifier in range.
    if (m.identifier > kHighestIdentifier) return Refused(Refusal::kIdentifierAbove7FF);
    m.length = static_cast<std::uint8_t>(data.size() / 2);
    for (std::size_t i = 0; i < m.length; ++i) m.data[i] = static_cast<std::uint8_t>(Hex(std::string_view(data).substr(2 * i, 2)));
    // Going through the message gives one spelling: 12#11aa becomes 0120211AA.
    return Accepted(FrameTextOf(m));
}

}  // namespace

std::string ParsedFrame::Reason() const { return RefusalReason(refusal); }

std::string RefusalReason(Refusal refusal) {
    switch (refusal) {
        case Refusal::kNone: return "a frame";
        case Refusal::kNotAFrame: return "not a frame (write 1230211AA or 123#11AA)";
        case Refusal::kRemote: return "remote frame: the adapter carries data frames only";
        case Refusal::kExtended: return "29-bit identifier: the adapter carries 11-bit identifiers";
        case Refusal::kError: return "error frame: the adapter carries data frames only";
        case Refusal::kFd: return "CAN FD frame: the adapter carries classic CAN frames";
        case Refusal::kTooLong: return "more than 8 data bytes: the adapter carries at most 8";
        case Refusal::kIdentifierAbove7FF: return "identifier above 7FF: the adapter carries 11-bit identifiers";
        case Refusal::kCutShort: return "a frame cut short in the capture: it kept fewer bytes than the frame has";
    }
    // Reached only by a value that is none of the enumerators.
    return "not a frame";
}

ParsedFrame ParseFrame(std::string_view w) {
    w = Trim(w);
    const auto hash = w.find('#');
    if (hash != std::string_view::npos) return ParseCompact(w, hash);
    if (w.size() < 5 || !AllHex(w)) return Refused(Refusal::kNotAFrame);
    const unsigned long length = Hex(w.substr(3, 2));
    if (w.size() != 5 + 2 * length) return Refused(Refusal::kNotAFrame);
    if (length > ZARAZOZ_MAX_DATA) return Refused(Refusal::kTooLong);
    // As in the other notation: an echo of it would be taken for noise.
    if (Hex(w.substr(0, 3)) > kHighestIdentifier) return Refused(Refusal::kIdentifierAbove7FF);
    return Accepted(std::string(w));
}

FeedLine ParseFeedLine(std::string_view line) {
    FeedLine out;
    line = Trim(line);
    if (line.empty() || line.front() == '#') return out;
    out.blank = false;
    if (line.front() != '(') {
        out.frame = ParseFrame(line);
        return out;
    }
    // "(seconds.micros) interface frame [direction]"
    const auto close = line.find(')');
    if (close == std::string_view::npos) return out;
    const std::string_view stamp = line.substr(1, close - 1);
    // candump writes six decimals; other tools fewer ("(1.5)",
    // "(1700000000.123)") or nanoseconds: 1 to 9 are read, to the microsecond.
    const auto dot = stamp.find('.');
    const std::size_t decimals = dot == std::string_view::npos ? 0 : stamp.size() - dot - 1;
    if (dot != std::string_view::npos && dot > 0 && decimals >= 1 && decimals <= 9) {
        const std::string_view seconds = stamp.substr(0, dot);
        std::string micros(stamp.substr(dot + 1, 6));
        micros.resize(6, '0');
        bool digits = true;
        for (char c : stamp) digits = digits && (c == '.' || std::isdigit(static_cast<unsigned char>(c)));
        if (digits && seconds.size() <= 12) {
            out.time_us = std::stoll(std::string(seconds)) * 1000000 + std::stoll(micros);
        }
    }
    std::string_view rest = Trim(line.substr(close + 1));
    const auto after_interface = rest.find_first_of(" \t");
    if (after_interface == std::string_view::npos) return out;
    out.interface_name = std::string(rest.substr(0, after_interface));
    rest = Trim(rest.substr(after_interface));
    const auto after_frame = rest.find_first_of(" \t");
    const std::string_view frame = rest.substr(0, after_frame);
    if (after_frame != std::string_view::npos) {
        // A direction (python-can's, asc2log's), or what dump --dbc -L adds
        // after " :: ", which a reader of the log passes over.
        const std::string_view direction = Trim(rest.substr(after_frame));
        if (direction != "R" && direction != "T" && direction.substr(0, 2) != "::") return out;
    }
    if (frame.find('#') == std::string_view::npos || !out.time_us) return out;
    out.frame = ParseFrame(frame);
    return out;
}

namespace {

// At least `width` upper-case hex digits at `to`, as printf's %0*X; the
// count written. By hand: printf costs more than the rest of a line.
int PutHex(char* to, std::uint32_t value, int width) {
    // Eight digits hold any 32-bit value; a width above 8 would pad past the array.
    char digits[8];
    int n = 0;
    // The body runs at least once, so that 0 still gives a digit.
    do {
        digits[n++] = record::kUpperHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    // The digits were gathered lowest first and are turned round here: 0x1A at width 3 is held as
    // A, 1, 0 and written as 01A.
    for (int i = 0; i < n; ++i) to[i] = digits[n - 1 - i];
    return n;
}

int PutByte(char* to, std::uint8_t value) {
    to[0] = record::kUpperHex[value >> 4];
    to[1] = record::kUpperHex[value & 0xF];
    return 2;
}

}  // namespace

std::string CompactNotation(const ZarazozMessage& m) {
    std::string out;
    AppendCompactNotation(out, m);
    return out;
}

void AppendCompactNotation(std::string& out, const ZarazozMessage& m) {
    // Room for the longest identifier, 8 digits, though 3 are usual.
    char line[8 + 1 + 2 * ZARAZOZ_MAX_DATA];
    int n = PutHex(line, m.identifier, 3);
    line[n++] = '#';
    // length is a whole byte and may exceed the data array, hence the second bound.
    for (int i = 0; i < m.length && i < ZARAZOZ_MAX_DATA; ++i) n += PutByte(line + n, m.data[i]);
    out.append(line, static_cast<std::size_t>(n));
}

std::string CandumpLine(std::string_view interface_name, const ZarazozMessage& m, bool ascii) {
    std::string out;
    AppendCandumpLine(out, interface_name, m, ascii);
    return out;
}

void AppendCandumpLine(std::string& out, std::string_view interface_name, const ZarazozMessage& m, bool ascii) {
    out += "  ";
    out += interface_name;
    // What follows the name: at most 2 + 8 + 4 + 3 + 2, the data, the text column.
    char line[32 + 3 * ZARAZOZ_MAX_DATA + 5 + ZARAZOZ_MAX_DATA];
    int n = 0;
    line[n++] = ' ';
    line[n++] = ' ';
    n += PutHex(line + n, m.identifier, 3);
    for (char c : {' ', ' ', ' ', '['}) line[n++] = c;
    // The length is shown as the message has it, up to three digits, even where fewer data bytes
    // follow: 12 gives [12] and eight bytes.
    if (m.length >= 100) line[n++] = static_cast<char>('0' + m.length / 100);
    if (m.length >= 10) line[n++] = static_cast<char>('0' + m.length / 10 % 10);
    line[n++] = static_cast<char>('0' + m.length % 10);
    line[n++] = ']';
    line[n++] = ' ';
    const int length = m.length < ZARAZOZ_MAX_DATA ? m.length : ZARAZOZ_MAX_DATA;
    for (int i = 0; i < length; ++i) {
        line[n++] = ' ';
        n += PutByte(line + n, m.data[i]);
    }
    if (ascii) {
        // Each absent byte is filled with three spaces, the width of a printed one, so that the
        // text column lines up: two bytes of eight leave 18 spaces.
        for (int i = length; i < ZARAZOZ_MAX_DATA; ++i) {
            for (int k = 0; k < 3; ++k) line[n++] = ' ';
        }
        for (char c : {' ', ' ', ' ', '\''}) line[n++] = c;
        for (int i = 0; i < length; ++i) {
            const unsigned char c = m.data[i];
            // Bytes outside printable ASCII become dots, which keeps control characters out of the
            // line.
            line[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        line[n++] = '\'';
    }
    out.append(line, static_cast<std::size_t>(n));
}

std::string FrameTextOf(const ZarazozMessage& m) {
    const unsigned length = m.length < ZARAZOZ_MAX_DATA ? m.length : ZARAZOZ_MAX_DATA;
    std::string text;
    text.reserve(5 + 2 * length);
    // Only the low 12 bits of the identifier fit the three digits, so higher ones are lost;
    // ParseCompact and FrameOfSocketcan check the range before they call this.
    text.push_back(record::kUpperHex[(m.identifier >> 8) & 0xF]);
    record::AppendHexByte(text, static_cast<std::uint8_t>(m.identifier & 0xFF));
    record::AppendHexByte(text, m.length);
    for (unsigned i = 0; i < length; ++i) record::AppendHexByte(text, m.data[i]);
    return text;
}

ZarazozMessage RecordOfFrameText(std::string_view frame_text) {
    ZarazozMessage m{};
    // Text too short for identifier and length gives an all-zero message, not an error.
    if (frame_text.size() < 5) return m;
    m.identifier = static_cast<std::uint32_t>(Hex(frame_text.substr(0, 3)));
    m.length = static_cast<std::uint8_t>(Hex(frame_text.substr(3, 2)));
    // Stops at the stated length, the array's end or the text's end, whichever comes first.
    // 1230211 states two bytes but holds one: data[0] is 0x11, data[1] stays 0 and length stays 2.
    for (std::size_t i = 0; i < m.length && i < ZARAZOZ_MAX_DATA && 5 + 2 * i + 2 <= frame_text.size(); ++i) {
        m.data[i] = static_cast<std::uint8_t>(Hex(frame_text.substr(5 + 2 * i, 2)));
    }
    return m;
}

}  // namespace zarazoz::tools
