#include <windows.h>

#include <cstring>
#include <mutex>

#include "serial_device.h"

namespace devo232 {

bool BaudSupported(std::uint32_t baud) { return baud != 0; }

namespace {

constexpr DWORD kReceiveChunk = 64 * 1024;
// A wait for the first byte is cut into slices of this length: a port that
// goes away while a read waits is noticed at the next slice, on drivers and
// emulations that do not end the pending read.
constexpr std::uint32_t kWaitSliceMs = 250;

HANDLE H(void* handle) { return static_cast<HANDLE>(handle); }

// A read waits up to the total constant for the bytes it asks for; the
// library asks only for bytes it knows have arrived, or for the first one.
COMMTIMEOUTS Timeouts(std::uint32_t wait_ms, std::uint32_t write_ms) {
    COMMTIMEOUTS t{};
    if (wait_ms == 0) {
        t.ReadIntervalTimeout = MAXDWORD;  // return at once with what is there
    } else {
        t.ReadTotalTimeoutConstant = wait_ms < MAXDWORD ? wait_ms : MAXDWORD - 1;
    }
    t.WriteTotalTimeoutConstant = write_ms;
    return t;
}

bool Gone(DWORD error) { return error != ERROR_OPERATION_ABORTED; }

static_assert(sizeof(DCB) <= 64 && sizeof(COMMTIMEOUTS) <= 32, "room for the saved settings");

}  // namespace

bool SerialDevice::is_open() const { return H(handle_) != INVALID_HANDLE_VALUE; }

bool SerialDevice::Present(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    // Held by someone, this program included, is there all the same.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::string SystemErrorText(int os_error) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(os_error), 0, text, sizeof text, nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(os_error) : s;
}

OpenResult SerialDevice::Open(const std::string& path, std::uint32_t baud, int parity, int data_bits,
                              int stop_bits) {
    using Kind = OpenResult::Kind;
    Close();
    if (baud == 0) return {Kind::kUnsupportedBaud};
    if (parity < NOPARITY || parity > SPACEPARITY || data_bits < 5 || data_bits > 8 || stop_bits < ONESTOPBIT ||
        stop_bits > TWOSTOPBITS) {
        return {Kind::kUnsupportedFraming};
    }
    // No sharing: one host per port, or each would take the other's replies.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A COM port that another program holds answers "access denied".
        const bool in_use = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        return {in_use ? Kind::kInUse : Kind::kCannotOpen, static_cast<int>(error)};
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS saved_timeouts{};
    // GetCommState fails on anything that is not a serial device.
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb) || !GetCommTimeouts(h, &saved_timeouts)) {
        CloseHandle(h);
        return {Kind::kNotSerial};
    }
    const DCB saved_dcb = dcb;
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = parity != NOPARITY;
    dcb.Parity = static_cast<BYTE>(parity);
    dcb.ByteSize = static_cast<BYTE>(data_bits);
    dcb.StopBits = static_cast<BYTE>(stop_bits);
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    COMMTIMEOUTS t = Timeouts(0, 1000);
    const bool ok = SetCommState(h, &dcb) && SetCommTimeouts(h, &t);
    if (!ok) {
        // Settings the driver refuses: most often a baud rate it cannot make.
        CloseHandle(h);
        return {Kind::kUnsupportedBaud};
    }
    SetupComm(h, kReceiveChunk, kReceiveChunk);
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    handle_ = h;
    read_wait_ = 0;
    write_wait_ = 1000;
    std::memcpy(saved_state_, &saved_dcb, sizeof saved_dcb);
    std::memcpy(saved_timeouts_, &saved_timeouts, sizeof saved_timeouts);
    return {};
}

void SerialDevice::Close() {
    if (!is_open()) return;
    // The port gets back what it had before Open; quietly not when it has gone.
    DCB dcb;
    COMMTIMEOUTS timeouts;
    std::memcpy(&dcb, saved_state_, sizeof dcb);
    std::memcpy(&timeouts, saved_timeouts_, sizeof timeouts);
    SetCommState(H(handle_), &dcb);
    SetCommTimeouts(H(handle_), &timeouts);
    CloseHandle(H(handle_));
    handle_ = INVALID_HANDLE_VALUE;
}

bool SerialDevice::SetTimeoutsLocked(std::uint32_t read_wait, std::uint32_t write_wait) {
    if (read_wait == read_wait_ && write_wait == write_wait_) return true;
    COMMTIMEOUTS t = Timeouts(read_wait, write_wait);
    if (!SetCommTimeouts(H(handle_), &t)) return false;
    read_wait_ = read_wait;
    write_wait_ = write_wait;
    return true;
}

// A reader and a writer in two threads each change only their own half.
bool SerialDevice::SetReadTimeout(std::uint32_t wait) {
    std::lock_guard<std::mutex> hold(timeouts_lock_);
    return SetTimeoutsLocked(wait, write_wait_);
}

bool SerialDevice::SetWriteTimeout(std::uint32_t wait) {
    std::lock_guard<std::mutex> hold(timeouts_lock_);
    return SetTimeoutsLocked(read_wait_, wait);
}

SerialDevice::Written SerialDevice::Write(const char* bytes, std::size_t size, std::uint32_t timeout_ms) {
    if (!SetWriteTimeout(timeout_ms)) return Written::kGone;
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(size - done < kReceiveChunk ? size - done : kReceiveChunk);
        if (!WriteFile(H(handle_), bytes + done, want, &n, nullptr)) {
            if (Gone(GetLastError())) return Written::kGone;
            DWORD errors = 0;
            ClearCommError(H(handle_), &errors, nullptr);
        }
        if (n == 0) return Written::kTimedOut;
        done += n;
    }
    return Written::kAll;
}

SerialDevice::Received SerialDevice::Receive(LineBuffer& buffer, std::uint32_t wait_ms) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(H(handle_), &errors, &status)) return Received::kGone;
    DWORD want = status.cbInQue;
    const ULONGLONG started = GetTickCount64();
    const std::uint32_t slice = wait_ms < kWaitSliceMs ? wait_ms : kWaitSliceMs;
    if (want == 0) {
        // Nothing yet: wait for the first byte, then take what came with it.
        if (!SetReadTimeout(slice)) return Received::kGone;
        want = 1;
    }
    char* room = buffer.Reserve(want < kReceiveChunk ? want : kReceiveChunk);
    DWORD n = 0;
    if (!ReadFile(H(handle_), room, want < kReceiveChunk ? want : kReceiveChunk, &n, nullptr) &&
        Gone(GetLastError())) {
        return Received::kGone;
    }
    if (n == 0) {
        // A port answers nothing before its time only when it has gone away.
        const ULONGLONG waited = GetTickCount64() - started;
        return slice >= 100 && waited + 50 < slice ? Received::kGone : Received::kNothing;
    }
    buffer.Commit(n);
    return Received::kData;
}

}  // namespace devo232
