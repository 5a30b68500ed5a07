// Soak: a million frames through the adapter emulator's loopback and back,
// none lost, altered or reordered, with the memory of both processes
// watched from start to end.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapter_process.h"
#include "frames.h"
#include "module_harness.h"
#include "process_figures.h"

// Sends numbered frames through the module to an emulator process and checks that each comes back
// unchanged and in order. The emulator must be running before DEVO232_COM1 is set, and the
// variable set before the module opens its port. A failed write or read ends the run at once,
// while altered frames are counted and judged at the end with memory growth and the emulator's own
// counts.
int main(int argc, char** argv) {
    long frames = 1000000;
    if (argc > 2 && std::string(argv[1]) == "--frames") frames = std::atol(argv[2]);
    // A write to a pipe whose reader is gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    testsupport::AdapterProcess adapter({});
    if (!adapter.running()) {
        std::fprintf(stderr, "soak: the emulator did not start\n");
        return 1;
    }
    setenv("DEVO232_COM1", adapter.device().c_str(), 1);
    testsupport::Module module(testsupport::InstalledLib());
    if (!module.loaded() || module.Open(5, 115200) != 0) {
        std::fprintf(stderr, "soak: cannot open COM1 on %s\n", adapter.device().c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    constexpr long kWindow = 64;  // frames in flight
    long sent = 0, received = 0, bad = 0;
    long host_start = 0, emulator_start = 0;
    while (received < frames) {
        // Tops up to 64 unanswered frames: the first pass sends 64, and after that each frame
        // received lets one more out.
        while (sent < frames && sent - received < kWindow) {
            if (module.Write(testsupport::NumberedFrame(sent)) != 0) {
                std::fprintf(stderr, "soak: write %ld failed\n", sent);
                return 1;
            }
            ++sent;
        }
        ZarazozMessage m{};
        if (module.Read(&m, 2000) != 0) {
            std::fprintf(stderr, "soak: frame %ld lost\n", received);
            return 1;
        }
        // The count received is also the number expected next. Were frame 5 dropped, frame 6 would
        // be compared with the text of 5, and the last read would time out.
        if (testsupport::FrameTextOf(m) != testsupport::NumberedFrame(received)) ++bad;
        ++received;
        // Memory is measured once everything has warmed up.
        if (received == frames / 10) {
            host_start = testsupport::ProcessStatusKiB(0, "VmRSS:");
            emulator_start = testsupport::ProcessStatusKiB(adapter.pid(), "VmRSS:");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long host_end = testsupport::ProcessStatusKiB(0, "VmRSS:");
    // Taken before Stop, which ends and reaps the emulator.
    const long emulator_end = testsupport::ProcessStatusKiB(adapter.pid(), "VmRSS:");
    module.Close();
    const std::string counts = adapter.Stop();

    std::printf("%ld frames sent and received in %.1f s (%.0f frames/s round trip), %ld altered or out of order\n",
                frames, seconds, frames / seconds, bad);
    std::printf("host memory      %ld KiB at 10%%, %ld KiB at the end\n", host_start, host_end);
    std::printf("emulator memory  %ld KiB at 10%%, %ld KiB at the end\n", emulator_start, emulator_end);
    std::printf("emulator: %s\n", counts.c_str());
    // Flat: no more than a page or two of growth over 90% of the run.
    const bool flat = host_end - host_start <= 64 && emulator_end - emulator_start <= 64;
    // An emulator that gives no closing line also fails here, since the text is then not found.
    const bool whole = bad == 0 && counts.find("checksum errors 0") != std::string::npos;
    std::printf("%s\n", whole && flat ? "soak passed" : "soak FAILED");
    return whole && flat ? 0 : 1;
}
