/*
 * Reads CAN frames from pcap and pcapng captures through libpcap, and finds for pcapng the name of
 * the interface a frame came from. To do so it opens the file twice: libpcap delivers the frames
 * and their times, while a plain stream, blocks_, is walked block by block for the names. Next()
 * moves both on by one packet, so they must stay in step; when the walk cannot go on, frames still
 * come, with an empty name. The conversion of a frame's bytes needs no libpcap, and in a build
 * without it Open() fails with a reason.
 */
#include "capture_reader.h"

#if defined(ZARAZOZ_HAVE_LIBPCAP)
#include <pcap/pcap.h>
#endif

#include <cstdio>
#include <cstring>

namespace zarazoz::tools {

namespace {

// The top three bits of SocketCAN's 32-bit identifier word; the identifier itself lies below them.
constexpr std::uint32_t kExtendedFlag = 0x80000000u, kRemoteFlag = 0x40000000u, kErrorFlag = 0x20000000u;
constexpr unsigned char kFdFrameFlag = 0x04;  // CANFD_FDF, in the byte after the length

ParsedFrame Refused(Refusal why) {
    ParsedFrame p;
    p.refusal = why;
    return p;
}

}  // namespace

// Takes the identifier from bytes 0 to 3, high byte first, the length from byte 4 and the data
// from byte 8. So 00 00 01 23 02 00 00 00 11 AA is identifier 0x123 with the data 11 AA; one byte
// less and it is kCutShort. The flags are tested before the identifier's range, because a flagged
// word is also above 7FF and would be refused for the wrong reason.
ParsedFrame FrameOfSocketcan(const unsigned char* bytes, std::size_t size) {
    if (size < 8) return Refused(Refusal::kCutShort);
    const std::uint32_t id = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    const unsigned length = bytes[4];
    if (id & kErrorFlag) return Refused(Refusal::kError);
    if (id & kExtendedFlag) return Refused(Refusal::kExtended);
    if (id & kRemoteFlag) return Refused(Refusal::kRemote);
    // A classic frame fills at most 16 bytes, 8 of header and 8 of data, so a longer one counts as
    // CAN FD even without the flag.
    if ((bytes[5] & kFdFrameFlag) || size > 16) return Refused(Refusal::kFd);
    // Also keeps the memcpy below within m.data.
    if (length > ZARAZOZ_MAX_DATA) return Refused(Refusal::kTooLong);
    if (size < 8 + length) return Refused(Refusal::kCutShort);
    if (id > kHighestIdentifier) return Refused(Refusal::kIdentifierAbove7FF);
    ZarazozMessage m{};
    m.identifier = id;
    m.length = static_cast<std::uint8_t>(length);
    std::memcpy(m.data, bytes + 8, length);
    ParsedFrame p;
    p.frame_text = FrameTextOf(m);
    p.refusal = Refusal::kNone;
    return p;
}

#if defined(ZARAZOZ_HAVE_LIBPCAP)

namespace {

std::uint32_t Swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

// The section header's type reads the same in both byte orders, so it is recognised before the
// order is known; kByteOrderMagic then tells the order.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0Au, kInterfaceBlock = 1, kOldPacket = 2, kSimplePacket = 3,
                        kEnhancedPacket = 6, kByteOrderMagic = 0x1A2B3C4Du;
// An interface block beyond this is not read for its name.
constexpr std::uint32_t kMostInterfaceBlock = 64 * 1024;

}  // namespace

bool CaptureReader::Open(const std::string& path) {
    Close();
    path_ = path;
    number_ = 0;
    char why[PCAP_ERRBUF_SIZE] = {};
    // Microseconds whatever the file's resolution.
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, why);
    if (!p) {
        error_ = "cannot read " + path + " as a capture: " + why;
        return false;
    }
    pcap_ = p;
    const int link = pcap_datalink(p);
    if (link != DLT_CAN_SOCKETCAN) {
        const char* name = pcap_datalink_val_to_name(link);
        // error_ is filled before Close(), which leaves it alone, so the caller can still read the
        // reason.
        error_ = path + ": link type " + std::to_string(link) + (name ? std::string(" (") + name + ")" : "") +
                 ": not SocketCAN's CAN (227), which the adapter's frames are";
        Close();
        return false;
    }
    blocks_ = std::fopen(path.c_str(), "rb");
    std::uint32_t magic = 0;
    // An old pcap file has no section header and carries no interface names, so the walk is given
    // up here. That, or a failed fopen, is no error: frames are read all the same.
    if (blocks_ && (std::fread(&magic, sizeof magic, 1, blocks_) != 1 || magic != kSectionHeader)) {
        std::fclose(blocks_);
        blocks_ = nullptr;
    }
    if (blocks_) std::rewind(blocks_);
    return true;
}

void CaptureReader::Close() {
    if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
    pcap_ = nullptr;
    if (blocks_) std::fclose(blocks_);
    blocks_ = nullptr;
    names_.clear();
    interface_.clear();
}


