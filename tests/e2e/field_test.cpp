// The host tool where adapters really live: a bus that is never quiet,
// signals and closed pipes, outputs and files that fail, names and noise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "frames.h"
#include "raw_pty.h"
#include "scripted_adapter.h"
#include "tool_run.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;

// The tool's line for an output it could not write, in the system's words.
std::string CannotWrite(int error) {
    return std::string("zarazoz232: cannot write the output: ") + std::strerror(error) + "\n";
}

int LineCount(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

std::string TempFolder(const std::string& name) {
    const std::string dir = ::testing::TempDir() + name + "_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

// ---- A bus that is never quiet

TEST(BusyBusTest, DumpOpensAgainAndAgainWhileTheAdapterFeeds) {
    const std::string feed = WriteFile("zarazoz_busy.txt", "123#11\n7FF#0102030405060708\n456#\n");
    for (const std::vector<std::string>& pace : {std::vector<std::string>{"--rate", "300"}, std::vector<std::string>{}}) {
        std::vector<std::string> args{"--feed", feed, "--repeat", "1000000000"};
        args.insert(args.end(), pace.begin(), pace.end());
        AdapterProcess adapter(args);
        ASSERT_TRUE(adapter.running());
        for (int run = 0; run < 5; ++run) {
            const ToolRun r = Tool(adapter.device(), "dump -n 3");
            EXPECT_EQ(r.status, 0) << (pace.empty() ? "full speed" : "300/s") << ", run " << run << ": " << r.output;
            EXPECT_EQ(LineCount(r.output), 3) << r.output;
        }
    }
    std::remove(feed.c_str());
}

TEST(BusyBusTest, SendGetsItsEchoAfterAThousandUnreadEchoes) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    std::string frames;
    for (int i = 0; i < 1000; ++i) frames += " 123#" + std::string(i % 2 ? "1122334455667788" : "11");
    ASSERT_EQ(Tool(adapter.device(), "send" + frames).status, 0);
    for (int run = 0; run < 3; ++run) {
        const ToolRun r = Tool(adapter.device(), "send -w 500 7FF#01");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "  COM1  7FF   [1]  01\n") << "run " << run;
    }
}

// ---- Signals and closed pipes give the port back as Close does

struct PortSnapshot {
    termios settings{};
};

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(StopTest, ASignalGivesThePortBackItsSettingsAndExclusivity) {
    struct Case {
        const char* command;
        int signal;
        int after_ms;  // 50: inside Open's pause; 600: at work
    };
    const std::string log = WriteFile("zarazoz_slow.log", "(1.000000) can0 123#11\n(100.000000) can0 123#22\n");
    for (const Case& c : {Case{"dump", SIGINT, 600}, Case{"dump", SIGTERM, 600}, Case{"dump", SIGHUP, 600},
                          Case{"dump", SIGTERM, 50}, Case{"play", SIGINT, 600}, Case{"play", SIGHUP, 50}}) {
        ScriptedAdapter adapter("");
        termios before{};
        ASSERT_EQ(tcgetattr(adapter.pty().device_fd(), &before), 0);
        std::vector<std::string> args{c.command};
        if (std::string(c.command) == "play") args.push_back(log);
        Spawned tool(args, adapter.pty().device());
        std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
        kill(tool.pid, c.signal);
        std::string error;
        double cpu = 0;
        EXPECT_EQ(tool.Wait(5.0, error, cpu), 0) << c.command << " " << c.signal << ": " << error;
        termios after{};
        ASSERT_EQ(tcgetattr(adapter.pty().device_fd(), &after), 0);
        EXPECT_TRUE(SameSettings(before, after)) << c.command << " " << c.signal << " after " << c.after_ms;
        EXPECT_EQ(flock(adapter.pty().device_fd(), LOCK_EX | LOCK_NB), 0) << c.command << " " << c.signal;
        flock(adapter.pty().device_fd(), LOCK_UN);
    }
    std::remove(log.c_str());
}

