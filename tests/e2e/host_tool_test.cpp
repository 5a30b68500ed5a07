// The host tool as a user runs it, against the emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "raw_pty.h"
#include "tool_run.h"

namespace testsupport {
namespace {

// Holds one refused command line and the line it must earn, for the two tables below: one run
// against the host tool, one against the emulator. The tests paste args into a shell command, so
// quotes in it work as in a shell: --bus-name 'a b' is two words, not three. The message leaves
// out the program's name and the newline, which each test adds for its own program. It is a
// std::string because some rows join kNoSuchFile to their text.
struct BadArguments {
    const char* args;
    std::string message;  // what the one line on stderr says
};

// The system's words for a missing file, in whatever language it speaks.
const std::string kNoSuchFile = std::strerror(ENOENT);

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadArguments. With it a failing row is shown by its command line; without it GoogleTest would
// print the bytes of the struct.
void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.args; }

// Needs no state of its own: it only carries the row, and gives the table a fixture name to be
// instantiated for.
class ToolArgumentTest : public ::testing::TestWithParam<BadArguments> {};

// The port's path does not exist, and that is part of the check. A tool that opened the port
// before it had judged its arguments would complain of the missing path and exit with 1, the
// status of a port failure, instead of 2. The whole output is compared, so a second line, such as
// a usage text, fails as well.
TEST_P(ToolArgumentTest, IsRefusedWithOneLineAndExitTwo) {
    const ToolRun r = Tool("/nonexistent/tty", GetParam().args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, std::string("zarazoz232: ") + GetParam().message + "\n");
}

// Many rows sit next to an edge. For -m, 80 and FA are the first values past 00-7F and F1-F9. In
// 123:7FF,12x:7FF the first filter is good, so the message must quote the second alone. The word
// -x is an unknown option in "-x dump" but a bad filter in "dump -- -x", since -- ends the
// options. A new row needs the exact wording of the tool, and one that depends on the build
// belongs in the #if, as the --http rows do.
INSTANTIATE_TEST_SUITE_P(
    HostTool, ToolArgumentTest,
    ::testing::Values(
        BadArguments{"dump can0", "not a filter: can0 (id:mask or id~mask in hex; the port is -p COMn)"},
        BadArguments{"dump 123:7FF,12x:7FF", "not a filter: 12x:7FF (id:mask or id~mask in hex; the port is -p COMn)"},
        BadArguments{"dump -t", "-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date)"},
        BadArguments{"dump -tx", "-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date): x"},
        BadArguments{"dump -l -L", "-L prints log lines, -l writes them to a file: one of them"},
        BadArguments{"dump -L -ta", "-L and -l write log lines, which carry their own time stamps: no -t"},
        BadArguments{"dump -n abc", "-n takes a count of frames from 1: abc"},
        BadArguments{"dump -n -1", "-n takes a count of frames from 1: -1"},
        // -n 0 would end a command before it began; only isotp recv takes it, for ever.
        BadArguments{"dump -n 0", "-n takes a count of frames from 1: 0"},
        BadArguments{"gen -n 0", "-n takes a count of frames from 1: 0"},
        BadArguments{"sequence -n 0", "-n takes a count of frames from 1: 0"},
        BadArguments{"sequence -r -n 0", "-n takes a count of frames from 1: 0"},
        BadArguments{"play -n 0 a.log", "-n takes a count of frames from 1: 0"},
        BadArguments{"dump -n", "-n needs a value"},
        BadArguments{"dump --bogus", "dump: unknown option --bogus (zarazoz232 dump --help lists them)"},
        BadArguments{"-w abc send 1230211AA", "-w takes milliseconds: abc"},
        BadArguments{"send -L 1230211AA", "-L applies to dump and gen only"},
        BadArguments{"gen -w 5", "-w applies to dump and send only"},
        BadArguments{"send COM1 123#11", "COM1 is not a frame; the port is given as -p COM1"},
        BadArguments{"send 123#1", "123#1: not a frame (write 1230211AA or 123#11AA)"},
        BadArguments{"send 12345678#11", "12345678#11: 29-bit identifier: the adapter carries 11-bit identifiers"},
        BadArguments{"send 800#11", "800#11: identifier above 7FF: the adapter carries 11-bit identifiers"},
        BadArguments{"send 123#R", "123#R: remote frame: the adapter carries data frames only"},
        BadArguments{"send 123##1AA", "123##1AA: CAN FD frame: the adapter carries classic CAN frames"},
        BadArguments{"send 20000004#0004", "20000004#0004: error frame: the adapter carries data frames only"},
        BadArguments{"send 123#001122334455667788", "123#001122334455667788: more than 8 data bytes: the adapter carries at most 8"},
        BadArguments{"send", "send needs at least one frame"},
        BadArguments{"play", "play takes one file"},
        BadArguments{"play a.log b.log", "play takes one file"},
        BadArguments{"play /nonexistent/a.log", "cannot read /nonexistent/a.log: " + kNoSuchFile},
        BadArguments{"frobnicate", "unknown command frobnicate (send, dump, play, gen, sequence, isotp, convert, serve, ports, dbc or demo)"},
        BadArguments{"gen -L 9", "-L takes a length from 0 to 8, r or i: 9"},
        BadArguments{"gen -I 800", "-I takes an identifier up to 7FF, r or i: 800"},
        BadArguments{"gen -D 123", "-D takes up to 8 data bytes in hex, r or i: 123"},
        BadArguments{"gen -D 001122334455667788", "-D takes up to 8 data bytes in hex, r or i: 001122334455667788"},
        BadArguments{"gen -g fast", "-g takes milliseconds: fast"},
        BadArguments{"gen now", "gen takes no arguments: now"},
        BadArguments{"dump -v", "-v applies to gen and play only"},
        BadArguments{"sequence -e", "-e applies to sequence -r only"},
        BadArguments{"sequence -r -g 5", "-g applies to sending, not to sequence -r"},
        BadArguments{"sequence -i 1000", "-i takes an identifier up to 7FF: 1000"},
        BadArguments{"dump -T x", "-T takes milliseconds: x"},
        BadArguments{"send -a 123#11", "-a applies to dump only"},
        BadArguments{"play -l 0 a.log", "-l takes a number of loops from 1, or i for ever: 0"},
        BadArguments{"play a.log =can0", "a mapping is PORT=INTERFACE, such as COM1=can0: =can0"},
        BadArguments{"send - 123#11", "send - reads its frames from standard input: no other frames"},
        BadArguments{"isotp", "isotp needs send, recv, request or dump"},
        BadArguments{"isotp frob", "isotp takes send, recv, request or dump: frob"},
        BadArguments{"isotp send 22", "isotp send needs -s TXID and -d RXID"},
        BadArguments{"isotp send -s 800 -d 7E8 22", "-s takes an 11-bit identifier in hex, up to 7FF: 800"},
        BadArguments{"isotp send -s 7E0 -d 7E8", "isotp send needs the message in hex, such as 22F190"},
        BadArguments{"isotp send -s 7E0 -d 7E8 -p 1FF 22", "-p takes a byte in hex, 00 to FF: 1FF"},
        BadArguments{"isotp send -s 7E0 -d 7E8 -b 2 22", "-b applies to isotp recv only"},
        BadArguments{"isotp send -s 7E0 -d 7E8 -t 0 22", "-t takes milliseconds from 1: 0"},
        BadArguments{"isotp request -s 7E0 -d 7E8 2G",
                     "a message is 1 to 4095 bytes in hex, such as 22F190 or 22 F1 90: 2G"},
        BadArguments{"isotp dump -s 7E0", "isotp dump takes -s and -d together"},
        BadArguments{"isotp request -s 7E0 -d 7E0 1122", "-s and -d name the same identifier: ISO-TP needs two"},
        BadArguments{"isotp recv -s 7E0 -d 7E8 -m 80",
                     "-m takes an STmin as on the wire, 00-7F or F1-F9 (the others are reserved): 80"},
        BadArguments{"isotp recv -s 7E0 -d 7E8 -m FA",
                     "-m takes an STmin as on the wire, 00-7F or F1-F9 (the others are reserved): FA"},
        BadArguments{"isotp dump -t 5", "-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date): 5"},
        BadArguments{"isotp recv -s 7E0 -d 7E8 -x", "isotp: unknown option -x (zarazoz232 isotp --help lists them)"},
        BadArguments{"-p COM1 -s 7 dump", "give the port either as -p COMn or as -s N, not both"},
        BadArguments{"-s 4 dump", "-s takes a selector from 5 (COMn is selector n+4): 4"},
        BadArguments{"-s 0 send 123#11", "-s takes a selector from 5 (COMn is selector n+4): 0"},
        BadArguments{"-p rfc2217://rig7 dump",
                     "rfc2217://rig7: no port after the host (a network port is rfc2217://HOST:PORT or socket://HOST:PORT)"},
        BadArguments{"-p tcp://rig7:2000 dump",
                     "tcp://rig7:2000: no such scheme: tcp:// (a network port is rfc2217://HOST:PORT or socket://HOST:PORT)"},
        BadArguments{"-b 12345 dump", "-b 12345: no serial device here takes that baud rate (such as 9600, 57600, 115200)"},
        BadArguments{"-p ttyS0 dump", "ttyS0: a port is COM and a number, such as COM1, or a device path"},
        BadArguments{"-p COM dump", "COM: a port is COM and a number, such as COM1, or a device path"},
        BadArguments{"-b fast dump", "the baud rate is a number: fast"},
        BadArguments{"demo now", "demo takes no arguments: now"},
        BadArguments{"serve", "serve needs --pty PATH, --listen PORT, --socketcand or --http PORT"},
        BadArguments{"serve --listen", "--listen needs a value"},
        BadArguments{"serve --listen 0", "--listen takes [ADDR:]PORT, such as 29537 or 0.0.0.0:29537: 0"},
        BadArguments{"serve --listen 29536 --socketcand", "--listen and --socketcand need ports of their own: 29536"},
        BadArguments{"serve --pty /dev/null", "--pty /dev/null: it exists and is not a link an earlier serve left"},
        BadArguments{"serve --socketcand 29536 29537", "serve takes no arguments: 29537 (a port is --socketcand 29537)"},
        BadArguments{"serve --pty /tmp/zarazoz-none 29536", "serve takes no arguments: 29536 (a port is --socketcand 29536)"},
        BadArguments{"serve --socketcand --max-clients 0", "--max-clients takes a number from 1 to 1024: 0"},
        BadArguments{"serve --socketcand=70000", "--socketcand takes [ADDR:]PORT, such as 29536 or 0.0.0.0:29536: 70000"},
        BadArguments{"serve --socketcand --allow 300.1.2.3", "--allow takes ADDR[/BITS], such as 192.0.2.0/24: 300.1.2.3"},
        BadArguments{"serve --socketcand --allow 10.0.0.0/33", "--allow takes ADDR[/BITS], such as 192.0.2.0/24: 10.0.0.0/33"},
        BadArguments{"serve --pty /tmp/zarazoz-none --allow 127.0.0.1", "--allow and --max-clients are for --listen, --socketcand and --http"},
        BadArguments{"serve --socketcand --bus-name 'a b'", "--bus-name takes a word without spaces or < >: a b"},
#if defined(ZARAZOZ_TEST_HTTP)
        BadArguments{"serve --http x:y:z", "--http takes [ADDR:]PORT, such as 8080 or 0.0.0.0:8080: x:y:z"},
        BadArguments{"serve --http 8080 --socketcand 8080", "--http needs a port of its own: 8080"},
#else
        BadArguments{"serve --http 8080",
                     "--http: this serve was built without Boost.Beast (Debian's libboost-dev), so it has no bus monitor"},
#endif
        BadArguments{"-V", "unknown option -V (zarazoz232 --help lists them)"},
        BadArguments{"--versionx", "unknown option --versionx (zarazoz232 --help lists them)"},
        BadArguments{"-x dump", "dump: unknown option -x (zarazoz232 dump --help lists them)"},
        BadArguments{"dump -n5 -x", "dump: unknown option -x (zarazoz232 dump --help lists them)"},
        BadArguments{"send --wait", "-w needs a value"},
        BadArguments{"send --skip-unsupported=yes 123#11", "--skip-unsupported takes no value"},
        BadArguments{"dump -b", "-b needs a value"},
        BadArguments{"send --port=ttyS0 123#11", "ttyS0: a port is COM and a number, such as COM1, or a device path"},
        BadArguments{"dump -- -x", "not a filter: -x (id:mask or id~mask in hex; the port is -p COMn)"}));

// getopt's ways of writing the same thing, each against a loopback adapter.
TEST(HostToolTest, OptionsAreWrittenAsGetoptTakesThem) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    // One emulator serves these runs in turn, and each must print the same single line. -s5
    // belongs among them because COMn is selector n+4, so selector 5 is COM1 and the output names
    // it so. In "-w 1000 send -- 123#11" the frame follows the end of the options and still has to
    // be taken as a frame.
    for (const char* args : {"send -w1000 123#11", "--port=COM1 send --wait=1000 123#11", "-pCOM1 send -w 1000 123#11",
                             "send 123#11 -w 1000", "-w 1000 send -- 123#11", "send --wait 1000 --skip-unsupported 123#11",
                             "send -s5 -w1000 123#11", "-b115200 send -w1000 123#11"}) {
        const ToolRun r = Tool(adapter.device(), args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.output;
        EXPECT_EQ(r.output, "  COM1  123   [1]  11\n") << args;
    }
}

// A long wait for an echo ends at a stop signal, not when its time is up;
// an echo that never comes is an error that says so.
TEST(HostToolTest, SendsWaitForItsEchoEndsAtAStopAndAMissingEchoIsAnError) {
    // Without loopback no echo ever arrives, so send stays in its wait until a signal or its time
    // limit ends it.
    AdapterProcess adapter({"--no-loopback"});
    for (int signal : {SIGINT, SIGTERM}) {
        Spawned send({"-w", "10000", "send", "123#01"}, adapter.device());
        // Gives the child time to start, shake hands and reach its wait. A signal that came before
        // the tool was ready for it would meet the default action, which kills the process, and
        // the wait would not be tested at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto stopped = std::chrono::steady_clock::now();
        kill(send.pid, signal);
        std::string said;
        double cpu = 0;
        EXPECT_EQ(send.Wait(5, said, cpu), 0) << signal << ": " << said;
        // At the signal about 9.6 of the 10 seconds given with -w are still to run. A bound of 2
        // seconds, counted from the kill, therefore cannot be met by a send that merely ran out of
        // time.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2)) << signal;
    }
    const ToolRun r = RunShell("DEVO232_COM1='" + adapter.device() + "' '" ZARAZOZ_HOST_COMMAND "' send -w 300 123#01 2>&1");
    // The same emulator is still silent, and now nobody interrupts the wait. The arguments were
    // good and the run failed, so the status is 1; 2 is kept for what is refused on the command
    // line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: no echo of 123#01 within 300 ms\n");
}

// The port is empty throughout, so help must come without one being opened. Each command shows
// only the options it takes: -T is in dump's text and -D is not, and isotp, where -p is the
// padding byte, must not offer --port.
TEST(HostToolTest, EachCommandHasItsOwnHelp) {
    const ToolRun dump = Tool("", "dump --help");
    EXPECT_EQ(dump.status, 0);
    // A search with rfind from position 0 can match only at position 0, so this asks whether the
    // text starts with the usage line and does not scan the rest of it.
    EXPECT_EQ(dump.output.rfind("Usage: zarazoz232 [OPTION]... dump [FILTER]...\n", 0), 0u) << dump.output;
    EXPECT_NE(dump.output.find("  -T MS "), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("  -D "), std::string::npos) << dump.output;
    EXPECT_EQ(Tool("", "-h dump").output, dump.output);
    const ToolRun isotp = Tool("", "isotp -h");
    EXPECT_NE(isotp.output.find("  -p PAD "), std::string::npos) << isotp.output;
    EXPECT_EQ(isotp.output.find("--port"), std::string::npos) << isotp.output;
    // No command: the usage lines, on standard error, and exit 2.
    const ToolRun none = RunShell("'" ZARAZOZ_HOST_COMMAND "' 2>&1 >/dev/null");
    // The order of the redirections in the command above matters. 2>&1 first points standard error
    // at the captured output, then >/dev/null discards standard output alone. The other way round
    // both would be discarded, and the text could not be shown to be on standard error.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.output.rfind("Usage: zarazoz232 [OPTION]... send FRAME...|-\n", 0), 0u) << none.output;
    EXPECT_NE(none.output.find("zarazoz232 --help tells more.\n"), std::string::npos);
    // Keeps the answer to a bare call to 12 lines at most, so that the long text stays behind
    // --help.
    EXPECT_LT(std::count(none.output.begin(), none.output.end(), '\n'), 13);
}

// A fixture apart from ToolArgumentTest, because GoogleTest ties a table to a fixture by name:
// rows added to one would otherwise run against both programs. The row type and its PrintTo are
// shared.
class AdapterArgumentTest : public ::testing::TestWithParam<BadArguments> {};

// No port is passed, since the emulator makes its own. It has to end by itself with the refusal
// here; one that took the arguments would go on to run as an adapter.
TEST_P(AdapterArgumentTest, IsRefusedWithOneLineAndExitTwo) {
    const ToolRun r = Adapter(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, std::string("zarazoz232-adapter: ") + GetParam().message + "\n");
}

// Values just outside a range stand beside words that are no number: 0.0009 is below 0.001, 256
// above 255 and 128 above 127, while 1e300 is a number but far too large. "--rate 10" has a good
// value and fails only for want of --feed, so it checks the test of combinations. "--listen 0
// --link" must be refused for the --link, whereas the host tool's serve refuses --listen 0 for the
// 0 itself.
INSTANTIATE_TEST_SUITE_P(
    Emulator, AdapterArgumentTest,
    ::testing::Values(BadArguments{"--rate abc", "--rate takes frames per second from 0.001 to 10000000: abc"},
                      BadArguments{"--rate 0", "--rate takes frames per second from 0.001 to 10000000: 0"},
                      BadArguments{"--rate 0.0009", "--rate takes frames per second from 0.001 to 10000000: 0.0009"},
                      BadArguments{"--rate 1e300", "--rate takes frames per second from 0.001 to 10000000: 1e300"},
                      BadArguments{"--repeat x", "--repeat takes a whole number from 1: x"},
                      BadArguments{"--vanish-after y", "--vanish-after takes a whole number from 1: y"},
                      BadArguments{"--handshake maybe", "unknown handshake mode maybe (echo, none or wrong)"},
                      BadArguments{"--bogus", "unknown option --bogus (--help lists them)"},
                      BadArguments{"COM1", "unexpected argument COM1 (--help lists the options)"},
                      BadArguments{"--rate 10", "--rate, --repeat and --log-timing need --feed"},
                      BadArguments{"--feed /nonexistent/feed", "cannot read /nonexistent/feed: " + kNoSuchFile},
                      BadArguments{"--link", "--link needs a value"},
                      BadArguments{"--isotp-ecu 7E0", "--isotp-ecu takes TXID:RXID, 11-bit identifiers in hex such as 7E0:7E8: 7E0"},
                      BadArguments{"--isotp-bs 256", "--isotp-bs takes a block size from 0 to 255: 256"},
                      BadArguments{"--isotp-stmin 128", "--isotp-stmin takes milliseconds from 0 to 127: 128"},
                      BadArguments{"--feed ''", "--feed takes a file, not an empty word"},
                      BadArguments{"--link ''", "--link takes a path, not an empty word"},
                      BadArguments{"--listen 70000", "--listen takes [ADDR:]PORT, such as 29537 or 0.0.0.0:29537: 70000"},
                      BadArguments{"--listen 0 --link /tmp/zarazoz-none", "--link is for the pseudo-terminal, not --listen"},
                      BadArguments{"--isotp-bs 2", "--isotp-bs and --isotp-stmin need --isotp-ecu"},
                      BadArguments{"--isotp-stmin 5", "--isotp-bs and --isotp-stmin need --isotp-ecu"},
                      BadArguments{"--corrupt 0", "--corrupt takes a whole number from 1: 0"}));

TEST(HostToolTest, BothToolsTellTheirVersion) {
    // ZARAZOZ_VERSION is joined to the literals beside it by the compiler, so the build has to
    // define it as a quoted string. Both programs and this test must be built with the same value.
    EXPECT_EQ(Tool("", "--version").output, "zarazoz232 " ZARAZOZ_VERSION "\n");
    EXPECT_EQ(Adapter("--version").output, "zarazoz232-adapter " ZARAZOZ_VERSION "\n");
}

TEST(HostToolTest, SendPrintsTheEchoInCandumpForm) {
    AdapterProcess adapter({});
    ASSERT_TRUE(adapter.running());
    // Two ways to write a frame in one call. 123#11.AA has a dot between its bytes; 7DF0100 is
    // three digits of identifier, two of length and then the data, so 7DF, 01 and 00. The echoes
    // must come back in the order given.
    const ToolRun r = Tool(adapter.device(), "-w 2000 send 123#11.AA 7DF0100");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  COM1  123   [2]  11 AA\n  COM1  7DF   [1]  00\n");
    // Stop gives the emulator's closing counts. One handshake for two frames shows that send opens
    // the port once and not once a frame, and two sent shows that both echoes came over the line.
    EXPECT_EQ(adapter.Stop(), "handshakes 1, frames received 2, checksum errors 0, frames sent 2, frames dropped 0");
}

// The module says nothing of a checksum setting it cannot read; the tool,
// whose standard error it is, says it, and goes on with its own.
TEST(HostToolTest, AChecksumSettingThatIsNeither1Nor0IsSaidByTheTool) {
    AdapterProcess adapter({});
    const ToolRun r = Tool(adapter.device(), "-w 2000 send 123#11");
    // The plain run comes first as a control: through Tool there is no warning, so the one below
    // can only come from the setting.
    EXPECT_EQ(r.output, "  COM1  123   [1]  11\n");
    const ToolRun bad = RunShell("ZARAZOZ232_VERIFY_CHECKSUM=yes DEVO232_COM1='" + adapter.device() +
                                 "' '" ZARAZOZ_HOST_COMMAND "' -w 2000 send 123#11 2>&1");
    // The bad setting costs a warning and not the run: the frame still goes out, the status stays
    // 0, and the echo follows the warning in the output.
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.output,
              "zarazoz232: ZARAZOZ232_VERIFY_CHECKSUM is 1, or 0 or empty, not \"yes\"; the tool sets it itself "
              "(checksums are checked unless --no-checksum-check)\n  COM1  123   [1]  11\n");
}

