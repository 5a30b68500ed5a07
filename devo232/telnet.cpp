/*
 * Separates Telnet commands from data on the way in and builds the escaped bytes for the way out.
 * Take is a state machine fed byte by byte; its state outlives the call, so a command may be split
 * between two reads at any point. A finished option command goes to Negotiate, which appends the
 * reply, and a finished subnegotiation to Subnegotiation, which stores the server's value. Start
 * comes first, since its marks let Negotiate tell an answer from a new request. Escape and Ask
 * touch no session state.
 */
#include "telnet.h"

#include <cstring>

namespace devo232 {

namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPortOption = 44;
// A server's answer to setting n is numbered n + 100.
constexpr std::uint8_t kAnswerOffset = 100;

// Options this side is willing to perform; a DO for another is answered WONT.
bool WeWant(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}
// COM-PORT-OPTION is absent because the client is the one to perform it and the server agrees with
// DO. A server's own WILL for it gets DONT.
bool WeWantTheirs(std::uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

void Say(std::string& out, std::uint8_t verb, std::uint8_t option) {
    out += static_cast<char>(kIac);
    out += static_cast<char>(verb);
    out += static_cast<char>(option);
}

}  // namespace

std::string TelnetSession::Start() {
    std::string out;
    for (std::uint8_t option : {kBinary, kSuppressGoAhead, kComPortOption}) {
        Say(out, kWill, option);
        // Marked as asked, so the DO that answers this WILL draws no further reply.
        ours_asked_[option] = true;
    }
    for (std::uint8_t option : {kBinary, kSuppressGoAhead}) {
        Say(out, kDo, option);
        theirs_asked_[option] = true;
    }
    return out;
}

void TelnetSession::Escape(const char* bytes, std::size_t size, std::string& out) {
    const char* end = bytes + size;
    while (bytes < end) {
        const void* hit = std::memchr(bytes, static_cast<char>(kIac), static_cast<std::size_t>(end - bytes));
        const char* stop = hit ? static_cast<const char*>(hit) + 1 : end;
        // The run is copied up to and including the 0xFF, then a second one follows: 41 FF 42
        // becomes 41 FF FF 42.
        out.append(bytes, stop);
        if (hit) out += static_cast<char>(kIac);
        bytes = stop;
    }
}

std::string TelnetSession::Ask(Setting setting, std::uint32_t value, std::size_t value_bytes) {
    std::string out;
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSb);
    out += static_cast<char>(kComPortOption);
    out += static_cast<char>(setting);
    std::string raw;
    // Highest byte first: 115200 in four bytes is 00 01 C2 00.
    for (std::size_t i = value_bytes; i-- > 0;) raw += static_cast<char>((value >> (8 * i)) & 0xFF);
    // A value byte of 0xFF would read as the start of a command. 65280 in four bytes, 00 00 FF 00,
    // goes out as 00 00 FF FF 00.
    Escape(raw.data(), raw.size(), out);
    out += static_cast<char>(kIac);
    out += static_cast<char>(kSe);
    return out;
}

void TelnetSession::Negotiate(std::uint8_t verb, std::uint8_t option, std::string& replies) {
    // Answers only what changes a state, so that two ends never loop.
    switch (verb) {
        case kDo:
            if (!WeWant(option)) {
                Say(replies, kWont, option);
                break;
            }
            // Silent when the DO answers our own offer or repeats what is already on; only a
            // request from the server that changes something gets WILL.
            if (!ours_[option] && !ours_asked_[option]) Say(replies, kWill, option);
            ours_[option] = true;
            ours_asked_[option] = false;
            if (option == kComPortOption) com_port_ = ComPort::kAccepted;
            break;
        case kDont:
            // A DONT that refuses an offer needs no answer; one that turns off an enabled option
            // is confirmed with WONT.
            if (ours_[option] && !ours_asked_[option]) Say(replies, kWont, option);
            ours_[option] = false;
            ours_asked_[option] = false;
            // Not final: a later DO sets kAccepted again, just as a DONT can end an accepted
            // option.
            if (option == kComPortOption) com_port_ = ComPort::kRefused;
            break;
        case kWill:
            if (!WeWantTheirs(option)) {
                Say(replies, kDont, option);
                break;
            }
            if (!theirs_[option] && !theirs_asked_[option]) Say(replies, kDo, option);
            theirs_[option] = true;
            theirs_asked_[option] = false;
            break;
        case kWont:
            if (theirs_[option] && !theirs_asked_[option]) Say(replies, kDont, option);
            theirs_[option] = false;
            theirs_asked_[option] = false;
            break;
        default: break;
    }
}

