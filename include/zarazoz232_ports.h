/*
 * Port names and port selectors, as the module, the loader and the tools
 * reckon them: "COMn" is selector n + ZARAZOZ_SELECTOR_OFFSET, and n goes
 * up to ZARAZOZ_HIGHEST_COM_NUMBER, the highest a 16-bit selector reaches.
 */
#ifndef ZARAZOZ232_PORTS_H
#define ZARAZOZ232_PORTS_H

#include <cstdint>
#include <string>

#include "zarazoz232.h"

namespace zarazoz {

/* The selector that names "COMn". */
inline std::uint16_t SelectorFor(unsigned com_number) {
    return static_cast<std::uint16_t>(com_number + ZARAZOZ_SELECTOR_OFFSET);
}

/* "COMn" for a selector: the subtraction in signed 32 bits, so that n may be
 * 0 or negative ("COM0", "COM-1"). */
inline std::string PortNameFor(std::uint16_t selector) {
    return "COM" + std::to_string(static_cast<std::int32_t>(selector) - ZARAZOZ_SELECTOR_OFFSET);
}

}  // namespace zarazoz

#endif
