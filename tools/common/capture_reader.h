// The frames of a capture, as Wireshark saves them from a SocketCAN
// interface: pcap or pcapng of link type LINKTYPE_CAN_SOCKETCAN (227),
// read by libpcap. A build without libpcap (the Windows one) reads none,
// and says so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_notation.h"

namespace zarazoz::tools {

class CaptureReader {
public:
    CaptureReader() = default;
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;
    ~CaptureReader() { Close(); }

    // False with error(): the file cannot be read as a capture, or its link
    // type is another ("FILE: link type 1 (EN10MB): not SocketCAN's CAN").
    bool Open(const std::string& path);
    void Close();

    enum class Got { kFrame, kEnd, kError };
    // The next frame, or why the adapter cannot carry it, and when it was
    // taken; kError for a damaged capture, error() saying where it broke.
    Got Next(ParsedFrame& frame, std::int64_t& time_us);
    // The frame Next gave last, counted from 1.
    unsigned long number() const { return number_; }
    // The name of the interface it came from, as a pcapng's interface
    // block gives it; empty for a pcap, or an interface without a name.
    const std::string& interface_name() const { return interface_; }
    // Its bytes as the capture keeps them (SocketCAN's frame), until the next.
    const unsigned char* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }
    const std::string& error() const { return error_; }

private:
    // A pcapng's blocks walked beside libpcap, which does not tell the
    // interfaces' names nor which one a frame came from: to the next
    // frame's block, its interface's name in interface_.
    void WalkToNextFrame();

    void* pcap_ = nullptr;
    std::string path_, error_, interface_;
    unsigned long number_ = 0;
    const unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* blocks_ = nullptr;
    bool swapped_ = false;              // the section's byte order is not this machine's
    std::vector<std::string> names_;    // the section's interfaces, in their order
};

// The frame SocketCAN's 16 bytes (or more, for CAN FD) carry.
ParsedFrame FrameOfSocketcan(const unsigned char* bytes, std::size_t size);

}  // namespace zarazoz::tools
