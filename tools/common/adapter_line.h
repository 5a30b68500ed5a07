// A frame as the adapter sends it on its line: the record line, its
// checksum and the carriage return. Made straight from the message, for
// the emulator's and serve's frames at the line's full rate.
#pragma once

#include <string>

#include "zarazoz232.h"

namespace zarazoz::tools {

// Into `out`, which keeps its room: no allocation once it has some.
void AdapterLine(const ZarazozMessage& m, std::string& out);

}  // namespace zarazoz::tools
