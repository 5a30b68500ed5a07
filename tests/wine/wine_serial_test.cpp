// The Windows module and the Windows serial library on COM ports that Wine
// maps to adapter emulators: COM1 loops frames back, COM2 never answers the
// handshake, COM3 answers it wrongly, COM4 vanishes after its first frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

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
        ASSERT_TRUE(module->complete()) << module->path;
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
    for (const std::string f : {"1230211AA", "00000", "7FF0100", "FFF08FFFFFFFFFFFFFFFF", "7DF0802010C0000000000"}) {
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

TEST_F(WineSerialTest, ReadWithoutTrafficTimesOut) {
    ASSERT_EQ(module->Open(kLoopback, 115200), 0);
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(module->Read(&m, 100), 1);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 90);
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