void TelnetSession::Subnegotiation() {
    if (sub_.size() < 2 || static_cast<std::uint8_t>(sub_[0]) != kComPortOption) return;
    const auto command = static_cast<std::uint8_t>(sub_[1]);
    // Leaves 101 to 115, which become slots 1 to 15 of the 16; anything else is ignored, and the
    // test keeps the index inside the arrays.
    if (command <= kAnswerOffset || command - kAnswerOffset >= static_cast<int>(answered_.size())) return;
    const std::size_t setting = command - kAnswerOffset;
    std::uint32_t value = 0;
    // At most four bytes, highest first: 00 01 C2 00 gives 115200 and a lone 08 gives 8. Further
    // bytes are ignored, and no value at all gives 0.
    for (std::size_t i = 2; i < sub_.size() && i < 6; ++i) value = value << 8 | static_cast<std::uint8_t>(sub_[i]);
    answered_[setting] = true;
    answers_[setting] = value;
}

// Works in place: `kept` never passes `i`, so writing cannot overtake reading. 41 FF FF 42 leaves
// 41 FF 42 and returns 3; what lies beyond the count is leftover.
std::size_t TelnetSession::Take(char* bytes, std::size_t size, std::string& replies) {
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < size) {
        if (state_ == State::kData) {
            // Data runs between commands move as a whole.
            const void* hit = std::memchr(bytes + i, static_cast<char>(kIac), size - i);
            const std::size_t run = (hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes) : size) - i;
            // The two ranges may overlap, which memcpy does not allow.
            if (kept != i) std::memmove(bytes + kept, bytes + i, run);
            kept += run;
            i += run;
            if (!hit) break;
            ++i;
            state_ = State::kCommand;
            continue;
        }
        const auto c = static_cast<std::uint8_t>(bytes[i++]);
        switch (state_) {
            case State::kCommand:
                if (c == kIac) {
                    bytes[kept++] = static_cast<char>(kIac);  // an escaped data byte 0xFF
                    state_ = State::kData;
                } else if (c >= kWill && c <= kDont) {
                    verb_ = c;
                    state_ = State::kOption;
                } else if (c == kSb) {
                    sub_.clear();
                    sub_refused_ = false;
                    state_ = State::kSub;
                } else {
                    state_ = State::kData;  // NOP, GA, AYT and the rest: nothing for the data
                }
                break;
            case State::kOption:
                Negotiate(verb_, c, replies);
                state_ = State::kData;
                break;
            case State::kSub:
                if (c == kIac) {
                    state_ = State::kSubCommand;
                } else if (sub_.size() < kLongestSubnegotiation) {
                    sub_ += static_cast<char>(c);
                } else {
                    sub_refused_ = true;
                }
                break;
            case State::kSubCommand:
                // A doubled 0xFF inside a subnegotiation is one value byte, and counts as one
                // towards the limit.
                if (c == kIac) {
                    if (sub_.size() < kLongestSubnegotiation) {
                        sub_ += static_cast<char>(kIac);
                    } else {
                        sub_refused_ = true;
                    }
                    state_ = State::kSub;
                } else if (c == kSe) {
                    // A partial value is never used: the whole subnegotiation is counted and
                    // dropped.
                    if (sub_refused_) {
                        ++refused_;
                    } else {
                        Subnegotiation();
                    }
                    sub_.clear();
                    state_ = State::kData;
                } else {
                    // Only IAC SE ends it: what a broken server puts after
                    // another command (an IAC SB) is still the command's, and
                    // dropped with it, never taken for data.
                    sub_refused_ = true;
                    state_ = State::kSub;
                }
                break;
            // Handled at the top of the loop; listed so that the switch names every state.
            case State::kData: break;
        }
    }
    return kept;
}

}  // namespace devo232
