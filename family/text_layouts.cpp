/*
 * Finds out how a string object handed over by a host is laid out in memory, and reads its text.
 * SoundLayouts tests each candidate offset for a size, capacity and terminator that agree and
 * returns the matches as bits; Choose picks one, helped by a forced setting or an earlier clear
 * match, and Characters may then read it. Compose goes the other way and writes such an object.
 * With ZARAZOZ_HOST_STRING_LAYOUTS the reader applies this to the process's own memory; otherwise
 * it takes a ZarazozText from the argument list.
 */
#include "text_layouts.h"

#include <cstring>

namespace zarazoz::textlayout {

namespace {

// Sixteen bytes less the terminator. A capacity of exactly 15 means the characters lie in the
// object itself; a larger one means its first four bytes are their address.
constexpr std::uint32_t kInlineCapacity = 15;

// Put together from single bytes, lowest first, so the address needs no alignment: 78 56 34 12
// gives 0x12345678.
std::uint32_t Word(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void PutWord(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// From the offset on: 16 bytes of characters or an address, then the size at 16 and the capacity
// at 20.
bool Sound(const unsigned char* object, unsigned offset, const Memory& memory) {
    const unsigned char* chars = object + offset;
    const std::uint32_t size = Word(chars + 16), capacity = Word(chars + 20);
    // The size is checked first, so the terminator is looked for at index 15 at most, still inside
    // the 16 bytes.
    if (capacity == kInlineCapacity) return size <= kInlineCapacity && chars[size] == '\0';
    if (capacity < 16 || size > capacity) return false;
    const std::uint32_t address = Word(chars);
    // Address plus size must not pass the end of the 32-bit range.
    if (address == 0 || address > UINT32_MAX - size) return false;
    // The order matters: the text and its terminator must be known readable before the last byte
    // is touched.
    return memory.Readable(address, std::size_t{size} + 1) && memory.At(address)[size] == '\0';
}

}  // namespace

unsigned SoundLayouts(const unsigned char* object, const Memory& memory) {
    unsigned sound = 0;
    for (int i = 0; i < kLayoutCount; ++i) {
        // Bit i stands for layout i, so layouts 0 and 2 give 5. Several can match, since unrelated
        // bytes may happen to fit.
        if (Sound(object, kLayouts[i].union_offset, memory)) sound |= 1u << i;
    }
    return sound;
}

// Checks nothing, so the layout must have passed SoundLayouts. The view points into the object or
// at its text and copies neither, so it lasts no longer than they do.
std::string_view Characters(const unsigned char* object, int layout, const Memory& memory) {
    const unsigned char* chars = object + kLayouts[layout].union_offset;
    const std::uint32_t size = Word(chars + 16), capacity = Word(chars + 20);
    if (capacity == kInlineCapacity) return std::string_view(reinterpret_cast<const char*>(chars), size);
    return std::string_view(memory.At(Word(chars)), size);
}

int Choose(unsigned sound, int forced, int& shown) {
    // A forced layout that does not fit fails; no other is tried in its place.
    if (forced != kAuto) return sound & (1u << forced) ? forced : -1;
    if (sound == 0) return -1;
    int first = -1, count = 0;
    for (int i = 0; i < kLayoutCount; ++i) {
        if (!(sound & (1u << i))) continue;
        if (first < 0) first = i;
        ++count;
    }
    if (count == 1) {
        // Only an unambiguous object teaches anything; later ambiguous ones are read the same way.
        shown = first;
        return first;
    }
    // With layouts 1 and 2 both sound, an earlier clear 2 gives 2; with nothing remembered the
    // first, 1, is taken.
    return shown != kAuto && (sound & (1u << shown)) ? shown : first;
}

// `known` tells a chosen auto from a value that was not understood, as both return kAuto.
int ParseSetting(const char* value, bool& known) {
    known = true;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "auto") == 0) return kAuto;
    if (std::strcmp(value, "msvc2010") == 0) return 0;
    if (std::strcmp(value, "msvc2008") == 0) return 1;
    for (int i = 0; i < kLayoutCount; ++i) {
        char digits[4];
        const unsigned offset = kLayouts[i].union_offset;
        // Writes the offset in decimal to compare it: 4 gives "4", 12 gives "12". Two digits
        // suffice only below 100.
        digits[0] = static_cast<char>('0' + (offset >= 10 ? offset / 10 : offset));
        digits[1] = offset >= 10 ? static_cast<char>('0' + offset % 10) : '\0';
        digits[2] = '\0';
        if (std::strcmp(value, digits) == 0) return i;
    }
    known = false;
    return kAuto;
}

// `out` needs room for 24 bytes plus the layout's offset. Text over 15 bytes is not copied: only
// `text_address` is stored, and the caller must have the characters there.
std::size_t Compose(std::string_view text, std::uint32_t capacity, int layout, unsigned char* out,
                    std::uint32_t text_address) {
    const unsigned offset = kLayouts[layout].union_offset;
    const std::size_t object_size = 24 + offset;
    // The zeros also terminate inline text, even at the full 15 characters.
    std::memset(out, 0, object_size);
    unsigned char* chars = out + offset;
    const auto size = static_cast<std::uint32_t>(text.size());
    if (size <= kInlineCapacity) {
        std::memcpy(chars, text.data(), size);
        PutWord(chars + 20, kInlineCapacity);
    } else {
        PutWord(chars, text_address);
        // Never below the size, or Sound would reject the object.
        PutWord(chars + 20, capacity < size ? size : capacity);
    }
    PutWord(chars + 16, size);
    return object_size;
}

}  // namespace zarazoz::textlayout

