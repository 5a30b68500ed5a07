/*
 * Converts CAN frames between BusFrame and two outside forms, candump's text and SocketCAN's
 * binary layout, and holds the small rules that log formats share. The text and binary functions
 * come in pairs, one writing and one parsing, and rely on the same flag bits and identifier masks.
 * Lengths and DLCs are translated through one table, which also decides which FD lengths the text
 * parser accepts. The parsers return false on bad input, possibly with the frame partly filled.
 * Only the channel numbering keeps state, so that a name holds its number through a log.
 */
#include "bus_frame.h"

#include <algorithm>
#include <cstring>

namespace zarazoz::logs {

namespace {

// Indexed by DLC. It must stay in rising order, since DlcOfLength() takes the first entry that is
// large enough.
constexpr std::uint8_t kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr char kHex[] = "0123456789ABCDEF";
// SocketCAN's flags in can_id, and canfd_frame's.
constexpr std::uint32_t kEff = 0x80000000u, kRtr = 0x40000000u, kErr = 0x20000000u;
constexpr std::uint8_t kCanFdBrs = 0x01, kCanFdEsi = 0x02, kCanFdFdf = 0x04;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes exactly `digits` digits, with leading zeros; higher ones are cut off, so callers mask v
// first.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

bool ParseHex(std::string_view s, std::uint32_t& v) {
    // Eight digits fill 32 bits; a ninth would push the first one out unnoticed.
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

// Bytes in hex, pairs optionally split by '.'; false past `most`.
bool ParseBytes(std::string_view s, BusFrame& f, unsigned most) {
    f.length = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '.') {
            ++i;
            continue;
        }
        // Refuses a lone last digit, and checks the limit before the write below, so f.data is not
        // overrun.
        if (i + 1 >= s.size() || f.length >= most) return false;
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        f.data[f.length++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

}  // namespace

std::uint8_t LengthOfDlc(unsigned dlc, bool fd) {
    // A DLC above 15 would read past the table. In a classic frame, 9 to 15 also mean 8 bytes.
    if (dlc > 15) dlc = 15;
    return fd ? kFdLengths[dlc] : static_cast<std::uint8_t>(std::min(dlc, 8u));
}

// The smallest DLC whose length holds this many bytes: 10 gives 9, which stands for 12. More than
// 64 gives 15.
std::uint8_t DlcOfLength(unsigned length) {
    for (std::uint8_t dlc = 0; dlc < 16; ++dlc) {
        if (kFdLengths[dlc] >= length) return dlc;
    }
    return 15;
}

void AppendCandumpText(std::string& out, const BusFrame& f) {
    std::uint32_t id = f.id;
    if (f.error) id |= kErr;
    if (f.extended || f.error) {
        // The wider mask keeps the error bit, so an error frame with identifier 4 prints as
        // 20000004; ParseCandumpText() knows it by that bit.
        AppendHex(out, id & (f.error ? 0x3FFFFFFFu : 0x1FFFFFFFu), 8);
    } else {
        AppendHex(out, id & 0x7FFu, 3);
    }
    out += '#';
    if (f.fd) {
        out += '#';
        // FD frames have one flags digit after the second '#': identifier 0x123 with BRS and the
        // byte 11 gives 123##111.
        out += kHex[(f.brs ? kCanFdBrs : 0) | (f.esi ? kCanFdEsi : 0)];
    } else if (f.remote) {
        out += 'R';
        if (f.length > 0) out += kHex[std::min<unsigned>(f.length, 8)];
        return;
    }
    for (unsigned i = 0; i < f.length; ++i) AppendHex(out, f.data[i], 2);
}

bool ParseCandumpText(std::string_view text, BusFrame& f) {
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return false;
    std::uint32_t id = 0;
    if (!ParseHex(text.substr(0, hash), id)) return false;
    // The number of digits tells the form, not the value: 123 is an 11-bit identifier, 00000123 a
    // 29-bit one.
    f.extended = hash == 8;
    if (hash != 3 && hash != 8) return false;
    f.error = f.extended && (id & kErr) != 0;
    f.id = id & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
    if (!f.extended && id > 0x7FF) return false;
    f.fd = f.remote = f.brs = f.esi = false;
    std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && rest[0] == '#') {
        if (rest.size() < 2) return false;
        const int flags = HexDigit(rest[1]);
        if (flags < 0) return false;
        f.fd = true;
        f.brs = (flags & kCanFdBrs) != 0;
        f.esi = (flags & kCanFdEsi) != 0;
        // An FD frame cannot have every length: 10 bytes need DLC 9, which means 12, so such a
        // text is refused.
        return ParseBytes(rest.substr(2), f, 64) && LengthOfDlc(DlcOfLength(f.length), true) == f.length;
    }
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.remote = true;
        f.length = 0;
        if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8') f.length = static_cast<std::uint8_t>(rest[1] - '0');
        // Takes R alone or with one digit from 0 to 8. R9 leaves the length at 0 without its digit
        // being '0', and fails here.
        return rest.size() <= 2 && (rest.size() == 1 || f.length > 0 || rest[1] == '0');
    }
    return ParseBytes(rest, f, 8);
}

// Gives 16 bytes for a classic frame and 72 for FD: the identifier, the length, the flags, two
// zeros, and the data filled up with zeros.
std::string SocketcanBytes(const BusFrame& f) {
    std::string out;
    std::uint32_t id = f.extended ? (f.id & 0x1FFFFFFFu) | kEff : f.id & 0x7FFu;
    if (f.remote) id |= kRtr;
    // Replaces the word built above, so an error frame carries neither the extended nor the remote
    // bit.
    if (f.error) id = (f.id & 0x1FFFFFFFu) | kErr;
    // Big-endian, as the link type has it.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((id >> (i * 8)) & 0xFF);
    const std::size_t room = f.fd ? 64 : 8;
    out += static_cast<char>(f.length);
    out += static_cast<char>(f.fd ? kCanFdFdf | (f.brs ? kCanFdBrs : 0) | (f.esi ? kCanFdEsi : 0) : 0);
    out.append(2, '\0');
    const std::size_t n = f.remote ? 0 : std::min<std::size_t>(f.length, room);
    out.append(reinterpret_cast<const char*>(f.data.data()), n);
    out.append(room - n, '\0');
    return out;
}

bool FrameOfSocketcanBytes(const unsigned char* bytes, std::size_t size, BusFrame& f) {
    if (size < 8) return false;
    const std::uint32_t id = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    f.error = (id & kErr) != 0;
    f.extended = (id & kEff) != 0 || f.error;
    f.remote = !f.error && (id & kRtr) != 0;
    f.id = id & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
    // A record of 72 bytes is FD by its size alone, even if its flag is not set.
    f.fd = size == 72 || (bytes[5] & kCanFdFdf) != 0;
    f.brs = f.fd && (bytes[5] & kCanFdBrs) != 0;
    f.esi = f.fd && (bytes[5] & kCanFdEsi) != 0;
    f.length = std::min<std::uint8_t>(bytes[4], f.fd ? 64 : 8);
    const std::size_t n = f.remote ? 0 : f.length;
    // The data need not be padded to its full 8 or 64 bytes, but the bytes the length claims must
    // be there before they are copied.
    if (8 + n > size) return false;
    std::memcpy(f.data.data(), bytes + 8, n);
    return true;
}

// The order matters where several flags are set: an error comes before FD, and FD before remote.
FrameKind KindOf(const BusFrame& f) {
    if (f.error) return FrameKind::kError;
    if (f.fd) return FrameKind::kFd;
    return f.remote ? FrameKind::kRemote : FrameKind::kData;
}

const char* KindName(FrameKind k) {
    switch (k) {
        case FrameKind::kData: return "data frame";
        case FrameKind::kRemote: return "remote frame";
        case FrameKind::kError: return "error frame";
        case FrameKind::kFd: return "CAN FD frame";
    }
    return "frame";
}

// Gives a channel name a number for formats that have no names. A name seen before gets the same
// number again; a new one such as "2" keeps its own, and one such as "can0" gets the lowest number
// not yet taken, from 1.
unsigned ChannelNumbers::NumberOf(const std::string& name) {
    for (const auto& k : known_) {
        if (k.first == name) return k.second;
    }
    unsigned number = 0;
    // At most four digits, so stoul cannot overflow and the number fits the 16-bit channel field
    // of the BLF writer.
    const bool numeric = !name.empty() && name.size() <= 4 && std::all_of(name.begin(), name.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (numeric) number = static_cast<unsigned>(std::stoul(name));
    if (!numeric || number == 0) {
        number = 1;
        while (std::any_of(known_.begin(), known_.end(), [&](const auto& k) { return k.second == number; })) ++number;
    }
    known_.emplace_back(name, number);
    return number;
}

}  // namespace zarazoz::logs
