// Frames as people write them, for both tools: the module's frame text
// ("1230211AA"), can-utils' compact form ("123#11AA") and candump log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarazoz232.h"

namespace zarazoz::tools {

// Why a written frame cannot go through the adapter. Every kind but
// kNotAFrame is a real CAN frame the adapter has no way to carry.
// kCutShort: a capture's record with fewer bytes than its frame has (its
// snap length cut it), a damage and no kind of frame.
enum class Refusal { kNone, kNotAFrame, kRemote, kExtended, kError, kFd, kTooLong, kIdentifierAbove7FF, kCutShort };

struct ParsedFrame {
    std::string frame_text;  // when refusal is kNone
    Refusal refusal = Refusal::kNotAFrame;

    bool ok() const { return refusal == Refusal::kNone; }
    // A CAN frame, only not one the adapter carries.
    bool unsupported() const {
        return refusal != Refusal::kNone && refusal != Refusal::kNotAFrame && refusal != Refusal::kCutShort;
    }
    // "29-bit identifier: the adapter carries 11-bit identifiers"
    std::string Reason() const;  // RefusalReason(refusal)
};

// Why a frame is refused, in the words every tool uses: "remote frame: the
// adapter carries data frames only".
std::string RefusalReason(Refusal refusal);

// Either notation:
//   "1230211AA"         the module's frame text, identifier up to FFF, passed as it is
//   "123#11AA"          -> "1230211AA"   ("123#11.AA" too; identifiers up to 7FF)
//   "123#R"             remote frame      "12345678#11"  29-bit identifier
//   "123##1AA"          CAN FD frame      "20000004#..." error frame
ParsedFrame ParseFrame(std::string_view written);

// One line of a log or frame file.
struct FeedLine {
    bool blank = true;                     // empty or a '#' comment: nothing to send
    ParsedFrame frame;
    std::optional<std::int64_t> time_us;   // a candump log line's timestamp
    std::string interface_name;            // a candump log line's interface
};

// Either notation, or a candump log line "(1700000000.000000) can0 123#11AA",
// which may end in a direction field " R" or " T" (python-can, asc2log).
FeedLine ParseFeedLine(std::string_view line);

// The highest identifier the adapter carries: classic CAN's 11 bits.
inline constexpr std::uint32_t kHighestIdentifier = 0x7FF;

// "123#11AA"
std::string CompactNotation(const ZarazozMessage& m);
void AppendCompactNotation(std::string& out, const ZarazozMessage& m);

// "  COM1  123   [2]  11 AA", as candump prints a frame; with `ascii`,
// candump -a's column after the data: "   '..'" (printable bytes as they
// are, others as '.'), the data padded to 8 bytes.
std::string CandumpLine(std::string_view interface_name, const ZarazozMessage& m, bool ascii = false);
// The same onto `out`: a printer that keeps its buffer allocates nothing a frame.
void AppendCandumpLine(std::string& out, std::string_view interface_name, const ZarazozMessage& m, bool ascii = false);

// The record a frame text stands for ("1230211AA": 123, [2], 11 AA).
ZarazozMessage RecordOfFrameText(std::string_view frame_text);

// The frame text of a record, the other way: identifier and length in hex,
// then the data.
std::string FrameTextOf(const ZarazozMessage& m);

}  // namespace zarazoz::tools
