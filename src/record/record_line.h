// The record line: a CAN frame as an ASCII line laid out like an Intel HEX
// data record, ":LLAAAATT<data>CC", with the identifier in the address field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarazoz232.h"

namespace zarazoz::record {

// A frame text needs at least its identifier and length fields.
inline constexpr std::size_t kMinFrameText = 5;

// The digits of every hex field the project writes.
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// Appends `value` as two upper-case hex digits.
void AppendHexByte(std::string& out, std::uint8_t value);

// The value of a short hexadecimal field, converted as strtoul with base 16
// converts the field's characters alone: leading blanks, a sign and a "0x"
// are taken, conversion stops at the first non-digit, no digits give 0, and
// a minus sign negates modulo 2^32.
std::uint32_t HexField(const char* chars, std::size_t count) noexcept;

// `out` becomes the record line for a frame text, without its checksum.
// Characters are copied as given; a data part shorter than its length field
// says is taken as it is. False, `out` untouched, for a frame text under
// kMinFrameText characters, or one in which a character that would go onto
// the line (the identifier and length fields and the data part taken) is
// ':' or an ASCII control character: it could end its record line early or
// start another one. What follows the data part is never sent, so it is not
// looked at.
bool ComposeRecordLine(std::string_view frame_text, std::string& out);

// The record line in a received line: from its last ':' start mark, so that
// noise or a cut-off line before it is passed over. Empty when there is no ':'.
std::string_view RecordFrom(std::string_view received) noexcept;

// The two's complement of the byte sum of the hex pairs from position 1 on.
std::uint8_t ChecksumValue(std::string_view line) noexcept;

// Appends the checksum as two upper-case hex digits.
void AppendChecksum(std::string& line);

// Whether `line` (from its ':', without its carriage return) is a whole
// data record: hex digits only, as long as its length field says, record
// type 00, and a checksum that holds. Noise that still looks like a line
// fails it.
bool RecordLineHolds(std::string_view line) noexcept;

// Fills the host's message record (a ZarazozMessage, at any alignment) from
// an incoming line without its carriage return. A line that lacks a position
// parsing reads, or whose data length exceeds the record's data area, is
// refused and the record is left untouched. Offset 4 and the bytes after the
// last data byte are never written.
bool ParseRecordLine(std::string_view line, void* record) noexcept;

}  // namespace zarazoz::record