TEST(HostToolTest, DumpWritesCandumpLogLines) {
    const std::string feed = ::testing::TempDir() + "zarazoz_tool_feed.txt";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. The emulator started next therefore finds both lines. They use the two notations
    // for a frame, and the second has no data at all.
    std::ofstream(feed) << "1230211AA\n7FF#\n";
    AdapterProcess adapter({"--feed", feed});
    ASSERT_TRUE(adapter.running());
    const ToolRun r = Tool(adapter.device(), "dump -L -n 2");
    EXPECT_EQ(r.status, 0) << r.output;
    // MatchesRegex must match the whole output, so exactly two lines are allowed; each \s takes
    // the newline. The frame without data has to end at its # sign.
    EXPECT_THAT(r.output, ::testing::MatchesRegex(R"(\([0-9]+\.[0-9]{6}\) COM1 123#11AA\s)"
                                                  R"(\([0-9]+\.[0-9]{6}\) COM1 7FF#\s)"));
    std::remove(feed.c_str());
}

TEST(HostToolTest, FailuresNameThePortAndExitNonZero) {
    // This emulator can be opened but never answers, so the failure comes after the open. The two
    // cases that follow fail at the open itself, on a missing path, and on a file that exists but
    // is no terminal.
    AdapterProcess silent({"--handshake", "none"});
    ToolRun r = Tool(silent.device(), "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (" + silent.device() + "): the adapter did not answer the handshake with U\n");
    r = Tool("/nonexistent/tty", "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (/nonexistent/tty): " + kNoSuchFile + "\n");
    r = Tool("/dev/null", "dump");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (/dev/null): not a serial device\n");
    r = Tool("/dev/null", "send 1234#11");
    // The same port as above, yet 2 instead of 1: the frame 1234#11 is judged before the port is
    // touched. If the port came first, the message about /dev/null would win.
    EXPECT_EQ(r.status, 2);
    // A rate no serial device takes is a bad argument, refused before any Open.
    r = Tool(silent.device(), "-b 12345 send 1230211AA");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "zarazoz232: -b 12345: no serial device here takes that baud rate (such as 9600, 57600, 115200)\n");
}

