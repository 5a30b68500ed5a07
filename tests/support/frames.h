// Frames as the tests write and compare them: the module's frame text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "zarazoz232.h"

namespace testsupport {

// The frame text a message record stands for, upper case.
inline std::string FrameTextOf(const ZarazozMessage& m) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%03X%02X", static_cast<unsigned>(m.identifier), m.length);
    for (int i = 0; i < m.length && i < ZARAZOZ_MAX_DATA; ++i) {
        n += std::snprintf(buf + n, sizeof buf - n, "%02X", m.data[i]);
    }
    return buf;
}

// The i-th frame of a long run: identifiers, lengths (0 to 8) and data all vary.
inline std::string NumberedFrame(long i) {
    char text[32];
    const unsigned length = static_cast<unsigned>(i % 9);
    int n = std::snprintf(text, sizeof text, "%03X%02X", static_cast<unsigned>(i % 0x800), length);
    for (unsigned b = 0; b < length; ++b) {
        n += std::snprintf(text + n, sizeof text - n, "%02X", static_cast<unsigned>((i >> (b % 4 * 8)) + b) & 0xFF);
    }
    return text;
}

// Frames that must come back unchanged through any adapter in loopback:
// the extremes of identifier, length and data.
inline const std::vector<std::string>& RoundTripFrames() {
    static const std::vector<std::string> frames = {"1230211AA", "00000", "7FF0100", "FFF08FFFFFFFFFFFFFFFF",
                                                    "7DF0802010C0000000000", "0010412345678"};
    return frames;
}

}  // namespace testsupport
