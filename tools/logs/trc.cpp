// TRC: trace files of versions 1.0 to 2.1. Version 1.x lines are numbered
// "17)" and have fixed columns (1.0: time, id, length, data; 1.1 adds Rx/Tx;
// 1.2 the bus; 1.3 a reserved column); 2.x lines have a type ("DT" data,
// "RR" remote, "FD" "FB" "FE" "BI" CAN FD, "ER" error) and the columns
// its ";$COLUMNS=" line names, times in milliseconds after ";$STARTTIME=",
// days since 30 December 1899.
#include <cstdio>
#include <cstring>
#include <vector>

#include "log_format.h"
#include "text_lines.h"

namespace zarazoz::logs {

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr std::int64_t kDaysTo1970 = 25569;

// $STARTTIME, local time: days and their fraction since 30 December 1899,
// to the microsecond.
bool StartOf(std::string_view text, std::int64_t& us) {
    // Without a point the whole text is the day count and the time is midnight.
    const std::size_t point = text.find('.');
    unsigned long whole = 0;
    // Days before 1970 are refused, and so are those after 2958465, which is 31 December 9999.
    if (!ParseUnsigned(text.substr(0, point), 10, whole) || whole < kDaysTo1970 || whole > 2958465) return false;
    long double fraction = 0, unit = 1;
    if (point != std::string_view::npos) {
        for (char c : text.substr(point + 1)) {
            if (c < '0' || c > '9') return false;
            unit /= 10;
            fraction += (c - '0') * unit;
        }
    }
    const std::int64_t day = static_cast<std::int64_t>(whole) - kDaysTo1970;
    // Rounded to the nearest microsecond, so .5 gives 43200000000, noon. A fraction just under 1
    // may round up to a full day; the hour is then 24, which mktime carries into the next day.
    const auto in_day_us = static_cast<std::int64_t>(fraction * 86400000000.0L + 0.5L);
    // The calendar day of `day` days after 1970-01-01, read as local time.
    const std::int64_t z = day + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // Counts in eras of 400 years (146097 days) and in years that begin on 1 March, so that a leap
    // day comes last. Day count 25569 gives day = 0, era 4, yoe 369, doy 306 and mp 10, which is 1
    // January; the months January and February add one to the year, giving 1970.
    const std::int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1), m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
    const std::int64_t seconds = in_day_us / 1000000;
    us = LocalToUs(y, m, d, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60), in_day_us % 1000000);
    return true;
}

// Header lines set the version, the start and the columns that later lines are read by, so they
// have to come before the frames. Without them a file is read as version 1.0 with times counted
// from 1970.
class TrcReader final : public TextLogReader {
public:
    TrcReader(std::FILE* in, std::string path) : TextLogReader(in, std::move(path), "a TRC file") {}

