// The module, the real serial library and the adapter emulator on a real
// pseudo-terminal, as a host sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "frames.h"
#include "module_harness.h"
#include "raw_pty.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<Module>(InstalledLib());
        ASSERT_TRUE(module->loaded()) << module->error();
    }
    void TearDown() override {
        module->Close();
        module.reset();
        unsetenv("DEVO232_COM1");
    }

    // COM1 points at the device.
    static void MapCom1(const std::string& device) { setenv("DEVO232_COM1", device.c_str(), 1); }

    std::unique_ptr<AdapterProcess> StartAdapter(std::vector<std::string> args = {}) {
        auto adapter = std::make_unique<AdapterProcess>(std::move(args));
        EXPECT_TRUE(adapter->running());
        MapCom1(adapter->device());
        return adapter;
    }

    // Opens COM1 on a bare pseudo-terminal, answering the handshake from it.
    void OpenOnRawPty(const RawPty& pty) {
        MapCom1(pty.device());
        std::thread answer([&] {
            if (pty.Receive(5000) == "U") pty.Send("U");
        });
        const int opened = module->Open(5, 115200);
        answer.join();
        ASSERT_EQ(opened, 0);
    }

    std::unique_ptr<Module> module;
};

struct HandshakeCase {
    const char* mode;
    int expected;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.mode; }

class HandshakeTest : public SerialLineTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, OpenReportsWhatTheAdapterAnswered) {
    auto adapter = StartAdapter({"--handshake", GetParam().mode});
    EXPECT_EQ(module->Open(5, 115200), GetParam().expected);
    EXPECT_EQ(module->UpdateRxFilter(0), 1);  // the port is open either way
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
    EXPECT_EQ(adapter->Stop(), "handshakes 1, frames received 0, checksum errors 0, frames sent 0");
}

INSTANTIATE_TEST_SUITE_P(Modes, HandshakeTest,
                         ::testing::Values(HandshakeCase{"echo", 0}, HandshakeCase{"none", 1},
                                           HandshakeCase{"wrong", 1}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(SerialLineTest, FramesComeBackUnchanged) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    for (const auto& f : RoundTripFrames()) {
        ASSERT_EQ(module->Write(f), 0) << f;
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << f;
        EXPECT_EQ(FrameTextOf(m), f);
    }
    module->Close();
    EXPECT_EQ(adapter->Stop(), "handshakes 1, frames received 6, checksum errors 0, frames sent 6");
}

TEST_F(SerialLineTest, TenThousandFramesBackToBackArriveWholeAndInOrder) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    constexpr int kFrames = 10000;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(module->Write(NumberedFrame(i)), 0) << i;
    for (int i = 0; i < kFrames; ++i) {
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << "frame " << i << " lost";
        ASSERT_EQ(FrameTextOf(m), NumberedFrame(i)) << "frame " << i;
    }
    ZarazozMessage extra{};
    EXPECT_EQ(module->Read(&extra, 100), 1);
    module->Close();
    EXPECT_EQ(adapter->Stop(), "handshakes 1, frames received 10000, checksum errors 0, frames sent 10000");
}

TEST_F(SerialLineTest, FedFramesInBothNotationsArrive) {
    const std::string feed = ::testing::TempDir() + "zarazoz_feed.log";
    std::ofstream(feed) << "# a comment\n1230211AA\n(1700000000.000000) can0 7DF#0201\n\n"
                           "(1700000000.100000) can0 001#\n";
    auto adapter = StartAdapter({"--feed", feed});
    ASSERT_EQ(module->Open(5, 115200), 0);
    for (const char* expected : {"1230211AA", "7DF020201", "00100"}) {
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << expected;
        EXPECT_EQ(FrameTextOf(m), expected);
    }
    std::remove(feed.c_str());
}

TEST_F(SerialLineTest, SeveralLinesInOneArrivalAreDeliveredOneByOne) {
    RawPty pty;
    OpenOnRawPty(pty);
    pty.Send(":0201230011AA1F\r:00012300DC\r:0107FF0042B7\r");
    for (const char* expected : {"1230211AA", "12300", "7FF0142"}) {
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 1000), 0) << expected;
        EXPECT_EQ(FrameTextOf(m), expected);
    }
}

