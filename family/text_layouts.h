// The text object as each generation of 32-bit MSVC std::string lays it out.
// Hosts pass their own std::string by value, so a module for every host
// reads the object it is given in the layout of the host's generation, and
// never reads one it cannot read with certainty.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarazoz232_text.h"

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

// Only 32-bit Windows hosts differ in how their std::string is laid out.
#if defined(_WIN32) && !defined(_WIN64)
#define ZARAZOZ_HOST_STRING_LAYOUTS 1
#endif

namespace zarazoz::textlayout {

#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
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
};

// The characters of a host's object, or false when no layout reads it with
// certainty (the pointer's range is checked with VirtualQuery, never read
// to find out).
bool ReadHostText(const HostObject& object, HostLayouts& layouts, std::string_view& text);
#endif

// A host's text object as taken from the arguments; short text lives in it.
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
using HostArgument = HostObject;
#else
using HostArgument = ZarazozText;
#endif

// The text objects hosts pass by value, read the one way this platform's
// hosts lay them out: on 32-bit Windows in the layout of the host's
// generation, elsewhere as ZarazozText. The module and the serial library
// each keep one.
class HostTextReader {
public:
    // ZARAZOZ232_STRING_LAYOUT, where generations differ; an unknown value is
    // auto, and said through OutputDebugString.
    void ReadSetting();
    // The layout of text handed on: 0, the modern one, unless the setting
    // names another.
    int OutgoingLayout() const;
    // The next argument of `ap`, a host's text object, into `held`: its
    // characters (which may lie in `held`), or false when it cannot be read
    // with certainty.
    bool Take(va_list& ap, HostArgument& held, std::string_view& text);

private:
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
    HostLayouts layouts_;
#endif
};

// Calls `call` with `text` as a text object by value in row `layout`, as
// such a host would pass it; the modern one wherever there is no other.
template <class Call>
int PassText(const std::string& text, int layout, Call&& call) {
#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
    const auto as = [&](auto object) {
        Compose(text, static_cast<std::uint32_t>(text.capacity()), layout, object.bytes,
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text.c_str())));
        return call(object);
    };
    struct Object28 { unsigned char bytes[28]; };
    struct Object32 { unsigned char bytes[32]; };
    struct Object36 { unsigned char bytes[36]; };
    switch (kLayouts[layout].union_offset) {
        case 4: return as(Object28{});
        case 8: return as(Object32{});
        case 12: return as(Object36{});
        default: break;
    }
#else
    (void)layout;
#endif
    return call(MakeText(text));
}

}  // namespace zarazoz::textlayout
