// Frames as people write them: the module's frame text ("1230211AA"),
// can-utils' compact form ("123#11AA") and candump log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarazoz232.h"

namespace zarazoz::tools {

// The frame text for a frame written either way; nothing when it is neither
// a well-formed frame text nor a standard frame of at most 8 data bytes.
std::optional<std::string> ToFrameText(std::string_view written);

// A frame from one line of a feed file: either notation, or a candump log
// line "(1700000000.000000) can0 123#11AA". Blank and '#' lines give nothing.
std::optional<std::string> FrameFromFeedLine(std::string_view line);

// "123#11AA"
std::string CompactNotation(const ZarazozMessage& m);

// "  COM1  123   [2]  11 AA", as candump prints a frame.
std::string CandumpLine(std::string_view interface_name, const ZarazozMessage& m);

}  // namespace zarazoz::tools
