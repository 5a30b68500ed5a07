// Frames as people write them, for both tools: the module's frame text
// ("1230211AA"), can-utils' compact form ("123#11AA") and candump log lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A frame of a log or frame file and when it is due: microseconds after the
// file's first time stamp, never earlier than the frame before it. A line
// without a time stamp goes with the line before it.
struct TimedFrame {
    std::string frame_text;
    // From the first frame's stamp, never back in time: when to send it.
    std::int64_t offset_us = 0;
    std::string interface_name;  // of a candump log line; empty for a plain frame line
    // Its own stamp (microseconds), as the file has it, out of order or not.
    std::optional<std::int64_t> time_us;
};

struct FrameFile {
    std::vector<TimedFrame> frames;
    std::uint64_t count = 0;    // frames read, kept or not
    unsigned long skipped = 0;  // frames the adapter cannot carry, skipped as asked
    std::string error;          // "cannot read FILE: ..." or "FILE:N: reason"; empty when read
};

// The highest identifier the adapter carries: classic CAN's 11 bits.
inline constexpr std::uint32_t kHighestIdentifier = 0x7FF;

// No frame line comes near this; a longer one is refused as too long.
inline constexpr std::size_t kMaxFileLine = 4096;
// The furthest a frame may lie after the file's first time stamp: about 11
// years, so that a steady clock in nanoseconds never overflows when the
// frame is scheduled.
inline constexpr std::int64_t kMaxOffsetUs = 4096LL * 86400 * 1000000;

// The next line of `in`, without its line end, read no further than
// kMaxFileLine bytes: kLine (the last may lack its line end), then kEnd;
// kTooLong or kFailed (errno says why) where reading stopped.
enum class LineRead { kLine, kEnd, kTooLong, kFailed };
LineRead ReadLine(std::FILE* in, std::string& line);

class CaptureReader;

// The frames of a file of feed lines, or of a pcap or pcapng capture of
// SocketCAN's link type (told by its content; in builds with libpcap), one
// at a time as they are wanted, so that memory stays flat however long the
// file. A capture's frame numbers stand where a file's line numbers do. A frame the adapter cannot
// carry is an error with its reason, or skipped and counted when
// `skip_unsupported`. A file that cannot be read to its end, a line above
// kMaxFileLine bytes or a time stamp above kMaxOffsetUs after the first is
// an error "FILE:N: ...".
class FrameFileReader {
public:
    FrameFileReader(std::string path, bool skip_unsupported);
    ~FrameFileReader();
    FrameFileReader(const FrameFileReader&) = delete;
    FrameFileReader& operator=(const FrameFileReader&) = delete;
    // Opens the file, or again from its start (the time stamps count anew);
    // false with error() "cannot read FILE: ...".
    bool Rewind();
    enum class Got { kFrame, kEnd, kError };
    Got Next(TimedFrame& frame);
    const std::string& error() const { return error_; }
    unsigned long skipped() const { return skipped_; }  // since the latest Rewind
    // A log's lines of other interfaces than these are passed over, before
    // anything else is asked of them, and counted; none given: every line.
    void OnlyInterfaces(std::vector<std::string> names) { only_ = std::move(names); }
    unsigned long unmapped() const { return unmapped_; }  // since the latest Rewind
    // The first time stamp (microseconds), from which the offsets count; 0
    // before one was read.
    std::int64_t first_time_us() const { return first_.value_or(0); }

private:
    std::string path_;
    bool skip_unsupported_;
    // A frame's time stamp: its offset from the first, or an error.
    bool Stamp(std::int64_t time_us);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in_{nullptr, &std::fclose};
    std::unique_ptr<CaptureReader> capture_;
    unsigned long number_ = 0, skipped_ = 0, unmapped_ = 0;
    std::vector<std::string> only_;
    std::optional<std::int64_t> first_;
    std::int64_t offset_ = 0;
    std::string line_, error_;
};

// The whole file at once, by the same rules; its frames only counted
// unless `keep`.
FrameFile ReadFrameFile(const std::string& path, bool skip_unsupported, bool keep = true);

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
