// Text objects as hosts of each 32-bit MSVC generation pass them, built by
// hand: the union at its offset, size and capacity after it, and the garbage
// a real host leaves in every byte it does not set.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

constexpr unsigned char kGarbage = 0xCC;  // what MSVC's debug fill leaves

struct HostString {
    unsigned char bytes[36];
};

inline void PutWord(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// `text` in the layout whose union starts at `offset`; a long text points at
// `address` with `capacity`. `first_word` fills the words before the union
// (an allocator's padding, a debug build's proxy pointer).
inline HostString MakeHostString(unsigned offset, const std::string& text, std::uint32_t address = 0,
                                 std::uint32_t capacity = 0, std::uint32_t first_word = 0) {
    HostString h;
    std::memset(h.bytes, kGarbage, sizeof h.bytes);
    for (unsigned at = 0; at < offset; at += 4) PutWord(h.bytes + at, first_word);
    unsigned char* chars = h.bytes + offset;
    if (text.size() <= 15) {
        std::memcpy(chars, text.data(), text.size());
        chars[text.size()] = '\0';
        PutWord(chars + 20, 15);
    } else {
        PutWord(chars, address);
        PutWord(chars + 20, capacity);
    }
    PutWord(chars + 16, static_cast<std::uint32_t>(text.size()));
    return h;
}

}  // namespace testsupport
