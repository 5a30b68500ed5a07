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
//   trickle    frames one a write at 10,000/s, as a serial line delivers
//              them: serve's CPU a frame beside a dump on the adapter itself
//   spread     at 1,000 and 10,000 frames/s, how late each frame reaches
//              1, 8 and 32 clients of every kind (p50, p99)
//   intake     how fast serve takes a flood from its adapter, beside a raw
//              reader of the same pseudo-terminal
//   CPU        serve's CPU time per forwarded frame
// Each figure with a goal says whether it met it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <termios.h>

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
    // A line such as "RssAnon:      1234 kB" gives 1234: atol starts after the 8 characters of the
    // name, skips the blanks and stops before the unit.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    // No such line was found, for instance because the process has gone.
    return 0;
}

// A process's CPU time so far in ns, all its threads, to the nanosecond.
long long CpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long long sum = 0;
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

std::string Folder() {
    // The process id keeps two runs at the same time out of each other's files.
    const std::string dir = "/tmp/zarazoz_serve_bench_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Polls for up to about 10 seconds (1000 times 10 ms). lstat looks at the link itself, so it
// counts as there whatever it points to.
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
    // Every measurement that needs the feed writes the same text again. The stream closes as the
    // function returns, so an emulator started afterwards finds the whole file.
    const std::string path = dir + "/counting.txt";
    std::ofstream out(path);
    for (int i = 0; i < 256; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "002#%02X00112233445566\n", i);
        out << line;
    }
    return path;
}

// The device reaches the module through an environment variable of the whole process, so hosts on
// different devices must be opened one after another, not from several threads.
struct Host {
    testsupport::Module m{testsupport::InstalledLib()};
    bool Open(const std::string& device) {
        setenv("DEVO232_COM1", device.c_str(), 1);
        return m.loaded() && m.Open(5, 115200) == 0;
    }
    // Frames per second over `frames` frames; false if they stopped coming.
    bool Rate(int frames, double& rate) {
        // The clock starts before the first Read, so the wait for the first frame is part of the
        // rate. On failure `rate` keeps its old value.
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            ZarazozMessage msg{};
            if (m.Read(&msg, 2000) != 0) return false;
        }
        rate = frames / Seconds(Clock::now() - start);
        return true;
    }
};

