// The logs' readers: whatever the file holds, each frame read is one a
// writer of every format takes, and reading ends at the file's end or in an
// error naming its place, never in a crash or an allocation the file asks for.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "logs/log_format.h"

namespace {

using zarazoz::logs::LogReader;

void ReadAll(const std::uint8_t* data, std::size_t size,
             std::unique_ptr<LogReader> (*open)(std::FILE*, const std::string&)) {
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (in == nullptr) return;
    std::unique_ptr<LogReader> reader = open(in, "fuzz");
    std::unique_ptr<zarazoz::logs::LogWriter> writers[] = {
        zarazoz::logs::MakeWriter(zarazoz::logs::LogFormat::kCandump), zarazoz::logs::MakeWriter(zarazoz::logs::LogFormat::kAsc),
        zarazoz::logs::MakeWriter(zarazoz::logs::LogFormat::kTrc), zarazoz::logs::MakeWriter(zarazoz::logs::LogFormat::kPcapng)};
    std::string out;
    zarazoz::logs::BusFrame f;
    LogReader::Got got;
    for (int n = 0; n < 100000 && (got = reader->Next(f)) == LogReader::Got::kFrame; ++n) {
        if (f.length > (f.fd ? 64 : 8)) std::abort();
        for (auto& w : writers) {
            if (w->Holds(f)) w->Write(f, out);
        }
        out.clear();
    }
    if (got == LogReader::Got::kError && reader->error().rfind("fuzz:", 0) != 0) std::abort();
    std::fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the reader, so that each sees the whole of the rest.
    if (size == 0) return 0;
    static std::unique_ptr<LogReader> (*const kReaders[])(std::FILE*, const std::string&) = {
        zarazoz::logs::ReadBlf, zarazoz::logs::ReadAsc, zarazoz::logs::ReadTrc, zarazoz::logs::ReadCandump};
    ReadAll(data + 1, size - 1, kReaders[data[0] % 4]);
    return 0;
}
