// ASC: the analysers' text log. A header ("date ...", "base hex|dec
// timestamps absolute|relative"), triggerblocks that restart the clock at
// their date, and an event a line: "0.010000 1  123x  Rx   d 2 11 AA",
// remote frames ("r"), "1  ErrorFrame", and "CANFD 1 Rx 123 1 0 a 12 ..."
// for CAN FD. Lines of other events (statistics, status, markers) are
// passed over; a frame's line that does not read is refused.
#include <cstdio>
#include <cstring>
#include <vector>

#include "log_format.h"
#include "text_lines.h"

namespace zarazoz::logs {

namespace {

// Indexed by month - 1, for reading and for writing.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is 0, as DateText indexes it by t.weekday.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Compares without regard to case, for ASCII letters only, so the locale plays no part; other
// bytes must match exactly.
bool Same(std::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int MonthOf(std::string_view word) {
    for (int m = 0; m < 12; ++m) {
        // Only the first three letters count, so "November" reads as "Nov" does. The German names
        // below must match as whole words.
        if (word.size() >= 3 && Same(word.substr(0, 3), kMonths[m])) return m + 1;
    }
    // German names the analysers write in a German locale, UTF-8 or Latin-1.
    if (word == "Mär" || word == "M\xE4r" || Same(word, "Mrz")) return 3;
    if (Same(word, "Mai")) return 5;
    if (Same(word, "Okt")) return 10;
    if (Same(word, "Dez")) return 12;
    return 0;
}

// "Thu Nov 30 10:15:23.123 am 2023", the weekday's word first; 24-hour
// times without am/pm. False when it is no date.
bool ParseDate(const std::vector<std::string_view>& w, std::size_t at, std::int64_t& us) {
    if (w.size() < at + 4) return false;
    // The month is looked for in the second word first, then in the first, and k ends up on it.
    // For "Thu Nov 30 ..." k is at + 1; for "Nov 30 ..." it is at. Day, time and the rest follow
    // from k.
    int month = MonthOf(w[at + 1]);
    std::size_t k = at + 1;
    if (month == 0) {  // no weekday
        month = MonthOf(w[at]);
        k = at;
    }
    if (month == 0 || w.size() < k + 4) return false;
    unsigned long day = 0, year = 0;
    if (!ParseUnsigned(w[k + 1], 10, day) || day < 1 || day > 31) return false;
    const std::string_view time = w[k + 2];
    int hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    {
        unsigned long h = 0, m = 0;
        const std::size_t c1 = time.find(':'), c2 = time.find(':', c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos) return false;
        std::int64_t s_us = 0;
        // The seconds are read as a decimal in microseconds and split below: "23.123" becomes
        // 23123000, that is second 23 and fraction 123000.
        if (!ParseUnsigned(time.substr(0, c1), 10, h) || !ParseUnsigned(time.substr(c1 + 1, c2 - c1 - 1), 10, m) ||
            !ParseDecimal(time.substr(c2 + 1), 1000000, s_us)) {
            return false;
        }
        hour = static_cast<int>(h);
        minute = static_cast<int>(m);
        second = static_cast<int>(s_us / 1000000);
        fraction = s_us % 1000000;
    }
    std::size_t y = k + 3;
    if (Same(w[y], "am") || Same(w[y], "pm")) {
        // Twelve is set to 0 before pm adds its 12 hours: 12:05 am is hour 0, 12:05 pm is hour 12
        // and 1:05 pm is hour 13.
        if (hour == 12) hour = 0;
        if (Same(w[y], "pm")) hour += 12;
        ++y;
    }
    // The am/pm word may have been the last one, so the index is checked again before the year is
    // read.
    if (y >= w.size() || !ParseUnsigned(w[y], 10, year) || year < 1970 || year > 9999) return false;
    // Checked after the am/pm step, so "13:00 pm", which comes to 25, is refused. Second 60 allows
    // for a leap second.
    if (hour > 23 || minute > 59 || second > 60) return false;
    // Written only on success: a caller whose date does not read keeps the start it had.
    us = LocalToUs(static_cast<int>(year), month, static_cast<int>(day), hour, minute, second, fraction);
    return true;
}

bool IsNumber(std::string_view s) {
    std::int64_t us = 0;
    return ParseDecimal(s, 1000000, us);
}

// NextWords puts the words of one line into w_, and Next decides by the first of them. Header
// lines change the base, the kind of stamps and the start time for the lines after them; event
// lines go on to ClassicFrame or FdFrame.
class AscReader final : public TextLogReader {
public:
    AscReader(std::FILE* in, std::string path) : TextLogReader(in, std::move(path), "an ASC log") {}

    Got Next(BusFrame& f) override {
        for (;;) {
            // For NextWords kFrame means that a line was read, not yet that it holds a frame.
            if (const Got got = NextWords(); got != Got::kFrame) return got;
            if (w_.empty() || w_[0].substr(0, 2) == "//") continue;
            if (Same(w_[0], "date")) {
                std::int64_t us = 0;
                if (ParseDate(w_, 1, us)) start_us_ = us;
                continue;
            }
            if (Same(w_[0], "base")) {
                if (w_.size() < 2 || (!Same(w_[1], "hex") && !Same(w_[1], "dec"))) return Fail("base is hex or dec");
                // Applies to identifiers and data bytes. Channels are read as decimal and DLCs as
                // hexadecimal whatever the base.
                base_ = Same(w_[1], "dec") ? 10 : 16;
                // A base line without all four words sets absolute stamps.
                relative_ = w_.size() >= 4 && Same(w_[2], "timestamps") && Same(w_[3], "relative");
                continue;
            }
            if (Same(w_[0], "begin") && w_.size() >= 2 && Same(w_[1], "triggerblock")) {
                std::int64_t us = 0;
                if (ParseDate(w_, 2, us)) start_us_ = us;
                // Relative stamps in a new block count from its own start, not from the last event
                // of the block before.
                last_us_ = 0;
                continue;
            }
            if (!IsNumber(w_[0])) continue;  // internal events logged, End TriggerBlock, ...
            std::int64_t stamp = 0;
            ParseDecimal(w_[0], 1000000, stamp);
            // Relative stamps count from the event before, of whatever kind.
            const std::int64_t at = relative_ ? last_us_ + stamp : stamp;
            // Kept before the line is known to be a frame. With relative stamps 0.010000 and
            // 0.005000, the second event stands at 15000 us even if the first was a statistic.
            last_us_ = at;
            if (w_.size() < 2) continue;
            // Cleared for each event, so that no flag or length of an earlier frame or a
            // passed-over line stays.
            f = BusFrame{};
            std::size_t k = 1;
            bool fd = false;
            if (Same(w_[1], "CANFD")) {
                fd = true;
                k = 2;
                if (w_.size() < 3) return Fail("a CAN FD line without its channel");
            }
            unsigned long channel = 0;
            if (!ParseUnsigned(w_[k], 10, channel)) continue;  // a statistic, a status, a marker
            const Got frame = fd ? FdFrame(k + 1, f) : ClassicFrame(k + 1, f);
            // Must not reach the caller, for whom kEnd means that the log is over.
            if (frame == Got::kEnd) continue;  // an event of the channel that is no frame
            if (frame == Got::kError) return frame;
            f.channel = std::to_string(channel);
            f.time_us = start_us_ + at;
            return Got::kFrame;
        }
    }

private:
    bool Identifier(std::string_view s, BusFrame& f) {
        // A trailing x marks a 29-bit identifier and is cut off before the number is read: "123x"
        // in base hex is extended 0x123, while plain "123" is a standard one.
        f.extended = !s.empty() && (s.back() == 'x' || s.back() == 'X');
        if (f.extended) s.remove_suffix(1);
        unsigned long id = 0;
        if (!ParseUnsigned(s, base_, id) || id > (f.extended ? 0x1FFFFFFFul : 0x7FFul)) return false;
        f.id = static_cast<std::uint32_t>(id);
        return true;
    }

    bool Bytes(std::size_t from, unsigned count, BusFrame& f) {
        // Checked before any word is read, so a short line is refused and w_ is never read past
        // its end. The caller keeps count within 64.
        if (w_.size() < from + count) return false;
        for (unsigned i = 0; i < count; ++i) {
            unsigned long b = 0;
            if (!ParseUnsigned(w_[from + i], base_, b) || b > 0xFF) return false;
            f.data[i] = static_cast<std::uint8_t>(b);
        }
        f.length = static_cast<std::uint8_t>(count);
        return true;
    }

    // "123x Rx d 8 00 11 ..." or "123 Rx r [8]" or "ErrorFrame ..."; kEnd:
    // an event of the channel that is no frame.
    Got ClassicFrame(std::size_t k, BusFrame& f) {
        // A channel number with nothing after it is some other event, not a broken frame.
        if (k >= w_.size()) return Got::kEnd;
        if (Same(w_[k], "ErrorFrame")) {
            f.error = true;
            return Got::kFrame;
        }
        // The direction word is what marks a frame. Without it the line is passed over; with it,
        // whatever does not read is an error.
        if (w_.size() < k + 3 || (!Same(w_[k + 1], "Rx") && !Same(w_[k + 1], "Tx"))) return Got::kEnd;
        if (!Identifier(w_[k], f)) return Fail("not an identifier: " + std::string(w_[k]));
        f.tx = Same(w_[k + 1], "Tx");
        const std::string_view kind = w_[k + 2];
        unsigned long dlc = 0;
        if (Same(kind, "r")) {
            f.remote = true;
            // The DLC may be absent; the length then stays as in a fresh BusFrame.
            if (w_.size() > k + 3 && ParseUnsigned(w_[k + 3], 16, dlc)) f.length = LengthOfDlc(dlc, false);
            return Got::kFrame;
        }
        if (!Same(kind, "d")) return Fail("a frame is d (data) or r (remote): " + std::string(kind));
        // Classic CAN allows DLCs 9 to 15, which stand for eight bytes, so the limit is 15 and not
        // 8.
        if (w_.size() < k + 4 || !ParseUnsigned(w_[k + 3], 16, dlc) || dlc > 15) return Fail("no data length");
        if (!Bytes(k + 4, LengthOfDlc(dlc, false), f)) return Fail("fewer data bytes than its length");
        return Got::kFrame;
    }

    // "Rx 123x [name] 1 0 a 12 00 11 ..." (BRS, ESI, DLC, data length, data).
    Got FdFrame(std::size_t k, BusFrame& f) {
        if (w_.size() < k + 2) return Fail("a CAN FD line cut short");
        if (!Same(w_[k], "Rx") && !Same(w_[k], "Tx")) return Got::kEnd;
        f.tx = Same(w_[k], "Tx");
        f.fd = true;
        if (Same(w_[k + 1], "ErrorFrame")) {
            f.error = true;
            // An error frame is reported in one form, without the FD flag, whichever kind of line
            // it came from.
            f.fd = false;
            return Got::kFrame;
        }
        if (!Identifier(w_[k + 1], f)) return Fail("not an identifier: " + std::string(w_[k + 1]));
        // A word here that is neither 0 nor 1 is taken for the name and stepped over. In "Rx 123
        // Name 1 0 9 12", at moves from Name to the 1, which is BRS; then come ESI 0, DLC 9 and 12
        // bytes.
        std::size_t at = k + 2;
        // A symbolic name may stand before the flags.
        if (at < w_.size() && w_[at] != "0" && w_[at] != "1") ++at;
        if (w_.size() < at + 4) return Fail("a CAN FD line cut short");
        unsigned long brs = 0, esi = 0, dlc = 0, length = 0;
        // The DLC is hexadecimal but the data length is decimal. The length alone says how many
        // bytes are read below; the two are not compared.
        if (!ParseUnsigned(w_[at], 10, brs) || !ParseUnsigned(w_[at + 1], 10, esi) ||
            !ParseUnsigned(w_[at + 2], 16, dlc) || !ParseUnsigned(w_[at + 3], 10, length) || dlc > 15 || length > 64) {
            return Fail("a CAN FD line's flags and lengths do not read");
        }
        f.brs = brs != 0;
        f.esi = esi != 0;
        // A DLC without data is how a remote frame looks here: "0 0 8 0" becomes a classic remote
        // frame of length 8.
        if (length == 0 && dlc != 0) {
            f.fd = false;  // CAN FD has no remote frames: a classic one, logged in the FD form
            f.remote = true;
            f.length = LengthOfDlc(dlc, false);
            return Got::kFrame;
        }
        if (!Bytes(at + 4, static_cast<unsigned>(length), f)) return Fail("fewer data bytes than its length");
        return Got::kFrame;
    }

    // Hexadecimal and absolute hold until a base line says otherwise.
    int base_ = 16;
    bool relative_ = false;
    // Microseconds: start_us_ is the date that stamps are added to, last_us_ the latest event's
    // distance from it.
    std::int64_t start_us_ = 0, last_us_ = 0;
};

// "Thu Nov 30 10:15:23.123 am 2023", in local time, to the millisecond.
std::string DateText(std::int64_t us) {
    const LocalTime t = UsToLocal(us);
    // The reverse of the am/pm step in ParseDate: hour 0 is written as 12 am, 12 as 12 pm and 13
    // as 1 pm.
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %d %02d:%02d:%02d.%03d %s %d", kDays[t.weekday], kMonths[t.month - 1], t.day,
                  hour12, t.minute, t.second, static_cast<int>(t.fraction_us / 1000), t.hour < 12 ? "am" : "pm",
                  t.year);
    return text;
}

// Seconds are right-aligned in eleven columns, with a space after the fraction: 1234567 us ends in
// "1.234567 ".
void Stamp(std::string& out, std::int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%11lld.%06lld ", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    out += text;
}

void Hex(std::string& out, unsigned v, bool pad) {
    char text[12];
    std::snprintf(text, sizeof text, pad ? "%02X" : "%X", v);
    out += text;
}

// The header needs the first frame's time, so Write puts it out with that frame, and Finish does
// so for a log without frames. Text is only appended to out; writing it to a file is left to the
// caller.
class AscWriter final : public LogWriter {
public:
    void Write(const BusFrame& f, std::string& out) override {
        if (!started_) {
            // The triggerblock's date to the millisecond, the stamps after it exact.
            start_us_ = f.time_us - ((f.time_us % 1000) + 1000) % 1000;
            out += "date " + DateText(start_us_) + "\n";
            out += "base hex  timestamps absolute\n";
            out += "internal events logged\n";
            out += "// version 13.0.0\n";
            out += "Begin Triggerblock " + DateText(start_us_) + "\n";
            Stamp(out, 0);
            // AscReader passes over this line: it has a stamp, but its second word is no channel
            // number.
            out += "Start of measurement\n";
            started_ = true;
        }
        Stamp(out, f.time_us - start_us_);
        // The format wants a decimal channel, so a name such as can0 is turned into a number, and
        // a frame without a channel goes out as "1".
        const unsigned channel = channels_.NumberOf(f.channel.empty() ? "1" : f.channel);
        std::string id;
        Hex(id, f.id, false);
        if (f.extended) id += 'x';
        const char* dir = f.tx ? "Tx" : "Rx";
        // Holds only the part before the data, under 80 characters in either form. The data is
        // appended to out byte by byte, as 64 bytes alone take 192 characters.
        char head[96];
        if (f.error) {
            std::snprintf(head, sizeof head, "%u  ErrorFrame", channel);
            out += head;
        } else if (f.fd) {
            // The empty string fills the 32-column name field with blanks, so AscReader, which
            // goes by words, finds the flags right after the identifier.
            std::snprintf(head, sizeof head, "CANFD %3u %-4s %8s %32s %d %d %X %2u", channel, dir, id.c_str(), "",
                          f.brs ? 1 : 0, f.esi ? 1 : 0, DlcOfLength(f.length), static_cast<unsigned>(f.length));
            out += head;
            for (unsigned i = 0; i < f.length; ++i) {
                out += ' ';
                Hex(out, f.data[i], true);
            }
            // FdFrame stops after the stated number of bytes, so these columns never become data
            // when the log is read back.
            out += "        0    0     1000        0        0        0        0        0";
        } else {
            std::snprintf(head, sizeof head, "%u  %-15s %-4s %s %X", channel, id.c_str(), dir, f.remote ? "r" : "d",
                          static_cast<unsigned>(f.remote ? f.length : f.length));
            out += head;
            // A remote frame ends with its length, which ClassicFrame reads back without looking
            // for data.
            if (!f.remote) {
                for (unsigned i = 0; i < f.length; ++i) {
                    out += ' ';
                    Hex(out, f.data[i], true);
                }
            }
        }
        out += '\n';
    }

    void Finish(std::string& out) override {
        // A log without frames still gets a header, dated at time 0, so that the closing line has
        // a block to end.
        if (!started_) {
            out += "date " + DateText(0) + "\nbase hex  timestamps absolute\ninternal events logged\n";
            out += "Begin Triggerblock " + DateText(0) + "\n";
        }
        out += "End TriggerBlock\n";
    }

private:
    bool started_ = false;
    std::int64_t start_us_ = 0;
    // Kept for the writer's whole life, so that the numbering carries over from one frame to the
    // next.
    ChannelNumbers channels_;
};

}  // namespace

std::unique_ptr<LogReader> ReadAsc(std::FILE* in, const std::string& path) {
    return std::make_unique<AscReader>(in, path);
}

std::unique_ptr<LogWriter> MakeAscWriter() { return std::make_unique<AscWriter>(); }

}  // namespace zarazoz::logs
