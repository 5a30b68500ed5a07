/*
 * Builds, finds, checks and decodes record lines: a ':' and then pairs of hex digits, the last
 * pair a checksum. Going out, ComposeRecordLine turns frame text into a line that still lacks its
 * checksum, which AppendChecksum must then add. Coming in, RecordFrom cuts the last record out of
 * received text, RecordLineHolds tests it strictly, and ParseRecordLine stores its fields without
 * looking at the checksum.
 */
#include "record_line.h"

#include <array>
#include <cstring>

namespace zarazoz::record {

namespace {

// -1 marks a non-digit, so that ORing several results is negative when at least one character is
// not hex.
constexpr std::array<std::int8_t, 256> MakeDigitTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}
constexpr auto kDigit = MakeDigitTable();

int Digit(char c) noexcept { return kDigit[static_cast<unsigned char>(c)]; }

// isspace in the C locale.
bool IsBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The common case, plain digits, without the general conversion's rules.
inline std::uint32_t Pair(const char* chars) noexcept {
    const int high = Digit(chars[0]);
    const int low = Digit(chars[1]);
    if ((high | low) >= 0) return static_cast<std::uint32_t>(high * 16 + low);
    // Reached for pairs such as " 5", which gives 5, or "-1", which gives 0xFFFFFFFF until a
    // caller masks it.
    return HexField(chars, 2);
}

inline std::uint32_t Triple(const char* chars) noexcept {
    const int a = Digit(chars[0]);
    const int b = Digit(chars[1]);
    const int c = Digit(chars[2]);
    if ((a | b | c) >= 0) return static_cast<std::uint32_t>(a * 256 + b * 16 + c);
    return HexField(chars, 3);
}

}  // namespace

void AppendHexByte(std::string& out, std::uint8_t value) {
    const char pair[2] = {kUpperHex[value >> 4], kUpperHex[value & 0x0F]};
    out.append(pair, 2);
}

// Reads like strtoul in base 16, but never past count characters: blanks, a sign, an optional 0x,
// then digits up to the first other character. No digits give 0.
std::uint32_t HexField(const char* chars, std::size_t count) noexcept {
    std::size_t i = 0;
    while (i < count && IsBlank(chars[i])) ++i;
    bool negative = false;
    if (i < count && (chars[i] == '+' || chars[i] == '-')) {
        negative = chars[i] == '-';
        ++i;
    }
    // The prefix counts only with a hex digit behind it: "0xG" stops at the x and gives 0.
    if (i + 2 < count && chars[i] == '0' && (chars[i + 1] == 'x' || chars[i + 1] == 'X') &&
        Digit(chars[i + 2]) >= 0) {
        i += 2;
    }
    std::uint32_t value = 0;
    for (; i < count; ++i) {
        const int d = Digit(chars[i]);
        if (d < 0) break;
        value = value * 16u + static_cast<std::uint32_t>(d);
    }
    return negative ? 0u - value : value;
}

namespace {

// ':' and the ASCII control characters: what would end a record line or start one.
constexpr std::array<bool, 256> MakeLineBreakerTable() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[':'] = true;
    t[0x7F] = true;
    return t;
}
constexpr auto kBreaksLine = MakeLineBreakerTable();

bool BreaksLine(std::string_view chars) noexcept {
    bool breaks = false;
    for (char c : chars) breaks |= kBreaksLine[static_cast<unsigned char>(c)];
    return breaks;
}

}  // namespace

// The frame starts with three identifier and two length characters, so "12302" becomes ":02012300"
// ahead of the data. A false return leaves out untouched; out must not own frame's characters,
// since resizing may move them.
bool ComposeRecordLine(std::string_view frame, std::string& out) {
    if (frame.size() < kMinFrameText) return false;
    const std::size_t length = Pair(frame.data() + 3) & 0xFFu;
    const std::string_view data = frame.substr(kMinFrameText, 2 * length);
    if (BreaksLine(frame.substr(0, kMinFrameText)) || BreaksLine(data)) return false;
    // Room for the checksum too, so that appending it never reallocates.
    out.reserve(11 + data.size());
    out.resize(9 + data.size());
    char* o = out.data();
    o[0] = ':';
    o[1] = frame[3];
    o[2] = frame[4];
    o[3] = '0';
    o[4] = frame[0];
    o[5] = frame[1];
    o[6] = frame[2];
    o[7] = '0';
    o[8] = '0';
    std::memcpy(o + 9, data.data(), data.size());
    return true;
}

