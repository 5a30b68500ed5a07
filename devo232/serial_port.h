// The one port the library serves: a device (serial, or a port on the
// network), what it has received, and whether it has gone away since it was
// opened. Every call answers true on success; devo232.cpp turns that into
// the boundary's 0 and 1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device.h"
#include "line_buffer.h"
#include "open_result.h"

namespace devo232 {

class SerialPort {
public:
    // Opening while open closes the old device first. The port name is
    // mapped to its device here, and the device and the outcome are kept
    // for the queries after it.
    bool Open(const char* port_name, std::uint32_t baud, int parity, int data_bits, int stop_bits);
    // True when every byte was written in time.
    bool Write(const char* bytes, std::size_t size);
    // True with one line in `area`; false with an empty text on time-out or failure.
    bool ReadLine(char* area, char end, std::uint32_t wait_ms);
    void Close();
    // What PortIntake tells: the descriptor to wait on (-1: none), the lines
    // delivered since Open and whether a whole one waits.
    int Intake(unsigned long& lines_read, bool& line_waiting);

    enum class Status { kClosed, kOpen, kFailed };
    Status status() const;
    // The device the latest Open named (empty: none), and how that Open ended.
    const std::string& device_path() const { return device_path_; }
    const OpenResult& last_open() const { return last_open_; }

private:
    std::unique_ptr<Device> device_;  // null while closed
    // Failed or went away: every call fails until reopened. Read and Write
    // may run at once in two threads, and either may find it out.
    std::atomic<bool> broken_{false};
    std::uint32_t baud_ = 0;
    LineBuffer buffer_;
    unsigned long lines_read_ = 0;  // wraps; only a difference is told
    char end_ = '\r';  // the end character the latest ReadLine cut at
    std::string device_path_;
    OpenResult last_open_;
};

}  // namespace devo232
