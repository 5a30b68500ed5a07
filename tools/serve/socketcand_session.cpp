#include "socketcand_session.h"

#include <algorithm>

#include "common/frame_notation.h"

namespace zarazoz::serve {

namespace {

// What each socketcand client may have waiting before its frames are dropped:
// 100 ms of a bus at 200,000 frames/s, so that a reader the system leaves
// aside for a few of its time slices loses nothing.
constexpr std::size_t kQueue = 1024 * 1024;
// After "< ok >" to rawmode, frames wait this long, so that the answer
// arrives alone (python-can's client compares its read with it); they are
// written after it, none lost.
constexpr std::int64_t kRawHoldUs = 100 * 1000;

}  // namespace

// The time allowed for opening a bus runs from construction, and Tick enforces it.
SocketcandSession::SocketcandSession(tools::net::Socket fd, std::string label)
    : Client(fd, std::move(label), kQueue, true), open_by_us_(MonotonicUs() + kOpenWithinUs) {
    Queue("< hi >");
}

SocketcandSession::~SocketcandSession() { tools::net::Close(fd_); }

void SocketcandSession::Deliver(Delivery& d) {
    // In raw mode every frame is queued from the moment "< ok >" went, the
    // first ones too: they wait while it arrives alone, then follow it.
    if (mode_ == Mode::kRaw) return QueueFrame(d.SocketcandMessage());
    if (mode_ != Mode::kBcm) return;
    const auto sub = subscriptions_.find(d.frame.identifier);
    if (sub == subscriptions_.end()) return;
    // At most one an interval, on the clock that never steps.
    Subscription& s = sub->second;
    if (s.interval_us > 0 && s.last_us >= 0 && d.mono_us - s.last_us < s.interval_us) return;
    s.last_us = d.mono_us;
    QueueFrame(d.SocketcandMessage());
}

bool SocketcandSession::Readable(Bus& bus) {
    char chunk[8 * 1024];
    const long n = tools::net::Receive(fd_, chunk, sizeof chunk);
    // These two results give false; other negative ones leave the session as it was.
    if (n == 0 || n == -2) return false;
    if (n < 0) return true;
    std::vector<std::string> messages;
    std::string why;
    const bool readable = reader_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)), messages, why);
    for (const std::string& message : messages) {
        // Messages completed before the stream broke are still handled, but one of them may finish
        // the session, and the rest are then skipped.
        if (!finished()) Handle(bus, message);
    }
    if (readable) return true;
    // The reason is queued before Finish, as wherever this session ends itself.
    Error(why);
    Finish();
    return true;
}

std::int64_t SocketcandSession::Tick(Bus& bus, std::int64_t now) {
    if (mode_ == Mode::kNew && !finished()) {
        if (now < open_by_us_) return open_by_us_;
        Say("closed " + label() + ": it opened no bus within " + std::to_string(kOpenWithinUs / 1000000) + " s");
        Error("no bus opened within " + std::to_string(kOpenWithinUs / 1000000) + " s: open " + bus.bus_name());
        Finish();
        return 0;
    }
    std::int64_t next = 0;
    const auto sooner = [&](std::int64_t t) { next = next == 0 ? t : std::min(next, t); };
    for (auto& [id, job] : jobs_) {
        // Waiting, it is due again when the adapter takes its frame, which
        // wakes the hub; so is one that found its client's frames full.
        if (job.interval_us <= 0 || job.waiting) continue;
        if (now >= job.due_us) {
            if (!SubmitTimed(job.frame)) continue;
            job.waiting = true;
            job.due_us = std::max(job.due_us + job.interval_us, now);
            continue;
        }
        sooner(job.due_us);
    }
    if (mode_ == Mode::kControl && statistics_us_ > 0) {
        if (now >= statistics_due_us_) {
            Tell(bus.Statistics());
            statistics_due_us_ = now + statistics_us_;
        }
        sooner(statistics_due_us_);
    }
    if (!out_.empty() && now < hold_until_) sooner(hold_until_);
    return next;
}

// A session already finished gets no second reason.
void SocketcandSession::Closing(const std::string& why) {
    if (!finished()) Error(why);
    Flush();
}

