// convert: between the logs of the field's tools, every way: candump logs,
// pcap and pcapng captures, ASC, BLF and TRC.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "common/capture_reader.h"
#include "logs/log_format.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

using logs::LogFormat;

// A capture, read by libpcap, as the other logs are read.
class CaptureSource final : public logs::LogReader {
public:
    explicit CaptureSource(const std::string& path) : path_(path) {}
    bool Open() {
        if (reader_.Open(path_)) return true;
        error_ = reader_.error();
        return false;
    }
    Got Next(logs::BusFrame& f) override {
        tools::ParsedFrame parsed;
        std::int64_t time_us = 0;
        const tools::CaptureReader::Got got = reader_.Next(parsed, time_us);
        if (got == tools::CaptureReader::Got::kEnd) return Got::kEnd;
        if (got == tools::CaptureReader::Got::kError) {
            error_ = reader_.error();
            return Got::kError;
        }
        f = logs::BusFrame{};
        if (!logs::FrameOfSocketcanBytes(reader_.bytes(), reader_.size(), f)) {
            error_ = path_ + ":" + std::to_string(reader_.number()) + ": " + tools::RefusalReason(tools::Refusal::kCutShort);
            return Got::kError;
        }
        f.time_us = time_us;
        f.channel = reader_.interface_name();
        return Got::kFrame;
    }

private:
    std::string path_;
    tools::CaptureReader reader_;
};

// Interface names a log carries and a capture may lack.
constexpr const char* kDefaultInterface = "can0";
// Written a buffer at a time.
constexpr std::size_t kChunk = 64 * 1024;

int RunConvert(const Invocation& in) {
    const auto& words = in.words.operands;
    if (words.size() != 2) BadUsage("convert takes IN and OUT");
    const std::string& from = words[0];
    const std::string& to = words[1];
    const std::optional<LogFormat> format = logs::FormatOfName(to);
    if (!format) BadUsage("convert writes a .log, .pcap, .pcapng, .asc, .blf or .trc file, by its name: " + to);
    std::unique_ptr<FILE, int (*)(FILE*)> input(std::fopen(from.c_str(), "rb"), &std::fclose);
    if (!input) BadUsage("cannot read " + from + ": " + std::strerror(errno));
    std::unique_ptr<logs::LogReader> reader;
    switch (logs::FormatOfContent(input.get())) {
        case LogFormat::kPcap:
        case LogFormat::kPcapng: {
            auto capture = std::make_unique<CaptureSource>(from);
            if (!capture->Open()) BadUsage(capture->error());
            reader = std::move(capture);
            break;
        }
        case LogFormat::kAsc: reader = logs::ReadAsc(input.get(), from); break;
        case LogFormat::kBlf: reader = logs::ReadBlf(input.get(), from); break;
        case LogFormat::kTrc: reader = logs::ReadTrc(input.get(), from); break;
        case LogFormat::kCandump: reader = logs::ReadCandump(input.get(), from); break;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(CreateNewFile(to), &std::fclose);
    if (!file) {
        std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", to.c_str(), std::strerror(errno));
        return 1;
    }
    Output out(file.get(), to);
    out.Hold(true);
    const std::unique_ptr<logs::LogWriter> writer = logs::MakeWriter(*format);
    std::string chunk;
    writer->Start(chunk);
    bool ok = true;
    unsigned long long frames = 0;
    std::map<logs::FrameKind, unsigned long long> not_held;
    logs::BusFrame f;
    logs::LogReader::Got got = logs::LogReader::Got::kEnd;
    bool stopped = false;
    while (ok && !(stopped = Stopped()) && (got = reader->Next(f)) == logs::LogReader::Got::kFrame) {
        if (f.channel.empty()) f.channel = kDefaultInterface;
        if (!writer->Holds(f)) {
            ++not_held[logs::KindOf(f)];
            continue;
        }
        writer->Write(f, chunk);
        ++frames;
        if (chunk.size() >= kChunk) {
            ok = out.Bytes(chunk);
            chunk.clear();
        }
    }
    if (ok && !stopped && got != logs::LogReader::Got::kError) {
        writer->Finish(chunk);
        ok = out.Bytes(chunk) && out.Flush();
        // A header that counts what the file holds goes over the first.
        const std::string again = writer->StartAgain();
        if (ok && !again.empty() && std::fflush(file.get()) == 0 && std::fseek(file.get(), 0, SEEK_SET) == 0) {
            ok = std::fwrite(again.data(), 1, again.size(), file.get()) == again.size();
        }
    }
    // A file cut short is no conversion: it goes.
    const auto discard = [&] {
        std::fclose(file.release());
        std::remove(to.c_str());
    };
    if (!ok) {
        discard();
        out.ReportFailure();
        return 1;
    }
    // A stop signal ends it, and leaves no half of a file behind.
    if (stopped) {
        discard();
        std::fprintf(stderr, "zarazoz232: convert stopped: %s removed\n", to.c_str());
        return 1;
    }
    if (got == logs::LogReader::Got::kError) {
        discard();
        BadUsage(reader->error());
    }
    if (std::fclose(file.release()) != 0) {
        const int error = errno;
        std::remove(to.c_str());
        std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", to.c_str(), std::strerror(error));
        return 1;
    }
    std::fprintf(stderr, "zarazoz232: converted %llu frame(s)\n", frames);
    for (const auto& [kind, count] : not_held) {
        std::fprintf(stderr, "zarazoz232: left out %llu %s(s): a %s file holds none\n", count, logs::KindName(kind),
                     logs::FormatName(*format));
    }
    return 0;
}

}  // namespace

const Command kConvertCommand{
    "convert",
    "IN OUT",
#if defined(ZARAZOZ_HAVE_LIBPCAP)
    "convert between candump logs, pcap and pcapng captures,\n"
    "ASC, BLF and TRC logs: IN is read by its content, OUT\n"
    "written by its name (.log, .pcap, .pcapng, .asc, .blf,\n"
    ".trc); OUT must not exist",
#else
    "convert a candump log, an ASC, BLF or TRC log (told by\n"
    "what it holds) to any of them or to a pcap or pcapng\n"
    "capture: OUT is written by its name (.log, .pcap, .pcapng,\n"
    ".asc, .blf, .trc) and must not exist",
#endif
    {},
    "What both formats hold is kept: every kind of frame (11- and 29-bit\n"
    "identifiers, remote, error and CAN FD frames), the data, the time stamp to\n"
    "the microsecond, and the bus: a candump interface or pcapng interface by its\n"
    "name (a capture without names gives can0), a channel of ASC, BLF and TRC by\n"
    "its number (\"1\"); a name becomes a number in the order the names come, a\n"
    "name that is a number keeps it. A kind of frame OUT cannot hold (TRC holds\n"
    "no error frames) is left out, counted and said.\n"
#if !defined(ZARAZOZ_HAVE_LIBPCAP)
    "This build reads no captures (it was built without libpcap): IN is a candump,\n"
    "ASC, BLF or TRC log.\n"
#endif
    ,
    false,
    "LOG",
    RunConvert,
};

}  // namespace zarazoz::host