// send - waits on standard input: a signal then ends it as any command,
// with exit 0 and nothing said.
TEST(StopTest, ASignalWhileSendWaitsOnStandardInputEndsItQuietly) {
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        ScriptedAdapter adapter("");
        termios before{};
        ASSERT_EQ(tcgetattr(adapter.pty().device_fd(), &before), 0);
        const ToolRun r = RunShell("sleep 1.5 | DEVO232_COM1='" + adapter.pty().device() +
                                   "' timeout --preserve-status -s " + signal + " 0.6 '" ZARAZOZ_HOST_COMMAND
                                   "' send - 2>&1");
        EXPECT_EQ(r.status, 0) << signal << ": " << r.output;
        EXPECT_EQ(r.output, "") << signal;
        termios after{};
        ASSERT_EQ(tcgetattr(adapter.pty().device_fd(), &after), 0);
        EXPECT_TRUE(SameSettings(before, after)) << signal;
    }
}

TEST(StopTest, AClosedPipeIsAnOutputErrorAndThePortIsGivenBack) {
    const std::string feed = WriteFile("zarazoz_pipe.txt", "123#11\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "1000000", "--rate", "200"});
    const ToolRun r = RunShell("exec 3>&1; { DEVO232_COM1='" + adapter.device() + "' '" ZARAZOZ_HOST_COMMAND
                               "' dump 2>&3; echo \"exit $?\" >&3; } | head -1 >/dev/null");
    EXPECT_EQ(r.output, CannotWrite(EPIPE) + "exit 1\n");
    // Given back: the next host opens at once.
    EXPECT_EQ(Tool(adapter.device(), "dump -n 1").status, 0);
    std::remove(feed.c_str());
}

// ---- Outputs and files that fail

TEST(OutputTest, AnOutputThatCannotBeWrittenIsAnErrorNeverSuccess) {
    const std::string feed = WriteFile("zarazoz_out.txt", "123#11\n");
    struct Case {
        const char* args;
        std::string message;
    };
    for (const Case& c : {Case{"dump -n 2 >/dev/full", CannotWrite(ENOSPC)},
                          Case{"dump -L -n 2 >/dev/full", CannotWrite(ENOSPC)},
                          Case{"dump -n 2 >&-", CannotWrite(EBADF)}}) {
        AdapterProcess adapter({"--feed", feed, "--repeat", "100"});
        const ToolRun r = RunShell("DEVO232_COM1='" + adapter.device() + "' '" ZARAZOZ_HOST_COMMAND "' 3>&1 " +
                                   c.args + " 2>&3");
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.output, c.message) << c.args;
    }
    AdapterProcess loopback({});
    const ToolRun r = RunShell("DEVO232_COM1='" + loopback.device() + "' '" ZARAZOZ_HOST_COMMAND
                               "' -w 1000 send 123#11 2>&1 >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, CannotWrite(ENOSPC));
    std::remove(feed.c_str());
}

std::string LogNameAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}

