/*
 * Carries lines and bytes between a host and one port, through the device that OpenDevice yields.
 * Receive fills buffer_, and ReadLine takes its lines from there. Once the device reports itself
 * gone, broken_ makes reads and writes fail until Close, which Open also runs first, clears it.
 */
#include "serial_port.h"

#include <chrono>

#include "device_path.h"

namespace devo232 {

bool SerialPort::Open(const char* port_name, std::uint32_t baud, int parity, int data_bits, int stop_bits) {
    Close();
    device_path_ = DevicePath(port_name);
    if (device_path_.empty()) {
        last_open_ = {OpenResult::Kind::kNoDevice};
    } else {
        device_ = OpenDevice(device_path_, baud, parity, data_bits, stop_bits, last_open_);
    }
    if (last_open_.opened()) baud_ = baud;
    return last_open_.opened();
}

void SerialPort::Close() {
    device_.reset();
    broken_ = false;
    buffer_.Clear();
    lines_read_ = 0;
}

// Looks for a line with the end character of the latest ReadLine, which end_ keeps; a closed or
// broken port gives -1.
int SerialPort::Intake(unsigned long& lines_read, bool& line_waiting) {
    lines_read = lines_read_;
    line_waiting = device_ && !broken_ && buffer_.HasLine(end_);
    return device_ && !broken_ ? device_->descriptor() : -1;
}

SerialPort::Status SerialPort::status() const {
    if (!device_) return Status::kClosed;
    return broken_ ? Status::kFailed : Status::kOpen;
}

bool SerialPort::Write(const char* bytes, std::size_t size) {
    if (!device_ || broken_ || baud_ == 0) return false;
    // Twice the time the line needs for the bytes, and a second besides.
    const auto line_ms = static_cast<std::uint64_t>(size) * 10 * 1000 * 2 / baud_;
    // At 9600 baud, 960 bytes give 2000 ms, so 3000 in all; the bound keeps the added second from
    // overflowing 32 bits.
    const auto timeout = static_cast<std::uint32_t>(line_ms < 0xFFFF0000u ? 1000 + line_ms : 0xFFFFFFFFu);
    const auto written = device_->Write(bytes, size, timeout);
    if (written == Device::Written::kGone) broken_ = true;
    return written == Device::Written::kAll;
}

bool SerialPort::ReadLine(char* area, char end, std::uint32_t wait_ms) {
    // Done before the check, so a closed or broken port leaves an empty string.
    area[0] = '\0';
    if (!device_ || broken_) return false;
    end_ = end;
    if (buffer_.TakeLine(end, area)) return ++lines_read_, true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto now = Clock::now();
        // Rounded up, so that a read never gives up before its wait limit.
        const auto left = now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count() : 0;
        if (device_->Receive(buffer_, static_cast<std::uint32_t>(left)) == Device::Received::kGone) {
            broken_ = true;
            return false;
        }
        if (buffer_.TakeLine(end, area)) return ++lines_read_, true;
        // Tested after Receive, so even a wait of 0 looks at the device once.
        if (Clock::now() >= deadline) return false;
    }
}

}  // namespace devo232
