// serve measured, all in one run so that the figures compare:
//   rate       frames a host receives through one of serve's pseudo-terminals,
//              against a host reading the emulator directly
//   clients    4 pseudo-terminal hosts and 4 socketcand clients at once,
//              beside a 9th host that never reads
//   truth      a host and a socketcand client flooding at once: what the
//              adapter received against what a listener saw
//   burst      4 M frames as fast as the adapter's line goes, 8 clients:
//              serve's peak memory and each host's share
//   hostile    an echo flood never read, a slow reader and a BCM job at 1 us: what each costs
//   32 clients at 200,000 frames/s: every reading client gets every frame
//   latency    from the adapter's write to a host's Read returning, through
//              serve and directly
//   CPU        serve's CPU time per forwarded frame
// Each figure with a goal says whether it met it.
#include <fcntl.h>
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

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// A process's own memory now, in kB: what it allocated (RssAnon), not the
// pages of shared libraries it happened to touch first.
long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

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

bool ServeListening(int port) {
    const int fd = testsupport::Connect(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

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
    const int port = testsupport::FreePort();
    Spawned serve({"serve", "--pty", link, "--listen", std::to_string(port)}, adapter.device());
    if (!WaitFor(link)) std::exit(1);
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double over_tcp = 0;
    {
        Host host;
        if (!host.Open(link) || !host.Rate(frames, through)) {
            std::fprintf(stderr, "the host on serve's pseudo-terminal got no frames\n");
            std::exit(1);
        }
        host.m.Close();
    }
    {
        Host host;
        if (!host.Open("socket://127.0.0.1:" + std::to_string(port)) || !host.Rate(frames, over_tcp)) {
            std::fprintf(stderr, "the host on serve's --listen got no frames\n");
            std::exit(1);
        }
        host.m.Close();
    }
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    const unsigned long long forwarded = CountAfter(said, "frames from the adapter");
    std::printf("One host, %d frames of 8 bytes from a feeding emulator:\n", frames);
    std::printf("  directly            %10.0f frames/s\n", direct);
    std::printf("  through serve       %10.0f frames/s\n", through);
    std::printf("  serve / direct      %.2f   (goal: at least 0.5: %s)\n", through / direct, Verdict(through / direct >= 0.5));
    std::printf("  a host over --listen (socket://) %10.0f frames/s, %.2f of the pseudo-terminal host's"
                "   (goal: at least 0.5: %s)\n",
                over_tcp, over_tcp / through, Verdict(over_tcp / through >= 0.5));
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
    int quiet_ms = 3000;       // ends after this long without a frame
    int pause_us = 0;          // between reads: a slow reader
    std::atomic<long> received{0}, lost{0};
    int fd = -1;  // open until it goes, so that serve's last words count it
    ~Counter() {
        if (fd >= 0) close(fd);
    }
    void Run() {
        fd = testsupport::Connect(port);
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
            if (poll(&p, 1, quiet_ms) <= 0) break;
            if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            const ssize_t n = read(fd, buf, pause_us ? 1024 : sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (std::size_t end; (end = pending.find('>', at)) != std::string::npos; at = end + 1) {
                // " < frame 002 SECONDS.MICROS XX00112233445566 >"; nothing else counts
                const std::size_t start = pending.rfind('<', end);
                if (start == std::string::npos || start < at || pending.compare(start, 8, "< frame ") != 0) continue;
                const std::size_t data = pending.rfind(' ', end - 2);
                if (data == std::string::npos || data < start || end - data < 3) continue;
                const int got = std::stoi(pending.substr(data + 1, 2), nullptr, 16);
                if (expected >= 0 && got != expected) lost += (got - expected + 256) % 256;
                expected = (got + 1) % 256;
                ++received;
            }
            pending.erase(0, at);
        }
    }
};

std::thread CounterThread(Counter& c) { return std::thread([&c] { c.Run(); }); }

// A host's last line of output, once it has ended.
std::string LastWords(Spawned& host, const std::string& output) {
    std::string said;
    double cpu = 0;
    host.Wait(30, said, cpu);
    std::ifstream in(output);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

// `n` socketcand clients counting `frames` each, all reading at once until
// they have them or the bus goes quiet.
std::vector<std::unique_ptr<Counter>> CountAtOnce(int port, int frames, int n) {
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        counters.push_back(std::make_unique<Counter>());
        counters.back()->port = port;
        counters.back()->frames = frames;
        threads.push_back(CounterThread(*counters.back()));
    }
    for (auto& t : threads) t.join();
    return counters;
}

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
    const auto counters = CountAtOnce(port, frames, 4);
    std::printf("8 clients at once, %d frames each at %d frames/s, beside a 9th that never reads:\n", frames, rate);
    for (int i = 0; i < 4; ++i) {
        const std::string last = LastWords(*hosts[static_cast<std::size_t>(i)], outputs[static_cast<std::size_t>(i)]);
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



// A host and a socketcand client flooding at once: the adapter must receive
// exactly what they sent, and a listener see exactly that.
void MeasureTruth(const std::string& dir) {
    AdapterProcess adapter({"--no-loopback"});
    const int port = testsupport::FreePort();
    const std::string host = dir + "/truth_host", listener = dir + "/truth_listener";
    Spawned serve({"serve", "--pty", host, "--pty", listener, "--socketcand", std::to_string(port)}, adapter.device());
    WaitFor(host);
    WaitFor(listener);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = dir + "/truth.out";
    Spawned dump({"-p", listener, "dump", "-L", "-n", "120000", "-T", "10000"}, "", out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = testsupport::Connect(port);
    std::string sends = "< open COM1 >";
    for (int i = 0; i < 20000; ++i) sends += "< send 321 1 11 >";
    std::thread client([&] { (void)!write(fd, sends.data(), sends.size()); });
    testsupport::RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + host + "' gen -g 0 -I 123 -n 100000 >/dev/null 2>&1");
    client.join();
    std::string said;
    double cpu = 0;
    dump.Wait(60, said, cpu);
    close(fd);
    unsigned long long seen = 0;
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) ++seen;
    Stop(serve, said, cpu);
    const std::string counts = adapter.Stop();
    const unsigned long long taken = CountAfter(counts, "frames received");
    std::printf("Bus truth, 100000 frames from a host (gen -g 0) and 20000 < send >s at once:\n");
    std::printf("  the adapter received  %llu   (goal: exactly 120000: %s)\n", taken, Verdict(taken == 120000));
    std::printf("  a listener saw        %llu   (goal: exactly what the adapter received: %s)\n", seen,
                Verdict(seen == taken));
}

// 4 M frames as fast as the line goes through 4 hosts and 4 socketcand
// clients: serve's memory stays bounded and each host gets its share.
void MeasureBurst(const std::string& dir, int frames) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", std::to_string(frames / 256)});
    const int port = testsupport::FreePort();
    std::vector<std::string> args{"serve", "--socketcand", std::to_string(port)};
    for (int i = 0; i < 4; ++i) args.insert(args.end(), {"--pty", dir + "/burst" + std::to_string(i)});
    // serve opens the adapter, and the feed starts, once every host is there.
    std::vector<std::unique_ptr<Spawned>> hosts;
    std::vector<std::string> outputs;
    Spawned serve(args, adapter.device());
    for (int i = 0; i < 4; ++i) WaitFor(dir + "/burst" + std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        outputs.push_back(dir + "/burst" + std::to_string(i) + ".out");
        hosts.push_back(std::make_unique<Spawned>(
            std::vector<std::string>{"-p", dir + "/burst" + std::to_string(i), "sequence", "-r"}, "", outputs.back()));
    }
    const auto counters = CountAtOnce(port, frames, 4);
    std::printf("A burst of %d frames as fast as the line goes, 4 hosts and 4 socketcand clients:\n", frames);
    long least = frames;
    for (int i = 0; i < 4; ++i) {
        kill(hosts[static_cast<std::size_t>(i)]->pid, SIGINT);
        const std::string last = LastWords(*hosts[static_cast<std::size_t>(i)], outputs[static_cast<std::size_t>(i)]);
        const long got = static_cast<long>(CountAfter(last, "received"));
        least = std::min(least, got);
        std::printf("  pty host %d           %5.1f %% of the frames (%s)\n", i, 100.0 * got / frames, last.c_str());
    }
    for (int i = 0; i < 4; ++i) {
        std::printf("  socketcand client %d  %5.1f %% of the frames\n", i,
                    100.0 * counters[static_cast<std::size_t>(i)]->received.load() / frames);
    }
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    std::printf("  each host's least share  %.1f %%   (goal: at least 5 %%: %s)\n", 100.0 * least / frames,
                Verdict(least * 20 >= frames));
    std::printf("  serve's peak resident    %.1f MB   (goal: under 24 MB: %s)\n", serve.peak_kb / 1024.0,
                Verdict(serve.peak_kb < 24 * 1024));
    const auto at = said.find("frames from the adapter");
    if (at != std::string::npos) std::printf("  serve's count            %s\n", said.substr(at, said.find('\n', at) - at).c_str());
}