// The last ':' wins: "x:A:B" gives ":B". The view points into received, which must outlive it.
std::string_view RecordFrom(std::string_view received) noexcept {
    // Forward with memchr: a line has one ':' as a rule, so two quick looks
    // instead of a character-by-character search from the end.
    const char* const first = received.data();
    const char* const last = first + received.size();
    const char* start = nullptr;
    for (const char* at = first; at < last;) {
        const void* hit = std::memchr(at, ':', static_cast<std::size_t>(last - at));
        if (hit == nullptr) break;
        start = static_cast<const char*>(hit);
        at = start + 1;
    }
    return start == nullptr ? std::string_view() : received.substr(static_cast<std::size_t>(start - first));
}

// Takes the line without its checksum and negates the byte sum: ":02012300AABB" adds up to 0x18B,
// whose low byte 0x8B gives 0x75.
std::uint8_t ChecksumValue(std::string_view line) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const std::size_t n = line.size() - i < 2 ? 1 : 2;
        sum += (n == 2 ? Pair(line.data() + i) : HexField(line.data() + i, 1)) & 0xFFu;
    }
    return static_cast<std::uint8_t>((~sum + 1u) & 0xFFu);
}

void AppendChecksum(std::string& line) { AppendHexByte(line, ChecksumValue(line)); }

bool RecordLineHolds(std::string_view line) noexcept {
    // A whole record is ':' and pairs: an even size is none.
    if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return false;
    // Every pair a hex byte, and all of them, the checksum's included, sum to 0.
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int high = Digit(line[i]);
        const int low = Digit(line[i + 1]);
        if ((high | low) < 0) return false;
        sum += static_cast<std::uint32_t>(high * 16 + low);
    }
    const std::size_t length = Pair(line.data() + 1) & 0xFFu;
    // Eleven is the ':', two length digits, a '0' and three identifier digits, two type and two
    // checksum digits; length 2 therefore needs 15 characters.
    if (line.size() != 11 + 2 * length || line[7] != '0' || line[8] != '0') return false;
    return (sum & 0xFFu) == 0;
}

// Each refusal comes before the first write, so a false return leaves record as it was. On
// success, data bytes past length keep their old content.
bool ParseRecordLine(std::string_view line, void* record) noexcept {
    constexpr std::size_t kIdentifierEnd = 7;
    if (line.size() < kIdentifierEnd) return false;
    const std::uint8_t length = static_cast<std::uint8_t>(Pair(line.data() + 1));
    if (length > ZARAZOZ_MAX_DATA) return false;
    // Without data, seven characters suffice; otherwise every data pair must be present, though
    // the checksum need not be.
    if (length > 0 && line.size() < 9 + 2u * length) return false;
    auto* bytes = static_cast<unsigned char*>(record);
    const std::uint32_t identifier = Triple(line.data() + 4);
    // Low byte first whatever the machine's byte order, and bytewise, so record needs no
    // alignment.
    for (int i = 0; i < 4; ++i) {
        bytes[offsetof(ZarazozMessage, identifier) + i] =
            static_cast<unsigned char>(identifier >> (8 * i));
    }
    bytes[offsetof(ZarazozMessage, length)] = length;
    for (std::uint8_t i = 0; i < length; ++i) {
        bytes[offsetof(ZarazozMessage, data) + i] =
            static_cast<unsigned char>(Pair(line.data() + 9 + 2 * i));
    }
    return true;
}

}  // namespace zarazoz::record
