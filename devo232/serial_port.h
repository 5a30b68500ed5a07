// One serial device on POSIX: raw mode, the Windows-style line settings, and
// waiting reads and writes on a non-blocking descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "line_buffer.h"
#include "port_name.h"

namespace devo232 {

class SerialPort {
public:
    ~SerialPort() { Close(); }

    // 0 on success; opening while open closes the old device first.
    int Open(const std::string& path, std::uint32_t baud, int parity, int data_bits, int stop_bits);
    // 0 when every byte was written in time.
    int Write(const char* bytes, std::size_t size);
    // 0 with one line in `area`; 1 with an empty text on time-out or failure.
    int ReadLine(char* area, char end, std::uint32_t wait_ms);
    void Close();

    bool is_open() const { return fd_ >= 0; }

private:
    // Reads what has arrived into the buffer, waiting at most `wait_ms`.
    // False when the device failed or went away.
    bool Receive(int wait_ms);

    int fd_ = -1;
    bool broken_ = false;  // hung up or failed: every call fails until reopened
    std::uint32_t baud_ = 0;
    LineBuffer buffer_;
};

}  // namespace devo232