    Got Next(BusFrame& f) override {
        for (;;) {
            if (const Got got = NextWords(); got != Got::kFrame) return got;
            if (w_.empty()) continue;
            if (w_[0][0] == ';') {
                // Takes the line from its first ";" on, not the words, since a header's value may
                // hold blanks.
                if (!Header(std::string_view(line_).substr(line_.find(';') + 1))) return Got::kError;
                continue;
            }
            if (!began_) Begin();
            f = BusFrame{};
            // Got::kEnd from Version1 or Version2 means a line that holds no frame, and the loop
            // goes on; the file's real end comes only from NextWords.
            const Got frame = version_ >= 200 ? Version2(f) : Version1(f);
            if (frame == Got::kEnd) continue;
            return frame;
        }
    }

private:
    // A header line; false when it is wrong (error_ says so).
    bool Header(std::string_view h) {
        while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
        // Headers other than the three handled here are accepted and ignored, as are plain comment
        // lines.
        if (h.rfind("$FILEVERSION=", 0) == 0) {
            const std::string_view v = h.substr(13);
            static const struct {
                const char* text;
                int version;
            } kVersions[] = {{"1.0", 100}, {"1.1", 101}, {"1.2", 102}, {"1.3", 103}, {"2.0", 200}, {"2.1", 201}};
            // 0 marks that no version has matched. The text after the number must be the end or a
            // blank, so "2.1 " is taken and "2.10" is not.
            version_ = 0;
            for (const auto& k : kVersions) {
                if (v.substr(0, 3) == k.text && (v.size() == 3 || v[3] == ' ' || v[3] == '\r')) version_ = k.version;
            }
            if (version_ == 0) {
                Fail("TRC version " + std::string(v) + ": not one of 1.0, 1.1, 1.2, 1.3, 2.0, 2.1");
                return false;
            }
            return true;
        }
        if (h.rfind("$STARTTIME=", 0) == 0) {
            if (!StartOf(h.substr(11), start_us_)) {
                Fail("$STARTTIME is days since 30 December 1899: " + std::string(h.substr(11)));
                return false;
            }
            return true;
        }
        if (h.rfind("$COLUMNS=", 0) == 0) {
            columns_.clear();
            // Leaves one letter per column, so "N,O,T,B" becomes "NOTB" and a letter's place is
            // its word's place in the line.
            for (char c : h.substr(9)) {
                if (c != ',' && c != ' ') columns_ += c;
            }
            // The columns a frame can't be read without. The others may be missing: with no B the
            // channel is "1", with no d the frame counts as received.
            for (char need : {'O', 'T', 'I', 'D'}) {
                if (columns_.find(need) == std::string::npos) {
                    Fail(std::string("$COLUMNS has no ") + need + " column");
                    return false;
                }
            }
            if (columns_.find('L') == std::string::npos && columns_.find('l') == std::string::npos) {
                Fail("$COLUMNS has no length column (L or l)");
                return false;
            }
            return true;
        }
        return true;
    }

    // Run at the first line that is no header, when a $COLUMNS line would already have been seen;
    // only then is it known that version 2.x needs its usual columns. They differ in that 2.0 has
    // the length itself (l) and 2.1 the bus and the DLC (L).
    void Begin() {
        began_ = true;
        if (version_ >= 200 && columns_.empty()) columns_ = version_ == 200 ? "NOTIdlD" : "NOTBIdRLD";
    }

    bool Identifier(std::string_view s, BusFrame& f) {
        unsigned long id = 0;
        if (!ParseUnsigned(s, 16, id) || id > 0x1FFFFFFF) return false;
        // The number of digits tells the two kinds apart, as small identifiers can be of 29 bits:
        // "0123" is an 11-bit one, "00000123" a 29-bit one. TrcWriter writes 4 and 8 digits to
        // match.
        f.extended = s.size() > 4 || id > 0x7FF;
        f.id = static_cast<std::uint32_t>(id);
        return true;
    }

    // Reads `count` words from `from` on as hex bytes. Words after them are ignored; with too few,
    // or one that is no byte, f.length is left as it was, though some of f.data may have been set.
    bool Bytes(std::size_t from, unsigned count, BusFrame& f) {
        if (w_.size() < from + count || count > 64) return false;
        for (unsigned i = 0; i < count; ++i) {
            unsigned long b = 0;
            if (!ParseUnsigned(w_[from + i], 16, b) || b > 0xFF) return false;
            f.data[i] = static_cast<std::uint8_t>(b);
        }
        f.length = static_cast<std::uint8_t>(count);
        return true;
    }

    Got Time(std::string_view s, BusFrame& f) {
        std::int64_t us = 0;
        if (!ParseDecimal(s, 1000, us)) return Fail("not a time in milliseconds: " + std::string(s));
        // The line's time is an offset from $STARTTIME: "1841.5" adds 1841500 microseconds.
        f.time_us = start_us_ + us;
        return Got::kFrame;
    }

