// The small rules of the tools' texts, each in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarazoz::tools {

// `s` without the white space around it, as every notation is read.
std::string_view Trim(std::string_view s);

// `value`'s lowest `digits` hex digits, upper case, as every text of the
// tools writes them.
void AppendHex(std::string& out, std::uint32_t value, int digits);

}  // namespace zarazoz::tools
