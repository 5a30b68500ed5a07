// Lines of a text log, one at a time, numbered, without their line ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "log_format.h"

namespace zarazoz::logs {

class TextLines {
public:
    static constexpr std::size_t kLongest = 8192;
    explicit TextLines(std::FILE* in) : in_(in) {}
    enum class Got { kLine, kEnd, kTooLong, kFailed };
    Got Next(std::string& line);
    unsigned long number() const { return number_; }

private:
    std::FILE* in_;
    unsigned long number_ = 0;
};

// The words of a line, split at blanks and tabs.
void SplitWords(std::string_view line, std::vector<std::string_view>& words);
// Whether a line holds bytes no text log has (controls but tab, NUL).
bool Garbled(std::string_view line);

// A text log's reader: its lines, each cut into words, and its faults
// named by their line ("FILE:12: ...").
class TextLogReader : public LogReader {
protected:
    TextLogReader(std::FILE* in, std::string path, const char* kind) : lines_(in), path_(std::move(path)), kind_(kind) {}
    // The next line's words in w_ (kFrame), the end, or a fault said.
    Got NextWords();
    Got Fail(const std::string& what) {
        error_ = path_ + ":" + std::to_string(lines_.number()) + ": " + what;
        return Got::kError;
    }

    TextLines lines_;
    std::string path_, line_;
    std::vector<std::string_view> w_;

private:
    const char* kind_;  // "an ASC log": a line of bytes no text has is not one; null: not looked at
};

// A whole decimal number with an optional fraction, as microseconds times
// `scale_us` (1000000: seconds; 1000: milliseconds); false if it is not one.
bool ParseDecimal(std::string_view s, std::int64_t scale_us, std::int64_t& us);
bool ParseUnsigned(std::string_view s, int base, unsigned long& v);
// Local time as the writing machine kept it, and back (mktime's rules).
std::int64_t LocalToUs(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction_us);
struct LocalTime {
    int year, month, day, hour, minute, second, weekday;  // weekday 0: Sunday
    std::int64_t fraction_us;
};
LocalTime UsToLocal(std::int64_t us);

}  // namespace zarazoz::logs