    // "17)  1841.0  1  Rx  0001 -  8  00 11 ..." by version.
    Got Version1(BusFrame& f) {
        // `k` then walks over the columns, and each version adds its own on the way, so the order
        // of the steps below is the order of the columns.
        if (w_.size() < 4 || w_[0].back() != ')') return Fail("not a line of a version 1.x trace");
        std::size_t k = 1;
        if (Time(w_[k++], f) == Got::kError) return Got::kError;
        f.channel = "1";
        if (version_ >= 102) {
            unsigned long bus = 0;
            if (k >= w_.size() || !ParseUnsigned(w_[k], 10, bus)) return Fail("no bus");
            f.channel = std::to_string(bus);
            ++k;
        }
        if (version_ >= 101) {
            if (k >= w_.size()) return Fail("no type");
            const std::string_view type = w_[k++];
            if (type == "Error") {
                f.error = true;
                // The identifier is optional here, so a word that is no hex number is passed over
                // without a fault. No data are read and the length stays 0.
                if (k < w_.size()) {
                    unsigned long id = 0;
                    if (ParseUnsigned(w_[k], 16, id)) f.id = static_cast<std::uint32_t>(id & 0x1FFFFFFF);
                }
                return Got::kFrame;
            }
            if (type != "Rx" && type != "Tx") return Got::kEnd;  // a warning, a bus event
            f.tx = type == "Tx";
        }
        if (k + 1 >= w_.size()) return Fail("a frame without its length");
        // Has to come before Identifier, which would refuse a value above 29 bits and so end the
        // reading.
        if (version_ == 100 && w_[k] == "FFFFFFFF") return Got::kEnd;  // the bus's state, no frame
        if (!Identifier(w_[k++], f)) return Fail("not an identifier: " + std::string(w_[k - 1]));
        // This may step past the last word; the next test of `k` catches that.
        if (version_ >= 103) ++k;  // reserved
        unsigned long dlc = 0;
        if (k >= w_.size() || !ParseUnsigned(w_[k++], 10, dlc) || dlc > 8) return Fail("no length of 0 to 8");
        // A remote frame has a length but no data, so it has to leave before Bytes looks for them.
        if (k < w_.size() && w_[k] == "RTR") {
            f.remote = true;
            f.length = static_cast<std::uint8_t>(dlc);
            return Got::kFrame;
        }
        if (!Bytes(k, static_cast<unsigned>(dlc), f)) return Fail("fewer data bytes than its length");
        return Got::kFrame;
    }

