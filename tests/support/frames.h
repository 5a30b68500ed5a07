// Frames as the tests write and compare them: the module's frame text.
#pragma once

#include <cstdio>
#include <string>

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

// The i-th frame of a long run: identifiers and data all vary, 4 data bytes.
inline std::string NumberedFrame(long i) {
    char text[32];
    std::snprintf(text, sizeof text, "%03X04%08X", static_cast<unsigned>(i % 0x800),
                  static_cast<unsigned>(i * 2654435761u));
    return text;
}

}  // namespace testsupport
