/*
 * Builds a record line in one pass over the message, appending to the caller's string, with the
 * checksum after the fields it covers.
 */
#include "adapter_line.h"

#include "record_line.h"

namespace zarazoz::tools {

void AdapterLine(const ZarazozMessage& m, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    // Capped so that the count written and the bytes read from data agree.
    const unsigned length = m.length <= ZARAZOZ_MAX_DATA ? m.length : ZARAZOZ_MAX_DATA;
    out.clear();
    out.push_back(':');
    record::AppendHexByte(out, static_cast<std::uint8_t>(length));
    // "0" and the 11-bit identifier in three digits, then record type 00.
    out.push_back('0');
    // Identifier 0x123 gives "1" here and "23" next: 0123 with the leading zero.
    out.push_back(kHex[(m.identifier >> 8) & 0x7]);
    record::AppendHexByte(out, static_cast<std::uint8_t>(m.identifier & 0xFF));
    out.append("00", 2);
    for (unsigned i = 0; i < length; ++i) record::AppendHexByte(out, m.data[i]);
    record::AppendChecksum(out);
    out.push_back('\r');
}

}  // namespace zarazoz::tools