TEST(OutputTest, DumpLogNeverReplacesAFileAndAFailedOpenLeavesNone) {
    const std::string dir = TempFolder("zarazoz_logs");
    ToolRun r = RunShell("cd '" + dir + "' && DEVO232_COM1=/nonexistent/tty '" ZARAZOZ_HOST_COMMAND "' dump -l 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(RunShell("ls -A '" + dir + "'").output, "");

    // The names the next seconds could give, and their first suffix, are
    // taken: two dumps started in the same second both log.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (int s = 0; s < 8; ++s) {
        const std::string name = dir + "/" + LogNameAt(now + s);
        for (const std::string& file : {name, name.substr(0, name.size() - 4) + "-1.log"}) {
            taken.push_back(file);
            std::ofstream(file) << "mine\n";
        }
    }
    const std::string feed = WriteFile("zarazoz_log_one.txt", "123#11AA\n");
    AdapterProcess adapter({"--feed", feed});
    r = RunShell("cd '" + dir + "' && DEVO232_COM1='" + adapter.device() + "' '" ZARAZOZ_HOST_COMMAND
                 "' dump -l -n 1 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::MatchesRegex(R"(zarazoz232: logging to candump-[0-9_-]+-2\.log\s)"));
    const std::string name = r.output.substr(r.output.find("candump-"), r.output.find(".log") + 4 - r.output.find("candump-"));
    std::ifstream logged(dir + "/" + name);
    std::string line;
    std::getline(logged, line);
    EXPECT_THAT(line, ::testing::EndsWith(" COM1 123#11AA"));
    std::remove((dir + "/" + name).c_str());
    for (const auto& file : taken) {
        std::ifstream in(file);
        std::getline(in, line);
        EXPECT_EQ(line, "mine") << file;
        std::remove(file.c_str());
    }
    std::remove(feed.c_str());
    rmdir(dir.c_str());
}

TEST(FileTest, AFileThatCannotBeReadWholeIsAnErrorWithItsLine) {
    const std::string dir = TempFolder("zarazoz_files");
    const std::string long_line = dir + "/long.log";
    std::ofstream(long_line) << "123#11\n" << std::string(5000, '1') << "\n";
    const std::string far = dir + "/far.log";
    std::ofstream(far) << "(1.000000) can0 123#11\n(999999999999.000000) can0 123#22\n";
    struct Case {
        std::string file;
        std::string reason;
    };
    for (const Case& c : {Case{dir, dir + ":1: cannot read: " + std::strerror(EISDIR)},
                          Case{long_line, long_line + ":2: line longer than 4096 bytes"},
                          Case{far, far + ":2: time stamp more than 4096 days after the first"}}) {
        // play reads as it sends: a bad first line before the port opens,
        // a later one after the frames before it went out.
        AdapterProcess loopback({});
        ToolRun r = Tool(c.reason.find(":1:") != std::string::npos ? "/nonexistent/tty" : loopback.device(),
                         "play -t " + c.file);
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_EQ(r.output, "zarazoz232: " + c.reason + "\n");
        const unsigned long long before_the_bad_line = c.reason.find(":1:") != std::string::npos ? 0 : 1;
        EXPECT_THAT(loopback.Stop(), HasSubstr("frames received " + std::to_string(before_the_bad_line) + ","));
        r = Adapter("--feed " + c.file);
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_EQ(r.output, "zarazoz232-adapter: " + c.reason + "\n");
    }
    std::remove(long_line.c_str());
    std::remove(far.c_str());
    rmdir(dir.c_str());
}

TEST(FileTest, TheEmulatorsLinkNeverReplacesWhatIsNotItsOwn) {
    const std::string dir = TempFolder("zarazoz_links");
    const std::string file = dir + "/file", live = dir + "/live", stale = dir + "/stale";
    std::ofstream(file) << "keep\n";
    ASSERT_EQ(symlink("/dev/null", live.c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/987654", stale.c_str()), 0);
    for (const std::string& taken : {file, live}) {
        const ToolRun r = Adapter("--link " + taken);
        EXPECT_EQ(r.status, 2) << taken;
        EXPECT_EQ(r.output, "zarazoz232-adapter: cannot link " + taken + ": it exists and is not a link this emulator left\n");
    }
    char target[64] = {};
    ASSERT_GT(readlink(live.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    {
        AdapterProcess adapter({"--link", stale});
        ASSERT_TRUE(adapter.running());
        EXPECT_EQ(Tool(stale, "-w 1000 send 123#11").status, 0);
        EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 1"));
    }
    struct stat st {};
    EXPECT_NE(lstat(stale.c_str(), &st), 0) << "its own link goes at exit";
    for (const std::string& f : {file, live}) std::remove(f.c_str());
    rmdir(dir.c_str());
}

// ---- Names, numbers and noise

TEST(NamesTest, APortIsNamedOnceAndADevicePathWorksAsWell) {
    const std::string dir = TempFolder("zarazoz_names");
    const std::string link = dir + "/ttyCAN";
    AdapterProcess adapter({"--link", link});
    ASSERT_TRUE(adapter.running());
    ToolRun r = Tool(adapter.device(), "-p COM01 -w 1000 send 123#11");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  COM1  123   [1]  11\n");
    r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + link + "' -w 1000 send 123#22 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  ttyCAN  123   [1]  22\n");
    // A device path beside a user's own COM1 takes a port of its own.
    r = RunShell("DEVO232_COM1=/nonexistent/tty '" ZARAZOZ_HOST_COMMAND "' -p '" + link + "' -w 1000 send 123#33 2>&1");
    EXPECT_EQ(r.output, "  ttyCAN  123   [1]  33\n");
    r = Tool("", "-p /nonexistent/tty send 123#11");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, std::string("zarazoz232: /nonexistent/tty: ") + std::strerror(ENOENT) + "\n");
    adapter.Stop();
    rmdir(dir.c_str());
}

TEST(NoiseTest, LinesNoAdapterSendsAreLeftOutAndCounted) {
    // The module reads ":000-0100" as identifier FFFFFFFF: no 11-bit frame.
    ScriptedAdapter adapter(":000-0100\r:0201230011AA1F\r");
    const ToolRun r = Tool(adapter.pty().device(), "dump -L -n 1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::MatchesRegex(R"(\([0-9]+\.[0-9]{6}\) COM1 123#11AA\s)"
                                                  R"(zarazoz232: COM1: left out 1 line\(s\) that were no frame or failed their checksum\s)"));
}

TEST(NoiseTest, NoiseDoesNotSlowTheFramesBetweenIt) {
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        for (int j = 0; j < 40; ++j) burst += "noise " + std::to_string(j) + "\r";
        burst += ":0201230011AA1F\r";
    }
    ScriptedAdapter adapter(burst);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun r = RunShell("DEVO232_COM1='" + adapter.pty().device() + "' '" ZARAZOZ_HOST_COMMAND
                               "' dump -n 100 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "zarazoz232: COM1: left out 4000 line(s) that were no frame or failed their checksum\n");
    // Not a timing goal: a pause per refused line made these take 16 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// The number after `name` in the emulator's counts line ("frames dropped 12").
unsigned long long CountOf(const std::string& counts, const std::string& name) {
    const auto at = counts.find(name + " ");
    return at == std::string::npos ? ~0ull : std::stoull(counts.substr(at + name.size() + 1));
}

// Each stdout line's frame ("123#11AA" of "(1700000000.000000) COM1 123#11AA"),
// and the last stderr line, of a dump -L run with 2>&1.
struct LoggedDump {
    std::vector<std::string> frames;
    std::string said;
};

LoggedDump ReadLoggedDump(const std::string& output) {
    LoggedDump d;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        if (line.rfind("zarazoz232: ", 0) == 0) d.said = line;
        else d.frames.push_back(line.substr(line.rfind(' ') + 1));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return d;
}

TEST(NoiseTest, CorruptedLinesNeverBecomeFramesAndAreCounted) {
    const std::string feed = WriteFile("zarazoz_corrupt.txt", "123#11AA\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--corrupt", "100"});
    ASSERT_TRUE(adapter.running());
    const LoggedDump checked = ReadLoggedDump(Tool(adapter.device(), "dump -L -T 2000").output);
    const std::size_t wrong = std::count_if(checked.frames.begin(), checked.frames.end(),
                                            [](const std::string& f) { return f != "123#11AA"; });
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(checked.frames.size(), 99000u);
    EXPECT_EQ(checked.said, "zarazoz232: COM1: left out 1000 line(s) that were no frame or failed their checksum");

    // Unchecked, the same noise comes through as frames, as it always did.
    const LoggedDump unchecked = ReadLoggedDump(Tool(adapter.device(), "--no-checksum-check dump -L -T 2000").output);
    const std::size_t changed = std::count_if(unchecked.frames.begin(), unchecked.frames.end(),
                                              [](const std::string& f) { return f != "123#11AA"; });
    EXPECT_GT(changed, 100u);
    EXPECT_GT(unchecked.frames.size(), 99000u);
    EXPECT_EQ(CountOf(adapter.Stop(), "lines corrupted"), 2000u);
    std::remove(feed.c_str());
}

// ---- A host that only sends

// A real adapter never holds the line: what it cannot echo while the host
// does not read, it drops. Before, the emulator stopped reading and the
// host's Write timed out after some 260,000 frames.
TEST(SendOnlyTest, AHostThatNeverReadsSendsEverything) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    const ToolRun sent = RunShell("yes 123#11AA | head -n 300000 | DEVO232_COM1='" + adapter.device() + "' '" +
                                  ZARAZOZ_HOST_COMMAND "' send - 2>&1");
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(sent.output, "");
    // gen -g 0 runs until a signal, as its help says.
    const ToolRun gen = RunShell("DEVO232_COM1='" + adapter.device() + "' timeout --preserve-status -s INT 3 '" +
                                 ZARAZOZ_HOST_COMMAND "' gen -g 0 2>&1");
    EXPECT_EQ(gen.status, 0) << gen.output;
    EXPECT_THAT(gen.output, ::testing::MatchesRegex(R"(zarazoz232: sent [0-9]+ frame\(s\)\s)"));
    const unsigned long long generated = std::stoull(gen.output.substr(gen.output.find("sent ") + 5));
    const std::string counts = adapter.Stop();
    // gen's handshake came after send's frames: all of those were read; of
    // gen's, the last may still be on the line when the emulator stops.
    const unsigned long long received = CountOf(counts, "frames received");
    EXPECT_GT(received, 300000u) << counts;
    EXPECT_LE(received, 300000u + generated) << counts;
    EXPECT_EQ(CountOf(counts, "frames sent") + CountOf(counts, "frames dropped"), received) << counts;
    EXPECT_GT(CountOf(counts, "frames dropped"), 0u) << counts;
}

// ---- A long log

// play reads as it sends: a long log costs no more memory than a short one
// (a log read whole first took 121 MB for a million lines).
TEST(LongLogTest, PlayHoldsNoMoreThanALineOfTheLog) {
    const auto write_log = [](const std::string& name, int lines) {
        const std::string log = ::testing::TempDir() + name + std::to_string(getpid()) + ".log";
        std::ofstream out(log);
        for (int i = 0; i < lines; ++i) out << "(1700000000.000000) can0 " << NumberedFrame(i).substr(0, 3) << "#11AA\n";
        return log;
    };
    const std::string log = write_log("zarazoz_long_", 500000), short_log = write_log("zarazoz_short_", 10);
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    // The most memory play held, for a log of ten lines and for a long one.
    const auto peak_kb = [&](const std::string& file) {
        Spawned play({"play", "-t", file}, adapter.device());
        std::string error;
        double cpu = 0;
        EXPECT_EQ(play.Wait(60.0, error, cpu), 0) << error;
        return play.peak_kb;
    };
    const long short_kb = peak_kb(short_log), long_kb = peak_kb(log);
    // Not a timing goal: the long log held whole takes some 60 MB more.
    EXPECT_LT(long_kb - short_kb, 8 * 1024) << short_kb << " kB, then " << long_kb << " kB";
    std::remove(short_log.c_str());
    // Behind a host's handshake the emulator has read everything before it.
    EXPECT_EQ(Tool(adapter.device(), "send 7FF#01").status, 0);
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 500011,"));
    std::remove(log.c_str());
}

}  // namespace
}  // namespace testsupport
