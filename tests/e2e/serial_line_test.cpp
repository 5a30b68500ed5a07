// The module, the real serial library and the adapter emulator on a real
// pseudo-terminal, as a host sees them.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "port_suite.h"
#include "raw_pty.h"

namespace testsupport {
namespace {

// Each port an emulator of its own, started when asked for, as COM1.
class EmulatorPorts {
public:
    static constexpr int kThreadFrames = 20000;

    // The variable belongs to the whole process, so a mapping left behind would reach whatever
    // test runs next. The body runs before adapter_ is destroyed, so the name goes first and the
    // emulator after it.
    ~EmulatorPorts() { unsetenv("DEVO232_COM1"); }
    unsigned Loopback() { return Start({}); }
    unsigned Answering(const char* mode) { return Start({"--handshake", mode}); }
    // Starts the same emulator as Loopback; what differs is that Vanish kills it later, from
    // outside, which is why the module passed there is not needed.
    unsigned Vanishing() { return Start({}); }
    void Vanish(Module&) { adapter_->Kill(); }
    // No emulator is started here: the path does not exist, so an Open of the port fails. The
    // selector is the same 5 that Start returns, since both map COM1.
    unsigned Unmapped() {
        setenv("DEVO232_COM1", "/nonexistent/tty", 1);
        return 5;
    }
    // Stopping the emulator is what yields its closing counts, so call this last. With no emulator
    // started, as after Unmapped, the text is empty.
    std::string Counts() { return adapter_ ? adapter_->Stop() : std::string(); }

private:
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. A
    // second call builds the new emulator before the assignment destroys the old one.
    unsigned Start(std::vector<std::string> args) {
        adapter_ = std::make_unique<AdapterProcess>(std::move(args));
        EXPECT_TRUE(adapter_->running());
        setenv("DEVO232_COM1", adapter_->device().c_str(), 1);
        return 5;
    }
    std::unique_ptr<AdapterProcess> adapter_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Emulator, PortSuite, EmulatorPorts);

class SerialLineTest : public InstalledModuleTest {
protected:
    void TearDown() override {
        InstalledModuleTest::TearDown();
        unsetenv("DEVO232_COM1");
    }

    // COM1 points at the device.
    static void MapCom1(const std::string& device) { setenv("DEVO232_COM1", device.c_str(), 1); }

    // The caller owns the emulator and has to hold the pointer for as long as it uses the port.
    std::unique_ptr<AdapterProcess> StartAdapter(std::vector<std::string> args = {}) {
        auto adapter = std::make_unique<AdapterProcess>(std::move(args));
        EXPECT_TRUE(adapter->running());
        MapCom1(adapter->device());
        return adapter;
    }