// Hostile and careless clients: one that floods "< echo >" and never reads,
// one that reads steadily but slower than the bus. Each may cost serve
// about its queue (256 kB) of its own memory; the sockets' buffers are the
// kernel's.
void MeasureHostile(const std::string& dir) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "20000"});
    const int port = testsupport::FreePort();
    Spawned serve({"serve", "--socketcand", std::to_string(port)}, adapter.device());
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ResidentKb(serve.pid);
    constexpr long kQueueKb = 256;

    // The echo flood: as much as serve takes in 3 s.
    const int flood = testsupport::Connect(port);
    const std::string open = "< open COM1 >";
    (void)!write(flood, open.data(), open.size());
    fcntl(flood, F_SETFL, fcntl(flood, F_GETFL) | O_NONBLOCK);
    std::string echoes;
    for (int i = 0; i < 8192; ++i) echoes += "< echo >";
    unsigned long long flooded = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
        const ssize_t n = write(flood, echoes.data(), echoes.size());
        if (n > 0) flooded += static_cast<unsigned long long>(n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long after_flood = ResidentKb(serve.pid);

    // The slow reader: rawmode at 20,000 frames/s, read 1 kB every 2 ms (about a third of the bus).
    Counter slow;
    slow.port = port;
    slow.frames = 1 << 30;
    slow.quiet_ms = 500;
    slow.pause_us = 2000;
    std::thread reader = CounterThread(slow);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long after_slow = ResidentKb(serve.pid);

    // A BCM job every microsecond from a client that never reads: the line
    // sets its pace, whatever it asks.
    const int job = testsupport::Connect(port);
    const std::string add = "< open COM1 >< add 0 1 124 1 11 >";
    (void)!write(job, add.data(), add.size());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after_job = ResidentKb(serve.pid);
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    reader.join();
    close(flood);
    close(job);
    std::printf("Hostile clients (serve's own memory %.1f MB before):\n", before / 1024.0);
    std::printf("  an echo flood never read: %.1f MB written in 3 s, serve +%ld kB   (goal: about its queue, "
                "%ld kB, at most twice that: %s)\n",
                flooded / 1e6, after_flood - before, kQueueKb, Verdict(after_flood - before <= 2 * kQueueKb));
    std::printf("  a slow reader: read %ld frames in 5 s, serve +%ld kB more   (goal: about its queue, at most twice: %s)\n",
                slow.received.load(), after_slow - after_flood, Verdict(after_slow - after_flood <= 2 * kQueueKb));
    std::printf("  a BCM job at 1 us never read: 3 s, serve +%ld kB more   (goal: about its queue, at most twice: %s)\n",
                after_job - after_slow, Verdict(after_job - after_slow <= 2 * kQueueKb));
}

