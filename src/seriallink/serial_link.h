// The module's view of the serial link library "DeVo232": its four entry
// points, resolved by name, and the exact arguments the module gives them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "zarazoz232.h"

namespace zarazoz::seriallink {

// The serial library's entry points have the module's own shape.
using Entry = ZarazozEntry;

inline constexpr const char* kLibraryName = "DeVo232";
inline constexpr int kPortIndex = 0;

struct Entries {
    Entry open = nullptr;
    Entry write = nullptr;
    Entry read = nullptr;
    Entry close = nullptr;

    bool complete() const { return open && write && read && close; }
};

// Resolves "Open", "Write", "Read" and "Close", in that order.
Entries Resolve(platform::LibraryHandle library) noexcept;

// Exactly 1 is failure; any other result means the port is open.
int OpenPort(const Entries& e, const char* port_name, std::uint32_t line_setting);

// Hands the text over as a text object by value, in row `layout` of the
// text layouts (0: the modern one); the library gets a copy of the object,
// while `text` keeps its characters for the duration of the call.
int WriteText(const Entries& e, const std::string& text, int layout);

// 0 when a reply arrived in `area`, NUL-terminated from its first byte.
int ReadInto(const Entries& e, char* area, int end_character, std::uint32_t wait_limit);

void ClosePort(const Entries& e);

}  // namespace zarazoz::seriallink
