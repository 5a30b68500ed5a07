// What the module must do on a real serial line, whatever the platform: one
// suite, instantiated over each platform's ports. A `Ports` type gives
//   unsigned Loopback()               a port whose adapter echoes every frame
//   unsigned Answering(const char*)   one that answers the handshake "echo",
//                                     "none" or "wrong"
//   unsigned Vanishing()              a loopback port whose adapter goes at
//   void Vanish(Module&)              this call
//   unsigned Unmapped()               a COMn with no device behind it
//   std::string Counts()              the counts of the adapter behind the
//                                     latest port, stopping it ("" where the
//                                     platform cannot tell)
//   static constexpr int kThreadFrames  frames for the two-thread run
// and returns selectors.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "frames.h"
#include "module_harness.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

// The module as the build installs it, closed after each test.
class InstalledModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<Module>(InstalledLib());
        ASSERT_TRUE(module->loaded()) << module->error();
    }
    void TearDown() override { module->Close(); }

    std::unique_ptr<Module> module;
};

template <typename Ports>
class PortSuite : public InstalledModuleTest {
protected:
    static long long MillisecondsSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    // The adapter's counts, where the platform can tell them.
    void ExpectCounts(const std::string& expected) {
        const std::string counts = ports.Counts();
        if (!counts.empty()) {
            EXPECT_EQ(counts, expected);
        }
    }

    Ports ports;
};

TYPED_TEST_SUITE_P(PortSuite);

TYPED_TEST_P(PortSuite, OpenReportsWhatTheAdapterAnsweredAndLeavesThePortOpen) {
    struct Case {
        const char* mode;
        int expected;
    };
    for (const Case& c : {Case{"echo", 0}, Case{"none", 1}, Case{"wrong", 1}}) {
        EXPECT_EQ(this->module->Open(this->ports.Answering(c.mode), 115200), c.expected) << c.mode;
        EXPECT_EQ(this->module->UpdateRxFilter(0), 1) << c.mode;  // open either way
        EXPECT_EQ(this->module->Close(), 0);
        EXPECT_EQ(this->module->UpdateRxFilter(0), 0) << c.mode;
        this->ExpectCounts("handshakes 1, frames received 0, checksum errors 0, frames sent 0, frames dropped 0");
    }
}

TYPED_TEST_P(PortSuite, PortsWithoutADeviceFailOpenAndStayClosed) {
    EXPECT_EQ(this->module->Open(4, 115200), 1);  // COM0
    EXPECT_EQ(this->module->Open(3, 115200), 1);  // COM-1
    EXPECT_EQ(this->module->Open(this->ports.Unmapped(), 115200), 1);
    EXPECT_EQ(this->module->UpdateRxFilter(0), 0);
}

TYPED_TEST_P(PortSuite, FramesComeBackUnchanged) {
    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    for (const auto& f : RoundTripFrames()) {
        ASSERT_EQ(this->module->Write(f), 0) << f;
        ZarazozMessage m{};
        ASSERT_EQ(this->module->Read(&m, 2000), 0) << f;
        EXPECT_EQ(FrameTextOf(m), f);
    }
    this->module->Close();
    this->ExpectCounts("handshakes 1, frames received 6, checksum errors 0, frames sent 6, frames dropped 0");
}

TYPED_TEST_P(PortSuite, TenThousandFramesBackToBackArriveWholeAndInOrder) {
    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    constexpr int kFrames = 10000;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(this->module->Write(NumberedFrame(i)), 0) << i;
    for (int i = 0; i < kFrames; ++i) {
        ZarazozMessage m{};
        ASSERT_EQ(this->module->Read(&m, 5000), 0) << "frame " << i << " lost";
        ASSERT_EQ(FrameTextOf(m), NumberedFrame(i)) << "frame " << i;
    }
    ZarazozMessage extra{};
    EXPECT_EQ(this->module->Read(&extra, 100), 1);
    this->module->Close();
    this->ExpectCounts("handshakes 1, frames received 10000, checksum errors 0, frames sent 10000, frames dropped 0");
}

