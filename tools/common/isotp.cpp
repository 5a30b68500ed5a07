#include "isotp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace zarazoz::isotp {

namespace {

// The high four bits of a frame's first byte. The low four hold a length, a sequence number or a
// flow status, depending on the type.
enum Type : std::uint8_t { kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3 };
enum FlowStatus : std::uint8_t { kContinue = 0, kWait = 1, kOverflowed = 2 };

// Works on a copy, so the caller's frame keeps its real length. With padding 0xCC a 3-byte flow
// control leaves as 8 bytes, the last five 0xCC.
Frame Padded(Frame f, const Options& o) {
    if (o.padding) {
        for (std::size_t i = f.length; i < 8; ++i) f.data[i] = *o.padding;
        f.length = 8;
    }
    return f;
}

Frame FlowControlFrame(FlowStatus status, const Options& o) {
    Frame f;
    // The shift binds tighter than the or: kWait gives 0x31.
    f.data[0] = static_cast<std::uint8_t>(kFlowControl << 4 | status);
    f.data[1] = o.block_size;
    f.data[2] = o.st_min;
    f.length = 3;
    return Padded(f, o);
}

// An empty frame has no type byte and gets 0xF, which matches none of the four types. The enum's
// fixed underlying type lets it hold such values, so callers compare and pass them over.
Type TypeOf(const Frame& f) { return static_cast<Type>(f.length ? f.data[0] >> 4 : 0xF); }

// The flow controls already waiting are none the sender waits for: dropped
// before the frame that asks for the next one goes out. Other frames are
// passed over here as they are while waiting.
void DropWaiting(Link& link) {
    // The bound ends the loop even if frames arrive as fast as they are read.
    for (int i = 0; i < 256 && link.Receive(std::chrono::milliseconds(0)); ++i) {
    }
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        // A space, two digits and the terminating null fill `b` exactly.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

}  // namespace

Frame FrameOf(const ZarazozMessage& m) {
    Frame f;
    // A longer length is cut to 8, the size of f.data, so the copy stays inside it.
    f.length = m.length < 8 ? m.length : 8;
    std::memcpy(f.data, m.data, f.length);
    return f;
}

ZarazozMessage RecordOfIsoTpFrame(std::uint32_t identifier, const Frame& frame) {
    ZarazozMessage m{};
    m.identifier = identifier;
    m.length = frame.length;
    std::memcpy(m.data, frame.data, frame.length);
    return m;
}

// Bytes behind `length` are ignored, so leftovers there do not make equal frames differ.
bool Frame::operator==(const Frame& o) const {
    return length == o.length && std::memcmp(data, o.data, length) == 0;
}

std::chrono::microseconds StMinPause(std::uint8_t st_min) {
    if (st_min <= 0x7F) return std::chrono::milliseconds(st_min);
    // 0xF3 gives 3 * 100 = 300 microseconds.
    if (st_min >= 0xF1 && st_min <= 0xF9) return std::chrono::microseconds(100 * (st_min - 0xF0));
    return std::chrono::milliseconds(0x7F);
}

bool StMinValid(std::uint8_t st_min) { return st_min <= 0x7F || (st_min >= 0xF1 && st_min <= 0xF9); }

std::string Describe(Result result, const Options& options) {
    const std::string ms = std::to_string(options.timeout.count()) + " ms";
    switch (result) {
        case Result::kDone: return "done";
        case Result::kTimedOut: return "no frame within " + ms;
        case Result::kNoFlowControl: return "no flow control within " + ms;
        case Result::kEmptyConsecutive: return "a consecutive frame without data";
        case Result::kOverflow: return "the receiver has no room for the message (flow control: overflow)";
        case Result::kTooManyWaits:
            return "the receiver asked to wait more than " + std::to_string(options.max_waits) + " times";
        case Result::kWrongSequence: return "a consecutive frame out of sequence";
        case Result::kUnexpected: return "an unexpected frame in the middle of a message";
        case Result::kTooLong: return "a message is 1 to " + std::to_string(options.max_message) + " bytes";
        case Result::kNoRoom:
            return "a first frame announced more than the " + std::to_string(options.max_message) +
                   " bytes taken here (answered with flow control overflow)";
        case Result::kLinkFailed: return "the port failed";
        case Result::kInterrupted: return "a new message began before this one ended";
    }
    return "unknown";
}

Result Transmit(Link& link, const std::vector<std::uint8_t>& message, const Options& options) {
    const std::size_t size = message.size();
    // The long form's 32 bits hold it (only a 64-bit size_t can exceed them).
    if (size == 0 || size > options.max_message || (static_cast<std::uint64_t>(size) >> 32) != 0) return Result::kTooLong;
    Frame f;
    if (size <= 7) {
        f.data[0] = static_cast<std::uint8_t>(size);
        std::copy(message.begin(), message.end(), f.data + 1);
        f.length = static_cast<std::uint8_t>(size + 1);
        return link.Send(Padded(f, options)) ? Result::kDone : Result::kLinkFailed;
    }
    // Past 4095 bytes the long form: a length of 0, then 32 bits of it.
    const std::size_t head = size > kMaxMessage ? 6 : 2;
    if (head == 2) {
        f.data[0] = static_cast<std::uint8_t>(kFirst << 4 | size >> 8);
        f.data[1] = static_cast<std::uint8_t>(size & 0xFF);
    } else {
        f.data[0] = kFirst << 4;
        for (int i = 0; i < 4; ++i) f.data[2 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(8 - head), f.data + head);
    f.length = 8;
    DropWaiting(link);
    if (!link.Send(f)) return Result::kLinkFailed;
    std::size_t offset = 8 - head;
    std::uint8_t sequence = 1;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_cf;
    while (offset < size) {
        // The receiver's flow control: go on, wait, or no room; N_Bs runs
        // from the frame before it, whatever else comes meanwhile.
        std::uint8_t block_size = 0, st_min = 0;
        auto deadline = std::chrono::steady_clock::now() + options.timeout;
        for (unsigned waits = 0;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Result::kNoFlowControl;
            const auto fc = link.Receive(left);
            if (!fc) return Result::kNoFlowControl;
            if (TypeOf(*fc) != kFlowControl || fc->length < 3) continue;
            const auto status = fc->data[0] & 0x0F;
            if (status == kContinue) {
                block_size = fc->data[1];
                st_min = fc->data[2];
                break;
            }
            if (status == kOverflowed) return Result::kOverflow;
            if (status != kWait) return Result::kUnexpected;
            if (++waits > options.max_waits) return Result::kTooManyWaits;
            deadline = std::chrono::steady_clock::now() + options.timeout;
        }
        for (unsigned in_block = 0; offset < size && (block_size == 0 || in_block < block_size); ++in_block) {
            const auto pause = StMinPause(st_min);
            if (in_block > 0) {
                link.Sleep(pause);
            } else if (last_cf) {
                // A block's first frame: what the wait for flow control
                // took counts toward the pause since the block before.
                const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *last_cf);
                if (since < pause) link.Sleep(pause - since);
            }
            Frame cf;
            cf.data[0] = static_cast<std::uint8_t>(kConsecutive << 4 | sequence);
            const std::size_t n = std::min<std::size_t>(7, size - offset);
            std::copy(message.begin() + static_cast<std::ptrdiff_t>(offset),
                      message.begin() + static_cast<std::ptrdiff_t>(offset + n), cf.data + 1);
            cf.length = static_cast<std::uint8_t>(n + 1);
            const bool asks_for_flow_control = block_size != 0 && in_block + 1 == block_size && offset + n < size;
            if (asks_for_flow_control) DropWaiting(link);
            if (!link.Send(Padded(cf, options))) return Result::kLinkFailed;
            last_cf = Clock::now();
            offset += n;
            sequence = static_cast<std::uint8_t>((sequence + 1) & 0x0F);
        }
    }
    return Result::kDone;
}

// Used only where a message may start. Inside a message pending_ is already empty, so Next reads
// the link directly there.
std::optional<Frame> Receiver::NextFrame() {
    if (pending_) {
        const Frame f = *pending_;
        pending_.reset();
        return f;
    }
    return link_.Receive(options_.timeout);
}

Result Receiver::Next(std::vector<std::uint8_t>& message) {
    began_ = false;
    for (;;) {
        const auto f = NextFrame();
        if (!f) return Result::kTimedOut;
        const Type type = TypeOf(*f);
        if (type == kSingle) {
            const std::size_t size = f->data[0] & 0x0F;
            if (size == 0 || size > 7 || size + 1 > f->length) continue;
            began_ = true;
            message.assign(f->data + 1, f->data + 1 + size);
            return Result::kDone;
        }
        if (type != kFirst || f->length < 8) continue;
        std::size_t size = static_cast<std::size_t>(f->data[0] & 0x0F) << 8 | f->data[1], head = 2;
        if (size == 0) {
            // The long form; one announcing what the short form holds is
            // not ISO-TP's and is passed over.
            size = static_cast<std::size_t>(f->data[2]) << 24 | static_cast<std::size_t>(f->data[3]) << 16 |
                   static_cast<std::size_t>(f->data[4]) << 8 | f->data[5];
            head = 6;
            if (size <= kMaxMessage) continue;
        } else if (size < 8) {
            continue;
        }
        began_ = true;
        if (size > options_.max_message) {
            if (!link_.Send(FlowControlFrame(kOverflowed, options_))) return Result::kLinkFailed;
            return Result::kNoRoom;
        }
        message.assign(f->data + head, f->data + 8);
        if (!link_.Send(FlowControlFrame(kContinue, options_))) return Result::kLinkFailed;
        std::uint8_t sequence = 1;
        // N_Cr: each consecutive frame within the time-out of the one before.
        auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        for (unsigned in_block = 0; message.size() < size;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto cf = left.count() > 0 ? link_.Receive(left) : std::nullopt;
            if (!cf) return Result::kTimedOut;
            const Type got = TypeOf(*cf);
            if (got == kSingle || got == kFirst) {
                pending_ = *cf;  // the next message begins with it
                return Result::kInterrupted;
            }
            if (got != kConsecutive) continue;  // a stray flow control, or no ISO-TP
            if ((cf->data[0] & 0x0F) != sequence) return Result::kWrongSequence;
            if (cf->length < 2) return Result::kEmptyConsecutive;
            const std::size_t n = std::min<std::size_t>({7, size - message.size(), cf->length - 1u});
            message.insert(message.end(), cf->data + 1, cf->data + 1 + n);
            sequence = static_cast<std::uint8_t>((sequence + 1) & 0x0F);
            deadline = std::chrono::steady_clock::now() + options_.timeout;
            if (options_.block_size != 0 && ++in_block == options_.block_size && message.size() < size) {
                in_block = 0;
                if (!link_.Send(FlowControlFrame(kContinue, options_))) return Result::kLinkFailed;
            }
        }
        return Result::kDone;
    }
}

Result Receive(Link& link, std::vector<std::uint8_t>& message, const Options& options) {
    // The Receiver lasts for this call only, and a frame kept in its pending_ goes with it.
    return Receiver(link, options).Next(message);
}

std::string DescribeFrame(const Frame& f) {
    switch (TypeOf(f)) {
        case kSingle: {
            const std::size_t size = std::min<std::size_t>(f.data[0] & 0x0F, f.length ? f.length - 1u : 0u);
            return "SF length " + std::to_string(f.data[0] & 0x0F) + ": " + Hex(f.data + 1, size);
        }
        case kFirst: {
            unsigned long size = static_cast<unsigned long>(f.data[0] & 0x0F) << 8 | f.data[1];
            std::size_t head = 2;
            if (size == 0 && f.length >= 6) {
                size = static_cast<unsigned long>(f.data[2]) << 24 | static_cast<unsigned long>(f.data[3]) << 16 |
                       static_cast<unsigned long>(f.data[4]) << 8 | f.data[5];
                head = 6;
            }
            return "FF length " + std::to_string(size) + ": " + Hex(f.data + head, f.length > head ? f.length - head : 0u);
        }
        case kConsecutive:
            return "CF " + std::to_string(f.data[0] & 0x0F) + ": " + Hex(f.data + 1, f.length ? f.length - 1u : 0u);
        case kFlowControl: {
            static const char* const kStatus[] = {"CTS", "WAIT", "OVFLW"};
            const unsigned status = f.data[0] & 0x0F;
            return std::string("FC ") + (status < 3 ? kStatus[status] : "reserved") + " BS " +
                   std::to_string(f.data[1]) + " STmin " + std::to_string(f.data[2]);
        }
    }
    return "not ISO-TP: " + Hex(f.data, f.length);
}

// Spaces may stand anywhere, even inside a byte. On false, `bytes` is empty, because it is cleared
// first and filled only after all checks; text without digits is false too.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > kMaxMessage) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace zarazoz::isotp