// Steps over blocks up to and including the next packet block, and sets interface_ from it. A
// block is its type, its total length, a body and the length once more: 12 bytes besides the body.
void CaptureReader::WalkToNextFrame() {
    interface_.clear();
    while (blocks_) {
        std::uint32_t head[2];
        if (std::fread(head, sizeof head, 1, blocks_) != 1) break;
        std::uint32_t type = head[0], length = head[1];
        if (type == kSectionHeader) {
            std::uint32_t magic = 0;
            if (std::fread(&magic, sizeof magic, 1, blocks_) != 1) break;
            if (magic != kByteOrderMagic && Swap32(magic) != kByteOrderMagic) break;
            swapped_ = magic != kByteOrderMagic;
            if (swapped_) length = Swap32(length);
            // Interfaces are numbered afresh in each section.
            names_.clear();
            // Type, length and magic, 12 bytes, have been read, so a header of 28 bytes leaves 16
            // to skip.
            if (length < 16 || std::fseek(blocks_, static_cast<long>(length) - 12, SEEK_CUR) != 0) break;
            continue;
        }
        if (swapped_) {
            type = Swap32(type);
            length = Swap32(length);
        }
        // A length below 12 would make the unsigned `body` wrap round to a huge number.
        if (length < 12 || length % 4 != 0) break;
        const std::uint32_t body = length - 12;
        if (type == kInterfaceBlock && body >= 8 && body <= kMostInterfaceBlock) {
            std::string b(body, '\0');
            if (std::fread(&b[0], 1, body, blocks_) != body || std::fseek(blocks_, 4, SEEK_CUR) != 0) break;
            std::string name;
            // Options follow 8 fixed bytes. Each has a 2-byte code, a 2-byte size and a value
            // padded to a multiple of 4: size 5 moves on by 4 + 8 = 12. Code 0 ends the list, code
            // 2 is the interface's name.
            for (std::size_t at = 8; at + 4 <= b.size();) {
                std::uint16_t code, size;
                std::memcpy(&code, b.data() + at, 2);
                std::memcpy(&size, b.data() + at + 2, 2);
                if (swapped_) {
                    code = Swap16(code);
                    size = Swap16(size);
                }
                if (code == 0 || at + 4 + size > b.size()) break;
                if (code == 2) name.assign(b.data() + at + 4, size);
                at += 4 + (size + 3u) / 4 * 4;
            }
            // Written NUL-terminated by some, padded by all.
            name.resize(std::strlen(name.c_str()));
            names_.push_back(name);
            continue;
        }
        if (type == kEnhancedPacket || type == kOldPacket || type == kSimplePacket) {
            std::uint32_t id = 0;
            if (type != kSimplePacket) {
                if (body < 4 || std::fread(&id, sizeof id, 1, blocks_) != 1) break;
                if (swapped_) id = Swap32(id);
                // The old packet block has a 16-bit interface number followed by a 16-bit drop
                // count. Swapping all 32 bits at once leaves the number in the upper half: bytes
                // 00 01 00 00 are read as 0x100 on a little-endian host, become 0x10000, and
                // shifted give 1.
                if (type == kOldPacket) id = swapped_ ? id >> 16 : id & 0xFFFFu;
                if (std::fseek(blocks_, static_cast<long>(body) - 4 + 4, SEEK_CUR) != 0) break;
            } else if (std::fseek(blocks_, static_cast<long>(body) + 4, SEEK_CUR) != 0) {
                break;
            }
            // A simple packet block names no interface and belongs to the first, so `id` is still
            // 0.
            if (id < names_.size()) interface_ = names_[id];
            return;
        }
        if (std::fseek(blocks_, static_cast<long>(body) + 4, SEEK_CUR) != 0) break;
    }
    // Past what it can follow, the frames are told without names.
    if (blocks_) std::fclose(blocks_);
    blocks_ = nullptr;
}

CaptureReader::Got CaptureReader::Next(ParsedFrame& frame, std::int64_t& time_us) {
    if (!pcap_) return Got::kEnd;
    pcap_pkthdr* header = nullptr;
    const unsigned char* bytes = nullptr;
    const int rc = pcap_next_ex(static_cast<pcap_t*>(pcap_), &header, &bytes);
    // For a file this code means its end. It is tested before number_ goes up, so that number_
    // counts frames, and a damaged one is reported by its own number.
    if (rc == PCAP_ERROR_BREAK) return Got::kEnd;
    ++number_;
    if (rc != 1) {
        error_ = path_ + ": frame " + std::to_string(number_) + ": the capture is damaged: " +
                 pcap_geterr(static_cast<pcap_t*>(pcap_));
        return Got::kError;
    }
    frame = FrameOfSocketcan(bytes, header->caplen);
    // Points into libpcap's own buffer: valid only until the next call of Next() or Close().
    bytes_ = bytes;
    size_ = header->caplen;
    // Done for refused frames as well, or later names would go to the wrong frames.
    WalkToNextFrame();
    time_us = static_cast<std::int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
    return Got::kFrame;
}

#else

bool CaptureReader::Open(const std::string& path) {
    error_ = path + ": a capture, which this build of the tools does not read (it was built without libpcap)";
    return false;
}

void CaptureReader::Close() {}

CaptureReader::Got CaptureReader::Next(ParsedFrame&, std::int64_t&) { return Got::kEnd; }

#endif

}  // namespace zarazoz::tools