    // The columns the header named.
    Got Version2(BusFrame& f) {
        // The type is looked up first because the meaning of the other columns depends on it. The
        // header check and the usual columns both ensure that there is a T.
        std::size_t type_at = columns_.find('T');
        if (w_.size() <= type_at) return Fail("a line shorter than its columns");
        const std::string_view type = w_[type_at];
        // These lines need not fill the frame's columns, so they are left before any of those is
        // read.
        if (type == "ST" || type == "EC" || type == "EV") return Got::kEnd;  // the bus's state, counters, events
        const bool fd = type == "FD" || type == "FB" || type == "FE" || type == "BI";
        if (type != "DT" && type != "RR" && type != "ER" && !fd) return Fail("not a type of a trace line: " + std::string(type));
        f.fd = fd;
        f.brs = type == "FB" || type == "BI";
        f.esi = type == "FE" || type == "BI";
        f.remote = type == "RR";
        f.error = type == "ER";
        f.channel = "1";
        std::size_t k = 0;
        unsigned long length = 0;
        bool have_length = false;
        for (char c : columns_) {
            // Leaves the loop with `k` at the first data byte, which is where Bytes starts.
            if (c == 'D') break;  // the data come last
            if (k >= w_.size()) return Fail("a line shorter than its columns");
            const std::string_view word = w_[k++];
            switch (c) {
                case 'O':
                    if (Time(word, f) == Got::kError) return Got::kError;
                    break;
                case 'B': {
                    unsigned long bus = 0;
                    if (!ParseUnsigned(word, 10, bus)) return Fail("not a bus: " + std::string(word));
                    f.channel = std::to_string(bus);
                    break;
                }
                case 'I':
                    // An error line may have "-" in place of an identifier; the id then stays 0.
                    if (f.error && word == "-") break;
                    if (!Identifier(word, f)) return Fail("not an identifier: " + std::string(word));
                    break;
                case 'd':
                    f.tx = word == "Tx";
                    break;
                case 'L': {  // the DLC
                    unsigned long dlc = 0;
                    if (!ParseUnsigned(word, 10, dlc) || dlc > 15) return Fail("not a data length code: " + std::string(word));
                    // The code is turned into bytes by the line's own kind: 9 means 12 bytes in a
                    // CAN FD frame.
                    length = LengthOfDlc(dlc, fd);
                    have_length = true;
                    break;
                }
                case 'l':  // the length itself
                    if (!ParseUnsigned(word, 10, length) || length > 64) return Fail("not a length: " + std::string(word));
                    have_length = true;
                    break;
                // Columns such as N and R are not used, but their word has already been stepped
                // over.
                default: break;
            }
        }
        if (!have_length) return Fail("a line without its length");
        if (f.remote) {
            f.length = static_cast<std::uint8_t>(std::min<unsigned long>(length, 8));
            return Got::kFrame;
        }
        if (f.error) {
            // An error's data (its kind and counters) where there are any.
            const unsigned n = static_cast<unsigned>(std::min<std::size_t>(length, w_.size() > k ? w_.size() - k : 0));
            if (!Bytes(k, std::min(n, 8u), f)) f.length = 0;
            return Got::kFrame;
        }
        if (!fd && length > 8) return Fail("a classic frame of more than 8 bytes");
        if (!Bytes(k, static_cast<unsigned>(length), f)) return Fail("fewer data bytes than its length");
        return Got::kFrame;
    }

    std::string columns_;
    int version_ = 100;
    bool began_ = false;
    std::int64_t start_us_ = 0;
};

// Writes version 2.1. The header holds the time of the first frame, so it can't be written in
// Start and waits for the first Write, or for Finish when there was no frame.
class TrcWriter final : public LogWriter {
public:
    bool Holds(const BusFrame& f) const override { return !f.error; }

    void Write(const BusFrame& f, std::string& out) override {
        if (!started_) Header(f.time_us, out);
        // Tested in this order, a remote frame is "RR" whatever its other flags say, and BRS and
        // ESI count only for a CAN FD frame.
        const char* type = f.remote ? "RR" : !f.fd ? "DT" : f.brs && f.esi ? "BI" : f.brs ? "FB" : f.esi ? "FE" : "FD";
        const std::int64_t offset = f.time_us - start_us_;
        char head[128];
        char id[16];
        std::snprintf(id, sizeof id, f.extended ? "%08X" : "%04X", static_cast<unsigned>(f.id));
        // The L column holds the DLC: a CAN FD frame of 12 bytes gives 9, while a classic frame's
        // length is written as it is.
        const unsigned dlc = f.fd ? DlcOfLength(f.length) : f.length;
        // The fields follow the $COLUMNS line in Header, with "-" for the reserved one; change
        // both together. An offset of 1841500 microseconds is written as "1841.500".
        std::snprintf(head, sizeof head, "%7lu %13lld.%03lld %s %-2u %8s %s -  %-2u  ", ++number_,
                      static_cast<long long>(offset / 1000), static_cast<long long>(offset % 1000), type,
                      channels_.NumberOf(f.channel.empty() ? "1" : f.channel), id, f.tx ? "Tx" : "Rx", dlc);
        out += head;
        // A remote frame's length has been written above, but it has no bytes to follow.
        if (!f.remote) {
            for (unsigned i = 0; i < f.length; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, i ? " %02X" : "%02X", f.data[i]);
                out += b;
            }
        }
        out += "\r\n";
    }

    void Finish(std::string& out) override {
        if (!started_) Header(0, out);
    }