#if defined(ZARAZOZ_HOST_STRING_LAYOUTS)
#include <windows.h>

namespace zarazoz::textlayout {

namespace {

bool ReadableProtection(DWORD protect) {
    // Touching a guard page raises an exception and uses up the guard, so it counts as unreadable.
    if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

class ProcessMemory final : public Memory {
public:
    bool Readable(std::uint32_t address, std::size_t size) const override {
        std::uintptr_t at = address;
        const std::uintptr_t end = at + size;
        while (at < end) {
            MEMORY_BASIC_INFORMATION info;
            if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) != sizeof info) return false;
            if (info.State != MEM_COMMIT || !ReadableProtection(info.Protect)) return false;
            // Goes on at the end of this region, as a text may span several with different
            // protection.
            at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        }
        return true;
    }
    const char* At(std::uint32_t address) const override {
        return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
    }
};

}  // namespace

void HostTextReader::ReadSetting() {
    char value[32] = {};
    const DWORD n = GetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", value, sizeof value);
    bool known = true;
    // A result as large as the buffer or larger means the value did not fit, so the buffer is not
    // parsed. An unset variable leaves it empty, which is auto.
    layouts_.forced = n < sizeof value ? ParseSetting(value, known) : (known = false, kAuto);
    if (!known) OutputDebugStringA("ZARAZOZ232: ZARAZOZ232_STRING_LAYOUT is auto, 0, 4, 8, 12, msvc2010 or msvc2008; taken as auto\n");
}

// What earlier objects taught the reader plays no part here.
int HostTextReader::OutgoingLayout() const { return layouts_.forced > 0 ? layouts_.forced : 0; }

bool HostTextReader::Take(va_list& ap, HostArgument& held, std::string_view& text) {
    // Copied to the caller's `held` because short text lies inside the object: a view into a local
    // copy would dangle on return.
    held = va_arg(ap, HostObject);
    return ReadHostText(held, layouts_, text);
}

bool ReadHostText(const HostObject& object, HostLayouts& layouts, std::string_view& text) {
    const ProcessMemory memory;
    const int layout = Choose(SoundLayouts(object.bytes, memory), layouts.forced, layouts.shown);
    // On failure `text` is left as it was.
    if (layout < 0) return false;
    text = Characters(object.bytes, layout, memory);
    return true;
}

}  // namespace zarazoz::textlayout
#else

namespace zarazoz::textlayout {

void HostTextReader::ReadSetting() {}

int HostTextReader::OutgoingLayout() const { return 0; }

bool HostTextReader::Take(va_list& ap, HostArgument& held, std::string_view& text) {
    held = va_arg(ap, ZarazozText);
    // Set even when the result is false, so the caller must check that before using it.
    text = TextView(held);
    return TextWellFormed(held);
}

}  // namespace zarazoz::textlayout
#endif
