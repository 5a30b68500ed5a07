#include "line_host.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "record_line.h"

namespace zarazoz::serve {

namespace {

// What each host may have waiting before its frames are dropped.
constexpr std::size_t kQueue = 64 * 1024;

}  // namespace

LineHost::LineHost(int fd, std::string label, bool network)
    : Client(fd, std::move(label), kQueue, network),
      splitter_(tools::RecordSplitter::Handler{
          [this] { Queue("U"); },
          [this](const std::string& line) { lines_.push_back(line); },
          [this](const std::string&) { ++refused; }}) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

bool LineHost::Readable(Bus& bus) {
    char chunk[16 * 1024];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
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

TcpHost::~TcpHost() { ::close(fd_); }

PtyHost::PtyHost(std::unique_ptr<tools::PseudoTerminal> pty, std::string link)
    : LineHost(pty->master(), "pty " + link, false), pty_(std::move(pty)), link_(std::move(link)) {}

PtyHost::~PtyHost() {
    char target[256] = {};
    if (readlink(link_.c_str(), target, sizeof target - 1) > 0 && pty_->device() == target) unlink(link_.c_str());
}

}  // namespace zarazoz::serve
