/*
 * Turns the records of a SocketCAN capture into frame texts, or into refusals that say why a frame
 * cannot be carried. Open keeps a libpcap handle only when the link type fits; Next then takes one
 * record per call, numbers it and passes its bytes to FrameOfSocketcan, which needs no libpcap and
 * is built either way. Without libpcap, Open fails with an error and Next reports the end at once.
 */
#include "capture_reader.h"

#if defined(ZARAZOZ_HAVE_LIBPCAP)
#include <pcap/pcap.h>
#endif

#include <cstring>

namespace zarazoz::tools {

namespace {

// These flags share the 32-bit word with the identifier, in its top bits.
constexpr std::uint32_t kExtendedFlag = 0x80000000u, kRemoteFlag = 0x40000000u, kErrorFlag = 0x20000000u;
constexpr unsigned char kFdFrameFlag = 0x04;  // CANFD_FDF, in the byte after the length

ParsedFrame Refused(Refusal why) {
    ParsedFrame p;
    p.refusal = why;
    return p;
}

}  // namespace

ParsedFrame FrameOfSocketcan(const unsigned char* bytes, std::size_t size) {
    if (size < 8) return Refused(Refusal::kCutShort);
    // The word is big-endian whatever the host: bytes 00 00 01 23 give 0x123.
    const std::uint32_t id = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    const unsigned length = bytes[4];
    // The flags are tested before the range, since a word with one of them set is also above 7FF
    // and would get the less exact reason.
    if (id & kErrorFlag) return Refused(Refusal::kError);
    if (id & kExtendedFlag) return Refused(Refusal::kExtended);
    if (id & kRemoteFlag) return Refused(Refusal::kRemote);
    if ((bytes[5] & kFdFrameFlag) || size > 16) return Refused(Refusal::kFd);
    if (length > ZARAZOZ_MAX_DATA) return Refused(Refusal::kTooLong);
    // The record may hold fewer bytes than its length byte claims: length 8 with 12 bytes kept
    // gives 12 < 16, and memcpy would read past them.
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

bool CaptureReader::Open(const std::string& path) {
    // Opening again must first release the earlier handle.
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
        error_ = path + ": link type " + std::to_string(link) + (name ? std::string(" (") + name + ")" : "") +
                 ": not SocketCAN's CAN (227), which the adapter's frames are";
        Close();
        return false;
    }
    return true;
}

void CaptureReader::Close() {
    if (pcap_) pcap_close(static_cast<pcap_t*>(pcap_));
    pcap_ = nullptr;
}

CaptureReader::Got CaptureReader::Next(ParsedFrame& frame, std::int64_t& time_us) {
    if (!pcap_) return Got::kEnd;
    pcap_pkthdr* header = nullptr;
    const unsigned char* bytes = nullptr;
    const int rc = pcap_next_ex(static_cast<pcap_t*>(pcap_), &header, &bytes);
    // For a file this code means its end, so number_ stays at the last frame.
    if (rc == PCAP_ERROR_BREAK) return Got::kEnd;
    ++number_;
    // The broken record is already counted: after four good ones the message says frame 5.
    if (rc != 1) {
        error_ = path_ + ": frame " + std::to_string(number_) + ": the capture is damaged: " +
                 pcap_geterr(static_cast<pcap_t*>(pcap_));
        return Got::kError;
    }
    // caplen is what the capture kept, not the frame's length on the wire.
    frame = FrameOfSocketcan(bytes, header->caplen);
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
