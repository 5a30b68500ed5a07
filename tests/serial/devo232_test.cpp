// The serial library's own entry points, loaded as the module loads them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <cstring>
#include <string>
#include <thread>

#include "loaded_library.h"
#include "module_harness.h"
#include "raw_pty.h"
#include "devo232.h"
#include "zarazoz232.h"

namespace testsupport {
namespace {

// Exercises the serial library's exported calls against a pseudo-terminal that stands in for the
// serial device. The fixture loads the library, looks up its entry points by name and maps COM1 to
// the pseudo-terminal through the environment. A test then opens port 0, sends and receives bytes
// at the terminal's other end through pty, and compares results, text and device state. Open,
// Write, Read and Close answer 0 for success and 1 for failure. The port lives inside the library,
// so TearDown closes it whatever the test left behind.
class SerialLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded());
        open = library.Get<ZarazozEntry>("Open");
        write = library.Get<ZarazozEntry>("Write");
        read = library.Get<ZarazozEntry>("Read");
        close = library.Get<ZarazozEntry>("Close");
        port_status = library.Get<Devo232PortStatus>("PortStatus");
        ASSERT_TRUE(open && write && read && close && port_status);
        // The library takes the device for COM1 from this variable at Open, so a test can set it
        // anew between two Opens to reach another device.
        setenv("DEVO232_COM1", pty.device().c_str(), 1);
    }
    void TearDown() override {
        // This is the fixture's member, not the system call, so 0 is a port index and not a
        // descriptor. It runs while library and pty still exist, since members are destroyed after
        // TearDown.
        close(0);
        unsetenv("DEVO232_COM1");
    }

    // Declared first and therefore destroyed last: the pseudo-terminal goes before the library is
    // unloaded.
    LoadedLibrary library{InstalledLib() + "/libDeVo232.so"};
    RawPty pty;
    // One pointer type serves calls with one, two, five and six arguments, so the compiler cannot
    // check them against the entry point. Each call must pass the types the library expects, hence
    // literals such as 115200u. Inside the tests these names hide the system calls open, write,
    // read and close.
    ZarazozEntry open, write, read, close;
    Devo232PortStatus port_status;
};

// Port 0 is opened between the failing calls, so Write, Read and Close on index 1 fail because of
// the index and not because nothing is open. The area starts as "stale" to show that a failing
// Read empties it.
TEST_F(SerialLibraryTest, OnlyPortIndexZeroExists) {
    EXPECT_EQ(open(1, "COM1", 115200u, 0, 8, 2), 1);
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    EXPECT_EQ(write(1, zarazoz::MakeText("U")), 1);
    char area[64] = "stale";
    EXPECT_EQ(read(1, area, 0, 'U', 10u), 1);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(close(1), 1);
}

// The first three calls each change one value of the accepted set 0, 8, 2. The last shows that
// other values in range pass: in Windows numbering parity 2 is even and stop bits 0 means one stop
// bit.
TEST_F(SerialLibraryTest, FramingOutsideTheWindowsNumbersFailsOpen) {
    EXPECT_EQ(open(0, "COM1", 115200u, 9, 8, 2), 1);  // parity
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 9, 2), 1);  // data bits
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 3), 1);  // stop bits
    EXPECT_EQ(open(0, "COM1", 115200u, 2, 7, 0), 0);
}

TEST_F(SerialLibraryTest, WriteSendsEveryByteOfBothTextForms) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    // These 27 characters exceed the 15 a text object holds inline, so this text goes by pointer
    // while "U" goes inline.
    const std::string long_line = ":0807DF0002011C0000000000F3";
    ASSERT_EQ(write(0, zarazoz::MakeText("U")), 0);
    ASSERT_EQ(write(0, zarazoz::MakeText(long_line)), 0);
    std::string got;
    // The bytes may arrive in pieces, so they are gathered up to 28, 1 for "U" and 27 for the
    // line. An empty Receive ends the loop, so missing bytes fail the comparison instead of
    // hanging the test.
    while (got.size() < 1 + long_line.size()) {
        const std::string more = pty.Receive(1000);
        if (more.empty()) break;
        got += more;
    }
    EXPECT_EQ(got, "U" + long_line);
}

