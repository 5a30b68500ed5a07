// The serial library's own entry points, loaded as the module loads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "../support/module_harness.h"
#include "../support/raw_pty.h"
#include "zarazoz232.h"

namespace testsupport {
namespace {

class SerialLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded());
        open = library.Get<ZarazozEntry>("Open");
        write = library.Get<ZarazozEntry>("Write");
        read = library.Get<ZarazozEntry>("Read");
        close = library.Get<ZarazozEntry>("Close");
        ASSERT_TRUE(open && write && read && close);
        setenv("DEVO232_COM1", pty.device().c_str(), 1);
    }
    void TearDown() override {
        close(0);
        unsetenv("DEVO232_COM1");
    }

    LoadedLibrary library{InstalledLib() + "/libDeVo232.so"};
    RawPty pty;
    ZarazozEntry open, write, read, close;
};

TEST_F(SerialLibraryTest, OnlyPortIndexZeroExists) {
    EXPECT_EQ(open(1, "COM1", 115200u, 0, 8, 2), 1);
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    EXPECT_EQ(write(1, zarazoz::MakeText("U")), 1);
    char area[64] = "stale";
    EXPECT_EQ(read(1, area, 0, 'U', 10u), 1);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(close(1), 1);
}

TEST_F(SerialLibraryTest, FramingOutsideTheWindowsNumbersFailsOpen) {
    EXPECT_EQ(open(0, "COM1", 115200u, 9, 8, 2), 1);  // parity
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 9, 2), 1);  // data bits
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 3), 1);  // stop bits
    EXPECT_EQ(open(0, "COM1", 115200u, 2, 7, 0), 0);
}

TEST_F(SerialLibraryTest, WriteSendsEveryByteOfBothTextForms) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    const std::string long_line = ":0807DF0002011C0000000000F3";
    ASSERT_EQ(write(0, zarazoz::MakeText("U")), 0);
    ASSERT_EQ(write(0, zarazoz::MakeText(long_line)), 0);
    std::string got;
    while (got.size() < 1 + long_line.size()) {
        const std::string more = pty.Receive(1000);
        if (more.empty()) break;
        got += more;
    }
    EXPECT_EQ(got, "U" + long_line);
}

TEST_F(SerialLibraryTest, ReadDeliversOneLineAndNeverMoreThanSixtyFourBytes) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    pty.Send(std::string(63, 'A') + "\r" + std::string(62, 'B') + "\rU");
    char area[128];
    std::memset(area, 0x7E, sizeof area);
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_EQ(std::string(area), std::string(62, 'B') + "\r");
    for (size_t i = 64; i < sizeof area; ++i) ASSERT_EQ(area[i], 0x7E) << i;
    ASSERT_EQ(read(0, area, 0, 'U', 1000u), 0);
    EXPECT_STREQ(area, "U");
}

TEST_F(SerialLibraryTest, TimeOutWritesAnEmptyTextAndKeepsThePartialLine) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    pty.Send(":0201");
    char area[64] = "stale";
    EXPECT_EQ(read(0, area, 0, '\r', 50u), 1);
    EXPECT_STREQ(area, "");
    pty.Send("230011AA1F\r");
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_STREQ(area, ":0201230011AA1F\r");
}

TEST_F(SerialLibraryTest, ClosedPortFailsEveryCallAndCloseDropsTheBuffer) {
    char area[64] = "stale";
    EXPECT_EQ(read(0, area, 0, '\r', 10u), 1);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(write(0, zarazoz::MakeText("U")), 1);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    pty.Send(":A\r:B\r");
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_EQ(close(0), 0);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    EXPECT_EQ(read(0, area, 0, '\r', 50u), 1);  // ":B" went with the old session
}

TEST_F(SerialLibraryTest, OpeningWhileOpenClosesTheOldPort) {
    RawPty other;
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    setenv("DEVO232_COM1", other.device().c_str(), 1);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    pty.Send(":old\r");
    other.Send(":new\r");
    char area[64];
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_STREQ(area, ":new\r");
}

}  // namespace
}  // namespace testsupport
