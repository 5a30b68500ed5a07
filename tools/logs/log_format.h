// The logs of the field's tools, read and written a frame at a time so that
// memory stays flat however long the file: candump logs, pcap and pcapng
// captures (SocketCAN's link type), ASC (the text log of the commercial
// analysers), BLF (their binary log: objects in zlib-compressed containers)
// and TRC (the trace files of another maker's tools, versions 1.0 to 2.1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bus_frame.h"

namespace zarazoz::logs {

enum class LogFormat { kCandump, kPcap, kPcapng, kAsc, kBlf, kTrc };

// A file to write, by its name (".log", ".pcap", ".pcapng", ".asc", ".blf",
// ".trc", in any case); nullopt for another name.
std::optional<LogFormat> FormatOfName(const std::string& path);
// A file to read, by its first bytes; the file is read again from its
// start. Anything that is none of the others is taken as candump lines.
LogFormat FormatOfContent(std::FILE* in);
const char* FormatName(LogFormat f);  // "BLF"

class LogReader {
public:
    virtual ~LogReader() = default;
    enum class Got { kFrame, kEnd, kError };
    // The next frame; kError with error() saying where the file broke
    // ("FILE:12: ..." for a line, "FILE: byte 4096: ..." for a byte).
    virtual Got Next(BusFrame& f) = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// A reader of `in` (kept open by the caller) as `format`; the captures are
// read by the caller's own reader, so these are the text and BLF formats.
std::unique_ptr<LogReader> ReadAsc(std::FILE* in, const std::string& path);
std::unique_ptr<LogReader> ReadTrc(std::FILE* in, const std::string& path);
std::unique_ptr<LogReader> ReadBlf(std::FILE* in, const std::string& path);
std::unique_ptr<LogReader> ReadCandump(std::FILE* in, const std::string& path);

class LogWriter {
public:
    virtual ~LogWriter() = default;
    // Whether the format holds this kind of frame; one it does not is
    // counted by the caller and never written.
    virtual bool Holds(const BusFrame&) const { return true; }
    // The file's start, once, before any frame.
    virtual void Start(std::string& out) { (void)out; }
    // The frame's bytes, appended to `out`.
    virtual void Write(const BusFrame& f, std::string& out) = 0;
    // What ends the file: what is still held, a closing line.
    virtual void Finish(std::string& out) { (void)out; }
    // Bytes to put over the file's start once all is written (BLF's counts
    // and times), where the file can be written there; empty: none.
    virtual std::string StartAgain() const { return {}; }
};

std::unique_ptr<LogWriter> MakeWriter(LogFormat format);

}  // namespace zarazoz::logs
