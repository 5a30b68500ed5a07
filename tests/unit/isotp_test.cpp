// ISO-TP transfers over a link of the test's own: what goes out, frame by
// frame, for what comes in.
#include "common/isotp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace zarazoz::isotp {
namespace {

using namespace std::chrono_literals;

Frame F(std::initializer_list<int> bytes) {
    Frame f;
    for (int b : bytes) f.data[f.length++] = static_cast<std::uint8_t>(b);
    return f;
}

// Replies in order (nullopt: a time-out); what was sent and slept.
class ScriptedLink final : public Link {
public:
    explicit ScriptedLink(std::vector<std::optional<Frame>> replies) : replies_(replies.begin(), replies.end()) {}
    bool Send(const Frame& f) override {
        sent.push_back(DescribeFrame(f));
        frames.push_back(f);
        return true;
    }
    // A script's replies answer what was sent: none has arrived before.
    std::optional<Frame> Receive(std::chrono::milliseconds wait) override {
        if (replies_.empty() || wait.count() == 0) return std::nullopt;
        auto r = replies_.front();
        replies_.pop_front();
        return r;
    }
    void Sleep(std::chrono::microseconds d) override { slept.push_back(d); }

    std::vector<std::string> sent;
    std::vector<Frame> frames;
    std::vector<std::chrono::microseconds> slept;

private:
    std::deque<std::optional<Frame>> replies_;
};

std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

const Frame kGoOn = F({0x30, 0, 0});

TEST(IsoTpSendTest, ASingleFramePaddedOrNot) {
    ScriptedLink plain({});
    EXPECT_EQ(Transmit(plain, {0x22, 0xF1, 0x90}, {}), Result::kDone);
    EXPECT_TRUE(plain.frames.at(0) == F({0x03, 0x22, 0xF1, 0x90}));
    Options padded;
    padded.padding = 0xAA;
    ScriptedLink pad({});
    EXPECT_EQ(Transmit(pad, {0x22, 0xF1, 0x90}, padded), Result::kDone);
    EXPECT_TRUE(pad.frames.at(0) == F({0x03, 0x22, 0xF1, 0x90, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST(IsoTpSendTest, FirstAndConsecutiveFramesWithTheSequenceWrappingPast15) {
    ScriptedLink link({kGoOn});
    ASSERT_EQ(Transmit(link, Bytes(6 + 7 * 17), {}), Result::kDone);
    ASSERT_EQ(link.sent.size(), 18u);
    EXPECT_EQ(link.sent[0], "FF length 125: 00 01 02 03 04 05");
    EXPECT_EQ(link.sent[1], "CF 1: 06 07 08 09 0A 0B 0C");
    EXPECT_EQ(link.sent[15], "CF 15: 68 69 6A 6B 6C 6D 6E");
    EXPECT_EQ(link.sent[16], "CF 0: 6F 70 71 72 73 74 75");
    EXPECT_EQ(link.sent[17], "CF 1: 76 77 78 79 7A 7B 7C");
    // The last frame is as long as its bytes, without padding.
    ScriptedLink short_tail({kGoOn});
    ASSERT_EQ(Transmit(short_tail, Bytes(9), {}), Result::kDone);
    EXPECT_EQ(short_tail.sent.back(), "CF 1: 06 07 08");
}

TEST(IsoTpSendTest, BlockSizeAndStMinPaceTheConsecutiveFrames) {
    struct Case {
        std::uint8_t st_min;
        std::chrono::microseconds pause;
    };
    for (const Case& c : {Case{0, 0us}, Case{10, 10ms}, Case{0x7F, 127ms}, Case{0xF1, 100us}, Case{0xF9, 900us},
                          Case{0x80, 127ms}, Case{0xFA, 127ms}}) {
        ScriptedLink link({F({0x30, 2, c.st_min}), F({0x30, 2, c.st_min})});
        ASSERT_EQ(Transmit(link, Bytes(6 + 7 * 4), {}), Result::kDone) << int(c.st_min);
        EXPECT_EQ(link.sent.size(), 5u);
        // A pause between the frames of a block; before a later block's
        // first, what is left of it once the flow control came.
        if (c.pause.count() == 0) {
            EXPECT_TRUE(link.slept.empty() || link.slept == std::vector<std::chrono::microseconds>(2, 0us));
            continue;
        }
        ASSERT_EQ(link.slept.size(), 3u) << int(c.st_min);
        EXPECT_EQ(link.slept[0], c.pause);
        EXPECT_LE(link.slept[1], c.pause);
        EXPECT_GT(link.slept[1], c.pause / 2);
        EXPECT_EQ(link.slept[2], c.pause);
    }
    ScriptedLink one_block({F({0x30, 2, 0})});
    EXPECT_EQ(Transmit(one_block, Bytes(6 + 7 * 4), {}), Result::kNoFlowControl) << "no second flow control";
    EXPECT_EQ(one_block.sent.size(), 3u);
}

// A peer that answers the first frame and each consecutive frame with three
// copies of FC CTS BS=1 STmin=20, all arriving at once: the copies are no
// answer the sender waits for, so it sends one frame per flow control and
// keeps STmin between every two, across the blocks.
class EchoingPeer final : public Link {
public:
    bool Send(const Frame& f) override {
        sent.push_back(f);
        for (int i = 0; i < 3; ++i) inbox.push_back(F({0x30, 1, 20}));
        return true;
    }
    std::optional<Frame> Receive(std::chrono::milliseconds) override {
        if (inbox.empty()) return std::nullopt;
        const Frame f = inbox.front();
        inbox.pop_front();
        ++taken;
        return f;
    }
    void Sleep(std::chrono::microseconds d) override { slept.push_back(d); }
    std::vector<Frame> sent;
    std::deque<Frame> inbox;
    std::vector<std::chrono::microseconds> slept;
    int taken = 0;
};

TEST(IsoTpSendTest, FlowControlsThatCameBeforeTheWaitAreDropped) {
    EchoingPeer peer;
    ASSERT_EQ(Transmit(peer, Bytes(6 + 7 * 4), {}), Result::kDone);
    ASSERT_EQ(peer.sent.size(), 5u);  // FF and four CFs
    // The FF and CF 1 to 3 each asked for one and got three: one answered,
    // the copies were dropped before the next frame that asks (none is
    // awaited after CF 3's answer: CF 4 is the last). The CFs after the
    // first came each after a pause.
    EXPECT_EQ(peer.taken, 3 + 3 + 3 + 1);
    ASSERT_EQ(peer.slept.size(), 3u);
    for (auto pause : peer.slept) {
        EXPECT_LE(pause, 20ms);
        EXPECT_GT(pause, 10ms);
    }
}

// A flow control left over from before (a late answer to an earlier
// message) is no answer to this first frame: it is dropped, and the answer
// that comes after the first frame is the one taken.
TEST(IsoTpSendTest, AFlowControlWaitingBeforeTheFirstFrameIsDropped) {
    EchoingPeer peer;
    peer.inbox.push_back(F({0x32, 0, 0}));  // OVFLW, from before
    ASSERT_EQ(Transmit(peer, Bytes(6 + 7), {}), Result::kDone);
    EXPECT_EQ(peer.sent.size(), 2u);
}

// A receiver that asks to wait, each WAIT 400 ms after the frame before,
// under a time-out of 600 ms: each WAIT starts the wait anew, so three of
// them (1.2 s in all) and then CTS complete the message.
class SlowWaitingPeer final : public Link {
public:
    bool Send(const Frame&) override { return true; }
    std::optional<Frame> Receive(std::chrono::milliseconds wait) override {
        if (wait < 400ms) {
            std::this_thread::sleep_for(wait);
            return std::nullopt;
        }
        std::this_thread::sleep_for(400ms);
        return ++answered <= 3 ? F({0x31, 0, 0}) : kGoOn;
    }
    void Sleep(std::chrono::microseconds) override {}
    int answered = 0;
};

TEST(IsoTpSendTest, EachWaitFrameStartsTheWaitForFlowControlAnew) {
    SlowWaitingPeer peer;
    Options o;
    o.timeout = 600ms;
    EXPECT_EQ(Transmit(peer, Bytes(10), o), Result::kDone);
    EXPECT_EQ(peer.answered, 4);
}

TEST(IsoTpSendTest, WaitFramesOverflowAndSilence) {
    const Frame wait = F({0x31, 0, 0});
    struct Case {
        const char* label;
        std::vector<std::optional<Frame>> replies;
        Result result;
    };
    Options o;
    o.max_waits = 2;
    for (const Case& c : {Case{"two waits, then go on", {wait, wait, kGoOn}, Result::kDone},
                          Case{"three waits", {wait, wait, wait, kGoOn}, Result::kTooManyWaits},
                          Case{"overflow", {F({0x32, 0, 0})}, Result::kOverflow},
                          Case{"a reserved status", {F({0x35, 0, 0})}, Result::kUnexpected},
                          Case{"other frames are passed over", {F({0x02, 1, 2}), kGoOn}, Result::kDone},
                          Case{"silence", {std::nullopt}, Result::kNoFlowControl}}) {
        ScriptedLink link(c.replies);
        EXPECT_EQ(Transmit(link, Bytes(20), o), c.result) << c.label;
    }
    ScriptedLink none({});
    EXPECT_EQ(Transmit(none, {}, o), Result::kTooLong);
    EXPECT_EQ(Transmit(none, Bytes(4096), o), Result::kTooLong);
}

TEST(IsoTpReceiveTest, SingleAndSegmentedMessagesWithFlowControl) {
    std::vector<std::uint8_t> got;
    ScriptedLink single({F({0x05, 0x62, 0xF1, 0x90, 0x41, 0x42, 0xAA, 0xAA})});
    ASSERT_EQ(Receive(single, got, {}), Result::kDone);
    EXPECT_EQ(HexBytes(got), "62 F1 90 41 42");

    Options o;
    o.block_size = 2;
    o.st_min = 0xF5;
    o.padding = 0x00;
    // 33 bytes: 6 in the first frame, 7 in each of three consecutive frames, 6 in the last.
    std::vector<std::optional<Frame>> frames{F({0x10, 0x21, 0, 1, 2, 3, 4, 5})};
    for (int i = 0; i < 4; ++i) {
        const int at = 6 + 7 * i;
        frames.push_back(F({0x20 | (i + 1), at, at + 1, at + 2, at + 3, at + 4, at + 5, at + 6}));
    }
    ScriptedLink segmented(frames);
    ASSERT_EQ(Receive(segmented, got, o), Result::kDone);
    EXPECT_EQ(got, Bytes(0x21));
    // A flow control after the first frame and after each block of two.
    EXPECT_EQ(segmented.sent, (std::vector<std::string>{"FC CTS BS 2 STmin 245", "FC CTS BS 2 STmin 245"}));
    EXPECT_EQ(segmented.frames.at(0).length, 8) << "padded";
}

TEST(IsoTpReceiveTest, TheSequenceWrapsAndFaultsEndTheMessage) {
    std::vector<std::optional<Frame>> wrap{F({0x10, 125, 0, 1, 2, 3, 4, 5})};
    for (int i = 0; i < 17; ++i) wrap.push_back(F({0x20 | ((i + 1) & 0xF), 1, 2, 3, 4, 5, 6, 7}));
    std::vector<std::uint8_t> got;
    ScriptedLink wrapping(wrap);
    ASSERT_EQ(Receive(wrapping, got, {}), Result::kDone);
    EXPECT_EQ(got.size(), 125u);

    struct Case {
        const char* label;
        std::vector<std::optional<Frame>> frames;
        Result result;
    };
    const Frame first = F({0x10, 20, 0, 1, 2, 3, 4, 5});
    for (const Case& c : {Case{"wrong sequence", {first, F({0x22, 1, 2, 3, 4, 5, 6, 7})}, Result::kWrongSequence},
                          Case{"a consecutive frame too late", {first, std::nullopt}, Result::kTimedOut},
                          Case{"a new message in the middle", {first, F({0x02, 1, 2})}, Result::kInterrupted},
                          Case{"a consecutive frame without data", {first, F({0x21})}, Result::kEmptyConsecutive},
                          Case{"nothing at all", {std::nullopt}, Result::kTimedOut}}) {
        ScriptedLink link(c.frames);
        EXPECT_EQ(Receive(link, got, {}), c.result) << c.label;
    }
    // Stray consecutive and flow control frames start no message.
    ScriptedLink stray({F({0x21, 1}), F({0x30, 0, 0}), F({0x01, 0x7E})});
    ASSERT_EQ(Receive(stray, got, {}), Result::kDone);
    EXPECT_EQ(HexBytes(got), "7E");
}

// A peer that answers everything with other frames, each after a pause of
// real time: the wait for a flow control still ends at the time-out.
class ChattyLink final : public Link {
public:
    bool Send(const Frame&) override { return true; }
    std::optional<Frame> Receive(std::chrono::milliseconds wait) override {
        if (wait.count() == 0) return std::nullopt;  // it chats in answer only
        ++received;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 20ms));
        return F({0x02, 0x7E, 0x00});
    }
    void Sleep(std::chrono::microseconds) override {}
    int received = 0;
};

TEST(IsoTpSendTest, TheWaitForFlowControlEndsAtItsTimeOutWhateverElseArrives) {
    ChattyLink link;
    Options o;
    o.timeout = 200ms;
    EXPECT_EQ(Transmit(link, Bytes(20), o), Result::kNoFlowControl);
    EXPECT_EQ(Describe(Result::kNoFlowControl, o), "no flow control within 200 ms");
    // About ten frames of 20 ms fit in 200 ms; before, it waited as long as they came.
    EXPECT_LT(link.received, 30);
}

TEST(IsoTpReceiveTest, ANewMessageCutsTheOldOneShortAndIsReceivedWhole) {
    const Frame first = F({0x10, 20, 0, 1, 2, 3, 4, 5});
    ScriptedLink link({first, F({0x21, 6, 7, 8, 9, 10, 11, 12}), F({0x03, 0x62, 0xF1, 0x90}),
                       first, F({0x21, 6, 7, 8, 9, 10, 11, 12}), F({0x10, 8, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF}),
                       F({0x21, 0x10, 0x11})});
    Receiver receiver(link, {});
    std::vector<std::uint8_t> got;
    EXPECT_EQ(receiver.Next(got), Result::kInterrupted);
    ASSERT_EQ(receiver.Next(got), Result::kDone);
    EXPECT_EQ(HexBytes(got), "62 F1 90");
    EXPECT_EQ(receiver.Next(got), Result::kInterrupted) << "by a first frame";
    ASSERT_EQ(receiver.Next(got), Result::kDone);
    EXPECT_EQ(HexBytes(got), "0A 0B 0C 0D 0E 0F 10 11");
}

TEST(IsoTpReceiveTest, AStrayFlowControlDuringAMessageIsIgnored) {
    ScriptedLink link({F({0x10, 10, 0, 1, 2, 3, 4, 5}), F({0x30, 0, 0}), F({0x31, 0, 0}), F({0x21, 6, 7, 8, 9})});
    std::vector<std::uint8_t> got;
    ASSERT_EQ(Receive(link, got, {}), Result::kDone);
    EXPECT_EQ(got, Bytes(10));
}

TEST(IsoTpReceiveTest, OnlyTheSTminValuesOnTheWireMayBeAskedFor) {
    for (int v = 0; v <= 0xFF; ++v) {
        EXPECT_EQ(StMinValid(static_cast<std::uint8_t>(v)), v <= 0x7F || (v >= 0xF1 && v <= 0xF9)) << v;
    }
}

// Two ends of one bus, each hearing what the other sends, so that our
// sender and our receiver run against each other in threads of their own.
class Bus {
public:
    class End final : public Link {
    public:
        End(Bus& bus, int side) : bus_(bus), side_(side) {}
        bool Send(const Frame& f) override {
            std::lock_guard<std::mutex> hold(bus_.lock_);
            bus_.queues_[1 - side_].push_back(f);
            bus_.arrived_.notify_all();
            return true;
        }
        std::optional<Frame> Receive(std::chrono::milliseconds wait) override {
            std::unique_lock<std::mutex> hold(bus_.lock_);
            auto& q = bus_.queues_[side_];
            if (!bus_.arrived_.wait_for(hold, wait, [&] { return !q.empty(); })) return std::nullopt;
            const Frame f = q.front();
            q.pop_front();
            return f;
        }
        void Sleep(std::chrono::microseconds) override {}

    private:
        Bus& bus_;
        int side_;
    };
    End sender{*this, 0}, receiver{*this, 1};

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Frame> queues_[2];
};

// Past 4095 bytes the first frame has the long form: a receiver with room
// takes the message, one without answers OVFLW and the sender says so.
TEST(IsoTpLongTest, TheLongFirstFrameIsTakenOrRefusedWithOverflow) {
    Options big;
    big.max_message = 10000;
    big.block_size = 16;
    const std::vector<std::uint8_t> message = [] {
        std::vector<std::uint8_t> m(5000);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7);
        return m;
    }();
    struct Case {
        const char* name;
        std::size_t receiver_room;
        Result sent, got;
    };
    for (const Case& c : {Case{"room", 10000, Result::kDone, Result::kDone},
                          Case{"exactly", 5000, Result::kDone, Result::kDone},
                          Case{"no room", kMaxMessage, Result::kOverflow, Result::kNoRoom}}) {
        Bus bus;
        Options receiving = big;
        receiving.max_message = c.receiver_room;
        std::vector<std::uint8_t> got;
        Result received = Result::kTimedOut;
        std::thread receiver([&] { received = Receive(bus.receiver, got, receiving); });
        EXPECT_EQ(Transmit(bus.sender, message, big), c.sent) << c.name;
        receiver.join();
        EXPECT_EQ(received, c.got) << c.name;
        if (c.got == Result::kDone) {
            EXPECT_EQ(got, message) << c.name;
        }
    }
    // The frame itself: a length of 0, 32 bits of it, two bytes of data.
    ScriptedLink link({F({0x32, 0, 0})});
    EXPECT_EQ(Transmit(link, message, big), Result::kOverflow);
    EXPECT_TRUE(link.frames.at(0) == F({0x10, 0x00, 0x00, 0x00, 0x13, 0x88, 0x00, 0x07}));
    EXPECT_EQ(link.sent.at(0), "FF length 5000: 00 07");
    // Without room asked for, a sender keeps to the short form's 4095.
    ScriptedLink plain({});
    EXPECT_EQ(Transmit(plain, message, {}), Result::kTooLong);
    EXPECT_EQ(Describe(Result::kTooLong, {}), "a message is 1 to 4095 bytes");
    // A long form announcing what the short one holds is no ISO-TP's: passed over.
    ScriptedLink odd({F({0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0, 1}), F({0x02, 0xAB, 0xCD})});
    std::vector<std::uint8_t> got;
    ASSERT_EQ(Receive(odd, got, big), Result::kDone);
    EXPECT_EQ(HexBytes(got), "AB CD");
    EXPECT_TRUE(odd.sent.empty());
    // A receiver with the default room answers OVFLW to the long form at once.
    ScriptedLink refused({F({0x10, 0x00, 0x00, 0x00, 0x13, 0x88, 0, 7})});
    EXPECT_EQ(Receive(refused, got, {}), Result::kNoRoom);
    EXPECT_EQ(refused.sent, (std::vector<std::string>{"FC OVFLW BS 0 STmin 0"}));
}

TEST(IsoTpTextTest, HexBytesAsUsersWriteThem) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(ParseHexBytes("22F190", bytes));
    EXPECT_EQ(HexBytes(bytes), "22 F1 90");
    EXPECT_TRUE(ParseHexBytes("22 f1 90", bytes));
    EXPECT_EQ(HexBytes(bytes), "22 F1 90");
    for (const char* bad : {"", "2", "22F1 9", "22G1", "22-F1"}) EXPECT_FALSE(ParseHexBytes(bad, bytes)) << bad;
    EXPECT_TRUE(ParseHexBytes(std::string(2 * kMaxMessage, 'A'), bytes));
    EXPECT_FALSE(ParseHexBytes(std::string(2 * kMaxMessage + 2, 'A'), bytes));
}

}  // namespace
}  // namespace zarazoz::isotp
