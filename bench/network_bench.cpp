// Frames from a feeding emulator to dump, on its pseudo-terminal directly
// and through Debian's ser2net as an rfc2217:// and a socket:// port.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "adapter_process.h"
#include "ser2net_process.h"
#include "tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds;
    double cpu;         // dump's own
    double server_cpu;  // ser2net's meanwhile
};

// The CPU seconds `pid` has used so far.
double CpuOf(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the name in parentheses: utime and stime are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How long dump takes to take `frames` frames from `device`, served by `server`.
Run Dump(const std::string& device, const std::string& frames, pid_t server = -1) {
    const double server_before = CpuOf(server);
    const auto start = Clock::now();
    testsupport::Spawned dump({"dump", "-L", "-n", frames}, device, "/dev/null");
    std::string said;
    double cpu = 0;
    if (dump.Wait(120, said, cpu) != 0) {
        std::fprintf(stderr, "dump from %s failed: %s", device.c_str(), said.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu, CpuOf(server) - server_before};
}

Run Best(const Run& a, const Run& b) { return a.seconds < b.seconds ? a : b; }

}  // namespace

int main(int argc, char** argv) {
    int frames = 200000;
    if (argc == 3 && std::string(argv[1]) == "--frames") frames = std::atoi(argv[2]);
    const std::string feed = "/tmp/zarazoz_network_bench_" + std::to_string(getpid()) + ".txt";
    std::ofstream(feed) << "123#1122334455667788\n";
    testsupport::AdapterProcess adapter({"--feed", feed, "--repeat", "1000000000"});
    using Accepter = testsupport::Ser2net::Accepter;
    testsupport::Ser2net telnet(adapter.device(), Accepter::kRfc2217);
    testsupport::Ser2net raw(adapter.device(), Accepter::kRaw);
    if (!adapter.running() || !telnet.ready() || !raw.ready()) {
        std::fprintf(stderr, "the emulator or ser2net did not start\n");
        return 1;
    }
    const std::string n = std::to_string(frames);
    Run direct{1e9, 0, 0}, rfc2217{1e9, 0, 0}, socket{1e9, 0, 0};
    for (int run = 0; run < 3; ++run) {  // best of three
        direct = Best(direct, Dump(adapter.device(), n));
        rfc2217 = Best(rfc2217, Dump(telnet.url(), n, telnet.pid()));
        socket = Best(socket, Dump(raw.url(), n, raw.pid()));
    }
    std::remove(feed.c_str());
    std::printf("%d frames of 8 bytes from a feeding emulator to dump -L (best of 3; CPU a frame):\n", frames);
    const auto line = [&](const char* name, const Run& r) {
        std::printf("  %-21s %9.0f frames/s  dump %4.0f ns  ser2net %4.0f ns  %.2f of direct (goal: at least 0.5)\n",
                    name, frames / r.seconds, r.cpu / frames * 1e9, r.server_cpu / frames * 1e9,
                    direct.seconds / r.seconds);
    };
    line("pseudo-terminal", direct);
    line("rfc2217:// (ser2net)", rfc2217);
    line("socket:// (ser2net)", socket);
    return 0;
}
