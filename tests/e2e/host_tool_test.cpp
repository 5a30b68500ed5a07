// The host tool as a user runs it, against the emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../support/adapter_process.h"
#include "../support/raw_pty.h"

namespace testsupport {
namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun Tool(const std::string& device, const std::string& args) {
    const std::string command = "DEVO232_COM1='" + device + "' '" ZARAZOZ_HOST_COMMAND "' " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(HostToolTest, SendPrintsTheEchoInCandumpForm) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    const ToolRun r = Tool(adapter.device(), "-w 2000 send 123#11.AA 7DF0100");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  COM1  123   [2]  11 AA\n  COM1  7DF   [1]  00\n");
    EXPECT_EQ(adapter.Stop(), "handshakes 1, frames received 2, checksum errors 0, frames sent 2");
}

TEST(HostToolTest, DumpWritesCandumpLogLines) {
    const std::string feed = ::testing::TempDir() + "zarazoz_tool_feed.txt";
    std::ofstream(feed) << "1230211AA\n7FF#\n";
    AdapterProcess adapter({"--feed", feed});
    ASSERT_TRUE(adapter.running());
    const ToolRun r = Tool(adapter.device(), "dump -L -n 2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::MatchesRegex(R"(\([0-9]+\.[0-9]{6}\) COM1 123#11AA\s)"
                                                  R"(\([0-9]+\.[0-9]{6}\) COM1 7FF#\s)"));
    std::remove(feed.c_str());
}

TEST(HostToolTest, FailuresNameThePortAndExitNonZero) {
    AdapterProcess silent({"--handshake", "none"});
    ToolRun r = Tool(silent.device(), "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (" + silent.device() + "): the adapter did not answer the handshake\n");
    r = Tool("/nonexistent/tty", "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (/nonexistent/tty): No such file or directory\n");
    r = Tool("/dev/null", "dump");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (/dev/null): not a serial device\n");
    r = Tool("/dev/null", "send 1234#11");
    EXPECT_EQ(r.status, 2);
    r = Tool(silent.device(), "-b 12345 send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (" + silent.device() + "): the baud rate is not supported\n");
}

TEST(HostToolTest, APortHeldByAnotherProgramIsReportedInUse) {
    RawPty pty;
    ASSERT_EQ(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0);
    const ToolRun r = Tool(pty.device(), "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (" + pty.device() + "): in use by another program\n");
}

TEST(HostToolTest, DemoRunsOnItsOwn) {
    const ToolRun r = Tool("", "demo");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("emulator: 1 handshake(s), 4 frame(s) received, 0 checksum error(s)"), std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace testsupport
