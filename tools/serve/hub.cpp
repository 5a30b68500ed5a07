#include "hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client.h"
#include "common/stop_signals.h"
#include "doors.h"
#include "ring.h"

namespace zarazoz::serve {

namespace {

// Frames of the clients handed to the adapter's line and not yet answered:
// enough to keep the line busy, few enough that a host waits on its Write
// about as long as on the real line.
constexpr std::size_t kInFlight = 64;
// The adapter's frames waiting for the thread that polls; what does not fit
// is dropped and counted.
constexpr std::size_t kInboxFrames = 16384;

// ZARAZOZ232_SERVE_INBOX=N (1 to kInboxFrames) makes it smaller, so that a
// test can see an overfull inbox without a machine slow enough to fill it.
std::size_t InboxFrames() {
    const char* v = std::getenv("ZARAZOZ232_SERVE_INBOX");
    if (v == nullptr || *v == '\0') return kInboxFrames;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return *end == '\0' && n >= 1 && n <= kInboxFrames ? n : kInboxFrames;
}
// Events handled between two flushes of the clients, so that each client
// gets its share of a burst as it arrives.
constexpr std::size_t kSlice = 256;
constexpr std::int64_t kReopenEveryUs = 500 * 1000;
// A client written to less than this long ago waits for more, for at most
// this long, unless this much is waiting: each write costs microseconds, so
// frames closer together than this go out a few at a time, and a frame is
// never later than this for it. A flood gathers more on its own: each wake
// takes all that has come. The bound is the same for any number of clients.
constexpr std::int64_t kGatherUs = 500;
constexpr std::size_t kFlushBytes = 32 * 1024;
// Frames that come closer together than kGatherUs wait for their client's
// write anyway: the adapter is then read once a window, not woken for at
// each frame (a wake costs what the whole frame's forwarding does). Not
// when more than this many would come in a window: a flood, which would
// overfill the system's buffer, is read as fast as it comes.
constexpr std::size_t kHeldFramesAtMost = 32;

namespace net = tools::net;

// What the poll watches before the doors and the clients: the wake pair
// and the adapter.
constexpr std::size_t kAdapterAt = 1;
constexpr std::size_t kDoorsAt = 2;

#if defined(_WIN32)
// A console's Ctrl-C interrupts no wait: the poll looks at the stop this often.
constexpr std::int64_t kLookForStopUs = 200 * 1000;
#endif

class Hub final : public Bus {
public:
    Hub(Adapter& adapter, const Settings& s) : adapter_(adapter), s_(s) {}

    bool read_only() const override { return s_.read_only; }
    const std::string& bus_name() const override { return s_.bus_name; }
    std::string Statistics() const override {
        return "< stat " + std::to_string(from_adapter_bytes_) + " " + std::to_string(from_adapter_) + " " +
               std::to_string(to_adapter_bytes_.load()) + " " + std::to_string(sent_.load()) + " >";
    }
    BusFigures Figures() const override {
        BusFigures f;
        f.from_adapter = from_adapter_;
        f.to_adapter = sent_.load();
        f.dropped = inbox_dropped_.load() + to_adapter_dropped_;
        f.lines_refused = lines_refused_.load();
        f.clients = clients_.size();
        return f;
    }
    int Run(const std::function<bool()>& stopped);

private:
    // What the two threads beside the poll tell it.
    struct Event {
        enum Kind { kFrame, kTaken, kNotTaken, kGone, kBack } kind = kFrame;
        ZarazozMessage frame;
        std::uint64_t from;  // kTaken, kNotTaken: the client that sent it
        std::int64_t time_us, mono_us;
    };
    struct Outgoing {
        ZarazozMessage frame;
        std::uint64_t from;
    };