TEST_F(SerialLibraryTest, ReadDeliversOneLineAndNeverMoreThanSixtyFourBytes) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    // With its "\r" the A line is 64 bytes and leaves no room for the closing null in 64, so it is
    // dropped whole. The B line is 63 bytes and just fits.
    pty.Send(std::string(63, 'A') + "\r" + std::string(62, 'B') + "\rU");
    char area[128];
    // The area is twice the size Read may use; the fill pattern must survive from byte 64 on.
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
    // The five characters stay in the library after the time-out, and the next Read joins them to
    // the rest of the line.
    EXPECT_EQ(read(0, area, 0, '\r', 50u), 1);
    EXPECT_STREQ(area, "");
    pty.Send("230011AA1F\r");
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_STREQ(area, ":0201230011AA1F\r");
}

TEST_F(SerialLibraryTest, MalformedLongTextIsRefusedAndNothingSent) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    static const char storage[17] = ":0201230011AA1F0";
    // The text really has 16 characters, and only its stated size is raised: 17 is one too many,
    // and SIZE_MAX would wrap to 0 if one were added to it.
    for (size_t size : {size_t{17}, size_t{1000}, SIZE_MAX}) {
        ZarazozText overlong = zarazoz::MakeText(storage, 16);
        overlong.size = size;
        EXPECT_EQ(write(0, overlong), 1) << size;
    }
    EXPECT_EQ(pty.Receive(50), "");
}

TEST_F(SerialLibraryTest, ThePortIsHeldExclusivelyUntilClose) {
    // A flock belongs to the open file description, so the pty's own descriptor conflicts with the
    // library's even within one process.
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    // Every other program that opens the device finds it locked.
    EXPECT_NE(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(close(0), 0);
    // Success here also leaves the lock with the test, which is what makes the next Open fail.
    EXPECT_EQ(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0);
    // And while another program holds it, Open fails.
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 1);
    flock(pty.device_fd(), LOCK_UN);
    EXPECT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
}

// What a host asks after Open: which device it named, and why it failed.
TEST_F(SerialLibraryTest, TheQueriesTellTheDeviceAndWhyTheLatestOpenFailed) {
    using Text = Devo232PortText;
    const auto port_device = library.Get<Text>("PortDevice");
    const auto open_failure = library.Get<Text>("OpenFailureReason");
    ASSERT_TRUE(port_device && open_failure);
    // Joins result and text into one string: "0 /dev/null" is an answer, while "1 " is a refusal
    // that also emptied the area, as "stale" would show otherwise.
    const auto ask = [](Text query, int index = 0) {
        char area[256] = "stale";
        const int result = query(index, area, sizeof area);
        return std::to_string(result) + " " + area;
    };
    EXPECT_EQ(ask(port_device), "1 ");  // nothing opened yet
    EXPECT_EQ(ask(open_failure), "1 ");

    struct Case {
        const char* port;
        const char* device;  // DEVO232_COM1; nullptr: the pseudo-terminal
        std::uint32_t baud;
        bool hold;  // another program holds the device
        std::string device_answer, failure_answer;
    };
    const std::string pts = pty.device();
    // A device is named even when opening it failed. Only COM0, which maps to no device, leaves
    // PortDevice without an answer.
    for (const Case& c : {
             Case{"COM1", nullptr, 115200u, false, "0 " + pts, "1 "},
             Case{"COM0", nullptr, 115200u, false, "1 ", "0 no device for this port name"},
             Case{"COM1", "/nonexistent/tty", 115200u, false, "0 /nonexistent/tty",
                  std::string("0 ") + std::strerror(ENOENT)},
             Case{"COM1", "/dev/null", 115200u, false, "0 /dev/null", "0 not a serial device"},
             Case{"COM1", nullptr, 0u, false, "0 " + pts, "0 the baud rate is not supported"},
             Case{"COM1", nullptr, 115200u, true, "0 " + pts, "0 in use by another program"},
         }) {
        setenv("DEVO232_COM1", c.device ? c.device : pts.c_str(), 1);
        if (c.hold) {
            ASSERT_EQ(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0);
        }
        // The expected result follows from the reason: "1 " means there is no failure to report,
        // so Open must give 0.
        EXPECT_EQ(open(0, c.port, c.baud, 0, 8, 2), c.failure_answer == "1 " ? 0 : 1) << c.port;
        if (c.hold) flock(pty.device_fd(), LOCK_UN);
        close(0);  // what the latest Open did outlives the port
        EXPECT_EQ(ask(port_device), c.device_answer) << c.port << " " << (c.device ? c.device : "pty");
        EXPECT_EQ(ask(open_failure), c.failure_answer) << c.port << " " << (c.device ? c.device : "pty");
    }
    // Another port index, and an area too small for the whole text: nothing.
    EXPECT_EQ(ask(open_failure, 1), "1 ");
    // Room for three characters and the null, less than the device path needs; the text must come
    // back empty, not cut short.
    char small[4] = "abc";
    EXPECT_EQ(port_device(0, small, sizeof small), 1);
    EXPECT_STREQ(small, "");
}

