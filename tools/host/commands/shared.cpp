/*
 * Turns option values into checked numbers, decides frame by frame what is sent, skipped or
 * refused, and wraps waiting and receiving for the commands' loops. Bad input leaves through
 * BadUsage, which never returns, so the code after a check relies on it. A skipped frame adds to
 * the caller's own counter, which ReportSkipped later prints.
 */
#include "shared.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/arguments.h"

namespace zarazoz::host {

long long Count(const std::string& value, const char* of_what) {
    unsigned long long n = 0;
    // The limit of 2^47 - 1 keeps the cast below from going negative.
    if (!tools::ParseUnsigned(value, 0x7FFFFFFFFFFFull, n) || n == 0) {
        BadUsage(std::string("-n takes a count of ") + of_what + " from 1: " + value);
    }
    return static_cast<long long>(n);
}

char TimeMode(const std::string& v) {
    if (v.size() != 1 || std::string("adzA").find(v[0]) == std::string::npos) {
        BadUsage("-t takes a, d, z or A (absolute, delta, from the first frame, absolute with date)" +
                 (v.empty() ? std::string() : ": " + v));
    }
    return v[0];
}

std::optional<std::string> Sendable(const tools::ParsedFrame& f, const std::string& where, bool skip_unsupported,
                                    unsigned long& skipped) {
    if (f.ok()) return f.frame_text;
    // Skipping covers unsupported frames alone; one that does not read still ends the command.
    if (skip_unsupported && f.unsupported()) {
        ++skipped;
        return std::nullopt;
    }
    BadUsage(where + ": " + f.Reason());
}

void ReportSkipped(unsigned long skipped) {
    if (skipped) std::fprintf(stderr, "zarazoz232: skipped %lu frame(s) the adapter cannot carry\n", skipped);
}

bool WaitUntil(Clock::time_point due) {
    while (!Stopped() && Clock::now() < due) {
        // At most 50 ms at a time, so Stopped() is asked again soon. If `due` has just passed, the
        // negative span returns at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !Stopped();
}

Next NextFrame(Session& session, ZarazozMessage& msg) {
    switch (session.Receive(msg, Session::kSliceMs)) {
        case Session::Got::kFrame: return Next::kFrame;
        case Session::Got::kNone:
        // A refused line is no failure: the caller simply asks again.
        case Session::Got::kRefused: return Next::kNone;
        case Session::Got::kFailed: break;
    }
    session.PortWentAway();
    return Next::kFailed;
}

dbc::Database ReadDatabases(const std::vector<std::string>& paths) {
    std::vector<dbc::Database> read;
    std::string names;
    for (const std::string& path : paths) {
        dbc::Read r = dbc::ReadFile(path);
        if (!r.database) BadUsage(r.error);
        read.push_back(std::move(*r.database));
        names += (names.empty() ? "" : ", ") + path;
    }
    dbc::Read all = dbc::Merge(std::move(read), names);
    if (!all.database) BadUsage(all.error);
    return std::move(*all.database);
}

}  // namespace zarazoz::host