// The one guarantee beyond one call at a time: a thread in Read while
// another is in Write, as every notifier of a CAN library does it.
TYPED_TEST_P(PortSuite, OneThreadReadsWhileAnotherWrites) {
    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    constexpr int kFrames = TypeParam::kThreadFrames;
    int received = 0;
    std::string first_wrong;
    std::thread reader([&] {
        for (; received < kFrames; ++received) {
            ZarazozMessage m{};
            if (this->module->Read(&m, 5000) != 0) return;
            if (FrameTextOf(m) != NumberedFrame(received)) {
                first_wrong = FrameTextOf(m);
                return;
            }
        }
    });
    int sent = 0;
    while (sent < kFrames && this->module->Write(NumberedFrame(sent)) == 0) ++sent;
    reader.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(received, kFrames) << "wrong frame: " << first_wrong;
    this->module->Close();
    const std::string n = std::to_string(kFrames);
    this->ExpectCounts("handshakes 1, frames received " + n + ", checksum errors 0, frames sent " + n + ", frames dropped 0");
}

TYPED_TEST_P(PortSuite, AWriteGoesOutWhileAReadWaits) {
    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    ZarazozMessage m{};
    int got = -1;
    std::thread reader([&] { got = this->module->Read(&m, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the Read start waiting
    const auto start = Clock::now();
    EXPECT_EQ(this->module->Write("1230211AA"), 0);
    const long long write_ms = this->MillisecondsSince(start);
    reader.join();
    // Not a timing goal: a Write held behind the Read would take its 5 s.
    EXPECT_LT(write_ms, 1000);
    ASSERT_EQ(got, 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TYPED_TEST_P(PortSuite, ReadWithoutTrafficWaitsItsWholeLimitAndLosesNothingAfter) {
    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(this->module->Read(&m, 100), 1);
    EXPECT_GE(this->MillisecondsSince(start), 100);
    ASSERT_EQ(this->module->Write("1230211AA"), 0);
    ASSERT_EQ(this->module->Read(&m, 2000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TYPED_TEST_P(PortSuite, AnAdapterThatVanishesFailsPromptlyAndANewOneServes) {
    ASSERT_EQ(this->module->Open(this->ports.Vanishing(), 115200), 0);
    this->ports.Vanish(*this->module);
    ZarazozMessage m{};
    const auto start = Clock::now();
    EXPECT_EQ(this->module->Read(&m, 60000), 1);
    EXPECT_EQ(this->module->Write("1230211AA"), 1);
    EXPECT_EQ(this->module->Read(&m, 60000), 1);
    // Not a timing goal: a read that noticed nothing would wait its full minute.
    EXPECT_LT(this->MillisecondsSince(start), 10000);
    // The serial library says so to whoever asks, and fails at once from then on.
    EXPECT_EQ(this->module->SerialPortState(), zarazoz::PortState::kFailed);
    const auto again = Clock::now();
    EXPECT_EQ(this->module->Read(&m, 60000), 1);
    EXPECT_LT(this->MillisecondsSince(again), 1000);
    EXPECT_EQ(this->module->Close(), 0);
    EXPECT_EQ(this->module->SerialPortState(), zarazoz::PortState::kClosed);

    ASSERT_EQ(this->module->Open(this->ports.Loopback(), 115200), 0);
    ASSERT_EQ(this->module->Write("1230211AA"), 0);
    ASSERT_EQ(this->module->Read(&m, 2000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

REGISTER_TYPED_TEST_SUITE_P(PortSuite, OpenReportsWhatTheAdapterAnsweredAndLeavesThePortOpen,
                            PortsWithoutADeviceFailOpenAndStayClosed, FramesComeBackUnchanged,
                            TenThousandFramesBackToBackArriveWholeAndInOrder, OneThreadReadsWhileAnotherWrites,
                            AWriteGoesOutWhileAReadWaits, ReadWithoutTrafficWaitsItsWholeLimitAndLosesNothingAfter,
                            AnAdapterThatVanishesFailsPromptlyAndANewOneServes);

}  // namespace testsupport
