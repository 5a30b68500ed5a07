// Adapters on the network: the emulator, or a bare pseudo-terminal, behind
// Debian's ser2net, reached by the real serial library as rfc2217:// and
// socket:// ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "devo232.h"
#include "loaded_library.h"
#include "module_harness.h"
#include "raw_pty.h"
#include "ser2net_process.h"
#include "tcp_port.h"
#include "tool_run.h"
#include "zarazoz232.h"

namespace testsupport {
namespace {

using Accepter = Ser2net::Accepter;

std::string AcceptterName(const ::testing::TestParamInfo<Accepter>& info) {
    return info.param == Accepter::kRfc2217 ? "Rfc2217" : "RawTcp";
}

// A file name of this process alone, removed with it: the two accepters'
// cases run at once.
std::string Own(const std::string& name) {
    struct Files {
        std::vector<std::string> paths;
        ~Files() {
            for (const auto& p : paths) std::remove(p.c_str());
        }
    };
    static Files files;
    const std::string own = name + "_" + std::to_string(getpid());
    files.paths.push_back(::testing::TempDir() + own);
    return own;
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Waits up to 10 s for `path` to hold `text`.
bool AppearsIn(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class NetworkPortTest : public ::testing::TestWithParam<Accepter> {};

TEST_P(NetworkPortTest, SendGetsItsEchoBack) {
    AdapterProcess adapter({});
    Ser2net server(adapter.device(), GetParam());
    ASSERT_TRUE(server.ready());
    const ToolRun r = Tool(server.url(), "-w 2000 send 123#11.AA 7DF0100");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "  COM1  123   [2]  11 AA\n  COM1  7DF   [1]  00\n");
    EXPECT_EQ(adapter.Stop(), "handshakes 1, frames received 2, checksum errors 0, frames sent 2, frames dropped 0");
}

TEST_P(NetworkPortTest, DumpTakesEveryFedFrameInOrder) {
    std::string feed, expected;
    for (int i = 0; i < 500; ++i) {
        char frame[32];
        std::snprintf(frame, sizeof frame, "%03X#%02X%02XFF\n", i % 0x800, i & 0xFF, (i * 7) & 0xFF);
        feed += frame;
        expected += frame;
    }
    AdapterProcess adapter({"--feed", WriteFile(Own("zarazoz_net_feed.txt"), feed)});
    Ser2net server(adapter.device(), GetParam());
    ASSERT_TRUE(server.ready());
    const ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p " + server.url() + " dump -L -n 500 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // Log lines, "(time) interface frame": the frames alone, in order.
    std::string got;
    for (std::size_t at = 0; at < r.output.size();) {
        const std::size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end - at);
        got += line.substr(line.rfind(' ') + 1) + "\n";
        at = end == std::string::npos ? r.output.size() : end + 1;
    }
    EXPECT_EQ(got, expected);
    // The interface is named after the server's address.
    EXPECT_THAT(r.output, ::testing::StartsWith("(")) << r.output;
    EXPECT_NE(r.output.find(" 127.0.0.1:" + std::to_string(server.port()) + " 000#0000FF"), std::string::npos);
}

TEST_P(NetworkPortTest, DumpSaysTheAdapterWentAwayWhenTheServerDies) {
    AdapterProcess adapter({"--feed", WriteFile(Own("zarazoz_net_one.txt"), "123#11\n")});
    Ser2net server(adapter.device(), GetParam());
    ASSERT_TRUE(server.ready());
    const std::string out = ::testing::TempDir() + Own("zarazoz_net_dump.out");
    Spawned dump({"dump"}, server.url(), out);
    ASSERT_TRUE(AppearsIn(out, "123   [1]  11")) << ReadAll(out);
    server.Kill();
    std::string error;
    double cpu = 0;
    EXPECT_EQ(dump.Wait(5.0, error, cpu), 1);
    EXPECT_EQ(error, "zarazoz232: COM1 (" + server.url() + "): the port failed: the device went away\n");
}

TEST_P(NetworkPortTest, ASecondHostIsTurnedAwayWithTheServersWords) {
    AdapterProcess adapter({"--feed", WriteFile(Own("zarazoz_net_first.txt"), "123#11\n")});
    Ser2net server(adapter.device(), GetParam());
    ASSERT_TRUE(server.ready());
    const std::string out = ::testing::TempDir() + Own("zarazoz_net_first.out");
    Spawned first({"dump"}, server.url(), out);
    ASSERT_TRUE(AppearsIn(out, "123   [1]  11")) << ReadAll(out);
    const ToolRun second = Tool(server.url(), "send 123#22");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "zarazoz232: COM1 (" + server.url() + "): the server refused: Port already in use\n");
}

// The emulator itself on TCP (--listen): one host at a time, each with its
// own session, a second one refused in words its serial library reports.
TEST(EmulatorOnTcpTest, ServesOneHostAtATimeAsOnItsPseudoTerminal) {
    {
        AdapterProcess adapter({"--listen", "0"});
        ASSERT_THAT(adapter.device(), ::testing::StartsWith("socket://127.0.0.1:"));
        const ToolRun r = Tool(adapter.device(), "-w 2000 send 123#11.AA");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "  COM1  123   [2]  11 AA\n");
        // That host gone, the next one is served as well.
        const ToolRun again = Tool(adapter.device(), "-w 2000 send 124#22");
        EXPECT_EQ(again.output, "  COM1  124   [1]  22\n");
        EXPECT_EQ(adapter.Stop(), "handshakes 2, frames received 2, checksum errors 0, frames sent 2, frames dropped 0");
    }
    AdapterProcess feeding({"--listen", "0", "--feed", WriteFile(Own("zarazoz_listen_feed.txt"), "123#11\n7DF#0201\n")});
    const std::string out = ::testing::TempDir() + Own("zarazoz_listen_dump.out");
    Spawned first({"dump"}, feeding.device(), out);
    ASSERT_TRUE(AppearsIn(out, "7DF   [2]  02 01")) << ReadAll(out);
    const ToolRun second = Tool(feeding.device(), "send 123#22");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "zarazoz232: COM1 (" + feeding.device() +
                                 "): the server refused: the adapter is in use by another host\n");
}

