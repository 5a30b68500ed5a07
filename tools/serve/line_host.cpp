#include "line_host.h"

#include <algorithm>

#if !defined(_WIN32)
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "record_line.h"

namespace zarazoz::serve {

namespace {

// What each host may have waiting before its frames are dropped.
constexpr std::size_t kQueue = 64 * 1024;
// A host on TCP is read in small steps (and its listener gives it a small
// receive buffer), so that its writes return at the adapter's pace rather
// than megabytes ahead of it.
constexpr std::size_t kTcpChunk = 2048;

}  // namespace

LineHost::LineHost(tools::net::Socket fd, std::string label, bool network, std::size_t chunk)
    : Client(fd, std::move(label), kQueue, network),
      chunk_(chunk),
      splitter_(tools::RecordSplitter::Handler{
          [this] {
              shaken_ = true;
              Queue("U");
          },
          [this](const std::string& line) { lines_.push_back(line); },
          [this](const std::string&) { ++refused; }}) {
    tools::net::SetNonBlocking(fd_);
}

bool LineHost::Readable(Bus& bus) {
    char chunk[16 * 1024];
    const long n = ReadSome(chunk, std::min(chunk_, sizeof chunk));
    if (n <= 0) return n < 0;  // gone: what it sent still goes to the adapter
    splitter_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    for (const std::string& line : lines_) {
        ZarazozMessage m{};
        if (bus.read_only() || !record::ParseRecordLine(record::RecordFrom(line), &m)) {
            // Read-only, or a line the adapter cannot carry: a line cannot
            // be answered, so it is counted.
            ++refused;
            continue;
        }
        Submit(m);
    }
    lines_.clear();
    return true;
}

TcpHost::TcpHost(tools::net::Socket fd, std::string label)
    : LineHost(fd, std::move(label), true, kTcpChunk), shake_by_us_(MonotonicUs() + kHandshakeWithinUs) {}

TcpHost::~TcpHost() { tools::net::Close(fd_); }

std::int64_t TcpHost::Tick(Bus&, std::int64_t now) {
    if (shaken() || finished()) return 0;
    if (now < shake_by_us_) return shake_by_us_;
    const std::string why = "no handshake within " + std::to_string(kHandshakeWithinUs / 1000000) + " s";
    Say("closed " + label() + ": " + why);
    // A host's serial library reports a server's closing words as its refusal.
    Queue(why + "\r\n");
    Finish();
    return 0;
}

long TcpHost::ReadSome(char* into, std::size_t size) {
    const long n = tools::net::Receive(fd_, into, size);
    return n == -2 ? 0 : n;
}

#if !defined(_WIN32)
PtyHost::PtyHost(std::unique_ptr<tools::PseudoTerminal> pty, std::string link)
    : LineHost(pty->master(), "pty " + link, false, 8 * 1024), pty_(std::move(pty)), link_(std::move(link)) {}

PtyHost::~PtyHost() {
    char target[256] = {};
    // readlink writes no terminating zero, so one byte of the zeroed buffer is held back for it.
    if (readlink(link_.c_str(), target, sizeof target - 1) > 0 && pty_->device() == target) unlink(link_.c_str());
}

long PtyHost::ReadSome(char* into, std::size_t size) {
    const ssize_t n = ::read(fd_, into, size);
    if (n > 0) return static_cast<long>(n);
    return n < 0 && (errno == EAGAIN || errno == EINTR) ? -1 : 0;
}
#endif

}  // namespace zarazoz::serve
