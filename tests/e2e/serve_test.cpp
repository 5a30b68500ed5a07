// serve as users run it: one emulator, hosts on serve's pseudo-terminals,
// socketcand clients of the test's own on TCP, and the faults of the field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "process_figures.h"
#include "tcp_port.h"
#include "tool_run.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;

std::string Folder() {
    const std::string dir = ::testing::TempDir() + "zarazoz_serve_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// serve in the background, ready once its links and listener are there.
class ServeProcess {
public:
    // Ready once each of `ready` exists and, given a port, it listens there.
    ServeProcess(const std::string& adapter_device, std::vector<std::string> args, std::vector<std::string> ready,
                 int port = 0)
        : tool_([&] {
              args.insert(args.begin(), "serve");
              return args;
          }(), adapter_device) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const std::string& path : ready) {
            while (!Exists(path) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        while (port != 0 && !Listening(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static bool Listening(int port) {
        const int fd = Connect(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
    pid_t pid() const { return tool_.pid; }
    // Its exit status and what it said, once it has ended (-1: it did not).
    int Wait(std::string& said, double seconds = 10.0, double* cpu = nullptr) {
        double spent = 0;
        const int status = tool_.Wait(seconds, said, spent);
        if (cpu) *cpu = spent;
        return status;
    }
    int Stop(std::string& said, int signal = SIGINT) {
        kill(tool_.pid, signal);
        return Wait(said);
    }

private:
    Spawned tool_;
};

// A socketcand client of the test's own.
class TcpClient {
public:
    explicit TcpClient(int port) : fd_(Connect(port)), connected_(fd_ >= 0) {}
    ~TcpClient() { close(fd_); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    bool connected() const { return connected_; }
    void Send(const std::string& text) const { (void)!write(fd_, text.data(), text.size()); }
    // What arrives until `text` is in it, or the wait is over, or the server closes.
    std::string ReadUntil(const std::string& text, int wait_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (got_.find(text) == std::string::npos && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) closed_ = true;
            else got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }
    bool closed() {
        ReadUntil("\x01", 1000);
        return closed_;
    }
    void Clear() { got_.clear(); }

private:
    int fd_ = -1;
    bool connected_ = false, closed_ = false;
    std::string got_;
};

std::string Open(TcpClient& c, const std::string& bus = "COM1") {
    c.ReadUntil("< hi >");
    c.Send("< open " + bus + " >");
    return c.ReadUntil("< ok >");
}

// The recipe: hosts on two or three of serve's pseudo-terminals, as on a
// CAN bus: a frame one host sends reaches the adapter and every other
// host, never its sender.
TEST(ServeTest, HostsOnPseudoTerminalsShareOneAdapterAsABus) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA", b = dir + "/canB", c = dir + "/canC";
    AdapterProcess adapter({"--no-loopback"});
    ASSERT_TRUE(adapter.running());
    ServeProcess serve(adapter.device(), {"--pty", a, "--pty", b, "--pty", c}, {a, b, c});
    ASSERT_TRUE(Exists(c));
    const std::string out_b = dir + "/b.out", out_c = dir + "/c.out";
    Spawned dump_b({"-p", b, "dump", "-n", "2", "-T", "5000"}, "", out_b);
    Spawned dump_c({"-p", c, "dump", "-n", "2", "-T", "5000"}, "", out_c);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // both have opened
    ToolRun sent = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send 123#11AA 2>&1");
    EXPECT_EQ(sent.status, 0) << sent.output;
    // The sender hears nothing of its own frame.
    sent = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send -w 300 124#22 2>&1");
    EXPECT_EQ(sent.status, 1) << sent.output;
    EXPECT_EQ(sent.output, "zarazoz232: no echo of 124#22 within 300 ms\n");
    std::string said;
    double cpu = 0;
    EXPECT_EQ(dump_b.Wait(10, said, cpu), 0) << said;
    EXPECT_EQ(dump_c.Wait(10, said, cpu), 0) << said;
    for (const auto& [out, name] : {std::pair<std::string, std::string>{out_b, "canB"}, {out_c, "canC"}}) {
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, "  " + name + "  123   [2]  11 AA\n  " + name + "  124   [1]  22\n");
    }
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("to the adapter 2"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 2,"));
    // The links are gone with it.
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(c));
    RunShell("rm -rf '" + dir + "'");
}

// Frames from the adapter reach every host: a loopback adapter's echo comes
// back to the sender too, as the adapter's own frame.
TEST(ServeTest, TheAdaptersFramesReachEveryHost) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA", b = dir + "/canB";
    AdapterProcess adapter({});
    ServeProcess serve(adapter.device(), {"--pty", a, "--pty", b}, {a, b});
    const std::string out_b = dir + "/b.out";
    Spawned dump_b({"-p", b, "dump", "-n", "2", "-T", "5000"}, "", out_b);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const ToolRun sent = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send -w 2000 123#11 2>&1");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.output, "  canA  123   [1]  11\n");  // the adapter's echo
    std::string said;
    double cpu = 0;
    EXPECT_EQ(dump_b.Wait(10, said, cpu), 0) << said;
    std::ifstream in(out_b);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "  canB  123   [1]  11\n  canB  123   [1]  11\n");  // from canA, then the echo
    EXPECT_EQ(serve.Stop(said), 0) << said;
    RunShell("rm -rf '" + dir + "'");
}

// A host that stops reading loses its own frames, counted; one that reads
// loses none.
TEST(ServeTest, AStalledHostLosesOnlyItsOwnFrames) {
    const std::string dir = Folder();
    const std::string reading = dir + "/reading", stalled = dir + "/stalled";
    std::string counting;
    for (int i = 0; i < 256; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "002#%02X\n", i);
        counting += line;
    }
    const std::string feed = WriteFile("zarazoz_serve_count.txt", counting);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100", "--rate", "10000"});
    ServeProcess serve(adapter.device(), {"--pty", reading, "--pty", stalled}, {reading, stalled});
    const ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + reading + "' sequence -r -n 20000 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("received 20000, lost 0, repeated 0"));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, ::testing::MatchesRegex(
                          "(.|\n)*pty " + stalled + ": received 0, sent [0-9]+, dropped [1-9][0-9]*, refused 0(.|\n)*"));
    EXPECT_THAT(said, ::testing::MatchesRegex("(.|\n)*pty " + reading + ": received 0, sent [0-9]+, dropped 0,(.|\n)*"));
    std::remove(feed.c_str());
    RunShell("rm -rf '" + dir + "'");
}

