// What the host tool prints: frames in candump's forms, every write and
// flush checked, so that a full disk or a closed pipe is an error and never
// a quiet success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zarazoz232.h"

namespace zarazoz::dbc {
struct Database;
}

namespace zarazoz::host {

// A stream and its name in messages ("the output" or a file's name).
class Output {
public:
    Output(FILE* to, std::string name) : to_(to), name_(std::move(name)) {}

    // The line and a line end, flushed unless held; false, with the reason
    // kept, when any of it could not be written.
    bool Line(const std::string& text);
    // The bytes as they are, flushed unless held; false likewise.
    bool Bytes(const std::string& bytes);
    // Held, what is written goes out a buffer at a time, at Flush or when
    // the buffer is full: under a burst, a write a buffer, not a frame.
    void Hold(bool hold) { hold_ = hold; }
    // Whether anything written waits for a Flush.
    bool pending() const { return pending_; }
    bool Flush();
    // "zarazoz232: cannot write the output: No space left on device"
    void ReportFailure() const;

private:
    bool Done(bool written);

    FILE* to_;
    std::string name_;
    int error_ = 0;
    bool hold_ = false, pending_ = false;
};

// Creates a new file for writing; never replaces one that exists.
FILE* CreateNewFile(const std::string& name);

// The local time of `seconds` in strftime's `format`.
std::string LocalTime(std::int64_t seconds, const char* format);

// candump -t's time stamps: a, absolute; A, absolute with the date; d,
// from the frame before; z, from the first; 0, none.
class Stamper {
public:
    explicit Stamper(char mode) : mode_(mode) {}
    // " (1700000000.000000)" for a frame now, or "" without a mode.
    std::string Next();
    void AppendNext(std::string& out);
    // "(1700000000.000000)", the log lines' own.
    static std::string Absolute(std::int64_t us);
    static void AppendAbsolute(std::string& out, std::int64_t us);

private:
    char mode_;
    std::int64_t first_ = -1, previous_ = -1;
};

// How frames are printed: candump's lines with -t's time stamps, or its
// log lines (-L).
struct PrintStyle {
    char time_mode = 0;  // a, d, z or A
    bool log_lines = false;
    bool ascii = false;  // -a
    // --dbc: each frame a database names is followed by its signals.
    const dbc::Database* database = nullptr;
};

class Printer {
public:
    Printer(std::string interface_name, const PrintStyle& style, Output& out)
        : interface_(std::move(interface_name)), style_(style), out_(out) {}
    // False when the output failed.
    bool Frame(const ZarazozMessage& msg);

private:
    std::string interface_;
    PrintStyle style_;
    Output& out_;
    Stamper stamper_{style_.time_mode};
    std::string line_;  // kept, so that a frame allocates nothing
};

}  // namespace zarazoz::host
