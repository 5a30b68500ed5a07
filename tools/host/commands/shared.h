// What several commands do alike: read their numbers, send a written
// frame, pace themselves, take the next frame.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/frame_file.h"
#include "common/frame_notation.h"
#include "dbc/dbc.h"
#include "session.h"

namespace zarazoz::host {

using Clock = std::chrono::steady_clock;

// -n: a count from 1 (0 would end a command before it began), or exit 2.
long long Count(const std::string& value, const char* of_what);

// candump's -t: a, d, z or A, or exit 2 saying so.
char TimeMode(const std::string& value);

// A frame to send, or why it cannot go; unsupported ones may be skipped and
// counted.
std::optional<std::string> Sendable(const tools::ParsedFrame& f, const std::string& where, bool skip_unsupported,
                                    unsigned long& skipped);
void ReportSkipped(unsigned long skipped);

// Sleeps until `due`, in slices a stop cuts short; false when stopped.
bool WaitUntil(Clock::time_point due);

enum class Next { kFrame, kNone, kFailed };

// The next frame within a slice, as Session::Receive takes it; a failed
// port is reported and given back.
Next NextFrame(Session& session, ZarazozMessage& msg);

// --dbc's databases merged into one, or exit 2 with FILE:LINE: what was
// expected.
dbc::Database ReadDatabases(const std::vector<std::string>& paths);

}  // namespace zarazoz::host