// 32 socketcand clients at 200,000 frames/s: each that reads gets every frame.
void MeasureMany(const std::string& dir, int frames, int clients) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "200000"});
    const int port = testsupport::FreePort();
    Spawned serve({"serve", "--socketcand", std::to_string(port)}, adapter.device());
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto counters = CountAtOnce(port, frames, clients);
    long fewest = frames, lost = 0;
    for (const auto& c : counters) {
        fewest = std::min(fewest, c->received.load());
        lost += c->lost.load();
    }
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    const unsigned long long forwarded = CountAfter(said, "frames from the adapter");
    std::printf("%d socketcand clients at 200000 frames/s, %d frames each:\n", clients, frames);
    std::string losers;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (counters[i]->lost) losers += " " + std::to_string(i) + ":" + std::to_string(counters[i]->lost.load());
    }
    if (!losers.empty()) std::printf("  clients that lost frames (client:lost)%s\n", losers.c_str());
    std::printf("  fewest received %ld, lost in all %ld   (goal: every frame to every client: %s)\n", fewest, lost,
                Verdict(fewest == frames && lost == 0));
    std::printf("  serve's CPU      %.0f ns per frame it forwarded to them all\n",
                forwarded ? cpu / static_cast<double>(forwarded) * 1e9 : 0.0);
    const auto at = said.find("frames from the adapter");
    if (at != std::string::npos) std::printf("  serve's count    %s\n", said.substr(at, said.find('\n', at) - at).c_str());
    unsigned long long dropped = 0;
    for (std::size_t d = said.find(", dropped "); d != std::string::npos; d = said.find(", dropped ", d + 1)) {
        dropped += std::stoull(said.substr(d + 10));
    }
    std::printf("  dropped by serve for its clients: %llu\n", dropped);
    std::printf("  the emulator's count  %s\n", adapter.Stop().c_str());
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
    std::printf("  added by serve   p99 %.1f us   (goal: under 1000: %s)\n", p(through, 99) - p(direct, 99),
                Verdict(p(through, 99) - p(direct, 99) < 1000));
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 100000, burst = 4 << 20;
    std::string only;
    int clients = 32;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (a == "--burst" && i + 1 < argc) {
            burst = std::max(256, std::atoi(argv[++i]));
        } else if (a == "--clients" && i + 1 < argc) {
            clients = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: serve_bench [--frames N] [--burst N] "
                                 "[--clients N] [--only rate|clients|truth|burst|hostile|many|latency]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is there
    const std::string dir = Folder();
    const auto wanted = [&](const char* name) { return only.empty() || only == name; };
    if (wanted("rate")) MeasureRate(dir, frames);
    if (wanted("clients")) MeasureClients(dir, std::max(1000, frames / 5), 10000);
    if (wanted("truth")) MeasureTruth(dir);
    if (wanted("burst")) MeasureBurst(dir, burst);
    if (wanted("hostile")) MeasureHostile(dir);
    if (wanted("many")) MeasureMany(dir, std::max(1000, frames * 2), clients);
    if (wanted("latency")) MeasureLatency(dir, 5000);
    testsupport::RunShell("rm -rf '" + dir + "'");
    return 0;
}
