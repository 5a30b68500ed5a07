// What Read makes of the bytes the serial library delivered, written from
// the module's description alone and apart from its parser, so that the
// fuzz targets hold the module to it rather than to itself:
//   - the text before the first NUL (within the 1024-byte area), then before
//     the first carriage return, read from the last ':' in it;
//   - each field converted as the C library's strtoul, base 16, reads the
//     field's characters alone (a byte field keeps its low 8 bits);
//   - refused: no ':', fewer than 7 characters (the identifier's positions
//     4-6), a length above 8, or a length whose data positions the line
//     does not reach;
//   - with the checksum check, refused as well unless it is a whole data
//     record: hex digits only after ':', 11 + 2L characters, record type
//     00, and all its bytes, the checksum's included, summing to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "zarazoz232.h"

namespace model {

inline std::uint32_t Field(std::string_view line, std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(at, n)).c_str(), nullptr, 16));
}

inline bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Whether `line` (from its ':') is a whole data record with a sound checksum.
inline bool WholeRecord(std::string_view line) {
    if (line.empty() || line[0] != ':') return false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (!HexDigit(line[i])) return false;
    }
    if (line.size() < 11) return false;
    const std::uint32_t length = Field(line, 1, 2);
    if (line.size() != 11 + 2 * length || line[7] != '0' || line[8] != '0') return false;
    unsigned sum = 0;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) sum += Field(line, i, 2);
    return sum % 256 == 0;
}

// Fills `record` as ParseRecordLine must, or says it must leave it alone.
inline bool Parse(std::string_view line, unsigned char* record) {
    if (line.size() < 7) return false;
    const std::uint32_t length = Field(line, 1, 2) & 0xFFu;
    if (length > ZARAZOZ_MAX_DATA || (length > 0 && line.size() < 9 + 2 * length)) return false;
    const std::uint32_t identifier = Field(line, 4, 3);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(identifier >> (8 * i));
    record[5] = static_cast<unsigned char>(length);
    for (std::uint32_t i = 0; i < length; ++i) record[6 + i] = static_cast<unsigned char>(Field(line, 9 + 2 * i, 2));
    return true;
}

// Read's result for the area a serial Read filled with result 0.
inline bool Receive(const std::string& area_bytes, bool checked, unsigned char* record) {
    const std::string area = area_bytes.substr(0, 1024);
    std::string_view text(area);
    text = text.substr(0, text.find('\0'));
    text = text.substr(0, text.find('\r'));
    const std::size_t start = text.rfind(':');
    if (start == std::string_view::npos) return false;
    const std::string_view line = text.substr(start);
    if (checked && !WholeRecord(line)) return false;
    return Parse(line, record);
}

}  // namespace model
