// The text object of a VS2003 to VS2008 release build, 32-bit: a word (the
// allocator's padding), then the union, the size and the capacity.
#pragma once

#include <cstdint>

namespace testsupport {

struct OlderText {
    std::uint32_t first;
    union {
        char inline_chars[16];
        const char* pointer;
    } chars;
    std::uint32_t size, capacity;
};
static_assert(sizeof(void*) != 4 || sizeof(OlderText) == 28, "the older layout, of 32-bit hosts");

}  // namespace testsupport