TEST(HostToolTest, APortHeldByAnotherProgramIsReportedInUse) {
    RawPty pty;
    // A flock lock belongs to the open file, so the tool's own open of the same path conflicts
    // with it. LOCK_NB makes a lock that cannot be had fail the assertion at once instead of
    // hanging. The lock lasts as long as pty, which outlives the run below.
    ASSERT_EQ(flock(pty.device_fd(), LOCK_EX | LOCK_NB), 0);
    const ToolRun r = Tool(pty.device(), "send 1230211AA");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: COM1 (" + pty.device() + "): in use by another program\n");
}

TEST(HostToolTest, DemoRunsOnItsOwn) {
    // An empty port shows that demo brings its own emulator. Only the emulator's summary is looked
    // for, so the rest of what demo prints is free to change.
    const ToolRun r = Tool("", "demo");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("emulator: 1 handshake(s), 4 frame(s) received, 0 checksum error(s)"), std::string::npos)
        << r.output;
}

TEST(HostToolTest, DumpEndsWithAMessageWhenTheAdapterVanishes) {
    const std::string feed = WriteFile("zarazoz_vanish.txt", "123#11\n");
    const std::string out = ::testing::TempDir() + "zarazoz_vanish.out";
    // The vector is spelled out because make_unique cannot forward a bare braced list to the
    // constructor.
    auto adapter = std::make_unique<AdapterProcess>(std::vector<std::string>{"--feed", feed});
    // Standard output goes to a file that can be read while dump still runs; what it says on
    // standard error comes from Wait at the end.
    Spawned dump({"dump"}, adapter->device(), out);
    // Past the handshake once the fed frame has been printed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string printed;
    // Killing the emulator too early would test a failed handshake instead of a lost device. Each
    // pass opens the file afresh and reads it from the start, until a whole line is there. After
    // ten seconds the loop gives up, and the assertion below shows what had been printed by then.
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream file(out);
        printed.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_NE(printed.find("123   [1]  11"), std::string::npos) << printed;
    adapter->Kill();
    std::string error;
    double cpu = 0;
    // A lost device is a failure of the run, so the status is 1. The expected message needs the
    // port's path, which is why the adapter object is kept after the kill.
    EXPECT_EQ(dump.Wait(5.0, error, cpu), 1);
    EXPECT_EQ(error, "zarazoz232: COM1 (" + adapter->device() + "): the port failed: the device went away\n");
    // Not a timing goal: a dump that spins would burn the whole wait.
    EXPECT_LT(cpu, 0.5);
}

