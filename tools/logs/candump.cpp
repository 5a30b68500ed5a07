// candump logs, "(1700000000.000100) can0 123#11AA", with can-utils'
// notation for every kind of frame; a line of the frame alone takes the
// time of the line before it.
#include <cstdio>
#include <vector>

#include "log_format.h"
#include "text_lines.h"

namespace zarazoz::logs {

namespace {

class CandumpReader final : public TextLogReader {
public:
    CandumpReader(std::FILE* in, std::string path) : TextLogReader(in, std::move(path), nullptr) {}

    // Blank lines and lines starting with "#" are passed over; testing for no words first is what
    // makes w_[0] readable. The words are views into line_, so whatever outlives this call is
    // copied into `f`.
    Got Next(BusFrame& f) override {
        for (;;) {
            if (const Got got = NextWords(); got != Got::kFrame) return got;
            if (w_.empty() || w_[0][0] == '#') continue;
            f = BusFrame{};
            std::size_t k = 0;
            // With a stamp the frame is the third word (k = 2), without one the first (k = 0).
            // "(1700000000.000100)" loses its brackets and becomes 1700000000000100 microseconds.
            if (w_[0].size() > 2 && w_[0].front() == '(' && w_[0].back() == ')') {
                std::int64_t us = 0;
                if (!ParseDecimal(w_[0].substr(1, w_[0].size() - 2), 1000000, us)) return Fail("not a time stamp");
                last_us_ = us;
                if (w_.size() < 3) return Fail("a log line is (TIME) INTERFACE FRAME");
                f.channel = std::string(w_[1]);
                k = 2;
            }
            if (!ParseCandumpText(w_[k], f)) return Fail("not a frame: " + std::string(w_[k]));
            // python-can's and asc2log's direction field.
            if (w_.size() > k + 1) f.tx = w_[k + 1] == "T";
            f.time_us = last_us_;
            return Got::kFrame;
        }
    }

private:
    // The stamp last read; it stays 0 until a line has one, so frames before that get time 0.
    std::int64_t last_us_ = 0;
};

class CandumpWriter final : public LogWriter {
public:
    // The stamp is built from its end backwards, since the digits come out lowest first. The
    // longest is 23 characters: 13 digits of seconds, 6 of fraction, the brackets, the point and
    // the blank.
    void Write(const BusFrame& f, std::string& out) override {
        // By hand, not by a format: a log of millions of lines is written at a
        // file's pace.
        char stamp[40];
        char* end = stamp + sizeof stamp;
        char* at = end;
        *--at = ' ';
        *--at = ')';
        // A negative remainder would give characters that are no digits, so times before 1970 are
        // written as 0.
        std::int64_t us = f.time_us < 0 ? 0 : f.time_us;
        for (int i = 0; i < 6; ++i, us /= 10) *--at = static_cast<char>('0' + us % 10);
        *--at = '.';
        // Runs at least once so that a time under a second still has its 0: 100 microseconds give
        // "(0.000100) ".
        do {
            *--at = static_cast<char>('0' + us % 10);
            us /= 10;
        } while (us > 0);
        *--at = '(';
        out.append(at, static_cast<std::size_t>(end - at));
        // The name can't be left out: the reader above wants three words on a line with a stamp.
        out += f.channel.empty() ? "can0" : f.channel;
        out += ' ';
        AppendCandumpText(out, f);
        out += '\n';
    }
};

// Writes the value's bytes lowest first on any machine: 0x0102 as 16 bits gives 02 01. The callers
// name T because it alone sets how many bytes go out; a negative value keeps its two's complement
// bytes.
template <class T>
void Put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof value; ++i) out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t kLinkType = 227;  // SocketCAN

// A pcapng block: type, length, body, and the length again. The length counts the padding and the
// 12 bytes around the body, so a body of 5 bytes is padded to 8 and gives 20.
std::string Block(std::uint32_t type, std::string body) {
    body.append((4 - body.size() % 4) % 4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    std::string b;
    Put(b, type);
    Put(b, length);
    b += body;
    Put(b, length);
    return b;
}

// A pcap record has no field for an interface, so the frame's channel is not kept here;
// PcapngWriter keeps it.
class PcapWriter final : public LogWriter {
public:
    void Start(std::string& out) override {
        Put<std::uint32_t>(out, 0xA1B2C3D4u);  // microseconds, little-endian
        Put<std::uint16_t>(out, 2);
        Put<std::uint16_t>(out, 4);
        Put<std::int32_t>(out, 0);
        Put<std::uint32_t>(out, 0);
        Put<std::uint32_t>(out, 65535);
        Put<std::uint32_t>(out, kLinkType);
    }
    void Write(const BusFrame& f, std::string& out) override {
        const std::string bytes = SocketcanBytes(f);
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(f.time_us / 1000000));
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(f.time_us % 1000000));
        // The captured and the original length are the same, as no frame is cut.
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
        out += bytes;
    }
};

