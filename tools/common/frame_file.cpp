#include "frame_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture_reader.h"
#include "logs/log_format.h"

namespace zarazoz::tools {

LineRead ReadLine(std::FILE* in, std::string& line) {
    // Bounded: a line longer than any frame line is refused before it grows.
    line.clear();
    int c = 0;
    while ((c = std::getc(in)) != EOF && c != '\n') {
        // Tested before the byte is added, so a line of exactly kMaxFileLine bytes still passes.
        if (line.size() == kMaxFileLine) return LineRead::kTooLong;
        line.push_back(static_cast<char>(c));
    }
    // getc returns EOF for a failure too; only ferror tells the two apart.
    if (c == EOF && std::ferror(in)) return LineRead::kFailed;
    return c == EOF && line.empty() ? LineRead::kEnd : LineRead::kLine;
}

FrameFileReader::FrameFileReader(std::string path, bool skip_unsupported)
    : path_(std::move(path)), skip_unsupported_(skip_unsupported) {}

FrameFileReader::~FrameFileReader() = default;

bool FrameFileReader::Rewind() {
    in_.reset(std::fopen(path_.c_str(), "rb"));
    capture_.reset();
    log_.reset();
    number_ = skipped_ = unmapped_ = 0;
    seen_.clear();
    first_.reset();
    offset_ = 0;
    if (!in_) {
        error_ = "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
    }
    switch (logs::FormatOfContent(in_.get())) {
        case logs::LogFormat::kAsc: log_ = logs::ReadAsc(in_.get(), path_); return true;
        case logs::LogFormat::kBlf: log_ = logs::ReadBlf(in_.get(), path_); return true;
        case logs::LogFormat::kTrc: log_ = logs::ReadTrc(in_.get(), path_); return true;
        case logs::LogFormat::kCandump: return true;
        case logs::LogFormat::kPcap:
        case logs::LogFormat::kPcapng: break;
    }
    in_.reset();
    capture_ = std::make_unique<CaptureReader>();
    if (capture_->Open(path_)) return true;
    error_ = capture_->error();
    capture_.reset();
    return false;
}

bool FrameFileReader::Stamp(std::int64_t time_us) {
    if (!first_) first_ = time_us;
    // The offset never falls: stamps 100, 300, 200 give 0, 200, 200.
    offset_ = std::max(offset_, time_us - *first_);
    if (offset_ <= kMaxOffsetUs) return true;
    error_ = path_ + ":" + std::to_string(number_) + ": time stamp more than " +
             std::to_string(kMaxOffsetUs / 1000000 / 86400) + " days after the first";
    return false;
}

void FrameFileReader::Saw(const std::string& name) {
    if (seen_.size() < 64 && (seen_.empty() || seen_.back() != name) &&
        std::find(seen_.begin(), seen_.end(), name) == seen_.end()) {
        seen_.push_back(name);
    }
}

FrameFileReader::Got FrameFileReader::Next(TimedFrame& frame) {
    if (!in_ && !capture_ && !Rewind()) return Got::kError;
    while (log_) {
        logs::BusFrame b;
        const logs::LogReader::Got got = log_->Next(b);
        if (got == logs::LogReader::Got::kEnd) return Got::kEnd;
        if (got == logs::LogReader::Got::kError) {
            error_ = log_->error();
            return Got::kError;
        }
        ++number_;
        Saw(b.channel);
        if (!only_.empty() && std::find(only_.begin(), only_.end(), b.channel) == only_.end()) {
            ++unmapped_;
            continue;
        }
        ParsedFrame parsed;
        parsed.refusal = b.error ? Refusal::kError : b.fd ? Refusal::kFd : b.remote ? Refusal::kRemote
                         : b.extended ? Refusal::kExtended : Refusal::kNone;
        if (!parsed.ok()) {
            if (skip_unsupported_) {
                ++skipped_;
                continue;
            }
            // Where it stands: the frame's number in the log.
            error_ = path_ + ": frame " + std::to_string(number_) + ": " + parsed.Reason();
            return Got::kError;
        }
        ZarazozMessage m{};
        m.identifier = b.id;
        m.length = b.length;
        std::memcpy(m.data, b.data.data(), b.length);
        if (!Stamp(b.time_us)) return Got::kError;
        frame = {FrameTextOf(m), offset_, b.channel, b.time_us};
        return Got::kFrame;
    }
    while (capture_) {
        ParsedFrame parsed;
        std::int64_t time_us = 0;
        const CaptureReader::Got got = capture_->Next(parsed, time_us);
        if (got == CaptureReader::Got::kEnd) return Got::kEnd;
        number_ = capture_->number();
        if (got == CaptureReader::Got::kError) {
            error_ = capture_->error();
            return Got::kError;
        }
        const std::string& name = capture_->interface_name();
        Saw(name);
        if (!only_.empty() && std::find(only_.begin(), only_.end(), name) == only_.end()) {
            ++unmapped_;
            continue;
        }
        if (!parsed.ok()) {
            if (skip_unsupported_ && parsed.unsupported()) {
                ++skipped_;
                continue;
            }
            error_ = path_ + ":" + std::to_string(number_) + ": " + parsed.Reason();
            return Got::kError;
        }
        if (!Stamp(time_us)) return Got::kError;
        frame = {parsed.frame_text, offset_, name, time_us};
        return Got::kFrame;
    }
    for (;;) {
        ++number_;
        const auto where = [&] { return path_ + ":" + std::to_string(number_) + ": "; };
        const LineRead read = ReadLine(in_.get(), line_);
        if (read == LineRead::kEnd) return Got::kEnd;
        if (read == LineRead::kTooLong) {
            error_ = where() + "line longer than " + std::to_string(kMaxFileLine) + " bytes";
            return Got::kError;
        }
        if (read == LineRead::kFailed) {
            error_ = where() + "cannot read: " + std::strerror(errno);
            return Got::kError;
        }
        const FeedLine parsed = ParseFeedLine(line_);
        if (parsed.blank) continue;
        Saw(parsed.interface_name);
        if (!only_.empty() && std::find(only_.begin(), only_.end(), parsed.interface_name) == only_.end()) {
            ++unmapped_;
            continue;
        }
        if (!parsed.frame.ok()) {
            if (skip_unsupported_ && parsed.frame.unsupported()) {
                ++skipped_;
                continue;
            }
            error_ = where() + parsed.frame.Reason();
            return Got::kError;
        }
        if (parsed.time_us && !Stamp(*parsed.time_us)) return Got::kError;
        frame = {parsed.frame.frame_text, offset_, parsed.interface_name, parsed.time_us};
        return Got::kFrame;
    }
}

// Frames read before an error stay in the result, so error has to be checked even when count is
// not 0.
FrameFile ReadFrameFile(const std::string& path, bool skip_unsupported, bool keep) {
    FrameFile file;
    FrameFileReader reader(path, skip_unsupported);
    TimedFrame frame;
    FrameFileReader::Got got;
    while ((got = reader.Next(frame)) == FrameFileReader::Got::kFrame) {
        ++file.count;
        if (keep) file.frames.push_back(std::move(frame));
    }
    if (got == FrameFileReader::Got::kError) file.error = reader.error();
    file.skipped = reader.skipped();
    return file;
}

}  // namespace zarazoz::tools