// A feed of mixed identifiers, in this order.
const char* kMixedFeed = "200#01\n123#02\n450#03\n7FF#04\n3FF#05\n";

TEST(HostToolTest, DumpFiltersAsCandumpDoes) {
    const std::string feed = WriteFile("zarazoz_mixed.txt", kMixedFeed);
    struct Case {
        const char* filters;
        const char* expected;  // identifiers, in order
    };
    // A frame passes id:mask when both agree in the bits of the mask, and id~mask when they do
    // not. With 400~700, 450 has 400 in those bits and is dropped, and the other four pass. With
    // 100:100,400:400 either filter is enough: 123, 450 and 7FF pass, and 3FF would too, but -n 3
    // has ended the dump. So -n counts the frames that passed, not those that arrived: 7FF:7FF
    // with -n 1 has to wait for the fourth.
    for (const Case& c : {Case{"-n 2 123:7FF 700:700", "123 7FF "}, Case{"-n 4 400~700", "200 123 7FF 3FF "},
                          Case{"-n 3 100:100,400:400", "123 450 7FF "}, Case{"-n 1 7FF:7FF", "7FF "}}) {
        AdapterProcess adapter({"--feed", feed});
        const ToolRun r = Tool(adapter.device(), std::string("dump ") + c.filters);
        EXPECT_EQ(r.status, 0) << r.output;
        std::string ids;
        // The tag searched for is six characters long, so the identifier's three digits begin at
        // at + 6. Stepping on by the same six keeps find from meeting the same tag again. Each
        // identifier is followed by a space, the last one too, as in the expected strings.
        for (size_t at = 0; (at = r.output.find("COM1  ", at)) != std::string::npos; at += 6) {
            ids += r.output.substr(at + 6, 3) + " ";
        }
        EXPECT_EQ(ids, c.expected) << c.filters;
    }
    std::remove(feed.c_str());
}

