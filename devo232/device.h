// What the serial library reads and writes through: a serial device on this
// machine, or a serial port that a server on the network carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "line_buffer.h"
#include "open_result.h"

namespace devo232 {

class Device {
public:
    enum class Received { kData, kNothing, kGone };
    enum class Written { kAll, kTimedOut, kGone };

    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    virtual void Close() = 0;
    virtual bool is_open() const = 0;

    // Every byte within `timeout_ms`.
    virtual Written Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) = 0;

    // Whatever has arrived, into `buffer`, waiting up to `wait_ms` for the
    // first byte. A Write may run meanwhile in another thread.
    virtual Received Receive(LineBuffer& buffer, std::uint32_t wait_ms) = 0;

    // A descriptor that turns readable when bytes arrive, for a caller that
    // waits on it and receives with no wait; -1 when the device needs its
    // receives to come without that.
    virtual int descriptor() const { return -1; }
};

// Opens what `path` names: a network port for rfc2217://HOST:PORT and
// socket://HOST:PORT, a serial device otherwise. Null, with `result` saying
// why, when it cannot be opened.
std::unique_ptr<Device> OpenDevice(const std::string& path, std::uint32_t baud, int parity, int data_bits,
                                   int stop_bits, OpenResult& result);

// False once the device at `path` has gone away. A network port cannot be
// told from here, and counts as there.
bool DevicePresent(const std::string& path);

}  // namespace devo232
