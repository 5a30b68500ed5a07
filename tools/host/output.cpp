/*
 * Formats frames and time stamps into text and writes them with every result checked. Printer
 * builds a whole line in one string, taking the stamp from its Stamper, and hands it to Output in
 * a single write. Output keeps the first error it meets: from then on writes and flushes return
 * false at once, and ReportFailure still has the original cause to name.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/frame_notation.h"
#include "dbc/dbc.h"

namespace zarazoz::host {

namespace {

std::int64_t WallMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds of at least `width` digits, a point, six digits of microseconds,
// in brackets; by hand, since printf would cost as much as the frame.
void AppendStamp(std::string& out, std::int64_t us, int width) {
    // The digit loops below need values that are not negative, so this case takes the slower
    // printf.
    if (us < 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "(%0*lld.%06lld)", width, static_cast<long long>(us / 1000000),
                      static_cast<long long>(us % 1000000));
        out += buf;
        return;
    }
    char digits[24];
    int n = 0;
    // Digits are gathered lowest first and pushed out in reverse. The n == 0 test gives zero
    // seconds one digit. With width 3, 1234567 us gathers "1", is padded to "100" and comes out as
    // "(001.234567)".
    for (std::int64_t s = us / 1000000; s != 0 || n == 0; s /= 10) digits[n++] = static_cast<char>('0' + s % 10);
    while (n < width) digits[n++] = '0';
    out.push_back('(');
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('.');
    std::int64_t micro = us % 1000000;
    char six[6];
    // Filled from the right, so leading zeros stay: 42 us gives "000042".
    for (int i = 5; i >= 0; --i, micro /= 10) six[i] = static_cast<char>('0' + micro % 10);
    out.append(six, 6);
    out.push_back(')');
}

std::string Stamp(std::int64_t us, bool wide) {
    std::string out;
    AppendStamp(out, us, wide ? 10 : 3);
    return out;
}

std::string DateStamp(std::int64_t us) {
    const std::string date = LocalTime(us / 1000000, "%Y-%m-%d %H:%M:%S");
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%s.%06lld)", date.c_str(), static_cast<long long>(us % 1000000));
    return buf;
}

}  // namespace

// The common end of Line and Bytes, which clear errno first so that an older error is not taken
// for the cause. Unless held, the flush belongs to the check, since a full disk may show only
// there.
bool Output::Done(bool written) {
    if (written && !hold_) written = std::fflush(to_) == 0;
    if (!written || std::ferror(to_)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    // Held bytes still sit in the stream's buffer; unheld ones were flushed above.
    pending_ = hold_;
    return true;
}

bool Output::Line(const std::string& text) {
    if (error_ != 0) return false;
    errno = 0;
    return Done(std::fputs(text.c_str(), to_) >= 0 && std::fputc('\n', to_) != EOF);
}

bool Output::Bytes(const std::string& bytes) {
    if (error_ != 0) return false;
    errno = 0;
    return Done(std::fwrite(bytes.data(), 1, bytes.size(), to_) == bytes.size());
}

bool Output::Flush() {
    if (error_ != 0) return false;
    errno = 0;
    pending_ = false;
    if (std::fflush(to_) != 0 || std::ferror(to_)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

void Output::ReportFailure() const {
    std::fprintf(stderr, "zarazoz232: cannot write %s: %s\n", name_.c_str(), std::strerror(error_ != 0 ? error_ : EIO));
}

FILE* CreateNewFile(const std::string& name) {
    // fopen's "x" is not honoured by every C library (msvcrt): the system's
    // own exclusive create is.
#if defined(_WIN32)
    const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE* file = _fdopen(fd, "wb");
    if (!file) _close(fd);
#else
    // O_EXCL makes the test and the creation one step: an existing name fails instead of being
    // truncated, even if it appeared a moment ago.
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "w");
    if (!file) ::close(fd);
#endif
    // The stream is the caller's to close, since Output does not; nullptr when either step failed.
    return file;
}

std::string LocalTime(std::int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[64];
    // A text that does not fit makes strftime answer 0, so the result is then empty.
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string Stamper::Absolute(std::int64_t us) { return Stamp(us, true); }

void Stamper::AppendAbsolute(std::string& out, std::int64_t us) { AppendStamp(out, us, 10); }

std::string Stamper::Next() {
    std::string stamp;
    AppendNext(stamp);
    return stamp;
}

void Stamper::AppendNext(std::string& out) {
    if (!mode_) return;
    const std::int64_t now = WallMicros();
    // The first frame is its own reference, so both d and z start at "(000.000000)".
    if (first_ < 0) first_ = previous_ = now;
    switch (mode_) {
        case 'a': out.push_back(' '), AppendStamp(out, now, 10); break;
        case 'A': out += " " + DateStamp(now); break;
        case 'd': out.push_back(' '), AppendStamp(out, now - previous_, 3); break;
        case 'z': out.push_back(' '), AppendStamp(out, now - first_, 3); break;
        default: break;
    }
    // Updated in every mode but read only by d, which therefore measures from the last printed
    // frame.
    previous_ = now;
}

bool Printer::Frame(const ZarazozMessage& msg) {
    line_.clear();
    // Log lines carry the absolute stamp whatever the time mode, and leave the Stamper untouched.
    if (style_.log_lines) {
        Stamper::AppendAbsolute(line_, WallMicros());
        line_.push_back(' ');
        line_ += interface_;
        line_.push_back(' ');
        tools::AppendCompactNotation(line_, msg);
    } else {
        stamper_.AppendNext(line_);
        tools::AppendCandumpLine(line_, interface_, msg, style_.ascii);
    }
    if (style_.database) {
        // The length is capped so that Describe is never told of more bytes than a message can
        // hold.
        line_ += dbc::Describe(*style_.database, msg.identifier, msg.data, std::min<unsigned>(msg.length, ZARAZOZ_MAX_DATA));
    }
    line_.push_back('\n');
    return out_.Bytes(line_);
}

}  // namespace zarazoz::host
