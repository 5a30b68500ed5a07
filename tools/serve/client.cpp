#include "client.h"

#include <time.h>

#include <cstdio>

#include "common/adapter_line.h"
#include "socketcand.h"

namespace zarazoz::serve {

namespace {

// A client whose frames wait this many for the adapter gets no more in:
// more than one read of any client brings, so only cyclic frames of a
// client whose adapter cannot keep up are ever refused.
constexpr std::size_t kMaxPending = 4096;

std::int64_t Microseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

std::int64_t WallUs() { return Microseconds(CLOCK_REALTIME); }
std::int64_t MonotonicUs() { return Microseconds(CLOCK_MONOTONIC); }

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

Client::Client(int fd, std::string label, std::size_t limit, bool network)
    : fd_(fd), label_(std::move(label)), limit_(limit), network_(network), id_([] {
          static std::uint64_t last = 0;  // clients are made by the thread that polls
          return ++last;
      }()) {}

void Client::Refused(const ZarazozMessage&, const std::string&) { ++refused; }

void Client::Submit(const ZarazozMessage& m) {
    ++received;
    if (pending_.size() >= kMaxPending) return Refused(m, "too many of its frames wait for the adapter");
    pending_.push_back(m);
}

void Client::QueueFrame(const std::string& bytes) {
    if (out_.waiting() + bytes.size() > limit_) {
        ++dropped;
        return;
    }
    Queue(bytes);
    ++sent;
}

}  // namespace zarazoz::serve