// ser2net keeps a client whose port vanished mid-stream connected until the
// host next writes; a dump, which never writes, asks the server instead.
TEST(NetworkPortVanishTest, ADumpNoticesAnAdapterGoneBehindTheServer) {
    auto adapter = std::make_unique<AdapterProcess>(std::vector<std::string>{
        "--feed", WriteFile(Own("zarazoz_net_busy.txt"), "123#11\n"), "--repeat", "100000000", "--rate", "500"});
    Ser2net server(adapter->device(), Accepter::kRfc2217);
    ASSERT_TRUE(server.ready());
    const std::string out = ::testing::TempDir() + Own("zarazoz_net_busy.out");
    Spawned dump({"dump"}, server.url(), out);
    ASSERT_TRUE(AppearsIn(out, "123   [1]  11")) << ReadAll(out);
    adapter->Kill();
    std::string error;
    double cpu = 0;
    EXPECT_EQ(dump.Wait(10.0, error, cpu), 1);
    EXPECT_EQ(error, "zarazoz232: COM1 (" + server.url() + "): the port failed: the device went away\n");
}

INSTANTIATE_TEST_SUITE_P(Ser2net, NetworkPortTest, ::testing::Values(Accepter::kRfc2217, Accepter::kRaw),
                         AcceptterName);

TEST(NetworkPortFailureTest, EachFailureSaysWhyAndNoneHangs) {
    struct Case {
        std::string url;
        std::string why;
    };
    const std::string hint = " (a network port is rfc2217://HOST:PORT or socket://HOST:PORT)";
    // A listener whose queue is full lets no further connection through.
    const int full = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    socklen_t size = sizeof a;
    getsockname(full, reinterpret_cast<sockaddr*>(&a), &size);
    const int queued = Connect(ntohs(a.sin_port));
    for (const Case& c : {
             Case{"rfc2217://127.0.0.1:" + std::to_string(FreePort()), "connection refused: nothing listens at that port"},
             Case{"socket://[::1]:" + std::to_string(FreePort()), "connection refused: nothing listens at that port"},
             Case{"rfc2217://255.255.255.255:2000", "no route to the host"},
             Case{"rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "timed out connecting"},
             Case{"rfc2217://", "no host" + hint},
             Case{"socket://host", "no port after the host" + hint},
             Case{"rfc2217://127.0.0.1:65536", "the port is a number, 1 to 65535" + hint},
             Case{"telnet://127.0.0.1:23", "no such scheme: telnet://" + hint},
         }) {
        const ToolRun r = Tool(c.url, "send 123#11");
        // A malformed port is a bad argument, refused before any Open.
        EXPECT_EQ(r.status, c.why.find(hint) != std::string::npos ? 2 : 1) << c.url;
        EXPECT_EQ(r.output, "zarazoz232: COM1 (" + c.url + "): " + c.why + "\n");
    }
    close(queued);
    close(full);
    // Without a name server to ask, a name may also time out.
    const ToolRun r = Tool("socket://no-such-host.invalid:2000", "send 123#11");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, ::testing::AnyOf(::testing::HasSubstr("host name not found: no-such-host.invalid"),
                                           ::testing::HasSubstr("timed out looking up no-such-host.invalid")));
}

