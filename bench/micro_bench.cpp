// The per-frame work: composing and parsing record lines, and the module's
// Write and Read through the serial library double, with heap allocations
// counted per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "serial_double.h"
#include "double_control.h"
#include "allocation_count.h"
#include "record_line.h"


namespace {

// A frame text with `n` data bytes, and its record line.
std::string FrameText(int n) {
    // `n` has to be a single digit, because the count takes one character of the text:
    // FrameText(2) gives "7DF02A5A5".
    std::string text = "7DF0" + std::to_string(n);
    for (int i = 0; i < n; ++i) text += "A5";
    return text;
}
// The line comes back without its closing carriage return, as ParseRecordLine is given it;
// BM_ModuleRead adds the '\r' itself.
std::string RecordLine(int n) {
    std::string line;
    zarazoz::record::ComposeRecordLine(FrameText(n), line);
    zarazoz::record::AppendChecksum(line);
    return line;
}

// Declared after a benchmark's setup, so only what is allocated from there to the end of the scope
// counts; kAvgIterations then divides the difference by the iterations.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
    ~AllocationCounter() {
        state_.counters["allocs/call"] =
            benchmark::Counter(static_cast<double>(g_allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    long start_;
};

void BM_ComposeWithChecksum(benchmark::State& state) {
    const std::string frame = FrameText(static_cast<int>(state.range(0)));
    std::string line;
    // A line with 8 data bytes and its checksum is 27 characters long, so growing the string does
    // not show up as allocations in the loop.
    line.reserve(32);
    AllocationCounter count(state);
    for (auto _ : state) {
        zarazoz::record::ComposeRecordLine(frame, line);
        zarazoz::record::AppendChecksum(line);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_ComposeWithChecksum)->Arg(0)->Arg(2)->Arg(8);

void BM_Parse(benchmark::State& state) {
    const std::string line = RecordLine(static_cast<int>(state.range(0)));
    ZarazozMessage m{};
    AllocationCounter count(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarazoz::record::ParseRecordLine(line, &m));
        // Makes the compiler treat `m` as read here, so that the parser's stores into it are not
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(2)->Arg(8);

// The module beside the double, opened once for all module benchmarks.
struct Bench {
    Bench() : serial(testsupport::Stage("full")), module(testsupport::Stage("full")) {
        serial.reset();
        // The adapter's answer has to be queued before Open, which is what consumes it; the reset
        // after Open then clears what opening left behind.
        serial.PushReply(0, "U");
        opened = module.Open(5, 115200) == 0;
        serial.reset();
        serial.library.Get<void (*)(int)>("Double_SetRecording")(0);
    }
    testsupport::DoubleControl serial;
    testsupport::Module module;
    bool opened = false;
};

Bench& Shared() {
    // Built on the first call and kept until exit, so the write and read benchmarks share one open
    // port.
    static Bench b;
    return b;
}

void BM_ModuleWrite(benchmark::State& state) {
    Bench& b = Shared();
    if (!b.opened) return state.SkipWithError("open failed");
    const std::string frame = FrameText(static_cast<int>(state.range(0)));
    const ZarazozText text = zarazoz::MakeText(frame);
    b.module.Write(text);  // the outgoing buffer has its room from here on
    AllocationCounter count(state);
    for (auto _ : state) benchmark::DoNotOptimize(b.module.Write(text));
}
BENCHMARK(BM_ModuleWrite)->Arg(0)->Arg(2)->Arg(8);

void BM_ModuleRead(benchmark::State& state) {
    Bench& b = Shared();
    if (!b.opened) return state.SkipWithError("open failed");
    const std::string reply = RecordLine(static_cast<int>(state.range(0))) + '\r';
    // The length takes in the string's terminating NUL as well as the '\r'.
    b.serial.library.Get<void (*)(int, const char*, size_t)>("Double_SetRepeatRead")(0, reply.c_str(),
                                                                                    reply.size() + 1);
    ZarazozMessage m{};
    AllocationCounter count(state);
    for (auto _ : state) {
        // Returning from inside the loop still runs the counter's destructor.
        if (b.module.Read(&m, 0u) != 0) return state.SkipWithError("read failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ModuleRead)->Arg(0)->Arg(2)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
