// Captures measured: dump -w against dump -L on the same feeding emulator;
// the CPU time dump spends a frame against the module's own Read loop, and
// dump --dbc against plain dump;
// convert of a million frames, its time and the most memory it held; and
// the emulator's memory while it feeds a log of 5 million frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "adapter_process.h"
#include "module_harness.h"
#include "process_figures.h"
#include "tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds for `args` to take `frames` frames from a feeding emulator, and
// the CPU seconds it spent.
double Dump(const std::string& device, std::vector<std::string> args, const std::string& output,
            double* cpu_seconds = nullptr) {
    const auto start = Clock::now();
    testsupport::Spawned dump(std::move(args), device, output);
    std::string said;
    double cpu = 0;
    if (dump.Wait(120, said, cpu) != 0) {
        std::fprintf(stderr, "dump failed: %s", said.c_str());
        std::exit(1);
    }
    if (cpu_seconds) *cpu_seconds = cpu;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The module's own Read loop on the same emulator: CPU seconds for `frames`,
// with the checksum check on (as the tool has it) or off.
double ModuleReadCpu(const std::string& device, int frames, bool checked) {
    setenv("DEVO232_COM1", device.c_str(), 1);
    setenv("ZARAZOZ232_VERIFY_CHECKSUM", checked ? "1" : "0", 1);
    testsupport::Module module{testsupport::InstalledLib()};
    if (!module.loaded() || module.Open(5, 115200) != 0) {
        std::fprintf(stderr, "cannot open the module on %s\n", device.c_str());
        std::exit(1);
    }
    const double start = testsupport::ThreadCpuSeconds();
    for (int got = 0; got < frames; ++got) {
        ZarazozMessage m{};
        if (module.Read(&m, 2000) != 0) {
            std::fprintf(stderr, "the module's Read loop got %d of %d frames\n", got, frames);
            std::exit(1);
        }
    }
    const double cpu = testsupport::ThreadCpuSeconds() - start;
    module.Close();
    unsetenv("DEVO232_COM1");
    unsetenv("ZARAZOZ232_VERIFY_CHECKSUM");
    return cpu;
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
    std::printf("  -w / -L            %.2f   (goal: at least 0.8: %s)\n", log / capture,
                log / capture >= 0.8 ? "met" : "MISSED");

    // CPU a frame, best of three each: what the output costs beside the
    // module's own Read.
    // A database that names the fed frame: four signals, one with names.
    const std::string dbc = dir + "/bus.dbc";
    std::ofstream(dbc) << "BO_ 291 Fed: 8 N\n"
                          " SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] \"rpm\" N\n"
                          " SG_ Temperature : 16|8@1- (1,-40) [-40|215] \"degC\" N\n"
                          " SG_ Pressure : 31|16@0+ (0.1,0) [0|6553.5] \"kPa\" N\n"
                          " SG_ Mode : 56|8@1+ (1,0) [0|255] \"\" N\n"
                          "VAL_ 291 Mode 136 \"Sport\" 0 \"Off\";\n";
    double read_cpu = 1e9, plain_cpu = 1e9, dump_cpu = 1e9, log_cpu = 1e9, dbc_cpu = 1e9;
    for (int run = 0; run < 3; ++run) {
        read_cpu = std::min(read_cpu, ModuleReadCpu(adapter.device(), frames, true));
        plain_cpu = std::min(plain_cpu, ModuleReadCpu(adapter.device(), frames, false));
        double cpu = 0;
        Dump(adapter.device(), {"dump", "-n", n}, "/dev/null", &cpu);
        dump_cpu = std::min(dump_cpu, cpu);
        Dump(adapter.device(), {"dump", "-L", "-n", n}, "/dev/null", &cpu);
        log_cpu = std::min(log_cpu, cpu);
        Dump(adapter.device(), {"dump", "--dbc", dbc, "-n", n}, "/dev/null", &cpu);
        dbc_cpu = std::min(dbc_cpu, cpu);
    }
    const double read_ns = read_cpu / frames * 1e9;
    std::printf("CPU a frame (best of 3; goal: dump and dump -L at most 3x the module's Read loop with the\n"
                "checksum check the tool turns on):\n");
    std::printf("  module Read loop   %8.0f ns   (%.0f ns without the checksum check)\n", read_ns,
                plain_cpu / frames * 1e9);
    for (const auto& [name, cpu] : {std::pair<const char*, double>{"dump", dump_cpu}, {"dump -L", log_cpu}}) {
        const double ns = cpu / frames * 1e9;
        std::printf("  %-18s %8.0f ns   %.1fx: %s   (%.1fx the loop without the check)\n", name, ns, ns / read_ns,
                    ns <= 3 * read_ns ? "met" : "MISSED", ns / (plain_cpu / frames * 1e9));
    }

    const double dbc_ratio = dbc_cpu / dump_cpu;
    std::printf("  dump --dbc         %8.0f ns   %.2fx plain dump (goal: at most 2x: %s)\n", dbc_cpu / frames * 1e9,
                dbc_ratio, dbc_ratio <= 2 ? "met" : "MISSED");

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

    // The emulator feeding a log of 5 million frames to a host that takes
    // them all: the memory it held stays that of a short log.
    const int feed_frames = 5000000;
    const std::string huge = dir + "/huge.log";
    {
        std::ofstream out(huge);
        char line[64];
        for (int i = 0; i < feed_frames; ++i) {
            std::snprintf(line, sizeof line, "(%d.%06d) can0 %03X#1122334455667788\n", 1700000000 + i / 1000000,
                          i % 1000000, i % 0x800);
            out << line;
        }
    }
    long small_kib = 0;
    {
        testsupport::AdapterProcess fed({"--feed", feed});
        Dump(fed.device(), {"dump", "-n", "1"}, "/dev/null");
        small_kib = testsupport::ProcessStatusKiB(fed.pid(), "VmHWM:");
    }
    testsupport::AdapterProcess fed({"--feed", huge});
    if (!fed.running()) {
        std::fprintf(stderr, "the emulator did not start on %s\n", huge.c_str());
        return 1;
    }
    const double fed_seconds = Dump(fed.device(), {"dump", "-n", std::to_string(feed_frames)}, "/dev/null");
    const long huge_kib = testsupport::ProcessStatusKiB(fed.pid(), "VmHWM:");
    std::printf("emulator --feed of %d frames: %.1f s, at most %ld kB held (a 1-frame log: %ld kB; goal: at most"
                " 2x: %s)\n", feed_frames, fed_seconds, huge_kib, small_kib, huge_kib <= 2 * small_kib ? "met" : "MISSED");
    testsupport::RunShell("rm -rf '" + dir + "'");
    return 0;
}
