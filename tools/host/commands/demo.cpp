// demo: the module tried against a built-in emulator: on a pseudo-terminal
// on Linux, on a loopback TCP port on Windows, which has none.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "adapter/emulator.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

// Tries the module end to end: an emulator runs in a second thread, the environment names its
// device as COM1, and four frames are sent in turn, each with up to a second for a frame to come
// back. The emulator must have started before its device name is exported, and the name must be
// set before the session opens the port. Whether or not the port opened, the emulator is stopped,
// its thread joined and its counts printed.
int RunDemo(const Invocation& in) {
    if (!in.words.operands.empty()) BadUsage("demo takes no arguments: " + in.words.operands[0]);
    Session session(in, true, false);
    if (!session.ok()) return 1;
    adapter::Options options;
#if defined(_WIN32)
    options.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port; device() is read after Start.
    options.listen_port = "0";
#endif
    adapter::Emulator emulator(options);
    if (!emulator.Start()) {
        std::fprintf(stderr, "zarazoz232: emulator: %s\n", emulator.error().c_str());
        return 1;
    }
    // The thread uses emulator by reference, and destroying a joinable std::thread ends the
    // program, so no path may return between here and the join.
    std::thread serving([&] { emulator.Run(); });
#if defined(_WIN32)
    _putenv_s("DEVO232_COM1", emulator.device().c_str());
#else
    // The 1 replaces a value the user's environment already has.
    setenv("DEVO232_COM1", emulator.device().c_str(), 1);
#endif
    std::printf("adapter emulator on %s, as COM1\n", emulator.device().c_str());

    int status = 0;
    if (session.Open()) {
        const LoadedModule& m = session.module();
        std::printf("opened COM1, handshake answered\n");
        for (const char* f : {"1230211AA", "7DF0802010C0000000000", "12300", "3FF08DEADBEEF01020304"}) {
            const int sent = m.Write(f);
            ZarazozMessage back{};
            Session::Got got = Session::Got::kNone;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // A failed write skips the wait and is reported as no frame back. Waiting in slices
            // lets a stop signal end it before the second is over.
            while (sent == 0 && got != Session::Got::kFrame && got != Session::Got::kFailed && !Stopped() &&
                   std::chrono::steady_clock::now() < deadline) {
                got = session.Receive(back, Session::kSliceMs);
            }
            std::printf("sent %-22s ", f);
            if (got == Session::Got::kFrame) {
                std::printf("received%s\n", tools::CandumpLine("COM1", back).c_str());
            } else {
                std::printf("no frame back\n");
                status = 1;
            }
        }
        session.Close();
        std::printf("closed COM1\n");
    } else {
        status = 1;
    }
    // Stop comes before join, which waits for Run to return; the counts are read once the thread
    // no longer runs.
    emulator.Stop();
    serving.join();
    const auto c = emulator.counts();
    std::printf("emulator: %llu handshake(s), %llu frame(s) received, %llu checksum error(s)\n",
                static_cast<unsigned long long>(c.handshakes), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.checksum_errors));
    // Buffered output may fail only when flushed, and that failure overrides a good status.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
    return status;
}

}  // namespace

const Command kDemoCommand{
    "demo", "", "try it all against a built-in emulator", {}, nullptr, false, nullptr, RunDemo,
};

}  // namespace zarazoz::host