// Tries a real connection and drops it at once, so a successful probe is itself a short-lived
// client of serve.
bool ServeListening(int port) {
    const int fd = testsupport::Connect(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Takes the number behind the first "name " in the text: in "frames received 120000" the name has
// 15 characters, so the digits start 16 after it. A name that does not occur gives 0; one followed
// by something other than a number makes stoull throw.
unsigned long long CountAfter(const std::string& text, const std::string& name) {
    const auto at = text.find(name + " ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
}

// The interrupt makes serve end and print its counts, which land in `said`. The callers read
// counts, CPU time and peak memory only after this, since Wait is what fills them in.
int Stop(Spawned& serve, std::string& said, double& cpu) {
    kill(serve.pid, SIGINT);
    return serve.Wait(10, said, cpu);
}

void MeasureRate(const std::string& dir, int frames) {
    const std::string feed = CountingFeed(dir);
    double direct = 0, through = 0;
    {
        // The feed holds 256 frames, so 100000 repeats make 25.6 million, more than the default
        // run of 100000 frames takes. This emulator lives only in this block and is gone before
        // the one for serve starts.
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
    // The link appears once serve has set up its pseudo-terminal; the listening port is then
    // probed separately, as the two need not be ready together.
    if (!WaitFor(link)) std::exit(1);
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double over_tcp = 0;
    {
        // This host closes before the one over TCP opens, so each has serve to itself and the two
        // rates compare.
        Host host;
        if (!host.Open(link) || !host.Rate(frames, through)) {
            std::fprintf(stderr, "the host on serve's pseudo-terminal got no frames\n");
            std::exit(1);
        }
        host.m.Close();
    }
    {
        Host host;
        // The same module and the same variable as for a device path; only the form of the name
        // differs.
        if (!host.Open("socket://127.0.0.1:" + std::to_string(port)) || !host.Rate(frames, over_tcp)) {
            std::fprintf(stderr, "the host on serve's --listen got no frames\n");
            std::exit(1);
        }
        host.m.Close();
    }
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    // Counts every frame serve took from the adapter, also those between and outside the two
    // hosts' runs. Its CPU time covers the same span, so the quotient fits.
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
    // Prints from the name to the end of its line. If no line end follows, the length becomes huge
    // and substr stops at the end of the text.
    if (at != std::string::npos) std::printf("  serve's count       %s\n", said.substr(at, said.find('\n', at) - at).c_str());
}

// A socketcand client that checks the counting byte of every frame.
struct Counter {
    int port;
    // Run ends after this many frames received, not sent: a client that lost some reads on until
    // it has the full number.
    int frames;
    int quiet_ms = 3000;       // ends after this long without a frame
    int pause_us = 0;          // between reads: a slow reader
    std::atomic<long> received{0}, lost{0};
    int fd = -1;  // open until it goes, so that serve's last words count it
    ~Counter() {
        // Closing here means that the thread in Run must have ended before its Counter goes.
        if (fd >= 0) close(fd);
    }
    // Goes through the handshake step by step, each command sent after the answer to the one
    // before, then reads frames until it has enough, the bus goes quiet or the connection ends.
    void Run() {
        fd = testsupport::Connect(port);
        if (fd < 0) return;
        const auto say = [&](const char* m) { (void)!write(fd, m, std::strlen(m)); };
        char buf[65536];
        // Whatever arrived behind the awaited word in the same read is thrown away with `got`. The
        // frame loop may therefore begin in the middle of a message. A closed connection also
        // returns from here and is noticed in the loop.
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
        // -1 means that no frame has been seen yet, so the first one sets the start of the
        // sequence and is not taken for a loss.
        int expected = -1;
        while (received < frames) {
            pollfd p{fd, POLLIN, 0};
            // Zero from poll means `quiet_ms` passed without data; that ends the client just as an
            // error does.
            if (poll(&p, 1, quiet_ms) <= 0) break;
            if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            // A slow reader takes at most 1024 bytes after each pause, which caps its speed: with
            // a pause of 2000 us that is about 512 kB/s.
            const ssize_t n = read(fd, buf, pause_us ? 1024 : sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            // `at` is the start of what has not been parsed yet; the loop's step moves it past
            // each '>' even when the message is skipped.
            std::size_t at = 0;
            for (std::size_t end; (end = pending.find('>', at)) != std::string::npos; at = end + 1) {
                // " < frame 002 SECONDS.MICROS XX00112233445566 >"; nothing else counts
                const std::size_t start = pending.rfind('<', end);
                // The nearest '<' must lie in the unparsed part. This drops the tail of a message
                // whose beginning was discarded, and any message that is not a frame.
                if (start == std::string::npos || start < at || pending.compare(start, 8, "< frame ") != 0) continue;
                // The character before '>' is a blank, so the search starts one further left and
                // finds the blank in front of the data. The length check then rules out an empty
                // data field, which would leave no byte to convert.
                const std::size_t data = pending.rfind(' ', end - 2);
                if (data == std::string::npos || data < start || end - data < 3) continue;
                const int got = std::stoi(pending.substr(data + 1, 2), nullptr, 16);
                // The gap is taken modulo 256 as the byte wraps: with 5 expected and 9 received, 4
                // are lost; with 254 expected and 1 received, (1 - 254 + 256) % 256 = 3, namely
                // 254, 255 and 0.
                if (expected >= 0 && got != expected) lost += (got - expected + 256) % 256;
                expected = (got + 1) % 256;
                ++received;
            }
            // Keeps a message cut off by the end of the read, so that the next read completes it.
            pending.erase(0, at);
        }
    }
};

// The thread holds a reference, so the Counter must stay at its address until the thread is
// joined.
std::thread CounterThread(Counter& c) { return std::thread([&c] { c.Run(); }); }

// A host's last line of output, once it has ended.
std::string LastWords(Spawned& host, const std::string& output) {
    // Waiting first matters: the output file is complete only after the host has ended. A host
    // that wrote nothing gives an empty string.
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
    // Held by pointer because the threads refer to the Counters: when the vector grows, only the
    // pointers move.
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        counters.push_back(std::make_unique<Counter>());
        counters.back()->port = port;
        counters.back()->frames = frames;
        threads.push_back(CounterThread(*counters.back()));
    }
    // After this the counts are final, but the connections stay open until the caller lets go of
    // the returned Counters.
    for (auto& t : threads) t.join();
    return counters;
}

void MeasureClients(const std::string& dir, int frames, int rate) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", std::to_string(rate)});
    const int port = testsupport::FreePort();
    std::vector<std::string> args{"serve", "--socketcand=" + std::to_string(port)};
    // One pseudo-terminal more than there are hosts below: host4 is created but nothing opens it.
    for (int i = 0; i < 5; ++i) args.insert(args.end(), {"--pty", dir + "/host" + std::to_string(i)});
    Spawned serve(args, adapter.device());
    for (int i = 0; i < 5; ++i) WaitFor(dir + "/host" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Four hosts check the sequence themselves; host4 never reads.
    std::vector<std::string> outputs;
    std::vector<std::unique_ptr<Spawned>> hosts;
    for (int i = 0; i < 4; ++i) {
        outputs.push_back(dir + "/host" + std::to_string(i) + ".out");
        // With -n each host ends by itself once it has its frames, so LastWords can wait for it
        // without a signal.
        hosts.push_back(std::make_unique<Spawned>(
            std::vector<std::string>{"-p", dir + "/host" + std::to_string(i), "sequence", "-r", "-n",
                                     std::to_string(frames)},
            "", outputs.back()));
    }
    // The hosts are processes of their own and already running, so all eight read together while
    // this call blocks.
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
    // The line for host4 is serve's own account of the client that took nothing; no other output
    // can show it.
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
    // The listener starts before either sender, so that it misses none of their frames. It ends at
    // 120000, the sum of the 100000 and 20000 sent below.
    Spawned dump({"-p", listener, "dump", "-L", "-n", "120000", "-T", "10000"}, "", out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = testsupport::Connect(port);
    std::string sends = "< open COM1 >";
    // Each command has 17 characters, so the flood is about 340 kB in one string, sent without
    // waiting for any answer.
    for (int i = 0; i < 20000; ++i) sends += "< send 321 1 11 >";
    // On its own thread, because the write may block while serve works through the flood, and the
    // host's flood has to run at the same time.
    std::thread client([&] { (void)!write(fd, sends.data(), sends.size()); });
    testsupport::RunShell("'" ZARAZOZ_HOST_COMMAND "' -p '" + host + "' gen -g 0 -I 123 -n 100000 >/dev/null 2>&1");
    client.join();
    std::string said;
    double cpu = 0;
    // The listener has to finish before serve is stopped, or frames still on their way would be
    // missing from its count. The client's socket also stays open until then.
    dump.Wait(60, said, cpu);
    close(fd);
    unsigned long long seen = 0;
    std::ifstream lines(out);
    // dump -L writes one line for each frame, so the lines are the frames seen.
    for (std::string line; std::getline(lines, line);) ++seen;
    Stop(serve, said, cpu);
    // Asked for after serve has ended, so nothing more can reach the adapter and its count is
    // final.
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
    // Whole rounds of 256: the default of 4194304 frames gives exactly 16384 repeats, and a number
    // that is no multiple is rounded down.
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
        // No -n here: a host that lost frames would wait for a number it never reaches, so these
        // run until the interrupt below.
        hosts.push_back(std::make_unique<Spawned>(
            std::vector<std::string>{"-p", dir + "/burst" + std::to_string(i), "sequence", "-r"}, "", outputs.back()));
    }
    // Returns when each client has all frames or has seen none for 3 seconds, which also marks the
    // end of the burst for the hosts.
    const auto counters = CountAtOnce(port, frames, 4);
    std::printf("A burst of %d frames as fast as the line goes, 4 hosts and 4 socketcand clients:\n", frames);
    long least = frames;
    for (int i = 0; i < 4; ++i) {
        kill(hosts[static_cast<std::size_t>(i)]->pid, SIGINT);
        const std::string last = LastWords(*hosts[static_cast<std::size_t>(i)], outputs[static_cast<std::size_t>(i)]);
        const long got = static_cast<long>(CountAfter(last, "received"));
        // Only the pseudo-terminal hosts enter the least share; the socketcand clients are printed
        // but not judged.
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
    // The 5 % is tested in whole numbers, as least * 20 >= frames: of 4194304 frames a host needs
    // at least 209716.
    std::printf("  each host's least share  %.1f %%   (goal: at least 5 %%: %s)\n", 100.0 * least / frames,
                Verdict(least * 20 >= frames));
    std::printf("  serve's peak resident    %.1f MB   (goal: under 24 MB: %s)\n", serve.peak_kb / 1024.0,
                Verdict(serve.peak_kb < 24 * 1024));
    const auto at = said.find("frames from the adapter");
    if (at != std::string::npos) std::printf("  serve's count            %s\n", said.substr(at, said.find('\n', at) - at).c_str());
}

// Hostile and careless clients: one that floods "< echo >" and never reads,
// one that reads steadily but slower than the bus. Each may cost serve
// about its queue (1 MB) of its own memory; the sockets' buffers are the
// kernel's.
void MeasureHostile(const std::string& dir) {
    const std::string feed = CountingFeed(dir);
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "20000"});
    const int port = testsupport::FreePort();
    Spawned serve({"serve", "--socketcand", std::to_string(port)}, adapter.device());
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = ResidentKb(serve.pid);
    constexpr long kQueueKb = 1024;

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
    // 25.6 million frames at this rate last 128 seconds, while the default of 200000 frames for
    // each client needs about one.
    AdapterProcess adapter({"--feed", feed, "--repeat", "100000", "--rate", "200000"});
    const int port = testsupport::FreePort();
    Spawned serve({"serve", "--socketcand", std::to_string(port)}, adapter.device());
    while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto counters = CountAtOnce(port, frames, clients);
    long fewest = frames, lost = 0;
    // Both figures are needed. A client that lost frames reads on until its number is full, so
    // `fewest` alone would hide the loss; one that stopped early may have no gap, so `lost` alone
    // would hide that.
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
        // Client number and loss as a pair: " 3:17" means that client 3 lost 17 frames.
        if (counters[i]->lost) losers += " " + std::to_string(i) + ":" + std::to_string(counters[i]->lost.load());
    }
    if (!losers.empty()) std::printf("  clients that lost frames (client:lost)%s\n", losers.c_str());
    std::printf("  fewest received %ld, lost in all %ld   (goal: every frame to every client: %s)\n", fewest, lost,
                Verdict(fewest == frames && lost == 0));
    // The CPU time for one frame covers handing it to all clients together, not to one of them.
    std::printf("  serve's CPU      %.0f ns per frame it forwarded to them all\n",
                forwarded ? cpu / static_cast<double>(forwarded) * 1e9 : 0.0);
    const auto at = said.find("frames from the adapter");
    if (at != std::string::npos) std::printf("  serve's count    %s\n", said.substr(at, said.find('\n', at) - at).c_str());
    unsigned long long dropped = 0;
    // Adds up every ", dropped N" in serve's last words; the search text has 10 characters, so the
    // number starts 10 after the match.
    for (std::size_t d = said.find(", dropped "); d != std::string::npos; d = said.find(", dropped ", d + 1)) {
        dropped += std::stoull(said.substr(d + 10));
    }
    std::printf("  dropped by serve for its clients: %llu\n", dropped);
    std::printf("  the emulator's count  %s\n", adapter.Stop().c_str());
}

// Gives the times sorted, for picking percentiles by position. The result is empty if the device
// did not open, and shorter than `rounds` if a frame failed to arrive.
std::vector<double> Latencies(const std::string& device, testsupport::RawPty& adapter, int rounds) {
    Host host;
    std::vector<double> us;
    if (!host.Open(device)) return us;
    // Two data bytes, 11 and AA, for identifier 123. The checksum brings the sum of the bytes to
    // zero: 02 + 01 + 23 + 00 + 11 + AA = E1 in hex, and 100 - E1 = 1F.
    const std::string line = ":0201230011AA1F\r";
    for (int i = 0; i < rounds; ++i) {
        // The clock starts before the write and the next frame waits for this one's Read, so no
        // frame ever queues behind another.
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
    // Answers for as long as both runs last, since the direct host and serve each need a "U" when
    // they open the device. The short Receive lets the thread notice `done` soon.
    std::thread answer([&] {
        while (!done) {
            if (adapter.Receive(50).find('U') != std::string::npos) adapter.Send("U");
        }
    });
    // The direct run closes its host before serve is started on the same device; two readers would
    // take each other's frames.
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
    // Joined ahead of the early return below, because destroying a thread that is still joinable
    // ends the program.
    answer.join();
    if (direct.empty() || through.empty()) {
        std::fprintf(stderr, "no latency measured\n");
        return;
    }
    // For 5000 sorted times, 50 picks index 2500 and 99 picks index 4950. The list must not be
    // empty and `pct` must stay below 100, or the index lies outside it.
    const auto p = [](const std::vector<double>& v, int pct) { return v[v.size() * pct / 100]; };
    std::printf("Latency, adapter write to a host's Read return (%d frames):\n", rounds);
    std::printf("  directly         median %7.1f us, p99 %7.1f us\n", p(direct, 50), p(direct, 99));
    std::printf("  through serve    median %7.1f us, p99 %7.1f us\n", p(through, 50), p(through, 99));
    // The difference between the two runs' p99 values, not the p99 of differences frame by frame.
    std::printf("  added by serve   p99 %.1f us   (goal: under 1000: %s)\n", p(through, 99) - p(direct, 99),
                Verdict(p(through, 99) - p(direct, 99) < 1000));
}

// What a process spends a frame at `rate` frames/s over a few seconds,
// once it has settled.
double CpuPerFrameNs(pid_t pid, int rate) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const long long before = CpuNs(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = Seconds(Clock::now() - start);
    return static_cast<double>(CpuNs(pid) - before) / (rate * seconds);
}

// Frames one a write at 10,000/s, as a serial line at 4 Mbaud delivers
// them: each wakes whoever reads. serve with one host, and with 8 of mixed
// kinds, against a dump reading the adapter itself, in the same run.
void MeasureTrickle(const std::string& dir) {
    constexpr int kRate = 10000;
    const std::string feed = CountingFeed(dir);
    const std::vector<std::string> paced{"--feed", feed, "--repeat", "1000000", "--rate", std::to_string(kRate)};
    double direct = 0, to_terminal = 0, one = 0, eight = 0;
    {
        AdapterProcess adapter(paced);
        Spawned dump({"dump"}, adapter.device(), "/dev/null");
        direct = CpuPerFrameNs(dump.pid, kRate);
    }
    {
        // The same dump printing into a terminal, as a person watching it
        // has it: each line a write into a pseudo-terminal, as serve's to a host.
        AdapterProcess adapter(paced);
        testsupport::RawPty terminal;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) terminal.Receive(50);
        });
        Spawned dump({"dump"}, adapter.device(), terminal.device());
        to_terminal = CpuPerFrameNs(dump.pid, kRate);
        done = true;
        reader.join();
    }
    {
        AdapterProcess adapter(paced);
        const std::string link = dir + "/trickle";
        Spawned serve({"serve", "--pty", link}, adapter.device());
        WaitFor(link);
        Spawned host({"-p", link, "dump"}, "", "/dev/null");
        one = CpuPerFrameNs(serve.pid, kRate);
    }
    {
        AdapterProcess adapter(paced);
        const std::vector<int> ports = testsupport::FreePorts(2);
        std::vector<std::string> args{"serve", "--listen", std::to_string(ports[0]), "--socketcand",
                                      std::to_string(ports[1])};
        for (int i = 0; i < 3; ++i) args.insert(args.end(), {"--pty", dir + "/trickle" + std::to_string(i)});
        Spawned serve(args, adapter.device());
        for (int i = 0; i < 3; ++i) WaitFor(dir + "/trickle" + std::to_string(i));
        while (!ServeListening(ports[1])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::unique_ptr<Spawned>> hosts;
        for (int i = 0; i < 3; ++i) {
            hosts.push_back(std::make_unique<Spawned>(
                std::vector<std::string>{"-p", dir + "/trickle" + std::to_string(i), "dump"}, "", "/dev/null"));
            hosts.push_back(std::make_unique<Spawned>(
                std::vector<std::string>{"-p", "socket://127.0.0.1:" + std::to_string(ports[0]), "dump"}, "",
                "/dev/null"));
        }
        Counter counters[2];
        std::vector<std::thread> threads;
        for (Counter& c : counters) {
            c.port = ports[1];
            c.frames = 1 << 30;
            c.quiet_ms = 500;
            threads.push_back(CounterThread(c));
        }
        eight = CpuPerFrameNs(serve.pid, kRate);
        std::string said;
        double cpu = 0;
        Stop(serve, said, cpu);
        for (auto& t : threads) t.join();
    }
    std::printf("Frames one a write at %d/s (8 bytes), CPU a frame:\n", kRate);
    std::printf("  dump on the adapter itself   %6.1f us (printing to /dev/null; into a terminal %.1f us)\n",
                direct / 1000, to_terminal / 1000);
    std::printf("  serve with one host          %6.1f us   (goal: at most the dump's: %s)\n", one / 1000,
                Verdict(one <= direct));
    std::printf("  serve with 8 of mixed kinds  %6.1f us   (3 pty, 3 TCP hosts, 2 socketcand; goal: at most 1.5x "
                "the dump's: %s)\n",
                eight / 1000, Verdict(eight <= 1.5 * direct));
}

// The adapter's record line of frame 123 carrying `n` in its first 4 bytes.
std::string StampedLine(std::uint32_t n) {
    unsigned char bytes[13] = {8, 0x01, 0x23, 0, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0, 0, 0, 0, 0};
    unsigned sum = 0;
    std::string line = ":";
    char hex[3];
    for (int i = 0; i < 12; ++i) {
        sum += bytes[i];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        line += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + hex + "\r";
}

// One client of the spread: its descriptor, and what it has read so far.
struct Listening {
    enum Kind { kPty, kTcpHost, kSocketcand } kind = kPty;
    int fd = -1;
    std::string pending;
};

// The frame number in each whole frame of `l.pending`, consumed.
template <class Each>
void NumbersIn(Listening& l, Each&& each) {
    std::size_t at = 0;
    if (l.kind == Listening::kSocketcand) {
        // "< frame 123 SECONDS.MICROS 0000000100000000 >"
        for (std::size_t end; (end = l.pending.find('>', at)) != std::string::npos; at = end + 1) {
            const std::size_t data = l.pending.rfind(' ', end - 2);
            if (l.pending.compare(l.pending.rfind('<', end), 12, "< frame 123 ") == 0 && data != std::string::npos) {
                each(static_cast<std::uint32_t>(std::stoul(l.pending.substr(data + 1, 8), nullptr, 16)));
            }
        }
    } else {
        // ":080123000000000100000000CC\r"
        for (std::size_t end; (end = l.pending.find('\r', at)) != std::string::npos; at = end + 1) {
            const std::size_t start = l.pending.rfind(':', end);
            if (start != std::string::npos && start >= at && end - start == 27) {
                each(static_cast<std::uint32_t>(std::stoul(l.pending.substr(start + 9, 8), nullptr, 16)));
            }
        }
    }
    l.pending.erase(0, at);
}

// How late each frame reaches every client: pseudo-terminal hosts, hosts on
// TCP and socketcand clients in turn, `clients` in all, `rate` frames/s for
// 2 s from the test's own adapter, which notes when it wrote each.
void SpreadOnce(const std::string& dir, int rate, int clients, std::vector<double>& late, long& missing) {
    testsupport::RawPty adapter;
    std::atomic<bool> done{false};
    std::thread answer([&] {
        while (!done) {
            if (adapter.Receive(50).find('U') != std::string::npos) adapter.Send("U");
        }
    });
    const std::vector<int> ports = testsupport::FreePorts(2);
    const int ptys = (clients + 2) / 3;
    std::vector<std::string> args{"serve", "--listen", std::to_string(ports[0]), "--socketcand", std::to_string(ports[1])};
    for (int i = 0; i < ptys; ++i) args.insert(args.end(), {"--pty", dir + "/spread" + std::to_string(i)});
    Spawned serve(args, adapter.device());
    for (int i = 0; i < ptys; ++i) WaitFor(dir + "/spread" + std::to_string(i));
    while (!ServeListening(ports[1])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<Listening> all;
    for (int i = 0; i < clients; ++i) {
        Listening l;
        l.kind = static_cast<Listening::Kind>(i % 3);
        if (l.kind == Listening::kPty) {
            l.fd = open((dir + "/spread" + std::to_string(i / 3)).c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            tcgetattr(l.fd, &t);
            cfmakeraw(&t);
            tcsetattr(l.fd, TCSANOW, &t);
        } else {
            l.fd = testsupport::Connect(ports[l.kind == Listening::kTcpHost ? 0 : 1]);
            const std::string hello = l.kind == Listening::kTcpHost ? "U" : "< open COM1 >< rawmode >";
            (void)!write(l.fd, hello.data(), hello.size());
        }
        all.push_back(l);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (Listening& l : all) {  // the greetings and answers are no frames
        char buf[4096];
        fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
        while (read(l.fd, buf, sizeof buf) > 0) {
        }
    }
    const int frames = rate * 2;
    std::vector<std::atomic<std::int64_t>> sent(static_cast<std::size_t>(frames));
    std::vector<long> got(all.size(), 0);
    const auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };
    std::atomic<bool> feeding{true};
    std::thread reader([&] {
        const int ep = epoll_create1(0);
        for (std::size_t i = 0; i < all.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, all[i].fd, &e);
        }
        epoll_event ready[64];
        char buf[65536];
        for (auto quiet_until = Clock::now() + std::chrono::seconds(1); feeding || Clock::now() < quiet_until;) {
            const int n = epoll_wait(ep, ready, 64, 20);
            for (int k = 0; k < n; ++k) {
                Listening& l = all[ready[k].data.u64];
                const ssize_t r = read(l.fd, buf, sizeof buf);
                if (r <= 0) continue;
                const std::int64_t at = now_ns();
                l.pending.append(buf, static_cast<std::size_t>(r));
                NumbersIn(l, [&](std::uint32_t i) {
                    if (i >= sent.size()) return;
                    late.push_back(static_cast<double>(at - sent[i].load()) / 1000.0);
                    ++got[ready[k].data.u64];
                });
            }
            if (feeding) quiet_until = Clock::now() + std::chrono::milliseconds(300);
        }
        close(ep);
    });
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(1000000000LL * i / rate));
        const std::string line = StampedLine(static_cast<std::uint32_t>(i));
        sent[static_cast<std::size_t>(i)] = now_ns();
        adapter.Send(line);
    }
    feeding = false;
    reader.join();
    for (long g : got) missing += frames - g;
    std::string said;
    double cpu = 0;
    Stop(serve, said, cpu);
    for (Listening& l : all) close(l.fd);
    done = true;
    answer.join();
}

void MeasureSpread(const std::string& dir) {
    std::printf("How late each frame reaches every client (pty, TCP hosts and socketcand in turn), adapter write to "
                "the client's read:\n");
    for (const int rate : {1000, 10000}) {
        const double goal_us = rate <= 1000 ? 500 : 1000;
        for (const int clients : {1, 8, 32}) {
            std::vector<double> late;
            long missing = 0;
            SpreadOnce(dir, rate, clients, late, missing);
            std::sort(late.begin(), late.end());
            const auto p = [&](int pct) { return late.empty() ? 0.0 : late[late.size() * static_cast<std::size_t>(pct) / 100]; };
            std::printf("  %5d frames/s, %2d clients: p50 %6.0f us, p99 %6.0f us, missing %ld   (goal: p99 within %.0f us: "
                        "%s)\n",
                        rate, clients, p(50), p(99), missing, goal_us, Verdict(!late.empty() && p(99) <= goal_us && missing == 0));
        }
    }
}

// A flood source faster than any emulator: the test's own adapter writing
// whole record lines as fast as its pseudo-terminal takes them, once the
// reader has said its handshake. Frames a second taken, over 2 s once it
// has settled.
double FloodRate(testsupport::RawPty& adapter) {
    std::string lines;
    for (std::uint32_t i = 0; lines.size() < 60000; ++i) lines += StampedLine(i);
    const std::size_t line_size = StampedLine(0).size();
    while (adapter.Receive(100).find('U') == std::string::npos) {
    }
    adapter.Send("U");
    std::atomic<bool> done{false};
    std::atomic<unsigned long long> written{0};
    std::thread writer([&] {
        while (!done) {
            const ssize_t n = write(adapter.master(), lines.data(), lines.size());
            if (n > 0) written += static_cast<unsigned long long>(n);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const unsigned long long before = written;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rate = static_cast<double>(written - before) / static_cast<double>(line_size) /
                        Seconds(Clock::now() - start);
    done = true;
    writer.join();
    return rate;
}

// What serve takes of a flood from a pseudo-terminal adapter, beside a raw
// reader of the same kind of line.
void MeasureIntake() {
    double raw = 0, served = 0, with_clients = 0;
    {
        testsupport::RawPty adapter;
        const int fd = open(adapter.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            (void)!write(fd, "U", 1);
            char buf[65536];
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) (void)!read(fd, buf, sizeof buf);
            }
        });
        raw = FloodRate(adapter);
        done = true;
        reader.join();
        close(fd);
    }
    for (const int clients : {0, 4}) {
        testsupport::RawPty adapter;
        const int port = testsupport::FreePort();
        Spawned serve({"serve", "--socketcand", std::to_string(port)}, adapter.device());
        std::vector<std::unique_ptr<Counter>> counters;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            counters.push_back(std::make_unique<Counter>());
            counters.back()->port = port;
            counters.back()->frames = 1 << 30;
            counters.back()->quiet_ms = 500;
        }
        std::thread flood([&] { (clients ? with_clients : served) = FloodRate(adapter); });
        if (clients) {
            while (!ServeListening(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (auto& c : counters) threads.push_back(CounterThread(*c));
        }
        flood.join();
        std::string said;
        double cpu = 0;
        Stop(serve, said, cpu);
        for (auto& t : threads) t.join();
    }
    std::printf("A flood from a pseudo-terminal adapter, frames/s taken off its line:\n");
    std::printf("  a raw reader                 %10.0f\n", raw);
    std::printf("  serve, no client             %10.0f   %.2f of the raw reader's   (goal: at least 0.8: %s)\n", served,
                served / raw, Verdict(served >= 0.8 * raw));
    std::printf("  serve, 4 socketcand clients  %10.0f   %.2f of the raw reader's\n", with_clients, with_clients / raw);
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
                                 "[--clients N] [--only rate|clients|truth|burst|hostile|many|latency|trickle|spread|intake]\n");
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
    if (wanted("trickle")) MeasureTrickle(dir);
    if (wanted("spread")) MeasureSpread(dir);
    if (wanted("intake")) MeasureIntake();
    testsupport::RunShell("rm -rf '" + dir + "'");
    return 0;
}
