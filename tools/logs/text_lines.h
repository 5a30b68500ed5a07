// Lines of a text log, one at a time, numbered, without their line ends.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
// A whole decimal number with an optional fraction, as microseconds times
// `scale_us` (1000000: seconds; 1000: milliseconds); false if it is not one.
bool ParseDecimal(std::string_view s, std::int64_t scale_us, std::int64_t& us);
bool ParseUnsigned(std::string_view s, int base, unsigned long& v);
// Whether a line holds bytes no text log has (controls but tab, NUL).
bool Garbled(std::string_view line);
// Local time as the writing machine kept it, and back (mktime's rules).
std::int64_t LocalToUs(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction_us);
struct LocalTime {
    int year, month, day, hour, minute, second, weekday;  // weekday 0: Sunday
    std::int64_t fraction_us;
};
LocalTime UsToLocal(std::int64_t us);

}  // namespace zarazoz::logs
