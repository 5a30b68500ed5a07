// The Windows module and the Windows serial library on COM ports that Wine
// maps to adapter emulators: COM1 loops frames back, COM2 never answers the
// handshake, COM3 answers it wrongly, COM4 vanishes after its first frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "frames.h"
#include "older_text.h"
#include "module_harness.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kLoopback = 5, kSilent = 6, kWrong = 7, kVanishing = 8;

class WineSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<Module>(InstalledLib());
        ASSERT_TRUE(module->loaded()) << module->error();
    }
    void TearDown() override { module->Close(); }
    std::unique_ptr<Module> module;
};

TEST_F(WineSerialTest, HandshakeOutcomes) {
    struct Case {
        unsigned selector;
        int expected;
    };
    for (const Case& c : {Case{kLoopback, 0}, Case{kSilent, 1}, Case{kWrong, 1}}) {
        EXPECT_EQ(module->Open(c.selector, 115200), c.expected) << "COM" << c.selector - 4;
        EXPECT_EQ(module->UpdateRxFilter(0), 1);
        EXPECT_EQ(module->Close(), 0);
    }
}

TEST_F(WineSerialTest, PortsThatCannotOpen) {
    EXPECT_EQ(module->Open(4, 115200), 1);   // COM0 names no device
    EXPECT_EQ(module->Open(13, 115200), 1);  // COM9 is not mapped
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
}

TEST_F(WineSerialTest, FramesComeBackUnchanged) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    for (const auto& f : RoundTripFrames()) {
        ASSERT_EQ(module->Write(f), 0) << f;
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << f;
        EXPECT_EQ(FrameTextOf(m), f);
    }
}

TEST_F(WineSerialTest, TenThousandFramesBackToBack) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    constexpr int kFrames = 10000;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(module->Write(NumberedFrame(i)), 0) << i;
    for (int i = 0; i < kFrames; ++i) {
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 5000), 0) << "frame " << i << " lost";
        ASSERT_EQ(FrameTextOf(m), NumberedFrame(i)) << "frame " << i;
    }
}

TEST_F(WineSerialTest, AnOpenPortIsNotShared) {
    // Windows' serial drivers refuse a second open of a port opened without
    // sharing; Wine does not check sharing on devices at all.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) {
        GTEST_SKIP() << "Wine does not enforce sharing on serial devices";
    }
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    HANDLE second = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    module->Close();
    second = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
}

TEST_F(WineSerialTest, AWriteGoesOutWhileAReadWaits) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    ZarazozMessage m{};
    int got = -1;
    std::thread reader([&] { got = module->Read(&m, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    EXPECT_EQ(module->Write("1230211AA"), 0);
    const auto write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    reader.join();
    // Not a timing goal: a Write held behind the Read would take its 5 s;
    // at most one read slice is allowed.
    EXPECT_LT(write_ms, 1000);
    ASSERT_EQ(got, 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TEST_F(WineSerialTest, OneThreadReadsWhileAnotherWrites) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    constexpr int kFrames = 2000;
    int received = 0;
    std::thread reader([&] {
        for (ZarazozMessage m{}; received < kFrames; ++received) {
            if (module->Read(&m, 5000) != 0 || FrameTextOf(m) != NumberedFrame(received)) return;
        }
    });
    int sent = 0;
    while (sent < kFrames && module->Write(NumberedFrame(sent)) == 0) ++sent;
    reader.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(received, kFrames);
}

TEST_F(WineSerialTest, ReadWithoutTrafficTimesOut) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(module->Read(&m, 100), 1);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 100);
}

TEST_F(WineSerialTest, AnAdapterThatVanishesFailsAndCloseStillWorks) {
    ASSERT_EQ(module->Open(kVanishing, 115200), 0);
    ASSERT_EQ(module->Write("1230211AA"), 0);  // the emulator's last frame
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(module->Read(&m, 20000), 1);
    EXPECT_EQ(module->Read(&m, 20000), 1);
    // Not a timing goal: a read that noticed nothing would wait its full 20 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 10000);
    // The serial library says so to whoever asks, and fails at once from then on.
    EXPECT_EQ(module->SerialPortState(), zarazoz::PortState::kFailed);
    const auto again = Clock::now();
    EXPECT_EQ(module->Read(&m, 20000), 1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - again).count(), 1000);
    EXPECT_EQ(module->Close(), 0);
    EXPECT_EQ(module->SerialPortState(), zarazoz::PortState::kClosed);
    // The loopback adapter still serves.
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    ASSERT_EQ(module->Write("1230211AA"), 0);
    EXPECT_EQ(module->Read(&m, 2000), 0);
}