// What a caller that waits on the port itself needs: the descriptor, whether
// a whole line is there without it, and the count that tells a line read
// (and refused by the caller) from none.
TEST_F(SerialLibraryTest, ThePortsIntakeTellsItsDescriptorWaitingLinesAndLinesRead) {
    const auto intake = library.Get<Devo232PortIntake>("PortIntake");
    ASSERT_TRUE(intake);
    // Start values the library would not report, so the zeros below prove that it wrote both even
    // for a closed port.
    unsigned long lines = 99;
    int waiting = -1;
    EXPECT_EQ(intake(0, &lines, &waiting), -1);  // not open
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(waiting, 0);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    const int fd = intake(0, &lines, &waiting);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(intake(1, nullptr, nullptr), -1);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    pty.Send(":0201230011AA1F\r:0201230011AA1F\r:02");
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    char area[64];
    // A wait of 0 reads what has come and never waits.
    ASSERT_EQ(read(0, area, 0, '\r', 0u), 0);
    intake(0, &lines, &waiting);
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(waiting, 1);  // the second line, which the descriptor no longer tells of
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(read(0, area, 0, '\r', 0u), 0);
    intake(0, &lines, &waiting);
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(waiting, 0);  // a partial line is no line
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, area, 0, '\r', 0u), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // Still 2, as the Read that found no whole line does not count. Either output may be null.
    intake(0, &lines, nullptr);
    EXPECT_EQ(lines, 2u);
    close(0);
    EXPECT_EQ(intake(0, &lines, &waiting), -1);
    EXPECT_EQ(lines, 0u);
}