// The filter notation's table, which the bus monitor's page is held to as
// well.
TEST(HostToolTest, DumpFiltersAsTheSharedTableSays) {
    // The process number in the name keeps test processes that run side by side from overwriting
    // each other's feed.
    const std::string feed = WriteFile("zarazoz_filter_table_" + std::to_string(getpid()) + ".txt",
                                       "100#01\n123#02\n124#03\n1FF#04\n200#05\n7FF#06\n");
    std::ifstream table(ZARAZOZ_TEST_DATA "/filter_cases.tsv");
    ASSERT_TRUE(table) << ZARAZOZ_TEST_DATA "/filter_cases.tsv";
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // A row is the filters, one tab, then the identifiers that pass, in feed order with one
        // space between them and none at the end. Blank lines and those that start with # are
        // passed over above.
        const std::string filters = line.substr(0, tab), expected = line.substr(tab + 1);
        AdapterProcess adapter({"--feed", feed});
        // The dump ends by time here, since the number of frames that pass differs from row to
        // row. With -n the test would have to know that number, and a row where nothing passes
        // would never end.
        const ToolRun r = Tool(adapter.device(), "dump -T 500 " + filters);
        EXPECT_EQ(r.status, 0) << r.output;
        std::string ids;
        for (size_t at = 0; (at = r.output.find("COM1  ", at)) != std::string::npos; at += 6) {
            ids += (ids.empty() ? "" : " ") + r.output.substr(at + 6, 3);
        }
        EXPECT_EQ(ids, expected) << filters;
        ++cases;
    }
    // Without this a table that held only comments would pass with nothing tried.
    EXPECT_GE(cases, 8);
    std::remove(feed.c_str());
}

