/*
 * Lays out pcap and pcapng captures in strings and leaves the writing to the caller, who puts the
 * header first and then a record or block for each frame. Both formats share one 16-byte frame,
 * made in PcapRecord and cut out of its result for pcapng. Numbers keep this machine's byte order,
 * which readers tell from the magic number, but the identifier goes high byte first. A pcapng
 * frame names its interface by number, so that interface's block has to come earlier.
 */
#include "capture.h"

#include <cstring>

#include "frame_notation.h"

namespace zarazoz::tools {

namespace {

// Callers name T because it sets the width: a bare 2 would be an int and take four bytes where the
// format has two.
template <class T>
void Put(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

constexpr std::uint32_t kFrameBytes = 16;

}  // namespace

std::string PcapFileHeader() {
    std::string h;
    Put<std::uint32_t>(h, 0xA1B2C3D4u);  // microseconds
    Put<std::uint16_t>(h, 2);
    Put<std::uint16_t>(h, 4);
    Put<std::int32_t>(h, 0);     // time zone: UTC
    Put<std::uint32_t>(h, 0);    // accuracy
    Put<std::uint32_t>(h, 65535);  // snapshot length
    Put<std::uint32_t>(h, kLinkTypeCanSocketcan);
    return h;
}

std::string PcapRecord(const ZarazozMessage& frame, std::int64_t time_us) {
    std::string r;
    r.reserve(16 + kFrameBytes);
    // 1,500,000 microseconds become 1 second and 500,000 microseconds.
    Put<std::uint32_t>(r, static_cast<std::uint32_t>(time_us / 1000000));
    Put<std::uint32_t>(r, static_cast<std::uint32_t>(time_us % 1000000));
    Put<std::uint32_t>(r, kFrameBytes);
    Put<std::uint32_t>(r, kFrameBytes);
    const std::uint32_t id = frame.identifier & kHighestIdentifier;
    r.push_back(static_cast<char>(id >> 24));
    r.push_back(static_cast<char>(id >> 16));
    r.push_back(static_cast<char>(id >> 8));
    r.push_back(static_cast<char>(id));
    // A frame of 3 bytes gets 5 zeros after them, so the record keeps the fixed size its header
    // states.
    const std::uint8_t length = frame.length < ZARAZOZ_MAX_DATA ? frame.length : ZARAZOZ_MAX_DATA;
    r.push_back(static_cast<char>(length));
    r.append(3, '\0');
    r.append(reinterpret_cast<const char*>(frame.data), length);
    r.append(ZARAZOZ_MAX_DATA - length, '\0');
    return r;
}

namespace {

// A block: its type, its total length before and after the body, the body
// padded to four bytes.
std::string Block(std::uint32_t type, std::string body) {
    // The outer remainder matters when the body already fits: 13 bytes get 3 more, 16 get none
    // instead of 4.
    body.append((4 - body.size() % 4) % 4, '\0');
    // The 12 are the type and the two lengths; a frame's body of 20 + 16 bytes makes 48.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    std::string b;
    Put(b, type);
    Put(b, length);
    b += body;
    Put(b, length);
    return b;
}

// SocketCAN's 16 bytes of a frame, as in a pcap record.
std::string SocketcanFrame(const ZarazozMessage& frame) { return PcapRecord(frame, 0).substr(16); }

}  // namespace

std::string PcapngSectionHeader() {
    std::string body;
    Put<std::uint32_t>(body, 0x1A2B3C4Du);  // this machine's byte order
    Put<std::uint16_t>(body, 1);
    Put<std::uint16_t>(body, 0);
    Put<std::int64_t>(body, -1);  // section length: not said
    return Block(0x0A0D0D0Au, body);
}

std::string PcapngInterface(const std::string& name) {
    std::string body;
    Put<std::uint16_t>(body, static_cast<std::uint16_t>(kLinkTypeCanSocketcan));
    Put<std::uint16_t>(body, 0);
    Put<std::uint32_t>(body, 65535);
    // if_name, then the end of the options; microseconds are the default.
    const std::string n = name.substr(0, 256);
    Put<std::uint16_t>(body, 2);
    // States the length without padding: "vcan0" counts 5, then takes 3 zeros.
    Put<std::uint16_t>(body, static_cast<std::uint16_t>(n.size()));
    body += n;
    body.append((4 - n.size() % 4) % 4, '\0');
    Put<std::uint32_t>(body, 0);
    return Block(1, body);
}

std::string PcapngFrame(std::uint32_t interface_block, const ZarazozMessage& frame, std::int64_t time_us) {
    std::string body;
    const std::string data = SocketcanFrame(frame);
    const auto stamp = static_cast<std::uint64_t>(time_us);
    Put<std::uint32_t>(body, interface_block);
    // The high half comes first in either byte order.
    Put<std::uint32_t>(body, static_cast<std::uint32_t>(stamp >> 32));
    Put<std::uint32_t>(body, static_cast<std::uint32_t>(stamp));
    Put<std::uint32_t>(body, static_cast<std::uint32_t>(data.size()));
    Put<std::uint32_t>(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    return Block(6, body);
}

bool LooksLikeCapture(std::FILE* in) {
    unsigned char magic[4] = {};
    const std::size_t n = std::fread(magic, 1, sizeof magic, in);
    std::rewind(in);
    // The rewind comes before this return, so a file too short for a magic number is also read
    // again from its start.
    if (n != sizeof magic) return false;
    std::uint32_t m = 0;
    std::memcpy(&m, magic, sizeof m);
    // pcap in either byte order and either resolution, and pcapng's section header.
    return m == 0xA1B2C3D4u || m == 0xD4C3B2A1u || m == 0xA1B23C4Du || m == 0x4D3CB2A1u || m == 0x0A0D0D0Au;
}

}  // namespace zarazoz::tools