// The serial library itself, as the module loads it, on a bare
// pseudo-terminal behind ser2net's Telnet accepter.
// Close drains, as a serial port's close does: every line written reaches
// the server, even from a host that never read what the server sent (whose
// close would otherwise be a reset that throws the unsent lines away), and
// from a server that takes them slowly.
TEST(NetworkPortLibraryTest, CloseDrainsWhatWasWrittenBeforeItCloses) {
    LoadedLibrary library{InstalledLib() + "/libDeVo232.so"};
    ASSERT_TRUE(library.loaded());
    auto open = library.Get<ZarazozEntry>("Open");
    auto write = library.Get<ZarazozEntry>("Write");
    auto close_port = library.Get<ZarazozEntry>("Close");
    // A server with a small window that talks all the time and reads late.
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(listening, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    getsockname(listening, reinterpret_cast<sockaddr*>(&a), &size);
    ASSERT_EQ(listen(listening, 1), 0);
    std::string received;
    std::thread server([&] {
        const int c = accept(listening, nullptr, nullptr);
        const std::string chatter(1024, 'x');
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        // After Open has settled, so that it waits unread in the host.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 64; ++i) (void)!send(c, chatter.data(), chatter.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
        // Slowly, as a slow line takes it: its window stays full.
        char chunk[1024];
        for (ssize_t n; (n = read(c, chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(c);
    });
    setenv("DEVO232_COM1", ("socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
    ASSERT_EQ(open(0, "COM1", 115200u, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8, DEVO232_STOP_BITS_TWO), 0);
    unsetenv("DEVO232_COM1");
    std::string written;
    for (int i = 0; i < 1000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, ":%04d0000112233445566778899\r", i);
        written += line;
        ASSERT_EQ(write(0, zarazoz::MakeText(line)), 0) << i;
    }
    close_port(0);
    server.join();
    close(listening);
    EXPECT_EQ(received.size(), written.size());
    EXPECT_TRUE(received == written);
}

TEST(NetworkPortLibraryTest, TelnetCarriesEveryByteAndAClosedConnectionFailsAtOnce) {
    LoadedLibrary library{InstalledLib() + "/libDeVo232.so"};
    ASSERT_TRUE(library.loaded());
    auto open = library.Get<ZarazozEntry>("Open");
    auto write = library.Get<ZarazozEntry>("Write");
    auto read = library.Get<ZarazozEntry>("Read");
    auto close_port = library.Get<ZarazozEntry>("Close");
    auto status = library.Get<Devo232PortStatus>("PortStatus");
    auto device = library.Get<Devo232PortText>("PortDevice");
    RawPty pty;
    Ser2net server(pty.device(), Accepter::kRfc2217);
    ASSERT_TRUE(server.ready());
    setenv("DEVO232_COM1", server.url().c_str(), 1);
    ASSERT_EQ(open(0, "COM1", 115200u, DEVO232_PARITY_NONE, DEVO232_DATA_BITS_8, DEVO232_STOP_BITS_TWO), 0);
    unsetenv("DEVO232_COM1");
    char area[1024];
    ASSERT_EQ(device(0, area, sizeof area), 0);
    EXPECT_EQ(std::string(area), server.url());
    // A quiet line is asked after, not taken for a vanished port.
    EXPECT_EQ(read(0, area, 0, '\r', 5000u), 1);
    EXPECT_EQ(status(0), DEVO232_PORT_OPEN);

    // 0xFF is Telnet's command byte: doubled on the wire, single at each end.
    ASSERT_EQ(write(0, zarazoz::MakeText("a\xFF\xFF" "b\r")), 0);
    std::string arrived;
    for (int i = 0; i < 100 && arrived.size() < 5; ++i) arrived += pty.Receive(100);
    EXPECT_EQ(arrived, "a\xFF\xFF" "b\r");
    pty.Send("\xFF:01\xFF\r");
    ASSERT_EQ(read(0, area, 0, '\r', 2000u), 0);
    EXPECT_EQ(std::string(area), "\xFF:01\xFF\r");

    server.Kill();
    EXPECT_EQ(read(0, area, 0, '\r', 5000u), 1);
    EXPECT_EQ(status(0), DEVO232_PORT_FAILED);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, area, 0, '\r', 5000u), 1);
    EXPECT_EQ(write(0, zarazoz::MakeText("U")), 1);
    // Not a timing goal: a failed port does not wait out the read's limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    close_port(0);
}

}  // namespace
}  // namespace testsupport