TEST_F(SerialLibraryTest, CloseGivesTheDeviceBackItsOwnSettings) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty.device_fd(), &before), 0);
    // Settings that Open has to change, so a Close that restores nothing would show. They belong
    // to the device, not to one descriptor, so the test can set and read them through its own.
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST;
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.device_fd(), TCSANOW, &before), 0);
    // Read back because the driver may not keep every requested bit; the comparison needs what it
    // really holds.
    ASSERT_EQ(tcgetattr(pty.device_fd(), &before), 0);

    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.device_fd(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(cfgetospeed(&during), B115200);
    EXPECT_EQ(close(0), 0);

    termios after{};
    ASSERT_EQ(tcgetattr(pty.device_fd(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

TEST_F(SerialLibraryTest, AReadThatTimesOutHasWaitedItsWholeLimit) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    using Clock = std::chrono::steady_clock;
    // Limits of a few milliseconds reveal a wait that is rounded down or ends early.
    for (unsigned wait : {1u, 2u, 7u, 100u}) {
        char area[64];
        const auto start = Clock::now();
        EXPECT_EQ(read(0, area, 0, '\r', wait), 1);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(wait)) << wait;
    }
    // A wait limit of 0 takes only what has arrived.
    pty.Send(":00012300DC\r");
    char area[64];
    // Bytes may take a moment to cross the pseudo-terminal, so the Read is repeated for up to
    // about a second.
    for (int i = 0; i < 1000 && read(0, area, 0, '\r', 0u) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_STREQ(area, ":00012300DC\r");
}

TEST_F(SerialLibraryTest, ClosedPortFailsEveryCallAndCloseDropsTheBuffer) {
    char area[64] = "stale";
    EXPECT_EQ(read(0, area, 0, '\r', 10u), 1);
    EXPECT_STREQ(area, "");
    EXPECT_EQ(write(0, zarazoz::MakeText("U")), 1);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    // Read returns only ":A"; the second line is left over for Close to drop.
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
    // Sent to the device that was replaced, so it must not turn up in the Read.
    pty.Send(":old\r");
    other.Send(":new\r");
    char area[64];
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_STREQ(area, ":new\r");
}

// What a busy bus leaves: frames from before Open, and lines ahead of the U.
TEST_F(SerialLibraryTest, OpenDiscardsWhatCameBeforeAndTheUIsFoundBehindLines) {
    pty.Send(":0100100AA\r");
    // Gives the frame time to reach the device's input, so that it really is there before Open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    char area[64];
    EXPECT_EQ(read(0, area, 0, '\r', 50u), 1);
    const std::string line = ":0812300011223344556677881F\r";
    std::string busy;
    for (int i = 0; i < 40; ++i) busy += line;
    pty.Send(busy + "U" + line);
    ASSERT_EQ(read(0, area, 0, 'U', 1000u), 0);
    // Each line is 28 bytes. Two lines and the U make 57, while a third would make 85, more than
    // the 63 that fit beside the null. The older lines are dropped whole, and the line after the U
    // stays for the next Read.
    EXPECT_EQ(std::string(area), line + line + "U");
    ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0);
    EXPECT_EQ(std::string(area), line);
}

TEST_F(SerialLibraryTest, AVanishedDeviceIsAFailedPortThatFailsAtOnceUntilClose) {
    EXPECT_EQ(port_status(0), DEVO232_PORT_CLOSED);
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    EXPECT_EQ(port_status(0), DEVO232_PORT_OPEN);
    EXPECT_EQ(port_status(1), DEVO232_PORT_CLOSED);
    pty.Vanish();
    char area[64];
    // The Read that meets the loss ends with 1 and turns the port to failed, which is distinct
    // from closed until Close is called.
    EXPECT_EQ(read(0, area, 0, '\r', 5000u), 1);
    EXPECT_EQ(port_status(0), DEVO232_PORT_FAILED);
    // No wait on a failed port: a caller asks instead of trying again.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, area, 0, '\r', 5000u), 1);
    EXPECT_EQ(write(0, zarazoz::MakeText("U")), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(close(0), 0);
    EXPECT_EQ(port_status(0), DEVO232_PORT_CLOSED);
}

// A host that forks a child which exits normally keeps its port as it was.
TEST_F(SerialLibraryTest, AForkedChildsCloseAndExitLeaveTheParentsPortAlone) {
    ASSERT_EQ(open(0, "COM1", 115200u, 0, 8, 2), 0);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.device_fd(), &during), 0);
    // Parent and child share one open file description and one device. An unlock or a restore of
    // the settings in the child would therefore hit the parent's port, whether it came from Close
    // or from clean-up at exit.
    for (bool close_first : {true, false}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (close_first) close(0);
            // Unlike _exit, this runs the clean-up of static objects, which is the path under
            // test, and it keeps the child from going on with the parent's tests.
            std::exit(0);  // the library's own port goes with the exit
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.device_fd(), &after), 0);
        EXPECT_EQ(after.c_lflag, during.c_lflag) << close_first;
        EXPECT_EQ(after.c_cflag, during.c_cflag) << close_first;
        EXPECT_NE(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0) << "still held, " << close_first;
        EXPECT_EQ(port_status(0), DEVO232_PORT_OPEN);
        pty.Send(":00012300DC\r");
        char area[64];
        ASSERT_EQ(read(0, area, 0, '\r', 1000u), 0) << close_first;
        EXPECT_STREQ(area, ":00012300DC\r");
    }
}

}  // namespace
}  // namespace testsupport
