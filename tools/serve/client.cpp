#include "client.h"

#include <chrono>
#include <cstdio>

#include "common/adapter_line.h"
#include "socketcand.h"

namespace zarazoz::serve {

namespace {

// A client whose frames wait this many for the adapter gets no more in:
// more than one read of any client brings (a pseudo-terminal's 8 kB of
// the shortest lines is 682), so only its cyclic frames ever meet it, and
// they skip a turn.
constexpr std::size_t kMaxPending = 1024;

template <typename Clock>
std::int64_t Microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t WallUs() { return Microseconds<std::chrono::system_clock>(); }
std::int64_t MonotonicUs() { return Microseconds<std::chrono::steady_clock>(); }

void Say(const std::string& what) { std::fprintf(stderr, "zarazoz232: serve: %s\n", what.c_str()); }

const std::string& Delivery::RecordLine() {
    if (!have_line_) tools::AdapterLine(frame, record_line_);
    have_line_ = true;
    return record_line_;
}

const std::string& Delivery::SocketcandMessage() {
    if (!have_message_) socketcand::AppendFrameMessage(frame, time_us, socketcand_);
    have_message_ = true;
    return socketcand_;
}

Client::Client(tools::net::Socket fd, std::string label, std::size_t limit, bool network)
    : fd_(fd), label_(std::move(label)), limit_(limit), network_(network), id_([] {
          static std::uint64_t last = 0;  // clients are made by the thread that polls
          return ++last;
      }()) {}

void Client::Refused(const ZarazozMessage&, const std::string&) { ++refused; }

void Client::Submit(const ZarazozMessage& m) {
    ++received;
    if (pending_.size() >= kMaxPending) return Refused(m, "too many of its frames wait for the adapter");
    pending_.push_back({m, false});
}

bool Client::SubmitTimed(const ZarazozMessage& m) {
    if (pending_.size() >= kMaxPending) return false;
    ++received;
    pending_.push_back({m, true});
    ++timed_waiting_;
    return true;
}

void Client::Tell(const std::string& bytes) {
    if (finished_ || write_failed_) return;
    if (out_.waiting() + bytes.size() > limit_) {
        ++dropped;
        return;
    }
    Queue(bytes);
}

void Client::QueueFrame(const std::string& bytes) {
    if (finished_ || write_failed_) return;  // only its last words go now, or nothing
    if (out_.waiting() + bytes.size() > limit_) {
        ++dropped;
        return;
    }
    Queue(bytes);
    ++sent;
}

}  // namespace zarazoz::serve
