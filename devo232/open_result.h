// How an Open ended, and if it failed, why: what a user needs to hear to mend it.
#pragma once

#include <string>
#include <utility>

namespace devo232 {

struct OpenResult {
    enum class Kind {
        kOpened,
        kNoDevice,
        kUnsupportedBaud,
        kUnsupportedFraming,
        kCannotOpen,
        kNotSerial,
        kInUse,
        // A network port's.
        kBadAddress,      // `detail`: what is wrong with it
        kNameNotFound,    // `detail`: the host name
        kRefused,         // nothing listens there
        kUnreachable,     // no route to the host
        kTimedOut,        // `detail`: what took too long
        kServerRefused,   // the server closed at once; `detail`: its words, if any
    };
    OpenResult() = default;
    OpenResult(Kind k, int error = 0, std::string text = {}) : kind(k), os_error(error), detail(std::move(text)) {}

    Kind kind = Kind::kOpened;
    int os_error = 0;  // errno, GetLastError or WSAGetLastError, for kCannotOpen
    std::string detail;

    bool opened() const { return kind == Kind::kOpened; }
    // Why it failed; empty when it opened.
    std::string Describe() const;
};

// The system's own words for an errno (POSIX) or GetLastError (Windows).
std::string SystemErrorText(int os_error);

}  // namespace devo232
