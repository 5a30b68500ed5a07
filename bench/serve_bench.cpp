// serve measured, all in one run so that the figures compare:
//   rate       frames a host receives through one of serve's pseudo-terminals,
//              against a host reading the emulator directly
//   clients    4 pseudo-terminal hosts and 4 socketcand clients at once,
//              beside a 9th host that never reads
//   latency    from the adapter's write to a host's Read returning, through
//              serve and directly
//   CPU        serve's CPU time per forwarded frame
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_process.h"
#include "module_harness.h"
#include "raw_pty.h"
#include "tcp_port.h"
#include "tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::AdapterProcess;
using testsupport::Spawned;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Folder() {
    const std::string dir = "/tmp/zarazoz_serve_bench_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

bool WaitFor(const std::string& path) {
    struct stat st {};
    for (int i = 0; i < 1000; ++i) {
        if (lstat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// 256 frames of 8 bytes whose first byte counts, as sequence -r checks them.
std::string CountingFeed(const std::string& dir) {
    const std::string path = dir + "/counting.txt";
    std::ofstream out(path);
    for (int i = 0; i < 256; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "002#%02X00112233445566\n", i);
        out << line;
    }
    return path;
}

struct Host {
    testsupport::Module m{testsupport::InstalledLib()};
    bool Open(const std::string& device) {
        setenv("DEVO232_COM1", device.c_str(), 1);
        return m.loaded() && m.Open(5, 115200) == 0;
    }
    // Frames per second over `frames` frames; false if they stopped coming.
    bool Rate(int frames, double& rate) {
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            ZarazozMessage msg{};
            if (m.Read(&msg, 2000) != 0) return false;
        }
        rate = frames / Seconds(Clock::now() - start);
        return true;
    }
};

unsigned long long CountAfter(const std::string& text, const std::string& name) {
    const auto at = text.find(name + " ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
}

int Stop(Spawned& serve, std::string& said, double& cpu) {
    kill(serve.pid, SIGINT);
    return serve.Wait(10, said, cpu);
}

void MeasureRate(const std::string& dir, int frames) {
    const std::string feed = CountingFeed(dir);
    double direct = 0, through = 0;
    {
        AdapterProcess adapter({"--feed", feed, "--repeat", "100000"});
        Host host;
        if (!host.Open(adapter.device()) || !host.Rate(frames, direct)) {
            std::fprintf(stderr, "the direct host got no frames\n");
            std::exit(1);
        }
        host.m.Close();
    }
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000"});
    const std::string link = dir + "/rate";
    Spawned serve({"serve", "--pty", link}, adapter.device());
    if (!WaitFor(link)) std::exit(1);
    Host host;
    if (!host.Open(link) || !host.Rate(frames, through)) {
        std::fprintf(stderr, "the host on serve's pseudo-terminal got no frames\n");
        std::exit(1);
    }
    host.m.Close();
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    const unsigned long long forwarded = CountAfter(said, "frames from the adapter");
    std::printf("One host, %d frames of 8 bytes from a feeding emulator:\n", frames);
    std::printf("  directly            %10.0f frames/s\n", direct);
    std::printf("  through serve       %10.0f frames/s\n", through);
    std::printf("  serve / direct      %.2f   (goal: at least 0.5)\n", through / direct);
    std::printf("  serve's CPU         %.0f ns per frame it forwarded (%llu frames)\n",
                forwarded ? cpu / static_cast<double>(forwarded) * 1e9 : 0.0, forwarded);
    // Before the host opened, and whenever it fell behind the feed, its
    // queue filled: what serve dropped for it is its own.
    const auto at = said.find("pty " + link + ":");
    if (at != std::string::npos) std::printf("  serve's count       %s\n", said.substr(at, said.find('\n', at) - at).c_str());
}

// A socketcand client that checks the counting byte of every frame.
struct Counter {
    int port;
    int frames;
    std::atomic<long> received{0}, lost{0};
    void Run() {
        const int fd = testsupport::Connect(port);
        if (fd < 0) return;
        const auto say = [&](const char* m) { (void)!write(fd, m, std::strlen(m)); };
        char buf[65536];
        const auto read_until = [&](const char* what) {
            std::string got;
            while (got.find(what) == std::string::npos) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) return;
                got.append(buf, static_cast<std::size_t>(n));
            }
        };
        read_until("< hi >");
        say("< open COM1 >");
        read_until("< ok >");
        say("< rawmode >");
        read_until("< ok >");
        std::string pending;
        int expected = -1;
        while (received < frames) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (std::size_t end; (end = pending.find('>', at)) != std::string::npos; at = end + 1) {
                // "< frame 002 SECONDS.MICROS XX00112233445566 "
                const std::size_t data = pending.rfind(' ', end - 2);
                if (data == std::string::npos || data < at) continue;
                const int got = std::stoi(pending.substr(data + 1, 2), nullptr, 16);
                if (expected >= 0 && got != expected) lost += (got - expected + 256) % 256;
                expected = (got + 1) % 256;
                ++received;
            }
            pending.erase(0, at);
        }
        close(fd);
    }
};

