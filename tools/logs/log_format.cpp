/*
 * Chooses a log's format and the writer for it. A file to be written is judged by its name's
 * ending, a file to be read by its first 512 bytes, where the binary signatures are tried before
 * the text ones. MakeWriter then turns the format into one of the writers whose makers are
 * declared below.
 */
#include "log_format.h"

#include <cstring>

namespace zarazoz::logs {

std::unique_ptr<LogWriter> MakeCandumpWriter();
std::unique_ptr<LogWriter> MakePcapWriter();
std::unique_ptr<LogWriter> MakePcapngWriter();
std::unique_ptr<LogWriter> MakeAscWriter();
std::unique_ptr<LogWriter> MakeBlfWriter();
std::unique_ptr<LogWriter> MakeTrcWriter();

namespace {

// Only the letters of `s` are lowered, so `tail` has to be given in lower case.
bool EndsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<LogFormat> FormatOfName(const std::string& path) {
    // The order of these tests is free: "a.pcapng" does not end in ".pcap".
    if (EndsWith(path, ".pcapng")) return LogFormat::kPcapng;
    if (EndsWith(path, ".pcap")) return LogFormat::kPcap;
    if (EndsWith(path, ".log")) return LogFormat::kCandump;
    if (EndsWith(path, ".asc")) return LogFormat::kAsc;
    if (EndsWith(path, ".blf")) return LogFormat::kBlf;
    if (EndsWith(path, ".trc")) return LogFormat::kTrc;
    return std::nullopt;
}

LogFormat FormatOfContent(std::FILE* in) {
    unsigned char head[512] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, in);
    // The reader must start at byte 0; rewind also clears the end-of-file mark that a file shorter
    // than `head` leaves.
    std::rewind(in);
    if (n >= 4) {
        std::uint32_t m = 0;
        std::memcpy(&m, head, 4);
        if (m == 0x0A0D0D0Au) return LogFormat::kPcapng;
        // `m` is read in the machine's own byte order, so both orders of the pcap marks are
        // listed, for microseconds and for nanoseconds. The pcapng mark above reads the same both
        // ways.
        if (m == 0xA1B2C3D4u || m == 0xD4C3B2A1u || m == 0xA1B23C4Du || m == 0x4D3CB2A1u) return LogFormat::kPcap;
        if (std::memcmp(head, "LOGG", 4) == 0) return LogFormat::kBlf;
    }
    // The text formats by their first line that is not blank.
    std::size_t at = 0;
    if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) at = 3;  // a byte order mark
    while (at < n && (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) ++at;
    // Compares from the first byte that is not blank, ignoring case, and never past the `n` bytes
    // read; `word` has to be in lower case.
    const auto starts = [&](const char* word) {
        const std::size_t len = std::strlen(word);
        if (at + len > n) return false;
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(head[at + i]);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (starts(";")) return LogFormat::kTrc;
    if (starts("date ") || starts("base ") || starts("begin triggerblock") || starts("//")) return LogFormat::kAsc;
    // The fallback also takes an empty file, which then simply has no frames.
    return LogFormat::kCandump;
}

const char* FormatName(LogFormat f) {
    switch (f) {
        case LogFormat::kCandump: return "candump log";
        case LogFormat::kPcap: return "pcap";
        case LogFormat::kPcapng: return "pcapng";
        case LogFormat::kAsc: return "ASC";
        case LogFormat::kBlf: return "BLF";
        case LogFormat::kTrc: return "TRC";
    }
    return "log";
}

std::unique_ptr<LogWriter> MakeWriter(LogFormat format) {
    switch (format) {
        case LogFormat::kCandump: return MakeCandumpWriter();
        case LogFormat::kPcap: return MakePcapWriter();
        case LogFormat::kPcapng: return MakePcapngWriter();
        case LogFormat::kAsc: return MakeAscWriter();
        case LogFormat::kBlf: return MakeBlfWriter();
        case LogFormat::kTrc: return MakeTrcWriter();
    }
    // Reached only by a value outside the enum, as the cases above return for each named format.
    return MakeCandumpWriter();
}

}  // namespace zarazoz::logs