void SocketcandSession::Refused(const ZarazozMessage& m, const std::string& why) {
    Client::Refused(m, why);
    const auto job = jobs_.find(m.identifier);
    if (job != jobs_.end() && job->second.waiting) {
        // Said once: a job refused at every period would only repeat it.
        jobs_.erase(job);
        return Tell(socketcand::ErrorMessage("not sent " + tools::CompactNotation(m) + ": " + why +
                                             "; its cyclic frame is ended"));
    }
    Tell(socketcand::ErrorMessage("not sent " + tools::CompactNotation(m) + ": " + why));
}

void SocketcandSession::Taken(Delivery& d) {
    const auto job = jobs_.find(d.frame.identifier);
    if (job != jobs_.end()) job->second.waiting = false;
}

void SocketcandSession::Handle(Bus& bus, const std::string& message) {
    std::string why;
    const auto c = socketcand::Parse(message, why);
    if (!c) return Error(why);
    using Kind = socketcand::Command::Kind;
    // Answered in every mode, even before open.
    if (c->kind == Kind::kEcho) return Queue("< echo >");
    if (mode_ == Mode::kNew) {
        // A command too early leaves the session waiting, while a wrong bus name below ends it.
        if (c->kind != Kind::kOpen) return Error("open a bus first: open " + bus.bus_name());
        if (c->name != bus.bus_name()) {
            Error("no bus " + c->name.substr(0, 64) + " here: this is " + bus.bus_name());
            Finish();
            return;
        }
        mode_ = Mode::kBcm;
        return Queue("< ok >");
    }
    const bool sends = c->kind == Kind::kSend || c->kind == Kind::kAdd || c->kind == Kind::kUpdate;
    // Tested before the mode, so the client learns that sending is barred, not that it should
    // change mode.
    if (sends && bus.read_only()) {
        ++refused;
        return Error("read-only: this server sends nothing onto the bus");
    }
    switch (c->kind) {
        case Kind::kOpen: return Error("a bus is open already");
        case Kind::kRawMode:
            mode_ = Mode::kRaw;
            Queue("< ok >");
            // Flushed before the hold is set, so that the hold falls on the frames and not on this
            // answer.
            Flush();
            // Frames wait, so that the answer arrives alone.
            HoldFor(kRawHoldUs);
            return;
        case Kind::kBcmMode: mode_ = Mode::kBcm; return Queue("< ok >");
        case Kind::kControlMode: mode_ = Mode::kControl; return Queue("< ok >");
        case Kind::kSend: return Submit(c->frame);
        case Kind::kStatistics:
            if (mode_ != Mode::kControl) return Error("statistics is for control mode: controlmode");
            statistics_us_ = c->interval_us;
            // Due at once, so the next Tick reports. An interval of zero stops the reports.
            statistics_due_us_ = MonotonicUs();
            return;
        default: break;
    }
    // The search starts at 1 to pass the blank that usually follows the <: " add 0 0 123 0 " gives
    // " add".
    if (mode_ != Mode::kBcm) return Error(message.substr(0, message.find(' ', 1)) + " is for BCM mode: bcmmode");
    HandleBcm(*c);
}

void SocketcandSession::HandleBcm(const socketcand::Command& c) {
    using Kind = socketcand::Command::Kind;
    const std::uint32_t id = c.frame.identifier;
    switch (c.kind) {
        case Kind::kAdd:
            // Without an interval the frame is sent once, and a job under the same identifier
            // stays as it is.
            if (c.interval_us <= 0) return Submit(c.frame);
            // Replaces a job with the same identifier. It is due now, so the next Tick sends its
            // first frame.
            jobs_[id] = Job{c.frame, c.interval_us, MonotonicUs()};
            return;
        case Kind::kUpdate: {
            const auto job = jobs_.find(id);
            if (job == jobs_.end()) return Error("no cyclic frame to update");
            // Interval and due time stay, so new data does not disturb the rhythm.
            job->second.frame = c.frame;
            return;
        }
        case Kind::kDelete:
            if (jobs_.erase(id) == 0) return Error("no cyclic frame to delete");
            return;
        // Subscribing again sets the new interval and lets the next frame through at once.
        case Kind::kSubscribe: subscriptions_[id] = Subscription{c.interval_us, -1}; return;
        case Kind::kUnsubscribe:
            if (subscriptions_.erase(id) == 0) return Error("no subscription to end");
            return;
        default: return;
    }
}

}  // namespace zarazoz::serve