void MeasureClients(const std::string& dir, int frames, int rate) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", std::to_string(rate)});
    const int port = testsupport::FreePort();
    std::vector<std::string> args{"serve", "--socketcand=" + std::to_string(port)};
    for (int i = 0; i < 5; ++i) args.insert(args.end(), {"--pty", dir + "/host" + std::to_string(i)});
    Spawned serve(args, adapter.device());
    for (int i = 0; i < 5; ++i) WaitFor(dir + "/host" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Four hosts check the sequence themselves; host4 never reads.
    std::vector<std::string> outputs;
    std::vector<std::unique_ptr<Spawned>> hosts;
    for (int i = 0; i < 4; ++i) {
        outputs.push_back(dir + "/host" + std::to_string(i) + ".out");
        hosts.push_back(std::make_unique<Spawned>(
            std::vector<std::string>{"-p", dir + "/host" + std::to_string(i), "sequence", "-r", "-n",
                                     std::to_string(frames)},
            "", outputs.back()));
    }
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        counters.push_back(std::make_unique<Counter>());
        counters.back()->port = port;
        counters.back()->frames = frames;
        threads.emplace_back([c = counters.back().get()] { c->Run(); });
    }
    for (auto& t : threads) t.join();
    std::printf("8 clients at once, %d frames each at %d frames/s, beside a 9th that never reads:\n", frames, rate);
    for (int i = 0; i < 4; ++i) {
        std::string said;
        double cpu = 0;
        hosts[static_cast<std::size_t>(i)]->Wait(30, said, cpu);
        std::ifstream in(outputs[static_cast<std::size_t>(i)]);
        std::string line, last;
        while (std::getline(in, line)) last = line;
        std::printf("  pty host %d         %s\n", i, last.c_str());
    }
    for (int i = 0; i < 4; ++i) {
        std::printf("  socketcand client %d received %ld, lost %ld\n", i, counters[static_cast<std::size_t>(i)]->received.load(),
                    counters[static_cast<std::size_t>(i)]->lost.load());
    }
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    const auto at = said.find("pty " + dir + "/host4:");
    std::printf("  the 9th (serve's count)  %s\n",
                at == std::string::npos ? "?" : said.substr(at, said.find('\n', at) - at).c_str());
}

std::vector<double> Latencies(const std::string& device, testsupport::RawPty& adapter, int rounds) {
    Host host;
    std::vector<double> us;
    if (!host.Open(device)) return us;
    const std::string line = ":0201230011AA1F\r";
    for (int i = 0; i < rounds; ++i) {
        const auto written = Clock::now();
        adapter.Send(line);
        ZarazozMessage m{};
        if (host.m.Read(&m, 2000) != 0) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - written).count());
    }
    host.m.Close();
    std::sort(us.begin(), us.end());
    return us;
}

void MeasureLatency(const std::string& dir, int rounds) {
    // The test's own adapter on a bare pseudo-terminal, answering U.
    testsupport::RawPty adapter;
    std::atomic<bool> done{false};
    std::thread answer([&] {
        while (!done) {
            if (adapter.Receive(50).find('U') != std::string::npos) adapter.Send("U");
        }
    });
    const std::vector<double> direct = Latencies(adapter.device(), adapter, rounds);
    const std::string link = dir + "/latency";
    Spawned serve({"serve", "--pty", link}, adapter.device());
    WaitFor(link);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<double> through = Latencies(link, adapter, rounds);
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    done = true;
    answer.join();
    if (direct.empty() || through.empty()) {
        std::fprintf(stderr, "no latency measured\n");
        return;
    }
    const auto p = [](const std::vector<double>& v, int pct) { return v[v.size() * pct / 100]; };
    std::printf("Latency, adapter write to a host's Read return (%d frames):\n", rounds);
    std::printf("  directly         median %7.1f us, p99 %7.1f us\n", p(direct, 50), p(direct, 99));
    std::printf("  through serve    median %7.1f us, p99 %7.1f us\n", p(through, 50), p(through, 99));
    std::printf("  added by serve   p99 %.1f us   (goal: under 1000)\n", p(through, 99) - p(direct, 99));
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: serve_bench [--frames N]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = Folder();
    MeasureRate(dir, frames);
    MeasureClients(dir, std::max(1000, frames / 5), 10000);
    MeasureLatency(dir, 5000);
    testsupport::RunShell("rm -rf '" + dir + "'");
    return 0;
}
