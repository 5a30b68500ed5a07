/*
 * Trims a view at both ends and writes hex digits from the highest nibble down.
 */
#include "common/text.h"

#include <cctype>

namespace zarazoz::tools {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Example: value 0x1A3 with digits 2 shifts by 4, then 0, giving A3.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace zarazoz::tools
