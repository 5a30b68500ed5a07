/*
 * Holds the module, the port and standard output for one command, and turns each Read into a
 * frame, nothing, a refused line or a failed port. The constructor prepares the environment, loads
 * the module and then opens the port; any step that fails leaves ok_ false. Close acts only while
 * open_ is set, so the failure methods may call it and the destructor again after them. The
 * failure methods close the port before they print.
 */
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/frame_notation.h"
#include "port.h"

namespace zarazoz::host {

Session::Session(const Invocation& in, bool prints, bool open_port) : port_(in.port), out_(stdout, "the output") {
    if (in.output_closed && prints) {
        std::fprintf(stderr, "zarazoz232: cannot write the output: %s\n", std::strerror(EBADF));
        return;
    }
    // This and the checksum setting go into the environment before the module is loaded, since the
    // module and the serial library read them there.
    MapDevice(port_);
    // The module says nothing of a value it cannot read; the tool, whose
    // standard error it is, says it of one the user set.
    if (const char* v = std::getenv("ZARAZOZ232_VERIFY_CHECKSUM");
        v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0) {
        std::fprintf(stderr,
                     "zarazoz232: ZARAZOZ232_VERIFY_CHECKSUM is 1, or 0 or empty, not \"%.32s\"; the tool sets it "
                     "itself (checksums are checked unless --no-checksum-check)\n",
                     v);
    }
    // Noise on the line that still looks like a record line is no frame.
    SetEnvironment("ZARAZOZ232_VERIFY_CHECKSUM", port_.verify_checksum ? "1" : "0");
    std::string error;
    if (!LoadModule(module_, module_dir_, error)) {
        std::fprintf(stderr, "zarazoz232: %s\n", error.c_str());
        return;
    }
    ok_ = !open_port || Open();
}

bool Session::Open(bool quiet) {
    // OpenPort has already closed the port when it fails, so open_ stays false and Close has
    // nothing to do.
    open_ = OpenPort(module_, port_, module_dir_, quiet);
    return open_;
}

void Session::Close() {
    if (!open_) return;
    module_.Close();
    open_ = false;
}

Session::Got Session::Receive(ZarazozMessage& msg, unsigned wait_ms) {
    wait_ms = std::min(wait_ms, kSliceMs);
    const auto start = std::chrono::steady_clock::now();
    if (module_.Read(msg, wait_ms) == 0) {
        early_ = 0;
        // No adapter sends an identifier above 7FF: such a line is noise.
        if (msg.identifier <= tools::kHighestIdentifier) return Got::kFrame;
        ++refused_;
        return Got::kRefused;
    }
    // An empty Read that used its full time is a time-out. With wait_ms 0 that holds for every
    // empty Read; Take is the call that tells those apart.
    if (Stopped() || std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(wait_ms)) {
        early_ = 0;  // a plain time-out
        return Got::kNone;
    }
    // Back before its time: a line the module refused, or a port that failed.
    if (PortFailed()) return Got::kFailed;
    ++refused_;
    // From the 33rd early return in a row, each costs a 20 ms pause; a frame or a plain time-out
    // starts the count anew.
    if (module_.SerialPortState() == PortState::kUnknown && ++early_ > 32) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Got::kRefused;
}

int Session::PortDescriptor() const {
    const auto intake = module_.SerialIntakeNow();
    return intake ? intake->descriptor : -1;
}

bool Session::LineWaiting() const {
    const auto intake = module_.SerialIntakeNow();
    return intake && intake->line_waiting;
}

Session::Got Session::Take(ZarazozMessage& msg) {
    const auto before = module_.SerialIntakeNow();
    if (module_.Read(msg, 0) == 0) {
        if (msg.identifier <= tools::kHighestIdentifier) return Got::kFrame;
        ++refused_;
        return Got::kRefused;
    }
    const auto after = module_.SerialIntakeNow();
    // A line was consumed but gave no frame: lines_read going from 41 to 42 across the Read means
    // one refused. Without counts, only the port's state is left to ask.
    if (before && after && after->lines_read != before->lines_read) {
        ++refused_;
        return Got::kRefused;
    }
    return PortFailed() ? Got::kFailed : Got::kNone;
}

void Session::ReportRefused() const {
    if (refused_ == 0) return;
    std::fprintf(stderr, "zarazoz232: %s: left out %llu line(s) that were no frame or failed their checksum\n",
                 port_.Given().c_str(), refused_);
}

bool Session::PortFailed() const { return host::PortFailed(module_, port_); }

int Session::PortWentAway() {
    Close();
    ReportPortFailed(port_);
    return 1;
}

int Session::WriteFailed(const std::string& frame_text) {
    // Asked before Close, because a closed port counts as failed too.
    if (PortFailed()) return PortWentAway();
    Close();
    std::fprintf(stderr, "zarazoz232: %s: sending %s failed\n", port_.port.c_str(), frame_text.c_str());
    return 1;
}

int Session::OutputFailed() {
    Close();
    out_.ReportFailure();
    return 1;
}

}  // namespace zarazoz::host
