/*
 * Turns the bytes of a text log into numbered lines and the lines into words, and holds the number
 * and time conversions the text formats share. A reader calls NextWords, which fetches a line
 * through TextLines, refuses it if it is too long or garbled, and splits it into w_. Those words
 * point into line_, so they hold only until the next call.
 */
#include "text_lines.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <ctime>

namespace zarazoz::logs {

TextLines::Got TextLines::Next(std::string& line) {
    line.clear();
    for (int c; (c = std::getc(in_)) != EOF;) {
        if (c == '\n') {
            ++number_;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Got::kLine;
        }
        // Tested before the byte is added, so 8192 bytes followed by a line end still pass. The
        // line is counted first so that the fault names it.
        if (line.size() >= kLongest) {
            ++number_;
            return Got::kTooLong;
        }
        line += static_cast<char>(c);
    }
    // getc gives EOF for a failed read too; only ferror tells it from the real end.
    if (std::ferror(in_)) return Got::kFailed;
    if (line.empty()) return Got::kEnd;
    // A last line without a line end is still a line.
    ++number_;
    if (line.back() == '\r') line.pop_back();
    return Got::kLine;
}

LogReader::Got TextLogReader::NextWords() {
    const TextLines::Got got = lines_.Next(line_);
    if (got == TextLines::Got::kEnd) return Got::kEnd;
    if (got == TextLines::Got::kTooLong) return Fail("line longer than 8192 bytes");
    if (got == TextLines::Got::kFailed) {
        error_ = "cannot read " + path_ + ": " + std::strerror(errno);
        return Got::kError;
    }
    if (kind_ != nullptr && Garbled(line_)) return Fail(std::string("not a line of ") + kind_ + " (bytes no text has)");
    SplitWords(line_, w_);
    return Got::kFrame;
}

void SplitWords(std::string_view line, std::vector<std::string_view>& words) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
}

bool ParseDecimal(std::string_view s, std::int64_t scale_us, std::int64_t& us) {
    if (s.empty()) return false;
    bool negative = false;
    if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::int64_t whole = 0, fraction = 0, unit = scale_us;
    bool digits = false, point = false;
    for (char c : s) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digits = true;
        if (!point) {
            // Stops before the next step could overflow 64 bits, however many digits follow.
            if (whole > 922337203685LL) return false;
            whole = whole * 10 + (c - '0');
        } else if (unit >= 10) {
            // Each fraction digit is worth a tenth of the one before: "1.5" at scale 1000000 gives
            // 1500000. Digits below a microsecond are checked but dropped, so "0.12345" at scale
            // 1000 gives 123.
            unit /= 10;
            fraction += (c - '0') * unit;
        }
    }
    if (!digits || whole > INT64_MAX / scale_us / 2) return false;
    us = whole * scale_us + fraction;
    if (negative) us = -us;
    return true;
}

bool ParseUnsigned(std::string_view s, int base, unsigned long& v) {
    // At most ten digits, and neither a sign nor a "0x" is taken.
    if (s.empty() || s.size() > 10) return false;
    v = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || d >= base) return false;
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    return true;
}

bool Garbled(std::string_view line) {
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        // The cast keeps bytes from 0x80 up out of this test where char is signed, so UTF-8 text
        // passes.
        if (u < 0x20 && u != '\t') return true;
    }
    return false;
}

std::int64_t LocalToUs(int year, int month, int day, int hour, int minute, int second, std::int64_t fraction_us) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime find out whether summer time held at that moment.
    t.tm_isdst = -1;
    const std::time_t s = std::mktime(&t);
    if (s == static_cast<std::time_t>(-1)) return 0;
    return static_cast<std::int64_t>(s) * 1000000 + fraction_us;
}

LocalTime UsToLocal(std::int64_t us) {
    std::int64_t seconds = us / 1000000, fraction = us % 1000000;
    // Division rounds towards zero, so times before 1970 are moved to a fraction of 0 to 999999:
    // -1 becomes second -1 and 999999 microseconds.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t s = static_cast<std::time_t>(seconds);
    std::tm t{};
#if defined(_WIN32)
    localtime_s(&t, &s);
#else
    localtime_r(&s, &t);
#endif
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, fraction};
}

}  // namespace zarazoz::logs
