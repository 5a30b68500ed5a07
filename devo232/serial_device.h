// One serial device, opened raw with Windows-style line settings: the part
// of the serial library that differs between POSIX and Windows for a
// device on this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <mutex>
#else
#include <termios.h>
#endif

#include "device.h"
#include "line_buffer.h"
#include "open_result.h"

namespace devo232 {

// Whether a serial device of this system can be set to `baud`: on POSIX the
// termios rates, on Windows any but 0.
bool BaudSupported(std::uint32_t baud);

class SerialDevice final : public Device {
public:
    SerialDevice() = default;
    ~SerialDevice() override { SerialDevice::Close(); }

    // Parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 one,
    // 1 one and a half, 2 two: as Windows numbers them. The device is held
    // exclusively until Close, which gives it back its own settings.
    OpenResult Open(const std::string& path, std::uint32_t baud, int parity, int data_bits, int stop_bits);
    void Close() override;
    bool is_open() const override;

    // False once the device at `path` has gone away (unplugged, or the far
    // end of a pseudo-terminal closed), whoever holds it open.
    static bool Present(const std::string& path);

    Written Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) override;
    Received Receive(LineBuffer& buffer, std::uint32_t wait_ms) override;
#if !defined(_WIN32)
    int descriptor() const override { return fd_; }
#endif

private:
#if defined(_WIN32)
    // The comm timeouts hold one read wait and one write wait at a time.
    bool SetReadTimeout(std::uint32_t wait);
    bool SetWriteTimeout(std::uint32_t wait);
    bool SetTimeoutsLocked(std::uint32_t read_wait, std::uint32_t write_wait);

    std::mutex timeouts_lock_;

    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
    std::uint32_t read_wait_ = 0;
    std::uint32_t write_wait_ = 0;
    // The device's settings before Open, given back at Close.
    alignas(8) unsigned char saved_state_[64] = {};
    alignas(8) unsigned char saved_timeouts_[32] = {};
#else
    int fd_ = -1;
    termios saved_{};  // the device's settings before Open
    int owner_ = 0;    // the process that opened it; a forked child only lets go
#endif
};

}  // namespace devo232