TEST_F(SerialLineTest, NoiseBeforeARecordIsPassedOver) {
    RawPty pty;
    OpenOnRawPty(pty);
    pty.Send("U:0201230011AA1F\r\x05~:0107FF00\r0107FF0042B7\r:0107FF0042B7\r");
    ZarazozMessage m{};
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
    EXPECT_EQ(module->Read(&m, 1000), 1);  // a cut line after the noise
    EXPECT_EQ(module->Read(&m, 1000), 1);  // no start mark at all
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "7FF0142");
}

// The one guarantee beyond one call at a time: a thread in Read while
// another is in Write, as every notifier of a CAN library does it.
TEST_F(SerialLineTest, OneThreadReadsWhileAnotherWrites) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    constexpr int kFrames = 20000;
    int received = 0;
    std::string first_wrong;
    std::thread reader([&] {
        for (; received < kFrames; ++received) {
            ZarazozMessage m{};
            if (module->Read(&m, 5000) != 0) return;
            if (FrameTextOf(m) != NumberedFrame(received)) {
                first_wrong = FrameTextOf(m);
                return;
            }
        }
    });
    int sent = 0;
    while (sent < kFrames && module->Write(NumberedFrame(sent)) == 0) ++sent;
    reader.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(received, kFrames) << "wrong frame: " << first_wrong;
    module->Close();
    EXPECT_EQ(adapter->Stop(), "handshakes 1, frames received 20000, checksum errors 0, frames sent 20000");
}

TEST_F(SerialLineTest, ALineArrivingInPiecesIsDeliveredWhole) {
    RawPty pty;
    OpenOnRawPty(pty);
    std::thread sender([&] {
        for (const char* piece : {":02", "0123", "0011A", "A1F", "\r"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pty.Send(piece);
        }
    });
    ZarazozMessage m{};
    const int got = module->Read(&m, 5000);
    sender.join();
    ASSERT_EQ(got, 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TEST_F(SerialLineTest, GarbageLongerThanAnAreaIsDroppedAndTheNextLineRead) {
    RawPty pty;
    OpenOnRawPty(pty);
    pty.Send(std::string(200, 'G') + "\r" + ":0201230011AA1F\r");
    ZarazozMessage m{};
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TEST_F(SerialLineTest, ReadWithoutTrafficTimesOut) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(module->Read(&m, 100), 1);
    EXPECT_GE(MillisecondsSince(start), 100);
    // Traffic after the time-out is not lost.
    ASSERT_EQ(module->Write("1230211AA"), 0);
    EXPECT_EQ(module->Read(&m, 2000), 0);
}

TEST_F(SerialLineTest, AnAdapterThatVanishesFailsPromptlyAndANewOneServes) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    adapter->Kill();

    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(module->Read(&m, 60000), 1);
    EXPECT_EQ(module->Write("1230211AA"), 1);
    EXPECT_EQ(module->Read(&m, 60000), 1);
    // Not a timing goal: a hung read would take the full minute.
    EXPECT_LT(MillisecondsSince(start), 10000);
    EXPECT_EQ(module->Close(), 0);

    auto next = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    ASSERT_EQ(module->Write("1230211AA"), 0);
    ASSERT_EQ(module->Read(&m, 2000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

struct BadPortCase {
    const char* label;
    unsigned selector;
    const char* mapped;  // DEVO232_COM1, or null
};

void PrintTo(const BadPortCase& c, std::ostream* os) { *os << c.label; }

class BadPortTest : public SerialLineTest, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(BadPortTest, OpenFailsAndStaysClosed) {
    const std::string file = ::testing::TempDir() + "zarazoz_not_a_port";
    std::ofstream(file) << "plain file\n";
    if (GetParam().mapped) MapCom1(std::string(GetParam().mapped) == "FILE" ? file : GetParam().mapped);
    EXPECT_EQ(module->Open(GetParam().selector, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BadPortTest,
    ::testing::Values(BadPortCase{"Com0", 4, nullptr}, BadPortCase{"ComMinus1", 3, nullptr},
                      BadPortCase{"NotATerminal", 5, "/dev/null"}, BadPortCase{"PlainFile", 5, "FILE"},
                      BadPortCase{"Missing", 5, "/nonexistent/tty"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialLineTest, UnsupportedLineSettingFailsOpen) {
    auto adapter = StartAdapter();
    EXPECT_EQ(module->Open(5, 12345), 1);
    EXPECT_EQ(module->Open(5, 0), 1);
    EXPECT_EQ(module->Open(5, 9600), 0);
}

}  // namespace
}  // namespace testsupport