    void ReadAdapter(const std::function<bool()>& stopped);
    // After the adapter went away: the port closed, then opened again
    // until it is back (kBack posted) or serve stops.
    void Reconnect(const std::function<bool()>& stopped);
    // The adapter waited on in the poll: what has come, up to a slice, with
    // one time for all (they came together); then whether to leave it
    // unread for a window.
    void TakeAdapter();
    // The adapter's descriptor for the poll, while it is waited on there.
    net::Socket AdapterPollFd() const;
    void WriteAdapter();
    // Into `ring`; a frame that does not fit is dropped, anything else waits for room.
    void Post(Ring<Event>& ring, const Event& e);
    void Wake() {
        const char c = 1;
        net::Send(wake_[1], &c, 1);
    }
    // Each client's waiting frames onto the line, in turn, as room allows.
    void HandOver();
    // Up to kSlice events; true when more wait.
    bool TakeSlice();
    void Handle(const Event& e);
    // `d` to every client but the frame's sender; the sender, while it is
    // still there, is returned.
    Client* ToAll(const Event& e, Delivery& d);
    void Refuse(std::uint64_t from, const ZarazozMessage& m, const std::string& why);
    // Every frame the clients still have waiting for the adapter, refused.
    void RefuseAllPending(const std::string& why);
    // The connections waiting at door `d`.
    void Accept(std::size_t d, std::int64_t now);
    // Writes to each client what is due; the next time one is, or 0.
    std::int64_t FlushDue();
    // Waits in poll; the threads beside it wake it only while it waits.
    // `timeout_us` < 0: until something happens.
    int Poll(std::vector<net::Waited>& fds, std::int64_t timeout_us);
    void Forget(std::size_t i);
    void CloseAll(const std::string& why);
    std::string DoorCounts() const;
    void PrintCounts() const;

    // Its links and doors made, before the threads start; false when one
    // cannot be (said).
    bool Start();
    // Until a stop, or the adapter gone for good (1).
    int Loop(const std::function<bool()>& stopped);
    // The clients' timed work due by `now`, the frames handed over and the
    // writes due; how long the poll may wait (-1: until something happens).
    std::int64_t DueWork(bool more, std::int64_t now);
    // What the poll waits on: the wake pair, the adapter, the doors, each client.
    void WaitList(std::vector<net::Waited>& fds, std::int64_t now);
    // The doors' connections and the clients' input, after a wait.
    void Attend(const std::vector<net::Waited>& fds);
    // The threads stopped, what never reached the line refused, the counts
    // said and every client closed.
    void ShutDown(int status, std::thread& reader, std::thread& writer);

    Adapter& adapter_;
    const Settings& s_;
    // The doors before the clients: a client is gone before the door that
    // made it.
    std::vector<std::unique_ptr<Door>> doors_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::size_t turn_ = 0;
    net::Socket wake_[2] = {net::kNoSocket, net::kNoSocket};
    net::Poller poller_;
#if !defined(_WIN32)
    const tools::StopSignalsHeld* stop_signals_ = nullptr;
#endif
    std::uint64_t from_adapter_ = 0, from_adapter_bytes_ = 0, to_adapter_dropped_ = 0;
    std::size_t in_flight_ = 0;
    bool adapter_up_ = true;
    // Waited on in the poll (the reader thread only opens it again when it
    // goes), its descriptor, and whether frames have come that it will not
    // tell of.
    std::atomic<bool> polled_{false};
    int adapter_fd_ = -1;
    bool adapter_more_ = false;
    // Left unwatched until then (0: watched); when it was last taken from.
    std::int64_t adapter_held_until_ = 0, adapter_taken_us_ = 0;
    std::mutex reopen_lock_;
    std::condition_variable reopen_asked_;
    bool reopen_wanted_ = false;
    std::string line_room_, message_room_;

    // From the reader (the adapter's frames, its going and coming back) and
    // from the writer (the adapter's answers), each in its own order.
    Ring<Event> from_reader_{InboxFrames()};
    Ring<Event> from_writer_{kInFlight + 1};
    std::atomic<std::uint64_t> inbox_dropped_{0};
    // The poll thread waits long in poll; the pipe has been written since.
    std::atomic<bool> waiting_{false}, woken_{false};

    std::mutex out_lock_;
    std::condition_variable out_ready_;
    std::deque<Outgoing> to_adapter_;
    bool stopping_ = false;