// Signals by name: each frame a database names is followed by its signals
// on the same line, as cantools decode --single-line prints them; a log so
// annotated stays one that play reads.
TEST(HostToolTest, DumpWithADatabaseShowsTheSignalsOfEachFrame) {
    const std::string feed = WriteFile("zarazoz_dbc_feed_" + std::to_string(getpid()) + ".txt",
                                       "100#1027D8E8030000A0\n200#300190FF9C000000\n300#0218FC000000003C\n"
                                       "300#01E803000000003C\n123#11\n100#1027\n");
    const std::string dbc = ZARAZOZ_TEST_DATA "/dbc/body.dbc";
    AdapterProcess adapter({"--feed", feed});
    ToolRun r = Tool(adapter.device(), "dump -T 500 --dbc " + dbc);
    EXPECT_EQ(r.status, 0) << r.output;
    // EngineSpeed is 10 27, low byte first: 2710 hex is 10000, times 0.25 gives 2500. CoolantTemp
    // shows -80 although send refuses anything below -40, so decoding does not apply the range.
    // 123 is not in the database and stays bare; the short 100 gets a note in place of signals.
    // The literals are split before the C of the degree sign because a \x escape takes every hex
    // digit after it, and C is one.
    EXPECT_EQ(r.output,
              "  COM1  100   [8]  10 27 D8 E8 03 00 00 A0 :: EngineData(EngineSpeed: 2500 rpm, CoolantTemp: -80 \xC2\xB0" "C, "
              "ThrottlePos: 100 %, Counter: 10)\n"
              "  COM1  200   [8]  30 01 90 FF 9C 00 00 00 :: GearboxInfo(Gear: 'Drive', OilPressure: 200 kPa, Torque: -10 Nm)\n"
              "  COM1  300   [8]  02 18 FC 00 00 00 00 3C :: Diagnostics(Mode: 'Current', Current: -10 A, Ambient: 20 \xC2\xB0" "C)\n"
              "  COM1  300   [8]  01 E8 03 00 00 00 00 3C :: Diagnostics(Mode: 'Voltage', Voltage: 1 V, Ambient: 20 \xC2\xB0" "C)\n"
              "  COM1  123   [1]  11\n"
              "  COM1  100   [2]  10 27 :: EngineData: 2 bytes, the database says 8\n");
    const std::string log = ::testing::TempDir() + "zarazoz_dbc_" + std::to_string(getpid()) + ".log";
    // The same emulator feeds a second dump, so its feed has to start over for a new handshake.
    // The redirection works because the arguments pass through a shell.
    r = Tool(adapter.device(), "dump -L -T 500 --dbc " + dbc + " > '" + log + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    AdapterProcess loopback({});
    r = Tool(loopback.device(), "play -t " + log);
    EXPECT_EQ(r.status, 0) << r.output;
    // All six frames must arrive, the one with a note and the one without signals among them, so
    // play has to read past whatever follows the frame on a line. The comma in the text keeps 6
    // from matching a longer number such as 60.
    EXPECT_THAT(loopback.Stop(), ::testing::HasSubstr("frames received 6,"));
    // What it cannot read is refused naming its place.
    const std::string bad = WriteFile("zarazoz_bad_" + std::to_string(getpid()) + ".dbc", "BO_ 1 M 8 N\n");
    r = Tool(adapter.device(), "dump --dbc " + bad);
    // A database that cannot be read counts as a bad argument, so the status is 2. The message
    // gives the file and the line, here 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "zarazoz232: " + bad + ":1: ':' expected after the message's name, found 8\n");
    std::remove(feed.c_str());
    std::remove(log.c_str());
    std::remove(bad.c_str());
}

// A frame by its signals: what goes out, its echo decoded, and each value
// the database does not allow refused naming the signal and its range.
TEST(HostToolTest, SendWithADatabaseEncodesAMessageFromItsSignals) {
    const std::string dbc = ZARAZOZ_TEST_DATA "/dbc/body.dbc";
    AdapterProcess adapter({});
    struct Case {
        std::string words;
        int status;
        std::string output;
    };
    // EngineSpeed=2500 goes back through its factor: 2500 / 0.25 is 10000, 2710 hex, sent as 10
    // 27. A temperature of 0 is not a zero byte but 28 hex, which is 40, as the offset is -40;
    // that is why "100 Counter=15" has 28 in its third byte. Torque=-10.5 is -105 in tenths, FF
    // 97, high byte first. The refused rows expect the message alone, with no echo.
    for (const Case& c : std::vector<Case>{
             {"EngineData EngineSpeed=2500 CoolantTemp=50", 0,
              "  COM1  100   [8]  10 27 5A 00 00 00 00 00 :: EngineData(EngineSpeed: 2500 rpm, CoolantTemp: 50 \xC2\xB0" "C, "
              "ThrottlePos: 0 %, Counter: 0)\n"},
             // By identifier; a signal not given takes its start value.
             {"100 Counter=15", 0,
              "  COM1  100   [8]  00 00 28 00 00 00 00 F0 :: EngineData(EngineSpeed: 0 rpm, CoolantTemp: 0 \xC2\xB0" "C, "
              "ThrottlePos: 0 %, Counter: 15)\n"},
             {"GearboxInfo Gear=Drive Torque=-10.5", 0,
              "  COM1  200   [8]  30 00 00 FF 97 00 00 00 :: GearboxInfo(Gear: 'Drive', OilPressure: 0 kPa, Torque: -10.5 Nm)\n"},
             {"Diagnostics Voltage=1", 2, "zarazoz232: Diagnostics is multiplexed: give its multiplexor Mode\n"},
             {"Diagnostics Mode=2 Voltage=1", 2,
              "zarazoz232: Voltage is not in Diagnostics when its multiplexor is 2 (it is there at 1)\n"},
             {"EngineData CoolantTemp=300", 2, "zarazoz232: CoolantTemp: 300 is outside its range, -40 to 215\n"},
             {"EngineData Counter=16", 2, "zarazoz232: Counter: 16 is outside its range, 0 to 15\n"},
             {"Physics Ratio=x", 2, "zarazoz232: Ratio: x is a number\n"},
             {"GearboxInfo Gear=Sport", 2, "zarazoz232: Gear: Sport is a number or a value name (Park, Reverse, Neutral, Drive)\n"},
             {"EngineData Foo=1", 2,
              "zarazoz232: no signal Foo in EngineData (its signals: EngineSpeed, CoolantTemp, ThrottlePos, Counter)\n"},
             {"ExtendedOne Value=1", 2, "zarazoz232: ExtendedOne has a 29-bit identifier: the adapter carries 11-bit identifiers\n"},
             {"Nothing", 2, "zarazoz232: no message Nothing in the database\n"},
             {"EngineData Counter", 2, "zarazoz232: a signal's value is SIGNAL=VALUE: Counter\n"},
         }) {
        // The words are left unquoted so that the shell splits them into the message and its
        // signals.
        const ToolRun r = Tool(adapter.device(), "send -w 2000 --dbc " + dbc + " " + c.words);
        EXPECT_EQ(r.status, c.status) << c.words << "\n" << r.output;
        EXPECT_EQ(r.output, c.output) << c.words;
    }
}

TEST(HostToolTest, TheDbcCommandShowsADatabaseAsAReaderWantsIt) {
    const ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' dbc '" ZARAZOZ_TEST_DATA "/dbc/body.dbc' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // The start is compared exactly, line breaks included: a comment of two lines goes on under
    // its first letter, one column past the quote. The upper limit fits the width, since 65535
    // times 0.25 is 16383.75.
    EXPECT_THAT(r.output, ::testing::StartsWith(
                              "EngineData  100  [8]  from Engine, Gearbox  every 10 ms\n"
                              "  \"The engine's state, every 10 ms.\"\n"
                              "  EngineSpeed  0|16 little-endian unsigned  (0.25,0)  [0|16383.75]  rpm  to Dash, Gearbox\n"
                              "    \"Crankshaft speed;\n     over two lines.\"\n"));
    // For a big-endian signal the start bit is its highest, so 7|4 is the upper half of the first
    // byte: a byte of 30 hex is 3, 'Drive'.
    EXPECT_THAT(r.output, ::testing::HasSubstr(
                              "  Gear  7|4 big-endian unsigned  (1,0)  [0|7]  to Dash\n"
                              "    0 'Park', 1 'Reverse', 2 'Neutral', 3 'Drive'\n"));
    EXPECT_THAT(r.output, ::testing::HasSubstr("  Voltage  8|16 little-endian unsigned  (0.001,0)  [0|65.535]  V  when Mode is 1"));
    // A message the adapter cannot carry is still listed, with a note. It is only send that
    // refuses it.
    EXPECT_THAT(r.output, ::testing::HasSubstr("ExtendedOne  18FF0AFE (29-bit: the adapter carries 11 bits)  [8]"));
    EXPECT_EQ(RunShell("'" ZARAZOZ_HOST_COMMAND "' dbc 2>&1").output, "zarazoz232: dbc needs a database: dbc FILE...\n");
}

TEST(HostToolTest, DumpTimeStampsAsCandumpPrintsThem) {
    const std::string feed = WriteFile("zarazoz_two.txt", "123#11\n124#22\n");
    struct Case {
        const char* mode;
        const char* pattern;
    };
    // Only the first line of the output is held against the pattern, and its newline is kept
    // because each pattern ends in \s.
    for (const Case& c : {Case{"a", R"( \([0-9]{10}\.[0-9]{6}\)  COM1  12[34]   \[1\]  [12]{2}\s)"},
                          Case{"A", R"( \([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\)  COM1  .*\s)"},
                          Case{"d", R"( \([0-9]{3}\.[0-9]{6}\)  COM1  .*\s)"},
                          Case{"z", R"( \([0-9]{3}\.[0-9]{6}\)  COM1  .*\s)"}}) {
        AdapterProcess adapter({"--feed", feed});
        const ToolRun r = Tool(adapter.device(), std::string("dump -n 2 -t") + c.mode);
        EXPECT_EQ(r.status, 0) << r.output;
        const auto newline = r.output.find('\n');
        ASSERT_NE(newline, std::string::npos) << r.output;
        EXPECT_THAT(r.output.substr(0, newline + 1), ::testing::MatchesRegex(c.pattern)) << c.mode;
        // The first frame has none before it, so its time is zero both as a delta and from the
        // start. The 14 characters are the space, the ten digits and point in their brackets, and
        // the space after.
        if (c.mode[0] == 'z' || c.mode[0] == 'd') {
            EXPECT_EQ(r.output.substr(0, 14), " (000.000000) ") << c.mode;
        }
    }
    std::remove(feed.c_str());
}

TEST(HostToolTest, DumpLogsToAFileNamedAsCandumpNamesIt) {
    const std::string dir = ::testing::TempDir() + "zarazoz_logdir_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string feed = WriteFile("zarazoz_one.txt", "123#11AA\n");
    AdapterProcess adapter({"--feed", feed});
    // dump -l picks the name itself and writes to the working directory, so the shell first moves
    // to a directory of this test's own. With && a failed cd stops there, and no log is left
    // somewhere else.
    const ToolRun r = RunShell("cd '" + dir + "' && DEVO232_COM1='" + adapter.device() + "' '" ZARAZOZ_HOST_COMMAND
                          "' dump -l -n 1 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, ::testing::MatchesRegex(R"(zarazoz232: logging to candump-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.log\s)"));
    // The name is always 29 characters: 8 for "candump-", 10 for the date, 1 for the underscore, 6
    // for the time and 4 for ".log".
    const std::string name = r.output.substr(r.output.find("candump-"), 29);
    std::ifstream log(dir + "/" + name);
    std::string line;
    std::getline(log, line);
    EXPECT_THAT(line, ::testing::MatchesRegex(R"(\([0-9]+\.[0-9]{6}\) COM1 123#11AA)"));
    // The log has to go before the directory, since rmdir removes only an empty one.
    std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
    std::remove(feed.c_str());
}

// A log with 100 ms between its frames.
const char* kPacedLog =
    "(1700000000.000000) can0 100#01 R\n(1700000000.100000) can0 101#02 R\n"
    "(1700000000.200000) can0 102#03 R\n(1700000000.300000) can0 103#04 R\n";

std::vector<double> GapsOf(const std::vector<double>& times) {
    // Starting at 1 and looking back makes one gap fewer than there are times. No times, or a
    // single one, give an empty list.
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    return gaps;
}

// Gaps are measured and shown; only a replay that ignores them fails.
void ExpectPaced(const std::vector<double>& gaps) {
    // Four frames make three gaps, so a lost frame stops here. A failed ASSERT returns from this
    // function only; the caller goes on and removes its file.
    ASSERT_EQ(gaps.size(), 3u);
    for (double g : gaps) {
        std::printf("gap %.1f ms\n", g * 1000);
        // The values are in seconds, and 0.05 is half the 0.1 between the log's stamps. A frame
        // held up by a busy machine shortens the gap after it, which the margin allows for. There
        // is no upper bound, as a slow machine can stretch a gap at will.
        EXPECT_GT(g, 0.05);
    }
}

TEST(HostToolTest, TheEmulatorReplaysALogWithItsTiming) {
    const std::string log = WriteFile("zarazoz_paced.log", kPacedLog);
    AdapterProcess adapter({"--feed", log, "--log-timing"});
    const ToolRun r = Tool(adapter.device(), "dump -n 4 -t z");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> times;
    for (size_t at = 0; (at = r.output.find(" (", at)) != std::string::npos; ++at) {
        // The search text is two characters long and a stamp such as 000.100000 is ten, hence the
        // offsets. The times are those the tool gave the frames on arrival.
        times.push_back(std::stod(r.output.substr(at + 2, 10)));
    }
    ExpectPaced(GapsOf(times));
    std::remove(log.c_str());
}

TEST(HostToolTest, PlaySendsALogWithItsTiming) {
    const std::string log = WriteFile("zarazoz_play.log", kPacedLog);
    RawPty pty;
    std::vector<double> times;
    // The test plays the adapter itself, on a thread of its own, because Tool returns only when
    // play has ended and the handshake needs an answer before that.
    std::thread adapter([&] {
        if (pty.Receive(5000) == "U") pty.Send("U");
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (times.size() < 4) {
            const std::string more = pty.Receive(3000);
            // Three seconds of silence end the thread, so the join below cannot hang. Too few
            // times are left then, and ExpectPaced reports it by its count.
            if (more.empty()) return;
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // One colon is counted for each frame, timed when its piece was read. Other characters
            // are entered as -1, which no real time can be, and erased on the next line. Two
            // frames that came in one piece would get the same time and a gap of 0, which is how a
            // play that ignores the log's timing is caught.
            for (char c : more) times.push_back(c == ':' ? now : -1);
            times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
        }
    });
    const ToolRun r = Tool(pty.device(), "play " + log);
    // The thread writes times without a lock, so the join has to come before they are read.
    adapter.join();
    EXPECT_EQ(r.status, 0) << r.output;
    ExpectPaced(GapsOf(times));
    std::remove(log.c_str());
}

TEST(HostToolTest, UnsupportedFramesStopAFeedOrAreSkippedAndCounted) {
    const std::string log = WriteFile("zarazoz_mixed.log",
                                      "(1700000000.000000) can0 123#11 R\n"
                                      "(1700000000.000100) can0 12345678#22 R\n"
                                      "(1700000000.000200) can0 124#R R\n"
                                      "(1700000000.000300) can0 125##133 R\n"
                                      "(1700000000.000400) can0 126#44 T\n");
    ToolRun r = Adapter("--feed " + log);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "zarazoz232-adapter: " + log + ":2: 29-bit identifier: the adapter carries 11-bit identifiers\n");
    {
        // play reads as it sends: the frame before the bad line went out.
        AdapterProcess loopback({});
        r = Tool(loopback.device(), "play " + log);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.output, "zarazoz232: " + log + ":2: 29-bit identifier: the adapter carries 11-bit identifiers\n");
        EXPECT_THAT(loopback.Stop(), ::testing::HasSubstr("frames received 1,"));
    }

    AdapterProcess adapter({"--feed", log, "--skip-unsupported"});
    r = Tool(adapter.device(), "dump -n 2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  COM1  123   [1]  11\n  COM1  126   [1]  44\n");
    const std::string counts = adapter.Stop();
    // Skipped frames never reach the line, so they are not among the dropped ones. Nothing was
    // received, because dump only listens.
    EXPECT_EQ(counts, "handshakes 1, frames received 0, checksum errors 0, frames sent 2, frames dropped 0");

    AdapterProcess loopback({});
    r = Tool(loopback.device(), "-w 1000 send --skip-unsupported 12345678#22 123#11");
    EXPECT_EQ(r.status, 0) << r.output;
    // The frame that can be carried goes out and is echoed, and the count of skipped ones follows
    // it. Skipping was asked for, so the status stays 0.
    EXPECT_EQ(r.output, "  COM1  123   [1]  11\nzarazoz232: skipped 1 frame(s) the adapter cannot carry\n");
    std::remove(log.c_str());
}

}  // namespace
}  // namespace testsupport
