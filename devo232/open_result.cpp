/*
 * Turns the outcome of an Open into words for a user, empty on success. Some kinds have a fixed
 * text, kCannotOpen takes the system's for `os_error`, and others are built around `detail`, which
 * must already be filled in to suit the sentence.
 */
#include "open_result.h"

namespace devo232 {

std::string OpenResult::Describe() const {
    switch (kind) {
        case Kind::kOpened: return {};
        case Kind::kNoDevice: return "no device for this port name";
        case Kind::kUnsupportedBaud: return "the baud rate is not supported";
        case Kind::kUnsupportedFraming: return "the parity, data bits or stop bits are not supported";
        case Kind::kCannotOpen: return SystemErrorText(os_error);
        case Kind::kNotSerial: return "not a serial device";
        case Kind::kInUse: return "in use by another program";
        case Kind::kBadAddress: return detail + " (a network port is rfc2217://HOST:PORT or socket://HOST:PORT)";
        case Kind::kNameNotFound: return "host name not found: " + detail;
        case Kind::kRefused: return "connection refused: nothing listens at that port";
        case Kind::kUnreachable: return "no route to the host";
        // `detail` has to read on from "timed out ".
        case Kind::kTimedOut: return "timed out " + detail;
        case Kind::kServerRefused:
            return detail.empty() ? "the server closed the connection" : "the server refused: " + detail;
    }
    return "unknown failure";
}

}  // namespace devo232