    std::atomic<std::uint64_t> sent_{0}, to_adapter_bytes_{0}, lines_refused_{0};
    // Send never runs beside Reopen or Close.
    std::mutex port_lock_;
    std::atomic<bool> done_{false};
};

void Hub::Post(Ring<Event>& ring, const Event& e) {
    while (!ring.Push(e)) {
        if (e.kind == Event::kFrame) {
            ++inbox_dropped_;
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // One wake while it waits; busy, it takes what is there anyway.
    if (waiting_.load() && !woken_.exchange(true)) Wake();
}

int Hub::Poll(std::vector<net::Waited>& fds, std::int64_t timeout_us) {
#if defined(_WIN32)
    if (timeout_us < 0 || timeout_us > kLookForStopUs) timeout_us = kLookForStopUs;
#endif
    // Due again within a window anyway, it takes the adapter's frames then:
    // under a flood, one wake a window instead of one a frame.
    if (timeout_us != 0 && (timeout_us < 0 || timeout_us > kGatherUs)) {
        waiting_.store(true);
        if (!from_reader_.Empty() || !from_writer_.Empty()) timeout_us = 0;
    }
#if defined(_WIN32)
    const int n = poller_.Wait(fds, timeout_us);
#else
    const int n = poller_.Wait(fds, timeout_us, stop_signals_->waiting());
#endif
    waiting_.store(false);
    // Drained first, then open to the next wake: a wake written meanwhile
    // is seen at the next poll, never lost.
    if (n > 0 && fds[0].readable) {
        char drain[64];
        while (net::Receive(wake_[0], drain, sizeof drain) > 0) {
        }
    }
    woken_.store(false);
    return n;
}

void Hub::ReadAdapter(const std::function<bool()>& stopped) {
    while (!done_ && !stopped()) {
        if (polled_) {
            // The poll reads it; here it is only opened again.
            std::unique_lock<std::mutex> hold(reopen_lock_);
            reopen_asked_.wait_for(hold, std::chrono::milliseconds(200), [&] { return reopen_wanted_ || done_; });
            if (!reopen_wanted_) continue;
            reopen_wanted_ = false;
            hold.unlock();
            Reconnect(stopped);
            continue;
        }
        ZarazozMessage m{};
        const Adapter::Got got = adapter_.Next(m, 200);
        if (got == Adapter::Got::kFrame) {
            Post(from_reader_, {Event::kFrame, m, 0, WallUs(), MonotonicUs()});
            continue;
        }
        if (got == Adapter::Got::kRefused) ++lines_refused_;
        if (got != Adapter::Got::kFailed) continue;
        Post(from_reader_, {Event::kGone, {}, 0, 0, 0});
        if (!s_.reconnect) return;
        Reconnect(stopped);
    }
}

void Hub::Reconnect(const std::function<bool()>& stopped) {
    {
        std::lock_guard<std::mutex> hold(port_lock_);
        adapter_.Close();
    }
    while (!done_ && !stopped()) {
        std::this_thread::sleep_for(std::chrono::microseconds(kReopenEveryUs));
        std::lock_guard<std::mutex> hold(port_lock_);
        if (adapter_.Reopen()) {
            // Known before the poll hears it is back: which of the two reads it.
            polled_ = adapter_.Descriptor() >= 0;
            Post(from_reader_, {Event::kBack, {}, 0, 0, 0});
            return;
        }
    }
}

void Hub::TakeAdapter() {
    adapter_more_ = false;
    adapter_held_until_ = 0;
    Event e{Event::kFrame, {}, 0, WallUs(), MonotonicUs()};
    const std::int64_t now = e.mono_us;
    std::size_t frames = 0;
    const auto hold = [&] {
        // A frame after another within a window, or several at once: more
        // are coming at that pace.
        const std::int64_t since = now - adapter_taken_us_;
        if (frames > 0 && (frames > 1 || since <= kGatherUs) &&
            static_cast<std::int64_t>(frames) * kGatherUs < static_cast<std::int64_t>(kHeldFramesAtMost) * since) {
            adapter_held_until_ = now + kGatherUs;
        }
        if (frames > 0) adapter_taken_us_ = now;
    };
    for (std::size_t n = 0; n < kSlice; ++n) {
        switch (adapter_.Take(e.frame)) {
            case Adapter::Got::kFrame: ++frames; Handle(e); break;
            case Adapter::Got::kRefused: ++lines_refused_; break;
            case Adapter::Got::kNone: return hold();
            case Adapter::Got::kFailed: {
                Handle({Event::kGone, {}, 0, 0, 0});
                if (!s_.reconnect) return;
                {
                    std::lock_guard<std::mutex> hold_reopen(reopen_lock_);
                    reopen_wanted_ = true;
                }
                reopen_asked_.notify_one();
                return;
            }
        }
        // The rest of what came is in the system: the descriptor tells of it.
        if (!adapter_.Waiting()) return hold();
    }
    adapter_more_ = true;
}

net::Socket Hub::AdapterPollFd() const {
#if defined(_WIN32)
    return net::kNoSocket;
#else
    return polled_ && adapter_up_ && adapter_held_until_ == 0 ? adapter_fd_ : net::kNoSocket;
#endif
}

void Hub::WriteAdapter() {
    for (;;) {
        Outgoing o;
        {
            std::unique_lock<std::mutex> hold(out_lock_);
            out_ready_.wait(hold, [&] { return stopping_ || !to_adapter_.empty(); });
            if (stopping_) return;
            o = to_adapter_.front();
            to_adapter_.pop_front();
        }
        bool ok;
        {
            std::lock_guard<std::mutex> port(port_lock_);
            ok = adapter_.Send(o.frame);
        }
        if (ok) {
            ++sent_;
            to_adapter_bytes_ += o.frame.length;
        }
        // Only now is it on the bus: the others see it, with this time.
        Post(from_writer_, {ok ? Event::kTaken : Event::kNotTaken, o.frame, o.from, WallUs(), MonotonicUs()});
    }
}

void Hub::HandOver() {
    if (!adapter_up_) {
        RefuseAllPending("the adapter is gone");
        return;
    }
    std::vector<Outgoing> handed;
    for (bool more = true; more && in_flight_ < kInFlight;) {
        more = false;
        for (std::size_t k = 0; k < clients_.size() && in_flight_ < kInFlight; ++k) {
            Client& c = *clients_[(turn_ + k) % clients_.size()];
            if (!c.has_pending()) continue;
            handed.push_back({c.next_pending(), c.id()});
            c.PopPending();
            ++in_flight_;
            more = true;
        }
        ++turn_;
    }
    if (handed.empty()) return;
    {
        std::lock_guard<std::mutex> hold(out_lock_);
        to_adapter_.insert(to_adapter_.end(), handed.begin(), handed.end());
    }
    out_ready_.notify_one();
}

bool Hub::TakeSlice() {
    Event e;
    for (std::size_t n = 0; n < kSlice && from_writer_.Pop(e); ++n) Handle(e);
    for (std::size_t n = 0; n < kSlice && from_reader_.Pop(e); ++n) Handle(e);
    return !from_reader_.Empty() || !from_writer_.Empty();
}

Client* Hub::ToAll(const Event& e, Delivery& d) {
    Client* sender = nullptr;
    for (auto& c : clients_) {
        if (c->id() != e.from) {
            c->Deliver(d);
        } else {
            sender = c.get();
        }
    }
    return sender;
}

void Hub::RefuseAllPending(const std::string& why) {
    for (auto& c : clients_) {
        while (c->has_pending()) {
            const ZarazozMessage m = c->next_pending();
            c->PopPending();
            Refuse(c->id(), m, why);
        }
    }
}

void Hub::Refuse(std::uint64_t from, const ZarazozMessage& m, const std::string& why) {
    ++to_adapter_dropped_;
    for (auto& c : clients_) {
        if (c->id() == from) return c->Refused(m, why);
    }
}

void Hub::Handle(const Event& e) {
    // Each form of the frame made once, for whichever clients take it.
    Delivery d(e.frame, e.time_us, e.mono_us, line_room_, message_room_);
    switch (e.kind) {
        case Event::kFrame:
            ++from_adapter_;
            from_adapter_bytes_ += e.frame.length;
            ToAll(e, d);
            return;
        case Event::kTaken:
            --in_flight_;
            if (Client* sender = ToAll(e, d)) sender->Taken(d);
            return;
        case Event::kNotTaken:
            --in_flight_;
            return Refuse(e.from, e.frame, "the adapter's port did not take it");
        case Event::kBack:
            adapter_up_ = true;
            if (polled_) adapter_fd_ = adapter_.Descriptor();
            Say("the adapter is back");
            return;
        case Event::kGone: {
            adapter_up_ = false;
            if (adapter_fd_ >= 0) poller_.Forget(adapter_fd_);
            adapter_fd_ = -1;
            adapter_.ReportGone();
            std::deque<Outgoing> lost;
            {
                std::lock_guard<std::mutex> hold(out_lock_);
                lost.swap(to_adapter_);
            }
            in_flight_ -= lost.size();
            for (const Outgoing& o : lost) Refuse(o.from, o.frame, "the adapter is gone");
            if (s_.reconnect) Say("the adapter is gone; it is opened again as soon as it is back");
            return;
        }
    }
}

void Hub::Accept(std::size_t d, std::int64_t now) {
    Door& door = *doors_[d];
    for (;;) {
        const Listener::Connection c = door.listener.Next(now);
        if (c.fd == net::kNoSocket) return;
        std::string refusal = c.refusal;
        if (refusal.empty() && door.open >= s_.max_clients) {
            refusal = "too many clients: at most " + std::to_string(s_.max_clients);
        }
        std::unique_ptr<Client> client = refusal.empty() ? door.make(c.fd, c.who) : nullptr;
        if (!refusal.empty()) {
            const std::string no = door.refusal(refusal);
            net::Send(c.fd, no.data(), no.size());
        }
        if (!client) {
            net::Close(c.fd);
            continue;
        }
        ++door.open;
        ++door.served;
        client->set_door(static_cast<int>(d));
        clients_.push_back(std::move(client));
        clients_.back()->Flush();
    }
}

std::int64_t Hub::FlushDue() {
    const std::int64_t now = MonotonicUs();
    std::int64_t next = 0;
    for (auto& c : clients_) {
        if (!c->wants_write(now) || c->blocked()) continue;
        const std::int64_t due = c->flushed_us() + kGatherUs;
        if (now >= due || c->waiting() >= kFlushBytes) {
            if (!c->Flush(now)) c->WriteFailed();
        } else {
            next = next == 0 ? due : std::min(next, due);
        }
    }
    return next;
}

void Hub::Forget(std::size_t i) {
    poller_.Forget(clients_[i]->fd());
    if (clients_[i]->network()) --doors_[static_cast<std::size_t>(clients_[i]->door())]->open;
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Hub::CloseAll(const std::string& why) {
    while (!clients_.empty()) {
        clients_.back()->Closing(why);
        Forget(clients_.size() - 1);
    }
}

std::string Hub::DoorCounts() const {
    std::string counts;
    for (const auto& door : doors_) counts += ", " + door->served_words + " " + std::to_string(door->served);
    return counts;
}

void Hub::PrintCounts() const {
    Say("frames from the adapter " + std::to_string(from_adapter_) + " (dropped " + std::to_string(inbox_dropped_.load()) +
        ", lines refused " + std::to_string(lines_refused_.load()) + "), to the adapter " +
        std::to_string(sent_.load()) + " (dropped " + std::to_string(to_adapter_dropped_) + ")" + DoorCounts());
    for (const auto& c : clients_) {
        Say(c->label() + ": received " + std::to_string(c->received) + ", sent " + std::to_string(c->sent) +
            ", dropped " + std::to_string(c->dropped) + ", refused " + std::to_string(c->refused));
    }
}

bool Hub::Start() {
    if (!net::Start() || !net::WakePair(wake_)) {
        Say("cannot make the pair of sockets that wakes it");
        return false;
    }
    if (!MakePtyHosts(s_, clients_) || !OpenDoors(s_, doors_)) return false;
    if (!s_.announce.empty()) Say(s_.announce);
    return true;
}

std::int64_t Hub::DueWork(bool more, std::int64_t now) {
    std::int64_t next = 0;
    const auto sooner = [&](std::int64_t t) {
        if (t != 0) next = next == 0 ? t : std::min(next, t);
    };
    for (const auto& door : doors_) sooner(door->listener.resting_until(now));
    sooner(adapter_held_until_);
    for (std::size_t i = clients_.size(); i-- > 0;) {
        sooner(clients_[i]->Tick(*this, now));
        if (!clients_[i]->finished()) continue;
        if (!clients_[i]->Flush()) clients_[i]->WriteFailed();
        if (clients_[i]->done(now)) {
            Forget(i);
        } else if (clients_[i]->finish_by_us() > now) {
            // Past it, what keeps it is its frames for the adapter, whose
            // taking wakes the hub: no wait for it then.
            sooner(clients_[i]->finish_by_us());
        }
    }
    HandOver();
    // What the clients' timed work just queued (a page's gathered frames,
    // a statistics line) goes out as any other, not at the next wake; the
    // next time one is due.
    sooner(FlushDue());
    if (more || (adapter_more_ && adapter_up_)) return 0;
    return next == 0 ? -1 : std::max<std::int64_t>(0, next - now);
}

void Hub::WaitList(std::vector<net::Waited>& fds, std::int64_t now) {
    fds.assign({{wake_[0], true, false}, {AdapterPollFd(), true, false}});
    for (const auto& door : doors_) fds.push_back({door->listener.PollFd(now), true, false});
    for (auto& c : clients_) {
        // One waited on for nothing is left out: a closed peer's hang-up
        // would end every wait at once.
        const bool read = c->wants_read(), write = c->blocked() && c->wants_write(now);
        fds.push_back({read || write ? c->fd() : net::kNoSocket, read, write});
    }
}

void Hub::Attend(const std::vector<net::Waited>& fds) {
    const std::size_t polled = fds.size() - kDoorsAt - doors_.size();
    const std::int64_t now = MonotonicUs();
    // The clients polled first, from the last, so that one forgotten shifts
    // none still to be looked at, and so that the places of those that
    // closed are free for the connections that came after them.
    for (std::size_t i = polled; i-- > 0;) {
        const net::Waited& p = fds[kDoorsAt + doors_.size() + i];
        Client& c = *clients_[i];
        if (p.readable && !c.Readable(*this)) c.ReadEnded();
        // Its answers go at once: it waits for them.
        if ((p.readable || p.writable || c.finished()) && c.wants_write(now) && !c.Flush()) c.WriteFailed();
        if (c.done(now)) Forget(i);
    }
    for (std::size_t d = 0; d < doors_.size(); ++d) {
        if (fds[kDoorsAt + d].readable) Accept(d, now);
    }
}

int Hub::Loop(const std::function<bool()>& stopped) {
    std::vector<net::Waited> fds;
    bool more = false;
    while (!stopped()) {
        const std::int64_t now = MonotonicUs();
        const std::int64_t timeout = DueWork(more, now);
        WaitList(fds, now);
        if (Poll(fds, timeout) < 0 || stopped()) break;
        // Held, it is read at whatever wake comes first: what has come by
        // then goes out with this turn's writes.
        if (adapter_up_ && polled_ && (fds[kAdapterAt].readable || adapter_more_ || adapter_held_until_ != 0)) {
            TakeAdapter();
        }
        more = TakeSlice();
        if (!adapter_up_ && !s_.reconnect) return 1;
        FlushDue();
        Attend(fds);
    }
    return 0;
}

void Hub::ShutDown(int status, std::thread& reader, std::thread& writer) {
    done_ = true;
    {
        std::lock_guard<std::mutex> hold(out_lock_);
        stopping_ = true;
    }
    out_ready_.notify_all();
    {
        std::lock_guard<std::mutex> hold(reopen_lock_);
    }
    reopen_asked_.notify_all();
    writer.join();
    reader.join();
    // What never reached the line is counted, not lost without a word.
    for (const Outgoing& o : to_adapter_) Refuse(o.from, o.frame, "the server stopped");
    to_adapter_.clear();
    RefuseAllPending("the server stopped");
    PrintCounts();
    CloseAll(status ? "the adapter went away" : "the server is stopping");
    for (net::Socket fd : wake_) net::Close(fd);
}

int Hub::Run(const std::function<bool()>& stopped) {
    if (!Start()) return 1;
#if !defined(_WIN32)
    // Before the threads start: they are born with it.
    tools::StopSignalsHeld held;
    stop_signals_ = &held;
    adapter_fd_ = adapter_.Descriptor();
    polled_ = adapter_fd_ >= 0;
#endif
    std::thread reader([&] { ReadAdapter(stopped); });
    std::thread writer([&] { WriteAdapter(); });
    const int status = Loop(stopped);
    ShutDown(status, reader, writer);
    return status;
}

}  // namespace

unsigned DescriptorsBeside(const Settings& settings) {
    // stdio, the wake pipe, the listener and its spare, the module's port
    // and what the libraries open, with room to spare.
    return 16 + 2 * static_cast<unsigned>(settings.ptys.size());
}

int Serve(Adapter& adapter, const Settings& settings, const std::function<bool()>& stopped) {
    Hub hub(adapter, settings);
    return hub.Run(stopped);
}

}  // namespace zarazoz::serve
