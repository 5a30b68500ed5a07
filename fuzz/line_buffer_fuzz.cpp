// The serial library's line buffering fed arbitrary chunks: whatever the
// chunking, it delivers the lines a plain split of the whole stream gives,
// those too long for the area cut after their earliest carriage return that
// leaves a rest that fits, or left out without one, and the NUL bytes of
// each left out (noise, unless NUL is the end); never past the area.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const char end = static_cast<char>(data[0]);
    const std::uint8_t chunking = data[1];
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] != end) continue;
        std::string line = stream.substr(start, i + 1 - start);
        start = i + 1;
        if (line.size() + 1 > devo232::LineBuffer::kAreaRoom) {
            std::size_t cut = std::string::npos;
            for (std::size_t j = 0; j + 1 < line.size(); ++j) {
                if (line[j] == '\r' && line.size() - j <= devo232::LineBuffer::kAreaRoom) {
                    cut = j + 1;
                    break;
                }
            }
            if (cut == std::string::npos) continue;
            line.erase(0, cut);
        }
        if (end != '\0') line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        expected.push_back(line);
    }

    devo232::LineBuffer buffer;
    std::vector<std::string> delivered;
    std::size_t at = 0;
    unsigned step = 0;
    while (at < stream.size()) {
        // Chunk sizes from 1 to 64, varied by the input.
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + ((chunking + step * 37) % 64));
        ++step;
        std::memcpy(buffer.Reserve(n), stream.data() + at, n);
        buffer.Commit(n);
        at += n;
        char area[devo232::LineBuffer::kAreaRoom + 8];
        std::memset(area, 0x5A, sizeof area);
        while (const std::size_t length = buffer.TakeLine(end, area)) {
            if (length + 1 > devo232::LineBuffer::kAreaRoom || area[length] != '\0' || area[length - 1] != end) {
                std::abort();
            }
            delivered.emplace_back(area, length);
            for (std::size_t i = devo232::LineBuffer::kAreaRoom; i < sizeof area; ++i) {
                if (area[i] != 0x5A) std::abort();
            }
            std::memset(area, 0x5A, sizeof area);
        }
    }
    if (delivered != expected) std::abort();
    return 0;
}