class PcapngWriter final : public LogWriter {
public:
    void Start(std::string& out) override {
        std::string body;
        Put<std::uint32_t>(body, 0x1A2B3C4Du);
        Put<std::uint16_t>(body, 1);
        Put<std::uint16_t>(body, 0);
        // A section length of -1 means it is not given, so nothing has to be filled in once the
        // frames are written.
        Put<std::int64_t>(body, -1);
        out += Block(0x0A0D0D0Au, body);
    }
    void Write(const BusFrame& f, std::string& out) override {
        const std::string name = f.channel.empty() ? "can0" : f.channel;
        // A name's place in names_ is the interface number its packets carry, so names are only
        // ever added at the end. A new name gets its description block before the first packet
        // that refers to it.
        std::uint32_t block = 0;
        while (block < names_.size() && names_[block] != name) ++block;
        if (block == names_.size()) {
            names_.push_back(name);
            std::string body;
            Put<std::uint16_t>(body, static_cast<std::uint16_t>(kLinkType));
            Put<std::uint16_t>(body, 0);
            Put<std::uint32_t>(body, 65535);
            const std::string n = name.substr(0, 256);
            Put<std::uint16_t>(body, 2);  // if_name
            Put<std::uint16_t>(body, static_cast<std::uint16_t>(n.size()));
            body += n;
            // Options are padded to 4 bytes, but the length written above counts the name alone:
            // "can0" needs no padding, "vcan0" gets 3 bytes.
            body.append((4 - n.size() % 4) % 4, '\0');
            Put<std::uint32_t>(body, 0);
            out += Block(1, body);
        }
        const std::string bytes = SocketcanBytes(f);
        const auto stamp = static_cast<std::uint64_t>(f.time_us);
        std::string body;
        Put<std::uint32_t>(body, block);
        // The 64-bit time goes out as two halves, the high one first, though each half is itself
        // little-endian. The interface names no resolution, which means microseconds.
        Put<std::uint32_t>(body, static_cast<std::uint32_t>(stamp >> 32));
        Put<std::uint32_t>(body, static_cast<std::uint32_t>(stamp));
        Put<std::uint32_t>(body, static_cast<std::uint32_t>(bytes.size()));
        Put<std::uint32_t>(body, static_cast<std::uint32_t>(bytes.size()));
        body += bytes;
        out += Block(6, body);
    }

private:
    std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<LogReader> ReadCandump(std::FILE* in, const std::string& path) {
    return std::make_unique<CandumpReader>(in, path);
}

std::unique_ptr<LogWriter> MakeCandumpWriter() { return std::make_unique<CandumpWriter>(); }
std::unique_ptr<LogWriter> MakePcapWriter() { return std::make_unique<PcapWriter>(); }
std::unique_ptr<LogWriter> MakePcapngWriter() { return std::make_unique<PcapngWriter>(); }

}  // namespace zarazoz::logs
