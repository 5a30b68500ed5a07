// convert: between candump logs and pcap or pcapng captures, both ways.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "common/capture.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// Copies frames one at a time from a reader into a newly created file, in the format its name asks
// for. RunConvert settles that format and rewinds the reader before it creates OUT, so a wrong
// name or an unreadable IN leaves nothing on disk. Each frame passes from its text form to a
// record, and from there to the log, pcap or pcapng encoder. OUT stays only when the input was
// read to its end and the final close succeeded.
enum class Format { kLog, kPcap, kPcapng };

// The size test comes first because the subtraction is unsigned: for a.pcap and .pcapng, 6 - 7
// would wrap around. Case counts, so OUT.PCAP is refused.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What OUT is written as, by its name.
Format FormatOf(const std::string& path) {
    if (EndsWith(path, ".pcapng")) return Format::kPcapng;
    if (EndsWith(path, ".pcap")) return Format::kPcap;
    if (EndsWith(path, ".log")) return Format::kLog;
    BadUsage("convert writes a .log, .pcap or .pcapng file, by its name: " + path);
}

// Interface names a log carries and a capture may lack.
constexpr const char* kDefaultInterface = "can0";

int RunConvert(const Invocation& in) {
    const auto& words = in.words.operands;
    if (words.size() != 2) BadUsage("convert takes IN and OUT");
    const std::string& from = words[0];
    const std::string& to = words[1];
    const Format format = FormatOf(to);
    tools::FrameFileReader reader(from, false);
    if (!reader.Rewind()) BadUsage(reader.error());
    // The pointer closes the file on early exits; the paths below release it and close by hand,
    // because they need the result or must remove the file afterwards.
    std::unique_ptr<FILE, int (*)(FILE*)> file(CreateNewFile(to), &std::fclose);
    if (!file) {
        std::fprintf(stderr, "zarazoz232: cannot create %s: %s\n", to.c_str(), std::strerror(errno));
        return 1;
    }
    Output out(file.get(), to);
    // A file, not a person: written a buffer at a time.
    out.Hold(true);
    std::map<std::string, std::uint32_t> interfaces;  // pcapng: each name's interface block
    // Numbers interfaces in order of first appearance, as pcapng counts its interface blocks:
    // can0, can1, can0 give 0, 1, 0. The block is written here, ahead of the first frame that
    // refers to it. ~0u stands for a failed write.
    const auto block_of = [&](const std::string& name) -> std::uint32_t {
        const auto found = interfaces.find(name);
        if (found != interfaces.end()) return found->second;
        const auto index = static_cast<std::uint32_t>(interfaces.size());
        interfaces.emplace(name, index);
        if (!out.Bytes(tools::PcapngInterface(name))) return ~0u;
        return index;
    };
    bool ok = out.Bytes(format == Format::kPcap     ? tools::PcapFileHeader()
                        : format == Format::kPcapng ? tools::PcapngSectionHeader()
                                                    : std::string());
    unsigned long long frames = 0;
    tools::TimedFrame f;
    tools::FrameFileReader::Got got = tools::FrameFileReader::Got::kEnd;
    bool stopped = false;
    // The order of the tests matters: nothing is read after a failed write, and stopped turns true
    // only when a signal ended the loop.
    while (ok && !(stopped = Stopped()) && (got = reader.Next(f)) == tools::FrameFileReader::Got::kFrame) {
        const ZarazozMessage m = tools::RecordOfFrameText(f.frame_text);
        // Each frame's own stamp, as the file has it: a capture's stamps that
        // go back in time stay as they were.
        const std::int64_t time_us = f.time_us.value_or(reader.first_time_us() + f.offset_us);
        const std::string name = f.interface_name.empty() ? kDefaultInterface : f.interface_name;
        if (format == Format::kPcap) {
            ok = out.Bytes(tools::PcapRecord(m, time_us));
        } else if (format == Format::kPcapng) {
            const std::uint32_t block = block_of(name);
            ok = block != ~0u && out.Bytes(tools::PcapngFrame(block, m, time_us));
        } else {
            ok = out.Line(Stamper::Absolute(time_us) + " " + name + " " + tools::CompactNotation(m));
        }
        // Adds 1 or 0, so a frame whose write failed is not counted.
        frames += ok;
    }
    // A stopped conversion skips the flush, since its file is about to be removed.
    ok = ok && (stopped || out.Flush());
    // A file cut short is no conversion: it goes.
    const auto discard = [&] {
        // Closed before it is removed, because Windows does not delete a file that stdio holds
        // open; release keeps the pointer from closing it twice.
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
    // Frames written before the bad one are dropped with the file. The discard comes first because
    // BadUsage does not return.
    if (got == tools::FrameFileReader::Got::kError) {
        discard();
        BadUsage(reader.error());
    }
    // Closing can still write buffered data, so a full disk may show only here. errno is saved
    // because remove may change it.
    if (std::fclose(file.release()) != 0) {
        const int error = errno;
        std::remove(to.c_str());
        std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", to.c_str(), std::strerror(error));
        return 1;
    }
    std::fprintf(stderr, "zarazoz232: converted %llu frame(s)\n", frames);
    return 0;
}

}  // namespace

// The lone comma after the last #endif ends the help text in both builds, with or without the
// libpcap note.
const Command kConvertCommand{
    "convert",
    "IN OUT",
#if defined(ZARAZOZ_HAVE_LIBPCAP)
    "convert between candump logs and pcap or pcapng captures:\n"
    "IN is read by its content, OUT written by its name (.log,\n"
    ".pcap, .pcapng); OUT must not exist",
#else
    "convert a candump log to a pcap or pcapng capture, or to\n"
    "another log: OUT is written by its name (.log, .pcap,\n"
    ".pcapng) and must not exist",
#endif
    {},
    "What both formats hold is kept: the identifier, the data, the time stamp to\n"
    "the microsecond, and the interface name where the format has one (a capture\n"
    "without names gives can0).\n"
#if !defined(ZARAZOZ_HAVE_LIBPCAP)
    "This build reads no captures (it was built without libpcap): IN is a candump\n"
    "log.\n"
#endif
    ,
    false,
    "FILE",
    RunConvert,
};

}  // namespace zarazoz::host
