// A frame as the logs of the field's tools hold it: every kind of CAN frame
// (11- and 29-bit identifiers, remote, error and CAN FD frames), its bus and
// its time. The adapter carries only some of them; a log holds them all.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarazoz::logs {

struct BusFrame {
    std::int64_t time_us = 0;  // since 1970, UTC
    // The file's name for the bus: a candump interface ("can0"), or a
    // numbered channel of the other formats as its number ("1").
    std::string channel;
    std::uint32_t id = 0;
    bool extended = false, remote = false, error = false, fd = false, brs = false, esi = false;
    bool tx = false;           // sent by the logging node, where the format says
    std::uint8_t length = 0;   // data bytes; a remote frame's asked length
    std::array<std::uint8_t, 64> data{};
};

// CAN FD's data lengths by DLC, and the DLC of a length (the next above).
std::uint8_t LengthOfDlc(unsigned dlc, bool fd);
std::uint8_t DlcOfLength(unsigned length);

// can-utils' notation of the frame itself, onto `out`: "123#11AA",
// "12345678#R", "123##1AA" (the flags' digit), an error frame "20000080#...".
void AppendCandumpText(std::string& out, const BusFrame& f);
// The other way: false for what is no frame in that notation.
bool ParseCandumpText(std::string_view text, BusFrame& f);

// SocketCAN's bytes for the frame (struct can_frame, 16 bytes, or canfd_frame,
// 72), as its capture link type carries it, and back.
std::string SocketcanBytes(const BusFrame& f);
bool FrameOfSocketcanBytes(const unsigned char* bytes, std::size_t size, BusFrame& f);

// What kind of frame it is, for a count of those a format could not hold.
enum class FrameKind { kData, kRemote, kError, kFd };
FrameKind KindOf(const BusFrame& f);
const char* KindName(FrameKind k);  // "CAN FD frame"

// A channel's number in a numbered format, from its name: a name that is a
// number keeps it ("2"); others ("can0", "COM1") are numbered in the order
// they first come, from 1, past the numbers already taken.
class ChannelNumbers {
public:
    unsigned NumberOf(const std::string& name);

private:
    std::vector<std::pair<std::string, unsigned>> known_;
};

}  // namespace zarazoz::logs
