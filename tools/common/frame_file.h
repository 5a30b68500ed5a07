// Frame files as both tools read them: a file of frame lines or a candump
// log (the notations of frame_notation.h), or a capture, one frame at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_notation.h"

namespace zarazoz::tools {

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
}  // namespace zarazoz::tools
namespace zarazoz::logs {
class LogReader;
}  // namespace zarazoz::logs
namespace zarazoz::tools {

// The frames of a file of feed lines, of an ASC, BLF or TRC log (their
// channels' numbers as the interfaces' names), or of a pcap or pcapng capture of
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
    // The interfaces the log's lines named since the latest Rewind, mapped
    // or not, in the order first seen (at most 64: a log has few).
    const std::vector<std::string>& interfaces_seen() const { return seen_; }
    // The first time stamp (microseconds), from which the offsets count; 0
    // before one was read.
    std::int64_t first_time_us() const { return first_.value_or(0); }

private:
    std::string path_;
    bool skip_unsupported_;
    // A frame's time stamp: its offset from the first, or an error.
    bool Stamp(std::int64_t time_us);
    // Notes an interface among those seen.
    void Saw(const std::string& name);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in_{nullptr, &std::fclose};
    std::unique_ptr<CaptureReader> capture_;
    std::unique_ptr<logs::LogReader> log_;  // ASC, BLF, TRC
    unsigned long number_ = 0, skipped_ = 0, unmapped_ = 0;
    std::vector<std::string> only_, seen_;
    std::optional<std::int64_t> first_;
    std::int64_t offset_ = 0;
    std::string line_, error_;
};

// The whole file at once, by the same rules; its frames only counted
// unless `keep`.
FrameFile ReadFrameFile(const std::string& path, bool skip_unsupported, bool keep = true);

}  // namespace zarazoz::tools
