// Captures measured: dump -w against dump -L on the same feeding emulator,
// and convert of a million frames, its time and the most memory it held.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "adapter_process.h"
#include "tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds for `args` to take `frames` frames from a feeding emulator.
double Dump(const std::string& device, std::vector<std::string> args, const std::string& output) {
    const auto start = Clock::now();
    testsupport::Spawned dump(std::move(args), device, output);
    std::string said;
    double cpu = 0;
    if (dump.Wait(120, said, cpu) != 0) {
        std::fprintf(stderr, "dump failed: %s", said.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300000;
    if (argc == 3 && std::string(argv[1]) == "--frames") frames = std::atoi(argv[2]);
    const std::string dir = "/tmp/zarazoz_capture_bench_" + std::to_string(getpid());
    testsupport::RunShell("mkdir -p '" + dir + "'");
    const std::string feed = dir + "/feed.txt";
    std::ofstream(feed) << "123#1122334455667788\n";
    testsupport::AdapterProcess adapter({"--feed", feed, "--repeat", "1000000000"});
    const std::string n = std::to_string(frames);
    double log = 1e9, capture = 1e9;
    for (int run = 0; run < 3; ++run) {  // best of three
        log = std::min(log, Dump(adapter.device(), {"dump", "-L", "-n", n}, "/dev/null"));
        std::remove((dir + "/bus.pcap").c_str());
        capture = std::min(capture, Dump(adapter.device(), {"dump", "-w", dir + "/bus.pcap", "-n", n}, ""));
    }
    std::printf("%d frames of 8 bytes from a feeding emulator (best of 3):\n", frames);
    std::printf("  dump -L            %10.0f frames/s\n", frames / log);
    std::printf("  dump -w            %10.0f frames/s\n", frames / capture);
    std::printf("  -w / -L            %.2f   (goal: at least 0.8)\n", log / capture);

    const std::string big = dir + "/big.log";
    {
        std::ofstream out(big);
        char line[64];
        for (int i = 0; i < 1000000; ++i) {
            std::snprintf(line, sizeof line, "(%d.%06d) can0 %03X#1122334455667788\n", 1700000000 + i / 1000000,
                          i % 1000000, i % 0x800);
            out << line;
        }
    }
    for (const char* to : {"big.pcap", "big.pcapng"}) {
        const auto start = Clock::now();
        testsupport::Spawned convert({"convert", big, dir + "/" + to}, "");
        std::string said;
        double cpu = 0;
        convert.Wait(120, said, cpu);
        std::printf("convert of 1,000,000 frames to %-10s %.2f s, at most %ld kB held\n", to,
                    std::chrono::duration<double>(Clock::now() - start).count(), convert.peak_kb);
    }
    testsupport::RunShell("rm -rf '" + dir + "'");
    return 0;
}