private:
    // The start is rounded down to a millisecond, and what is cut off goes into the offsets: a
    // first frame at ...123456 gives a start of ...123000 and an offset of 0.456. The double
    // remainder rounds down before 1970 too, so -1 gives -1000.
    void Header(std::int64_t first_us, std::string& out) {
        started_ = true;
        // The start to the millisecond in local time; the offsets are exact.
        start_us_ = first_us - ((first_us % 1000) + 1000) % 1000;
        const LocalTime t = UsToLocal(start_us_);
        // Days since 30 December 1899 and the day's fraction, in local time.
        const std::int64_t local_days =
            (LocalToUsAsUtc(t) / 1000000 + kDaysTo1970 * 86400);
        // local_days is in seconds, not days. 2 January 1970, 06:00 local time, gives day 25570
        // with 21600 seconds left, written as "25570.250000000000".
        const std::int64_t day = local_days / 86400, seconds_in_day = local_days % 86400;
        const double fraction = (static_cast<double>(seconds_in_day) * 1000 + static_cast<double>(t.fraction_us / 1000)) /
                                86400000.0;
        char start[64];
        // The fraction is printed as a whole number of 12 digits, and its leading zeros matter:
        // .001 has to come out as "001000000000". One step is under a tenth of a microsecond, so
        // StartOf gets the millisecond back.
        std::snprintf(start, sizeof start, "%lld.%012.0f", static_cast<long long>(day), fraction * 1e12);
        out += ";$FILEVERSION=2.1\r\n";
        out += std::string(";$STARTTIME=") + start + "\r\n";
        out += ";$COLUMNS=N,O,T,B,I,d,R,L,D\r\n";
        out += ";\r\n";
        char when[64];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, static_cast<int>(t.fraction_us / 1000));
        out += std::string(";   Start time: ") + when + "\r\n";
        out += ";   Generated by zarazoz232\r\n";
        out += ";-------------------------------------------------------------------------------\r\n";
        out += ";   Message   Time    Type    ID     Rx/Tx\r\n";
        out += ";   Number    Offset  |  Bus  [hex]  |  Reserved\r\n";
        out += ";   |         [ms]    |  |    |      |  |  Data Length Code\r\n";
        out += ";   |         |       |  |    |      |  |  |    Data [hex] ...\r\n";
        out += ";   |         |       |  |    |      |  |  |    |\r\n";
        out += ";---+-- ------+------ +- +- --+----- +- +- +--- +- -- -- -- -- -- -- --\r\n";
    }

    // A local time's fields read as if they were UTC: what a day count in
    // local time counts from.
    static std::int64_t LocalToUsAsUtc(const LocalTime& t) {
        // The reverse of the calendar steps in StartOf, again with years from 1 March. 1 January
        // 1970 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, so days = 0.
        const int y = t.year - (t.month <= 2);
        const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
        const std::int64_t yoe = y - era * 400;
        const std::int64_t doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
        const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const std::int64_t days = era * 146097 + doe - 719468;
        // The fraction of the second is left out here; Header adds it from t.fraction_us.
        return ((days * 86400) + t.hour * 3600 + t.minute * 60 + t.second) * 1000000;
    }

    bool started_ = false;
    std::int64_t start_us_ = 0;
    // Raised before it is written, so the first message is number 1.
    unsigned long number_ = 0;
    ChannelNumbers channels_;
};

}  // namespace

std::unique_ptr<LogReader> ReadTrc(std::FILE* in, const std::string& path) {
    return std::make_unique<TrcReader>(in, path);
}

std::unique_ptr<LogWriter> MakeTrcWriter() { return std::make_unique<TrcWriter>(); }

}  // namespace zarazoz::logs
