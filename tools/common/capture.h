// Captures as Wireshark, tshark, tcpdump and libpcap read CAN frames: pcap
// files of link type LINKTYPE_CAN_SOCKETCAN (227), each frame as SocketCAN
// lays it out. Written by hand, so that the Windows tool writes them too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zarazoz232.h"

namespace zarazoz::tools {

inline constexpr std::uint32_t kLinkTypeCanSocketcan = 227;

// The 24-byte file header: microsecond time stamps, this machine's byte
// order (readers tell it by the magic number), link type 227.
std::string PcapFileHeader();

// One frame's record: the 16-byte record header (seconds, microseconds,
// both lengths), then SocketCAN's 16-byte frame: the identifier in network
// byte order, the length, three reserved bytes, eight data bytes.
std::string PcapRecord(const ZarazozMessage& frame, std::int64_t time_us);

// pcapng, which Wireshark saves by default: the section header block; an
// interface description block (link type 227, microseconds, the name); and
// an enhanced packet block for one frame on the interface of block
// `interface_block` (counted from 0).
std::string PcapngSectionHeader();
std::string PcapngInterface(const std::string& name);
std::string PcapngFrame(std::uint32_t interface_block, const ZarazozMessage& frame, std::int64_t time_us);

// Whether the file's first bytes are a pcap or pcapng capture's; the file
// is read again from its start.
bool LooksLikeCapture(std::FILE* in);

}  // namespace zarazoz::tools
