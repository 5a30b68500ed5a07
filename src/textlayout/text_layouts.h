// The text object as each generation of 32-bit MSVC std::string lays it out.
// Hosts pass their own std::string by value, so a module for every host
// reads the object it is given in the layout of the host's generation, and
// never reads one it cannot read with certainty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarazoz::textlayout {

// Where the 16-byte union of inline characters and pointer starts; the size
// and the capacity (32-bit) follow it. Each generation keeps capacity 15
// while the characters are inline, at least 16 behind the pointer, and a
// NUL at [size]. The modern one comes first, so that no modern host is ever
// read another way. Another generation is one more row.
struct Layout {
    unsigned union_offset;
    const char* generations;
};

inline constexpr Layout kLayouts[] = {
    {0, "VS2010 and later, release"},
    {4, "VS2003 to VS2008 release (allocator first), VS2010 and later debug (container proxy first)"},
    {8, "VS2005 and VS2008 debug, VS2008 SP1 checked iterators (two words first)"},
    {12, "VS2005 and VS2008 debug, VS2008 SP1 checked iterators (three words first)"},
};
inline constexpr int kLayoutCount = static_cast<int>(sizeof kLayouts / sizeof kLayouts[0]);
// What the largest generation's object takes, read from the argument's start.
inline constexpr std::size_t kLargestObject = 36;
inline constexpr int kAuto = -1;

// The memory a long form points into: whether `size` bytes at `address`
// can be read without a fault, and where they are.
class Memory {
public:
    virtual bool Readable(std::uint32_t address, std::size_t size) const = 0;
    virtual const char* At(std::uint32_t address) const = 0;

protected:
    ~Memory() = default;
};

// A bit for each row in which `object` is a sound string.
unsigned SoundLayouts(const unsigned char* object, const Memory& memory);

// The characters of `object` in row `layout`, which must be sound.
std::string_view Characters(const unsigned char* object, int layout, const Memory& memory);

// The row to read with: the forced one if it is sound; else the only sound
// one; else, of several, the one the host has shown before, or the first.
// -1 when none is sound. `shown` is updated when only one row reads it.
int Choose(unsigned sound, int forced, int& shown);

// ZARAZOZ232_STRING_LAYOUT: auto (or unset), or the union's offset (0, 4, 8,
// 12; msvc2010 and msvc2008 name 0 and 4). kAuto, with `known` false, for
// anything else.
int ParseSetting(const char* value, bool& known);

// The object for `text` in row `layout`, into `out` (24 + union offset
// bytes): words before the union zero, the long form pointing at `text`.
std::size_t Compose(std::string_view text, std::uint32_t capacity, int layout, unsigned char* out,
                    std::uint32_t text_address);

}  // namespace zarazoz::textlayout

#if defined(_WIN32) && !defined(_WIN64)
#define ZARAZOZ_HOST_STRING_LAYOUTS 1
#endif

#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
namespace zarazoz::textlayout {

// The text object as a 32-bit host passes it by value: kLargestObject bytes
// from the argument's start. A 24-byte object is followed by 12 bytes of
// the caller's own frame, which lies above its arguments on the 32-bit
// stack, so reading them never faults.
struct HostObject {
    unsigned char bytes[kLargestObject];
};

// What a reader of host objects keeps: the layout forced by the setting and
// the one the host has shown.
struct HostLayouts {
    int forced = kAuto;
    int shown = kAuto;

    // Reads ZARAZOZ232_STRING_LAYOUT; an unknown value is auto, and said
    // through OutputDebugString.
    void ReadSetting();
};

// The characters of a host's object, or false when no layout reads it with
// certainty (the pointer's range is checked with VirtualQuery, never read
// to find out).
bool ReadHostText(const HostObject& object, HostLayouts& layouts, std::string_view& text);

}  // namespace zarazoz::textlayout
#endif
