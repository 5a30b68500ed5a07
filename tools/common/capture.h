// Captures as Wireshark, tshark, tcpdump and libpcap read CAN frames: pcap
// files of link type LINKTYPE_CAN_SOCKETCAN (227), each frame as SocketCAN
// lays it out. The logs' room writes them (by hand, so that the Windows
// tool writes them too) and tells them by their first bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zarazoz232.h"

namespace zarazoz::tools {

inline constexpr std::uint32_t kLinkTypeCanSocketcan = 227;

}  // namespace zarazoz::tools