#if !defined(_WIN64)
// A host and the project's serial library under the older generation's
// setting: the module hands DeVo232.dll that generation's objects, and it
// reads them by the same table. Only 32-bit hosts come in generations.
TEST_F(WineSerialTest, FramesRoundTripInAnOlderGenerationsLayout) {
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", "4");
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    for (const std::string& f : {std::string("1230211AA"), std::string("7DF0802010C0000000000")}) {
        OlderText o{};
        o.size = static_cast<std::uint32_t>(f.size());
        if (f.size() <= 15) {
            std::memcpy(o.chars.inline_chars, f.c_str(), f.size() + 1);
            o.capacity = 15;
        } else {
            o.chars.pointer = f.c_str();
            o.capacity = o.size;
        }
        ASSERT_EQ(module->Raw("Write")(0, o), 0) << f;
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << f;
        EXPECT_EQ(FrameTextOf(m), f);
    }
    module->Close();
    SetEnvironmentVariableA("ZARAZOZ232_STRING_LAYOUT", nullptr);
}
#endif

struct PortSettings {
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
};

bool ReadSettings(const char* port, PortSettings& out) {
    HANDLE h = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    out.dcb.DCBlength = sizeof out.dcb;
    const bool ok = GetCommState(h, &out.dcb) && GetCommTimeouts(h, &out.timeouts);
    CloseHandle(h);
    return ok;
}

bool WriteSettings(const char* port, const PortSettings& in) {
    HANDLE h = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    PortSettings s = in;
    const bool ok = SetCommState(h, &s.dcb) && SetCommTimeouts(h, &s.timeouts);
    CloseHandle(h);
    return ok;
}

TEST_F(WineSerialTest, CloseGivesThePortBackWhatItHadBeforeOpen) {
    const char* port = "\\\\.\\COM1";
    PortSettings mine;
    ASSERT_TRUE(ReadSettings(port, mine));
    mine.dcb.BaudRate = 9600;
    mine.dcb.ByteSize = 7;
    mine.dcb.Parity = EVENPARITY;
    mine.dcb.fParity = TRUE;
    mine.dcb.StopBits = ONESTOPBIT;
    mine.timeouts = COMMTIMEOUTS{50, 2, 300, 3, 400};
    ASSERT_TRUE(WriteSettings(port, mine));
    PortSettings kept;
    ASSERT_TRUE(ReadSettings(port, kept));
    // What the device keeps of them (a pseudo-terminal has 8 bits, no parity).
    ASSERT_EQ(kept.dcb.BaudRate, 9600u);
    ASSERT_EQ(kept.dcb.StopBits, ONESTOPBIT);

    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    module->Close();
    PortSettings after;
    ASSERT_TRUE(ReadSettings(port, after));
    EXPECT_EQ(after.dcb.BaudRate, kept.dcb.BaudRate);
    EXPECT_EQ(after.dcb.ByteSize, kept.dcb.ByteSize);
    EXPECT_EQ(after.dcb.Parity, kept.dcb.Parity);
    EXPECT_EQ(after.dcb.StopBits, kept.dcb.StopBits);
    // Wine keeps timeouts with each handle, Windows with the port: compared
    // where the port keeps them at all.
    if (kept.timeouts.ReadTotalTimeoutConstant == 300) {
        EXPECT_EQ(after.timeouts.ReadIntervalTimeout, 50u);
        EXPECT_EQ(after.timeouts.ReadTotalTimeoutConstant, 300u);
        EXPECT_EQ(after.timeouts.WriteTotalTimeoutConstant, 400u);
    } else {
        std::printf("this port keeps no timeouts between handles\n");
    }
    PortSettings usual = mine;
    usual.dcb.BaudRate = 115200;
    usual.dcb.ByteSize = 8;
    usual.dcb.Parity = NOPARITY;
    usual.dcb.fParity = FALSE;
    usual.dcb.StopBits = TWOSTOPBITS;
    EXPECT_TRUE(WriteSettings(port, usual));
}

}  // namespace
}  // namespace testsupport