TEST(ServeTest, SocketcandClientsTalkWithHostsAndGarbageHurtsNobody) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA";
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--pty", a, "--socketcand=" + std::to_string(port), "--max-clients", "3"},
                       {a}, port);
    TcpClient raw(port);
    ASSERT_TRUE(raw.connected());
    EXPECT_EQ(Open(raw), "< hi >< ok >");
    raw.Send("< rawmode >");
    EXPECT_THAT(raw.ReadUntil("< ok >< ok >"), ::testing::EndsWith("< ok >"));
    raw.Clear();
    // A host's frame reaches the client, in socketcand's form.
    EXPECT_EQ(RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send 123#11AA 7FF# 2>&1").status, 0);
    EXPECT_THAT(raw.ReadUntil("  >"), ::testing::MatchesRegex(R"( < frame 123 [0-9]+\.[0-9]{6} 11AA >)"
                                                             R"( < frame 7FF [0-9]+\.[0-9]{6}  >)"));
    // The client's frame reaches the host and the adapter.
    const std::string out = dir + "/a.out";
    Spawned dump({"-p", a, "dump", "-n", "1", "-T", "5000"}, "", out);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    raw.Send("< send 321 2 de ad >");
    std::string said;
    double cpu = 0;
    EXPECT_EQ(dump.Wait(10, said, cpu), 0) << said;
    std::ifstream in(out);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "  canA  321   [2]  DE AD\n");

    // Refused with a reason, the connection up.
    raw.Clear();
    for (const char* bad : {"< send 12345678 1 11 >", "< send 800 0 >", "< send 123 9 1 2 3 4 5 6 7 8 9 >",
                            "< frobnicate >", "< send 123 R >"}) {
        raw.Send(bad);
        EXPECT_THAT(raw.ReadUntil(">"), ::testing::StartsWith("< error ")) << bad;
        raw.Clear();
    }
    raw.Send("< echo >");
    EXPECT_EQ(raw.ReadUntil("< echo >"), "< echo >");
    // Input that cannot be read any longer: an error, and closed.
    TcpClient garbage(port);
    Open(garbage);
    garbage.Send("hello\n");
    EXPECT_THAT(garbage.ReadUntil("error"), HasSubstr("< error not a message"));
    EXPECT_TRUE(garbage.closed());
    TcpClient overlong(port);
    Open(overlong);
    overlong.Send("< send " + std::string(5000, '1'));
    EXPECT_THAT(overlong.ReadUntil("error"), HasSubstr("< error a message longer than 4096 bytes >"));
    EXPECT_TRUE(overlong.closed());
    TcpClient wrong_bus(port);
    EXPECT_THAT(Open(wrong_bus, "can0"), HasSubstr("< error no bus can0 here: this is COM1 >"));
    EXPECT_TRUE(wrong_bus.closed());
    // The limit: two more fit beside the first, the next is turned away.
    TcpClient second(port), third(port), fourth(port);
    EXPECT_EQ(Open(second), "< hi >< ok >");
    EXPECT_EQ(Open(third), "< hi >< ok >");
    EXPECT_EQ(fourth.ReadUntil(">"), "< error too many clients: at most 3 >");
    EXPECT_TRUE(fourth.closed());
    // The first noticed nothing.
    raw.Clear();
    raw.Send("< echo >");
    EXPECT_EQ(raw.ReadUntil("< echo >"), "< echo >");
    EXPECT_EQ(serve.Stop(said), 0) << said;
    // The host's two and the client's one.
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 3,"));
    RunShell("rm -rf '" + dir + "'");
}

// A host that writes garbage: its bad lines are refused and counted, its
// good ones go out, and the other host notices nothing.
TEST(ServeTest, GarbageFromAHostIsRefusedAndCounted) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA", b = dir + "/canB";
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--pty", a, "--pty", b}, {a, b});
    {
        // The raw device side, as a host that writes whatever it likes.
        const int fd = open(a.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        const std::string garbage = std::string("\x00\xff binary ", 10) + ":0201230011AA00" + std::string(5000, '7') +
                                    ":0201230011AA1F";
        ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(fd);
    }
    const ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + b + "' send -w 300 7FF#01 2>&1");
    EXPECT_EQ(r.output, "zarazoz232: no echo of 7FF#01 within 300 ms\n");  // the adapter does not loop back
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("pty " + a + ": received 1, sent 1, dropped 0, refused 1"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 2,"));
    RunShell("rm -rf '" + dir + "'");
}

// What the others see happened on the bus: a host and a socketcand client
// that both send as fast as they can are paced by the adapter's line, so
// the adapter takes every frame, and a listener sees exactly those.
// Bus truth on every transport: a host on a pseudo-terminal or on TCP,
// the adapter on a pseudo-terminal or behind socket://. Each host is paced
// by the adapter, so none of its frames is lost, even when it closes at
// once after its last write.
struct FloodCase {
    const char* name;
    bool tcp_host, tcp_adapter;
};

class BusTruthTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(BusTruthTest, WhatOthersSeeIsWhatTheAdapterTookUnderAFlood) {
    const FloodCase& c = GetParam();
    const std::string dir = Folder();
    const std::string a = dir + "/canA", l = dir + "/listener";
    const std::vector<int> ports = FreePorts(2);
    const int port = ports[0], hosts = ports[1];
    AdapterProcess adapter(c.tcp_adapter ? std::vector<std::string>{"--no-loopback", "--listen", "0"}
                                         : std::vector<std::string>{"--no-loopback"});
    std::vector<std::string> args{"--pty", l, "--socketcand", std::to_string(port)};
    if (c.tcp_host) {
        args.insert(args.end(), {"--listen", std::to_string(hosts)});
    } else {
        args.insert(args.end(), {"--pty", a});
    }
    ServeProcess serve(adapter.device(), args, {l}, port);
    const std::string host = c.tcp_host ? "socket://127.0.0.1:" + std::to_string(hosts) : a;
    while (!c.tcp_host && !Exists(a)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = dir + "/l.out";
    Spawned listener({"-p", l, "dump", "-L", "-T", "3000"}, "", out);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    TcpClient flood(port);
    ASSERT_EQ(Open(flood), "< hi >< ok >");
    std::string sends;
    for (int i = 0; i < 20000; ++i) sends += "< send 321 1 " + std::to_string(i % 10) + " >";
    std::thread writer([&] { flood.Send(sends); });
    const ToolRun gen = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + host + "' gen -g 0 -I 123 -n 100000 2>&1");
    writer.join();
    EXPECT_EQ(gen.status, 0) << gen.output;
    std::string said;
    double cpu = 0;
    EXPECT_EQ(listener.Wait(60, said, cpu), 0) << said;
    std::ifstream in(out);
    std::size_t from_host = 0, from_client = 0;
    for (std::string line; std::getline(in, line);) {
        from_host += line.find(" 123#") != std::string::npos;
        from_client += line.find(" 321#") != std::string::npos;
    }
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("to the adapter 120000 (dropped 0)"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 120000,"));
    // The listener was given every frame the adapter took, but for what
    // its own queue could not hold while it fell behind (on a busy machine),
    // and it saw what it was given.
    const std::string head = "pty " + l + ": received 0, sent ";
    const auto at = said.find(head);
    ASSERT_NE(at, std::string::npos) << said;
    const unsigned long given = std::stoul(said.substr(at + head.size()));
    const auto dropped_at = said.find(", dropped ", at);
    ASSERT_NE(dropped_at, std::string::npos) << said;
    const unsigned long dropped = std::stoul(said.substr(dropped_at + 10));
    EXPECT_EQ(given + dropped, 120000u) << said;
    EXPECT_EQ(from_host + from_client, given);
    if (dropped == 0) {
        EXPECT_EQ(from_host, 100000u);
        EXPECT_EQ(from_client, 20000u);
    }
    RunShell("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Transports, BusTruthTest,
                         ::testing::Values(FloodCase{"PtyHostPtyAdapter", false, false},
                                           FloodCase{"TcpHostPtyAdapter", true, false},
                                           FloodCase{"TcpHostTcpAdapter", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A host on TCP is read no faster than a slow adapter takes its frames:
// when its last write returns, all but what a few small buffers hold has
// reached the adapter, and nothing is lost when it closes at once.
TEST(ServeTest, AHostOnTcpIsPacedByASlowAdapter) {
    const int hosts = FreePort();
    // Bus traffic the host never reads, as a sender's does not: it waits
    // in the host's buffers when it closes.
    const std::string feed = WriteFile("zarazoz_paced_" + std::to_string(getpid()) + ".txt", "456#11223344\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "2000", "--take-rate", "5000"});
    ServeProcess serve(adapter.device(), {"--listen", std::to_string(hosts)}, {}, hosts);
    const ToolRun gen = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p socket://127.0.0.1:" + std::to_string(hosts) +
                                 " gen -g 0 -I 123 -L 8 -n 30000 2>&1");
    const unsigned long at_its_end = AdapterProcess::FramesReceived(adapter.Counts());
    EXPECT_EQ(gen.status, 0) << gen.output;
    EXPECT_GE(at_its_end, 27000u) << "the host's writes ran ahead of the adapter";
    std::fprintf(stderr, "at its end %lu\n", at_its_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("to the adapter 30000 (dropped 0)"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 30000,"));
    std::remove(feed.c_str());
}

// A host that resets its connection while serve still holds what it sent
// (in serve and in the system's buffer) and while serve writes to it: the
// write fails, and what it sent is read to its end and reaches the adapter.
TEST(ServeTest, AHostThatResetsItsConnectionLosesNoFrameItSent) {
    const int hosts = FreePort();
    const std::string feed = WriteFile("zarazoz_reset_" + std::to_string(getpid()) + ".txt", "456#11223344\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "1000", "--take-rate", "1000"});
    ServeProcess serve(adapter.device(), {"--listen", std::to_string(hosts)}, {}, hosts);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trial connection gone
    const int host = Connect(hosts);
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "U", 1), 1);
    std::string lines;
    for (int i = 0; i < 1500; ++i) lines += ":0101230011CA\r";
    for (std::size_t at = 0; at < lines.size();) {
        const ssize_t n = write(host, lines.data() + at, lines.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    // Everything in serve's hands (its system's buffer included), then a reset.
    for (int i = 0, queued = 1; i < 500 && queued > 0; ++i) {
        ioctl(host, TIOCOUTQ, &queued);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const linger reset{1, 0};
    setsockopt(host, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(host);
    for (int i = 0; i < 100 && AdapterProcess::FramesReceived(adapter.Counts()) < 1500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("to the adapter 1500 (dropped 0)"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 1500,"));
    std::remove(feed.c_str());
}

// Hosts on TCP are hosts as on a pseudo-terminal: the adapter's line, one
// virtual adapter each, reached as socket://HOST:PORT; a frame one sends
// reaches the others, never itself; one beyond --max-clients is refused in
// words its serial library reports.
TEST(ServeTest, HostsOnTcpShareTheBusAsOnPseudoTerminals) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA";
    const int port = FreePort();
    const std::string url = "socket://127.0.0.1:" + std::to_string(port);
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--pty", a, "--listen", std::to_string(port), "--max-clients", "2"}, {a},
                       port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its trial connection gone
    const std::string out = dir + "/tcp.out";
    Spawned dump({"-p", url, "dump", "-n", "2", "-T", "5000"}, "", out);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send 123#11AA 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // A second host on TCP sends; it hears nothing of its own frame.
    r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p " + url + " send -w 300 124#22 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "zarazoz232: no echo of 124#22 within 300 ms\n");
    std::string said;
    double cpu = 0;
    EXPECT_EQ(dump.Wait(10, said, cpu), 0) << said;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, ::testing::MatchesRegex(" *127.0.0.1:[0-9]+  123   \\[2\\]  11 AA\n *127.0.0.1:[0-9]+  124   \\[1\\]  22\n"));
    // Two connections already: the third is refused, and says why.
    TcpClient first(port), second(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p " + url + " send 125#33 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("the server refused: too many clients: at most 2"));
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("to the adapter 2 (dropped 0)"));
    EXPECT_THAT(said, HasSubstr("hosts on TCP served 5"));  // with the readiness probe
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 2,"));
    RunShell("rm -rf '" + dir + "'");
}

// Connections that never open a bus hold their places for 5 s, no longer:
// they are closed with a word on each side, and the next client gets in.
TEST(ServeTest, SilentConnectionsAreClosedAndLockNobodyOut) {
    const int port = FreePort();
    AdapterProcess adapter({});
    ServeProcess serve(adapter.device(), {"--socketcand", std::to_string(port), "--max-clients", "2"}, {}, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its trial connection gone
    TcpClient silent1(port), silent2(port), turned_away(port);
    EXPECT_EQ(silent1.ReadUntil("< hi >"), "< hi >");
    EXPECT_EQ(silent2.ReadUntil("< hi >"), "< hi >");
    EXPECT_EQ(turned_away.ReadUntil(">"), "< error too many clients: at most 2 >");
    EXPECT_THAT(silent1.ReadUntil("< error", 8000), HasSubstr("< error no bus opened within 5 s: open COM1 >"));
    EXPECT_TRUE(silent1.closed());
    EXPECT_TRUE(silent2.closed());
    TcpClient next(port);
    EXPECT_EQ(Open(next), "< hi >< ok >");
    // A client's bytes come back printable.
    next.Clear();
    next.Send(std::string("< fr\0b\x7f >", 9));
    EXPECT_EQ(next.ReadUntil(">"), "< error unknown command fr\\x00b\\x7F >");
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, ::testing::MatchesRegex("(.|\n)*closed socketcand 127.0.0.1:[0-9]+: it opened no bus within 5 s(.|\n)*"));
    RunShell("rm -rf '" + Folder() + "'");
}

// Silent hosts on TCP hold their places for 5 s, no longer, and never
// those of the other kinds: each kind has its own --max-clients.
TEST(ServeTest, SilentHostsAreClosedAndLockNoOtherKindOut) {
#if !defined(ZARAZOZ_TEST_HTTP)
    GTEST_SKIP() << "this build's serve has no --http";
#endif
    const std::vector<int> ports = FreePorts(3);
    const int hosts = ports[0], clients = ports[1], http = ports[2];
    AdapterProcess adapter({});
    ServeProcess serve(adapter.device(),
                       {"--listen", std::to_string(hosts), "--socketcand", std::to_string(clients), "--http",
                        std::to_string(http), "--max-clients", "2"},
                       {}, http);
    ServeProcess::Listening(hosts);
    ServeProcess::Listening(clients);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trial connections gone
    TcpClient silent1(hosts), silent2(hosts), turned_away(hosts);
    EXPECT_EQ(turned_away.ReadUntil("\n"), "too many clients: at most 2\r\n");
    // The hosts' places are full; the others' are not.
    TcpClient socketcand(clients);
    EXPECT_EQ(Open(socketcand), "< hi >< ok >");
    TcpClient page(http);
    page.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_THAT(page.ReadUntil("</html>"), HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_EQ(silent1.ReadUntil("\n", 8000), "no handshake within 5 s\r\n");
    EXPECT_TRUE(silent1.closed());
    EXPECT_TRUE(silent2.closed());
    // A host that shakes hands stays, however long it is quiet.
    TcpClient host(hosts);
    host.Send("U");
    EXPECT_EQ(host.ReadUntil("U"), "U");
    host.Clear();
    EXPECT_FALSE(host.closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_FALSE(host.closed());
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, ::testing::MatchesRegex("(.|\n)*closed host 127.0.0.1:[0-9]+: no handshake within 5 s(.|\n)*"));
}

// Under a descriptor limit, serve takes what fits, turns the rest away
// with a word, does not spin, and takes clients again once they leave.
TEST(ServeTest, ADescriptorLimitTurnsClientsAwayWithoutSpinning) {
    const ToolRun refused = RunShell("ulimit -n 64; '" ZARAZOZ_HOST_COMMAND "' serve --socketcand --max-clients 100 2>&1");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output,
              "zarazoz232: --max-clients 100: the descriptor limit of 64 (ulimit -n) leaves room for 48 clients\n");

    const int port = FreePort();
    AdapterProcess adapter({});
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit low = before;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    ServeProcess serve(adapter.device(), {"--socketcand", std::to_string(port)}, {}, port);
    setrlimit(RLIMIT_NOFILE, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its trial connection gone
    std::vector<std::unique_ptr<TcpClient>> clients;
    int welcomed = 0, turned_away = 0;
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<TcpClient>(port));
        const std::string got = clients.back()->ReadUntil(">");
        welcomed += got == "< hi >";
        turned_away += got == "< error too many clients: at most 32 >";
    }
    EXPECT_EQ(welcomed, 32);
    EXPECT_EQ(turned_away, 48);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clients.clear();
    TcpClient again(port);
    EXPECT_EQ(Open(again), "< hi >< ok >");
    std::string said;
    double cpu = 0;
    kill(serve.pid(), SIGINT);
    EXPECT_EQ(serve.Wait(said, 10, &cpu), 0) << said;
    // A listener that stays readable without being taken from would have
    // spun through the whole test.
    EXPECT_LT(cpu, 1.0);
}

// Descriptors that run out while serve runs (its limit lowered under it,
// so that it has room for more clients than descriptors): it turns
// connections away, rests without spinning once they have gone, and takes
// clients again.
TEST(ServeTest, DescriptorsRunningOutUnderARunningServeCostNoCpuAfterwards) {
    const int port = FreePort();
    AdapterProcess adapter({});
    ServeProcess serve(adapter.device(), {"--socketcand", std::to_string(port)}, {}, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rlimit low{};
    ASSERT_EQ(prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = 24;
    ASSERT_EQ(prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<TcpClient>> clients;
    int welcomed = 0;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<TcpClient>(port));
        welcomed += clients.back()->ReadUntil(">", 300) == "< hi >";
    }
    EXPECT_GT(welcomed, 0);
    EXPECT_LT(welcomed, 40);
    clients.clear();
    // Its rests are over once they have passed: nothing is left to poll for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = ProcessCpuSeconds(serve.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = ProcessCpuSeconds(serve.pid()) - before;
    EXPECT_LT(idle, 0.5) << "a spin takes the whole 2 s";
    TcpClient again(port);
    EXPECT_EQ(Open(again), "< hi >< ok >");
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("out of file descriptors"));
}

// The adapter's lines that are no frame are counted: every one the
// emulator corrupted.
TEST(ServeTest, CountsTheAdaptersLinesItRefused) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA";
    const std::string feed = WriteFile("zarazoz_serve_corrupt_" + std::to_string(getpid()) + ".txt", "123#11AA\n7DF#0201\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "500", "--corrupt", "7"});
    ServeProcess serve(adapter.device(), {"--pty", a}, {a});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    const std::string counts = adapter.Stop();
    const auto at = counts.find("lines corrupted ");
    ASSERT_NE(at, std::string::npos) << counts;
    const std::string corrupted = std::to_string(std::stoul(counts.substr(at + 16)));
    EXPECT_NE(corrupted, "0");
    EXPECT_THAT(said, HasSubstr("lines refused " + corrupted + ")"));
    std::remove(feed.c_str());
    RunShell("rm -rf '" + dir + "'");
}

TEST(ServeTest, BcmModeSendsCyclicallyAndDeliversWhatIsSubscribed) {
    const int port = FreePort();
    AdapterProcess adapter({});  // loopback: cyclic frames come back
    const std::string dir = Folder();
    ServeProcess serve(adapter.device(), {"--socketcand=" + std::to_string(port)}, {}, port);
    TcpClient bcm(port);
    ASSERT_EQ(Open(bcm), "< hi >< ok >");
    bcm.Send("< subscribe 0 0 456 >");
    bcm.Send("< add 0 50000 456 1 01 >");  // every 50 ms
    EXPECT_THAT(bcm.ReadUntil("01 > "), HasSubstr("< frame 456 "));
    bcm.Send("< update 456 1 02 >");
    EXPECT_THAT(bcm.ReadUntil(" 02 > "), HasSubstr(" 02 > "));
    // A subscription with an interval: at most one frame in 200 ms of a
    // frame sent every 20 ms.
    bcm.Send("< subscribe 0 200000 457 >");
    bcm.Send("< add 0 20000 457 1 07 >");
    bcm.ReadUntil("07 >");
    bcm.Clear();
    bcm.ReadUntil("never", 1100);
    std::size_t throttled = 0;
    for (std::size_t at = 0; (at = bcm.ReadUntil("never", 0).find("< frame 457 ", at)) != std::string::npos; ++at) {
        ++throttled;
    }
    EXPECT_GE(throttled, 3u);
    EXPECT_LE(throttled, 7u);
    bcm.Send("< delete 457 >");
    bcm.Send("< delete 456 >");
    bcm.Send("< delete 456 >");
    EXPECT_THAT(bcm.ReadUntil("< error"), HasSubstr("< error no cyclic frame to delete >"));
    bcm.Send("< controlmode >");
    bcm.Send("< statistics 100 >");
    EXPECT_THAT(bcm.ReadUntil("< stat "), ::testing::MatchesRegex(R"((.|\n)*< stat [0-9]+ [1-9][0-9]* [0-9]+ [1-9][0-9]* >(.|\n)*)"));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    RunShell("rm -rf '" + dir + "'");
}

// A client whose answers exceed its queue is read no more until it reads:
// one that floods "< echo >" and never reads costs serve about its queue.
// Memory is the measure, which the sanitizers' own bookkeeping would swamp.
TEST(ServeTest, AClientThatNeverReadsItsAnswersIsReadNoMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "serve's memory is the sanitizer's here";
#endif
    const int port = FreePort();
    AdapterProcess adapter({});
    ServeProcess serve(adapter.device(), {"--socketcand", std::to_string(port)}, {}, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ProcessStatusKiB(serve.pid(), "VmRSS:");
    const int flood = Connect(port);
    ASSERT_GE(flood, 0);
    const std::string open = "< open COM1 >";
    ASSERT_EQ(write(flood, open.data(), open.size()), static_cast<ssize_t>(open.size()));
    fcntl(flood, F_SETFL, fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::string echoes;
    for (int i = 0; i < 8192; ++i) echoes += "< echo >";
    long long written = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3); std::chrono::steady_clock::now() < end;) {
        const ssize_t n = write(flood, echoes.data(), echoes.size());
        if (n > 0) written += n;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long grown = ProcessStatusKiB(serve.pid(), "VmRSS:") - before;
    close(flood);
    // Its queue is 1 MB; what the system holds is the system's.
    EXPECT_LT(grown, 4 * 1024) << "kB, after " << written << " bytes of echoes";
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
}

// An inbox too full for the adapter's next frame drops it and counts it,
// and the adapter's reader goes on: every frame the adapter sent is either
// handed out or counted. The inbox made small for the test.
// An adapter on the network is read by a thread of its own, into an inbox
// that drops and counts what does not fit; a serial one is waited on beside
// the clients and read no faster than they are served, so that its frames
// wait on the line and none is dropped in serve. Either way every frame is
// handed on or counted.
TEST(ServeTest, TheAdaptersFramesAreHandedOnOrCountedWhateverItsPort) {
    struct Case {
        std::vector<std::string> adapter;
        bool drops;
    };
    const std::string feed = WriteFile("zarazoz_inbox_" + std::to_string(getpid()) + ".txt", "123#1122334455667788\n");
    for (const Case& c : {Case{{"--listen", "0"}, true}, Case{{}, false}}) {
        std::vector<std::string> args = c.adapter;
        args.insert(args.end(), {"--feed", feed, "--repeat", "100000"});
        AdapterProcess adapter(args);
        SCOPED_TRACE(adapter.device());
        const int port = FreePort();
        setenv("ZARAZOZ232_SERVE_INBOX", "8", 1);
        ServeProcess serve(adapter.device(), {"--socketcand", std::to_string(port)}, {}, port);
        unsetenv("ZARAZOZ232_SERVE_INBOX");
        std::vector<std::unique_ptr<TcpClient>> raw;
        for (int i = 0; i < 8; ++i) {
            raw.push_back(std::make_unique<TcpClient>(port));
            Open(*raw.back());
            raw.back()->Send("< rawmode >");
        }
        for (int i = 0; i < 200; ++i) {
            const std::string counts = adapter.Counts();
            if (counts.find("frames sent 100000,") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // What the line still holds reaches serve (a slow build takes a while).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::string said;
        EXPECT_EQ(serve.Stop(said), 0) << said;
        const auto at = said.find("frames from the adapter ");
        ASSERT_NE(at, std::string::npos) << said;
        const unsigned long handed = std::stoul(said.substr(at + 24));
        const unsigned long dropped = std::stoul(said.substr(said.find("(dropped ", at) + 9));
        if (c.drops) {
            EXPECT_GT(dropped, 0u) << said;
        } else {
            EXPECT_EQ(dropped, 0u) << said;
        }
        EXPECT_EQ(handed + dropped, 100000u) << said;
    }
    std::remove(feed.c_str());
}

// A job far faster than a slow line: serve sends it as often as the
// adapter takes it and no more, so nothing of it piles up in serve, and
// the client's commands are still read.
TEST(ServeTest, ACyclicJobFasterThanTheLineGoesAtTheLinesPace) {
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback", "--take-rate", "200"});
    ServeProcess serve(adapter.device(), {"--socketcand=" + std::to_string(port)}, {}, port);
    TcpClient bcm(port);
    ASSERT_EQ(Open(bcm), "< hi >< ok >");
    bcm.Send("< add 0 1 124 1 11 >");  // every microsecond
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    bcm.Send("< echo >");
    EXPECT_THAT(bcm.ReadUntil("< echo >", 5000), HasSubstr("< echo >"));
    EXPECT_THAT(bcm.ReadUntil("never", 300), ::testing::Not(HasSubstr("error")));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    // What waited for the line when serve stopped is counted as refused:
    // one frame of the job at most.
    const auto at = said.rfind("socketcand 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_THAT(said.substr(at, said.find('\n', at) - at),
                ::testing::MatchesRegex("socketcand 127.0.0.1:[0-9]+: received [0-9]+, sent 0, dropped 0, refused [01]"));
}

// However many cyclic frames a client has, at most a bounded number of
// its frames wait for the adapter: the others skip their turn.
TEST(ServeTest, AtMostABoundedNumberOfAClientsFramesWaitForTheAdapter) {
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback", "--take-rate", "100"});
    ServeProcess serve(adapter.device(), {"--socketcand=" + std::to_string(port)}, {}, port);
    TcpClient bcm(port);
    ASSERT_EQ(Open(bcm), "< hi >< ok >");
    std::string jobs;
    for (int id = 0; id < 1500; ++id) {
        char add[48];
        std::snprintf(add, sizeof add, "< add 0 1 %X 1 11 >", id);
        jobs += add;
    }
    bcm.Send(jobs);
    bcm.Send("< echo >");
    EXPECT_THAT(bcm.ReadUntil("< echo >", 5000), HasSubstr("< echo >"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    // What waited when serve stopped is counted as refused: the bound, and
    // the 64 handed to the adapter's line besides.
    const auto at = said.find(", refused ", said.rfind("socketcand 127.0.0.1:"));
    ASSERT_NE(at, std::string::npos) << said;
    const unsigned long waited = std::stoul(said.substr(at + 10));
    EXPECT_LE(waited, 1024u + 64u) << said;
    EXPECT_GE(waited, 900u) << said;
}

// A delete ends the job at once, and what the job handed over is what the
// adapter received.
TEST(ServeTest, ACyclicJobEndsAtItsDelete) {
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--socketcand=" + std::to_string(port)}, {}, port);
    TcpClient bcm(port);
    ASSERT_EQ(Open(bcm), "< hi >< ok >");
    bcm.Send("< add 0 1 124 1 11 >");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bcm.Send("< delete 124 >< echo >");
    EXPECT_THAT(bcm.ReadUntil("< echo >", 5000), HasSubstr("< echo >"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    const std::string adapter_counts = adapter.Stop();
    const auto got = adapter_counts.find("frames received ");
    ASSERT_NE(got, std::string::npos) << adapter_counts;
    const unsigned long received = std::stoul(adapter_counts.substr(got + 16));
    EXPECT_GT(received, 10u);
    EXPECT_THAT(said, HasSubstr(": received " + std::to_string(received) + ", sent 0, dropped 0, refused 0"));
}

// "shared: ..." is said once it is true: a port already taken fails
// before it, with the reason alone.
TEST(ServeTest, APortAlreadyTakenIsSaidAndNothingIsAnnouncedShared) {
    const int port = FreePort();
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    AdapterProcess adapter({});
    const ToolRun r = Tool(adapter.device(), "serve --socketcand " + std::to_string(port));
    close(taken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "zarazoz232: serve: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use\n");
}

TEST(ServeTest, ReadOnlyRefusesEverySend) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA";
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--read-only", "--pty", a, "--socketcand=" + std::to_string(port)}, {a}, port);
    TcpClient c(port);
    Open(c);
    c.Send("< send 123 1 11 >");
    EXPECT_THAT(c.ReadUntil("error"), HasSubstr("< error read-only: this server sends nothing onto the bus >"));
    EXPECT_EQ(RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send 123#11 2>&1").status, 0);
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(said, HasSubstr("pty " + a + ": received 0, sent 0, dropped 0, refused 1"));
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 0,"));
    RunShell("rm -rf '" + dir + "'");
}

// The bus monitor's HTTP in every shape a client may send it: cut into
// single bytes, chunked, garbage, too long. Each gets its answer and the
// page's stream beside them goes on (run under the sanitizers too).
TEST(ServeTest, BrowserRequestsOfEveryShapeAreAnsweredAndHurtNobody) {
#if !defined(ZARAZOZ_TEST_HTTP)
    GTEST_SKIP() << "this build's serve has no --http";
#endif
    const int port = FreePort();
    AdapterProcess adapter({"--no-loopback"});
    ServeProcess serve(adapter.device(), {"--http", std::to_string(port)}, {}, port);
    TcpClient stream(port);
    stream.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string hello = stream.ReadUntil("}\n\n");
    ASSERT_THAT(hello, HasSubstr("Content-Type: text/event-stream"));
    const auto at = hello.find("\"session\":\"") + 11;
    const std::string session = hello.substr(at, hello.find('"', at) - at);

    TcpClient bytewise(port);
    for (const char c : std::string("GET /page.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        bytewise.Send(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_THAT(bytewise.ReadUntil("}\n", 3000), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(bytewise.closed());

    // A frame sent as the page sends it, its body framed as given: answered
    // once the adapter took it, and on the page's stream.
    const auto send = [&](const std::string& framed_body, const std::string& frame, const std::string& on_stream) {
        TcpClient c(port);
        c.Send("POST /send HTTP/1.1\r\nHost: localhost\r\nX-Zarazoz232-Session: " + session + "\r\n" + framed_body);
        EXPECT_THAT(c.ReadUntil("sent " + frame + "\n"), HasSubstr("\r\n\r\nsent " + frame + "\n"));
        EXPECT_THAT(stream.ReadUntil(on_stream), HasSubstr(on_stream));
    };
    send("Transfer-Encoding: chunked\r\n\r\n4\r\n123#\r\n4\r\n11AA\r\n0\r\n\r\n", "123#11AA", " 123 2 11AA\n");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"POST /send HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
         "HTTP/1.1 4"},
        {std::string("GET /\0\xff\xfe HTTP/1.1\r\n\r\n", 22), "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
    };
    for (const auto& [request, answer] : bad) {
        TcpClient c(port);
        c.Send(request);
        EXPECT_THAT(c.ReadUntil("\r\n"), ::testing::StartsWith(answer)) << request.substr(0, 60);
        EXPECT_TRUE(c.closed());
    }
    // HTTP's small points: one Host only, HEAD answered without a body, a
    // client's bytes said back as text.
    const std::vector<std::pair<std::string, std::string>> exact = {
        {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "a request names its host once\n"},
        {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: localhost\r\n\r\n", "no such page: /caf\\xC3\\xA9\n"},
        {"HEAD /events HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
    };
    for (const auto& [request, body] : exact) {
        TcpClient c(port);
        c.Send(request);
        const std::string got = c.ReadUntil("never", 1000);
        const auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        EXPECT_EQ(got.substr(head_end + 4), body) << request.substr(0, 40);
        EXPECT_TRUE(c.closed());
    }
    // The stream noticed nothing: the next frame reaches it.
    send("Content-Length: 6\r\n\r\n7FF#01", "7FF#01", " 7FF 1 01\n");
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    EXPECT_THAT(adapter.Stop(), HasSubstr("frames received 2,"));
}

// The bus monitor's guards under traffic: only an address is taken for an
// IP literal by the rebinding guard, a plain answer never gathers the
// bus's frames (only a page's stream does), and a connection without a
// whole request within 10 s is closed.
TEST(ServeTest, TheMonitorsGuardsHoldUnderTraffic) {
#if !defined(ZARAZOZ_TEST_HTTP)
    GTEST_SKIP() << "this build's serve has no --http";
#endif
    const int port = FreePort();
    const std::string feed = WriteFile("zarazoz_http_guards_" + std::to_string(getpid()) + ".txt", "123#1122334455667788\n");
    AdapterProcess adapter({"--feed", feed, "--repeat", "1000000", "--rate", "5000"});
    ServeProcess serve(adapter.device(), {"--http", std::to_string(port)}, {}, port);
    TcpClient silent(port);
    TcpClient partial(port);
    partial.Send("GET / HTTP/1.1\r\nHost: local");
    struct Case {
        std::string host;
        bool answered;
    };
    for (const Case& c : {Case{"10.0.0.7:8080", true}, Case{"[::1]", true}, Case{"127.0.0.1", true},
                          Case{"evil1.example", false}, Case{"1evil.example", false}, Case{"1.example", false},
                          Case{"127.0.0.1.evil.example", false}}) {
        TcpClient asking(port);
        asking.Send("GET /page.css HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        const std::string got = asking.ReadUntil("never", 2000);
        EXPECT_THAT(got, ::testing::StartsWith(c.answered ? "HTTP/1.1 200 OK" : "HTTP/1.1 421")) << c.host;
        // The answer and nothing after it, however busy the bus.
        EXPECT_THAT(got, ::testing::Not(HasSubstr("data: "))) << c.host;
        const auto length_at = got.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos) << got.substr(0, 300);
        const auto body_at = got.find("\r\n\r\n");
        EXPECT_EQ(got.size() - body_at - 4, std::stoul(got.substr(length_at + 16))) << c.host;
    }
    // Ten seconds without a whole request: answered 408 and closed.
    EXPECT_THAT(silent.ReadUntil("\r\n", 14000), ::testing::StartsWith("HTTP/1.1 408"));
    EXPECT_THAT(partial.ReadUntil("\r\n", 2000), ::testing::StartsWith("HTTP/1.1 408"));
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(partial.closed());
    std::string said;
    EXPECT_EQ(serve.Stop(said), 0) << said;
    std::remove(feed.c_str());
}

TEST(ServeTest, AVanishedAdapterEndsItOrWithReconnectIsOpenedAgain) {
    const std::string dir = Folder();
    const std::string a = dir + "/canA", link = dir + "/adapter";
    {
        auto adapter = std::make_unique<AdapterProcess>(std::vector<std::string>{"--link", link});
        ServeProcess serve(link, {"--pty", a}, {a});
        adapter->Kill();
        std::string said;
        EXPECT_EQ(serve.Wait(said), 1) << said;
        EXPECT_THAT(said, HasSubstr("the port failed: the device went away"));
        EXPECT_FALSE(Exists(a));
    }
    // A fresh name: the kernel may take a moment to drop the dead device.
    const std::string again = link + "2";
    auto adapter = std::make_unique<AdapterProcess>(std::vector<std::string>{"--link", again});
    ServeProcess serve(again, {"--pty", a, "--reconnect"}, {a});
    adapter->Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Exists(a)) << "the host's port stays";
    // Plugged back: a new adapter behind the same name, as a device node
    // comes back when a USB adapter is plugged in again.
    adapter = std::make_unique<AdapterProcess>(std::vector<std::string>{});
    ASSERT_TRUE(adapter->running());
    ASSERT_EQ(RunShell("ln -sfn '" + adapter->device() + "' '" + again + ".new' && mv -T '" + again + ".new' '" +
                       again + "'")
                  .status,
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const ToolRun r = RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + a + "' send -w 2000 123#11 2>&1");
    EXPECT_EQ(r.output, "  canA  123   [1]  11\n");
    std::string said;
    EXPECT_EQ(serve.Stop(said, SIGTERM), 0) << said;
    EXPECT_THAT(said, HasSubstr("the adapter is gone; it is opened again as soon as it is back"));
    EXPECT_THAT(said, HasSubstr("the adapter is back"));
    RunShell("rm -rf '" + dir + "'");
}

TEST(ServeTest, EachStopSignalClosesTheClientsAndRemovesTheLinks) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string dir = Folder();
        const std::string a = dir + "/canA";
        AdapterProcess adapter({});
        ServeProcess serve(adapter.device(), {"--pty", a}, {a});
        ASSERT_TRUE(Exists(a));
        std::string said;
        EXPECT_EQ(serve.Stop(said, signal), 0) << signal << ": " << said;
        EXPECT_THAT(said, HasSubstr("frames from the adapter 0 (dropped 0, lines refused 0), to the adapter 0")) << signal;
        EXPECT_FALSE(Exists(a)) << signal;
        RunShell("rm -rf '" + dir + "'");
    }
}

}  // namespace
}  // namespace testsupport