    // Opens COM1 on a bare pseudo-terminal, answering the handshake from it.
    void OpenOnRawPty(const RawPty& pty) {
        MapCom1(pty.device());
        // Open waits for the handshake's answer, so the other end has to be served from a second
        // thread. If anything but a lone "U" arrives first, nothing is sent back.
        std::thread answer([&] {
            if (pty.Receive(5000) == "U") pty.Send("U");
        });
        const int opened = module->Open(5, 115200);
        // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread
        // still joinable ends the whole process.
        answer.join();
        ASSERT_EQ(opened, 0);
    }
};

TEST_F(SerialLineTest, FedFramesInBothNotationsArrive) {
    const std::string feed = ::testing::TempDir() + "zarazoz_feed.log";
    std::ofstream(feed) << "# a comment\n1230211AA\n(1700000000.000000) can0 7DF#0201\n\n"
                           "(1700000000.100000) can0 001#\n";
    auto adapter = StartAdapter({"--feed", feed});
    ASSERT_EQ(module->Open(5, 115200), 0);
    // Each text is identifier, length, data: 7DF#0201 becomes 7DF, 02, 0201, and 001# with no data
    // becomes 001, 00. The comment and the blank line yield no frame.
    for (const char* expected : {"1230211AA", "7DF020201", "00100"}) {
        ZarazozMessage m{};
        ASSERT_EQ(module->Read(&m, 2000), 0) << expected;
        EXPECT_EQ(FrameTextOf(m), expected);
    }
    std::remove(feed.c_str());
}

// The feed is read as it is sent: each pass starts the file again, in order,
// its first frame at once and the rest at the log's own gaps.
TEST_F(SerialLineTest, EachPassOfARepeatedFeedStartsTheFileAgain) {
    const std::string feed = ::testing::TempDir() + "zarazoz_feed_passes.log";
    std::ofstream(feed) << "(5.000000) can0 101#01\n(5.010000) can0 102#02\n(5.020000) can0 103#03\n";
    // The first element is spelled out in full because it gives the list its type; the bare braces
    // after it could not.
    for (const std::vector<std::string>& pacing : {std::vector<std::string>{}, {"--log-timing"}, {"--rate", "500"}}) {
        std::vector<std::string> args{"--feed", feed, "--repeat", "3"};
        args.insert(args.end(), pacing.begin(), pacing.end());
        auto adapter = StartAdapter(args);
        ASSERT_EQ(module->Open(5, 115200), 0);
        for (int pass = 0; pass < 3; ++pass) {
            for (const char* expected : {"1010101", "1020102", "1030103"}) {
                ZarazozMessage m{};
                ASSERT_EQ(module->Read(&m, 2000), 0) << pass << " " << expected;
                EXPECT_EQ(FrameTextOf(m), expected) << pass;
            }
        }
        ZarazozMessage m{};
        // Nine frames have been read by now. The log's gaps are 10 ms, so a fourth pass would show
        // well within 200 ms.
        EXPECT_EQ(module->Read(&m, 200), 1) << "three passes only";
        module->Close();
    }
    std::remove(feed.c_str());
}

TEST_F(SerialLineTest, SeveralLinesInOneArrivalAreDeliveredOneByOne) {
    RawPty pty;
    OpenOnRawPty(pty);
    // A record holds length, identifier, a 00 byte, data and a checksum that brings the byte sum
    // to zero: 02+01+23+00+11+AA is E1, and E1+1F is 100, which is 00 in one byte.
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
    // Four lines by their carriage returns, hence four Reads: a bad line uses up one Read, which
    // returns 1, and the line behind it is still delivered. The cut line announces one data byte
    // but ends before it.
    pty.Send("U:0201230011AA1F\r\x05~:0107FF00\r0107FF0042B7\r:0107FF0042B7\r");
    ZarazozMessage m{};
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
    EXPECT_EQ(module->Read(&m, 1000), 1);  // a cut line after the noise
    EXPECT_EQ(module->Read(&m, 1000), 1);  // no start mark at all
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "7FF0142");
    // A NUL before a record (a break on the line) is noise too.
    pty.Send(std::string("\0\0:0201230011AA1F\r", 18));
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

TEST_F(SerialLineTest, ALineArrivingInPiecesIsDeliveredWhole) {
    RawPty pty;
    OpenOnRawPty(pty);
    std::thread sender([&] {
        // The cuts fall inside bytes as well as between them. Five pauses of 30 ms make about 150
        // ms, far below the 5000 ms that the Read allows.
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
    // Unlike the short bad lines of the noise test, this one costs no Read of its own: the first
    // call already returns the record behind it.
    pty.Send(std::string(200, 'G') + "\r" + ":0201230011AA1F\r");
    ZarazozMessage m{};
    ASSERT_EQ(module->Read(&m, 1000), 0);
    EXPECT_EQ(FrameTextOf(m), "1230211AA");
}

struct BadPortCase {
    const char* label;
    unsigned selector;
    const char* mapped;  // DEVO232_COM1, or null
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadPortCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const BadPortCase& c, std::ostream* os) { *os << c.label; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the fixture's.
class BadPortTest : public SerialLineTest, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(BadPortTest, OpenFailsAndStaysClosed) {
    const std::string file = ::testing::TempDir() + "zarazoz_not_a_port";
    std::ofstream(file) << "plain file\n";
    // "FILE" stands for the temporary file, whose path is known only at run time. A null leaves
    // COM1 unmapped.
    if (GetParam().mapped) MapCom1(std::string(GetParam().mapped) == "FILE" ? file : GetParam().mapped);
    EXPECT_EQ(module->Open(GetParam().selector, 115200), 1);
    EXPECT_EQ(module->UpdateRxFilter(0), 0);
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BadPortTest,
    ::testing::Values(BadPortCase{"NotATerminal", 5, "/dev/null"}, BadPortCase{"PlainFile", 5, "FILE"}),
    [](const auto& test) { return std::string(test.param.label); });

// What a C++ host tells its user: the loader asks the serial library the
// module loaded.
TEST_F(SerialLineTest, TheLoaderTellsTheDeviceAndWhyOpenFailed) {
    auto adapter = StartAdapter();
    ASSERT_EQ(module->Open(5, 115200), 0);
    EXPECT_EQ(module->SerialPortDevice(), adapter->device());
    EXPECT_EQ(module->SerialOpenFailure(), "");
    module->Close();
    // Mapped anew after a successful Open, so this passes only if the name is looked up again at
    // the next one. The device is reported even though opening it fails.
    MapCom1("/nonexistent/tty");
    EXPECT_EQ(module->Open(5, 115200), 1);
    EXPECT_EQ(module->SerialPortDevice(), "/nonexistent/tty");
    EXPECT_EQ(module->SerialOpenFailure(), std::strerror(ENOENT));
}

TEST_F(SerialLineTest, UnsupportedLineSettingFailsOpen) {
    auto adapter = StartAdapter();
    EXPECT_EQ(module->Open(5, 12345), 1);
    EXPECT_EQ(module->Open(5, 0), 1);
    // The two refused settings must leave the port free, as it is opened here without a Close in
    // between.
    EXPECT_EQ(module->Open(5, 9600), 0);
}

}  // namespace
}  // namespace testsupport
