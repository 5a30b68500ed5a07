// The Windows module and the Windows serial library on COM ports that Wine
// maps to adapter emulators: COM1 loops frames back, COM2 never answers the
// handshake, COM3 answers it wrongly, COM4 vanishes after its first frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "../support/frames.h"
#include "../support/module_harness.h"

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
    EXPECT_EQ(module->Close(), 0);
    // The loopback adapter still serves.
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    ASSERT_EQ(module->Write("1230211AA"), 0);
    EXPECT_EQ(module->Read(&m, 2000), 0);
}

}  // namespace
}  // namespace testsupport
