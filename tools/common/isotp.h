// ISO-TP (ISO 15765-2) over classic CAN frames of 11-bit identifiers: one
// message as a single frame, or a first frame and
// consecutive frames paced by the receiver's flow control. The transfers
// run over any link that sends and receives frames, so that the host tool,
// the emulator's ECU and the tests share one implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarazoz232.h"

namespace zarazoz::isotp {

inline constexpr std::size_t kMaxMessage = 4095;

// A CAN frame's data field.
struct Frame {
    std::uint8_t data[8] = {};
    std::uint8_t length = 0;
    bool operator==(const Frame& o) const;
};

// A CAN frame's data field as ISO-TP sees it, and the frame of `identifier`
// that carries it.
Frame FrameOf(const ZarazozMessage& m);
ZarazozMessage RecordOfIsoTpFrame(std::uint32_t identifier, const Frame& frame);

// What a transfer needs of the link: frames out on its transmit identifier,
// frames in on its receive identifier (others are passed over), and time.
class Link {
public:
    virtual bool Send(const Frame& frame) = 0;
    // A frame within `wait`, or none.
    // A frame within `wait`, or none; a wait of 0 takes only what has arrived.
    virtual std::optional<Frame> Receive(std::chrono::milliseconds wait) = 0;
    virtual void Sleep(std::chrono::microseconds how_long) = 0;

protected:
    ~Link() = default;
};

struct Options {
    std::optional<std::uint8_t> padding;      // every frame padded to 8 bytes with it
    std::chrono::milliseconds timeout{1000};  // N_Bs for a sender, N_Cr for a receiver
    unsigned max_waits = 10;                  // FC WAIT frames a sender accepts in a row
    std::uint8_t block_size = 0;              // a receiver's flow control: 0, no limit
    std::uint8_t st_min = 0;                  // a receiver's flow control: as sent on the wire
    // The longest message sent or taken; past 4095 bytes a first frame has
    // the long form (a 32-bit length). A receiver answers a first frame
    // announcing more with flow control OVFLW.
    std::size_t max_message = kMaxMessage;
};

enum class Result {
    kDone,
    kTimedOut,       // a receiver: no frame of the message in time
    kNoFlowControl,  // a sender: no flow control in time
    kOverflow, kTooManyWaits, kWrongSequence, kUnexpected, kTooLong, kLinkFailed,
    kInterrupted,    // a new single or first frame cut the message short; it starts the next
    kEmptyConsecutive,  // a consecutive frame without data
    kNoRoom,            // a receiver: a first frame announced more than max_message (answered OVFLW)
};

// "no flow control within 1000 ms", as the tools say it.
std::string Describe(Result result, const Options& options);

// The pause STmin asks for between consecutive frames: 0x00-0x7F
// milliseconds, 0xF1-0xF9 100-900 microseconds; reserved values as 0x7F.
std::chrono::microseconds StMinPause(std::uint8_t st_min);
// Whether a receiver may ask for `st_min`: not one of the reserved values.
bool StMinValid(std::uint8_t st_min);

// The wait for each flow control ends `timeout` after it began (after a
// WAIT, anew), however much other traffic arrives on the link meanwhile.
// A flow control that arrived before the frame it would answer was sent
// (a duplicate, a late answer) is dropped: only what comes after the first
// frame or a block's last one is taken for the answer. STmin holds between
// every two consecutive frames, across blocks too.
Result Transmit(Link& link, const std::vector<std::uint8_t>& message, const Options& options);

// Messages one after another from a link; a flow control is sent after a
// first frame and after each block. Frames that start no message are passed
// over, and so is a stray flow control during a message; a single or first
// frame during one ends it (kInterrupted) and begins the next.
class Receiver {
public:
    Receiver(Link& link, const Options& options) : link_(link), options_(options) {}
    Result Next(std::vector<std::uint8_t>& message);
    // Whether a message began since the last Next: a frame of it arrived.
    bool began() const { return began_; }

private:
    std::optional<Frame> NextFrame();
    Link& link_;
    Options options_;
    std::optional<Frame> pending_;  // the frame that cut the last message short
    bool began_ = false;
};

// One message, for a caller that takes just one.
Result Receive(Link& link, std::vector<std::uint8_t>& message, const Options& options);

// What a frame on the bus is, for isotpdump.
std::string DescribeFrame(const Frame& frame);

// "22F190" or "22 F1 90"; false for anything else or more than kMaxMessage bytes.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes);

// "62 F1 90 ...", as isotprecv prints a message.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace zarazoz::isotp
