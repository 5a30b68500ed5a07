// A device given as the port (-p /dev/ttyUSB0) reaches the serial library
// as a setting DEVO232_COMn; the host tool and the python interface choose
// n by the same rule.
#pragma once

#include <string>

#include "zarazoz232.h"

namespace zarazoz::tools {

// The n for `device`: one whose setting names it already, met before the
// first n without a setting (an empty one counts as none), else that first
// free n; 0 when every n up to ZARAZOZ_HIGHEST_COM_NUMBER is taken.
// `setting(n)` is DEVO232_COMn's value, or nullptr.
template <class Setting>
unsigned ComNumberForDevice(const std::string& device, Setting&& setting) {
    for (unsigned n = 1; n <= ZARAZOZ_HIGHEST_COM_NUMBER; ++n) {
        const char* value = setting(n);
        if (value == nullptr || *value == '\0' || device == value) return n;
    }
    return 0;
}

}  // namespace zarazoz::tools
