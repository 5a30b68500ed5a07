#include "hub.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client.h"
#include "line_host.h"
#include "socketcand.h"
#include "socketcand_session.h"

namespace zarazoz::serve {

namespace {

// Frames of the clients handed to the adapter's line and not yet answered:
// enough to keep the line busy, few enough that a host waits on its Write
// about as long as on the real line.
constexpr std::size_t kInFlight = 64;
// The adapter's frames waiting for the thread that polls; what does not fit
// is dropped and counted.
constexpr std::size_t kInboxFrames = 16384;
// Events handled between two flushes of the clients, so that each client
// gets its share of a burst as it arrives.
constexpr std::size_t kSlice = 256;
constexpr std::int64_t kReopenEveryUs = 500 * 1000;

// The stop signals go to the thread that polls, so that a wait ends at once.
void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class Hub final : public Bus {
public:
    Hub(Adapter& adapter, const Settings& s) : adapter_(adapter), s_(s) {}

    bool read_only() const override { return s_.read_only; }
    const std::string& bus_name() const override { return s_.bus_name; }
    std::string Statistics() const override {
        return "< stat " + std::to_string(from_adapter_bytes_) + " " + std::to_string(from_adapter_) + " " +
               std::to_string(to_adapter_bytes_.load()) + " " + std::to_string(sent_.load()) + " >";
    }

    int Run(const std::function<bool()>& stopped);

private:
    // What the two threads beside the poll tell it.
    struct Event {
        enum Kind { kFrame, kTaken, kNotTaken, kGone, kBack } kind;
        ZarazozMessage frame;
        std::uint64_t from;  // kTaken, kNotTaken: the client that sent it
        std::int64_t time_us, mono_us;
    };
    struct Outgoing {
        ZarazozMessage frame;
        std::uint64_t from;
    };

    void ReadAdapter(const std::function<bool()>& stopped);
    void WriteAdapter();
    void Post(const Event& e);
    void Wake() {
        const char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    // Each client's waiting frames onto the line, in turn, as room allows.
    void HandOver();
    // Up to kSlice events; true when more wait.
    bool TakeSlice();
    void Handle(const Event& e);
    void ToAll(const Event& e);
    void Refuse(std::uint64_t from, const ZarazozMessage& m, const std::string& why);
    void Accept(std::int64_t now);
    void FlushAll();
    void Forget(std::size_t i);
    void CloseAll(const std::string& why);
    void PrintCounts() const;

    Adapter& adapter_;
    const Settings& s_;
    std::vector<std::unique_ptr<Client>> clients_;
    Listener listener_;
    unsigned network_clients_ = 0;
    std::size_t turn_ = 0;
    int wake_[2] = {-1, -1};
    std::uint64_t from_adapter_ = 0, from_adapter_bytes_ = 0, tcp_served_ = 0, to_adapter_dropped_ = 0;
    std::size_t in_flight_ = 0;
    bool adapter_up_ = true;

    std::mutex in_lock_;
    std::deque<Event> inbox_;
    std::size_t inbox_frames_ = 0;
    std::uint64_t inbox_dropped_ = 0;
    std::vector<Event> slice_;

    std::mutex out_lock_;
    std::condition_variable out_ready_;
    std::deque<Outgoing> to_adapter_;
    bool stopping_ = false;

    std::atomic<std::uint64_t> sent_{0}, to_adapter_bytes_{0}, lines_refused_{0};
    // Send never runs beside Reopen or Close.
    std::mutex port_lock_;
    std::atomic<bool> done_{false};
};

void Hub::Post(const Event& e) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(in_lock_);
        if (e.kind == Event::kFrame) {
            if (inbox_frames_ >= kInboxFrames) {
                ++inbox_dropped_;
                return;
            }
            ++inbox_frames_;
        }
        was_empty = inbox_.empty();
        inbox_.push_back(e);
    }
    // The poll thread takes all that waits once woken: one wake a burst.
    if (was_empty) Wake();
}

void Hub::ReadAdapter(const std::function<bool()>& stopped) {
    BlockStopSignals();
    while (!done_ && !stopped()) {
        ZarazozMessage m{};
        const Adapter::Got got = adapter_.Next(m, 200);
        if (got == Adapter::Got::kFrame) {
            Post({Event::kFrame, m, 0, WallUs(), MonotonicUs()});
            continue;
        }
        if (got == Adapter::Got::kRefused) ++lines_refused_;
        if (got != Adapter::Got::kFailed) continue;
        Post({Event::kGone, {}, 0, 0, 0});
        if (!s_.reconnect) return;
        {
            std::lock_guard<std::mutex> hold(port_lock_);
            adapter_.Close();
        }
        while (!done_ && !stopped()) {
            std::this_thread::sleep_for(std::chrono::microseconds(kReopenEveryUs));
            std::lock_guard<std::mutex> hold(port_lock_);
            if (adapter_.Reopen()) {
                Post({Event::kBack, {}, 0, 0, 0});
                break;
            }
        }
    }
}

void Hub::WriteAdapter() {
    BlockStopSignals();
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
        Post({ok ? Event::kTaken : Event::kNotTaken, o.frame, o.from, WallUs(), MonotonicUs()});
    }
}

void Hub::HandOver() {
    if (!adapter_up_) {
        for (auto& c : clients_) {
            while (!c->pending().empty()) {
                Refuse(c->id(), c->pending().front(), "the adapter is gone");
                c->pending().pop_front();
            }
        }
        return;
    }
    std::vector<Outgoing> handed;
    for (bool more = true; more && in_flight_ < kInFlight;) {
        more = false;
        for (std::size_t k = 0; k < clients_.size() && in_flight_ < kInFlight; ++k) {
            Client& c = *clients_[(turn_ + k) % clients_.size()];
            if (c.pending().empty()) continue;
            handed.push_back({c.pending().front(), c.id()});
            c.pending().pop_front();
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
    bool more;
    {
        std::lock_guard<std::mutex> hold(in_lock_);
        const std::size_t n = std::min(kSlice, inbox_.size());
        slice_.assign(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
        for (const Event& e : slice_) inbox_frames_ -= e.kind == Event::kFrame;
        more = !inbox_.empty();
    }
    for (const Event& e : slice_) Handle(e);
    return more;
}

void Hub::ToAll(const Event& e) {
    Delivery d(e.frame, e.time_us, e.mono_us);
    for (auto& c : clients_) {
        if (c->id() != e.from) c->Deliver(d);
    }
}

void Hub::Refuse(std::uint64_t from, const ZarazozMessage& m, const std::string& why) {
    ++to_adapter_dropped_;
    for (auto& c : clients_) {
        if (c->id() == from) return c->Refused(m, why);
    }
}

void Hub::Handle(const Event& e) {
    switch (e.kind) {
        case Event::kFrame:
            ++from_adapter_;
            from_adapter_bytes_ += e.frame.length;
            return ToAll(e);
        case Event::kTaken:
            --in_flight_;
            return ToAll(e);
        case Event::kNotTaken:
            --in_flight_;
            return Refuse(e.from, e.frame, "the adapter's port did not take it");
        case Event::kBack:
            adapter_up_ = true;
            Say("the adapter is back");
            return;
        case Event::kGone: {
            adapter_up_ = false;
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

void Hub::Accept(std::int64_t now) {
    for (;;) {
        const Listener::Connection c = listener_.Next(now);
        if (c.fd < 0) return;
        std::string refusal = c.refusal;
        if (refusal.empty() && network_clients_ >= s_.max_clients) {
            refusal = "too many clients: at most " + std::to_string(s_.max_clients);
        }
        if (!refusal.empty()) {
            const std::string no = socketcand::ErrorMessage(refusal);
            (void)!::write(c.fd, no.data(), no.size());
            ::close(c.fd);
            continue;
        }
        ++network_clients_;
        ++tcp_served_;
        clients_.push_back(std::make_unique<SocketcandSession>(c.fd, "socketcand " + c.who));
        clients_.back()->Flush();
    }
}

void Hub::FlushAll() {
    const std::int64_t now = MonotonicUs();
    for (auto& c : clients_) {
        if (c->wants_write(now)) c->Flush();
    }
}

void Hub::Forget(std::size_t i) {
    if (clients_[i]->network()) --network_clients_;
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Hub::CloseAll(const std::string& why) {
    while (!clients_.empty()) {
        clients_.back()->Closing(why);
        Forget(clients_.size() - 1);
    }
}

void Hub::PrintCounts() const {
    Say("frames from the adapter " + std::to_string(from_adapter_) + " (dropped " + std::to_string(inbox_dropped_) +
        ", lines refused " + std::to_string(lines_refused_.load()) + "), to the adapter " +
        std::to_string(sent_.load()) + " (dropped " + std::to_string(to_adapter_dropped_) + ")" +
        (s_.socketcand ? ", socketcand clients served " + std::to_string(tcp_served_) : std::string()));
    for (const auto& c : clients_) {
        Say(c->label() + ": received " + std::to_string(c->received) + ", sent " + std::to_string(c->sent) +
            ", dropped " + std::to_string(c->dropped) + ", refused " + std::to_string(c->refused));
    }
}

int Hub::Run(const std::function<bool()>& stopped) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        Say(std::string("cannot create a pipe: ") + std::strerror(errno));
        return 1;
    }
    for (const std::string& link : s_.ptys) {
        auto pty = std::make_unique<tools::PseudoTerminal>();
        if (!pty->Create()) {
            Say(pty->error());
            return 1;
        }
        if (tools::StaleLink(link)) unlink(link.c_str());
        if (symlink(pty->device().c_str(), link.c_str()) != 0) {
            Say("cannot link " + link + ": " + std::strerror(errno));
            return 1;
        }
        clients_.push_back(std::make_unique<PtyHost>(std::move(pty), link));
    }
    if (s_.socketcand && !listener_.Open(s_.listen_host, s_.listen_port, s_.allow)) return 1;

    std::thread reader([&] { ReadAdapter(stopped); });
    std::thread writer([&] { WriteAdapter(); });
    int status = 0;
    bool more = false;
    std::vector<pollfd> fds;
    while (!stopped()) {
        std::int64_t now = MonotonicUs();
        std::int64_t next = listener_.resting_until();
        const auto sooner = [&](std::int64_t t) {
            if (t != 0) next = next == 0 ? t : std::min(next, t);
        };
        for (std::size_t i = clients_.size(); i-- > 0;) {
            sooner(clients_[i]->Tick(*this, now));
            if (clients_[i]->finished()) {
                clients_[i]->Flush();
                Forget(i);
            }
        }
        HandOver();
        fds.assign({{wake_[0], POLLIN, 0}, {listener_.PollFd(now), POLLIN, 0}});
        for (auto& c : clients_) {
            const short in = c->wants_read() ? POLLIN : 0;
            fds.push_back({c->fd(), static_cast<short>(in | (c->wants_write(now) ? POLLOUT : 0)), 0});
        }
        int timeout = -1;
        if (more) timeout = 0;
        else if (next != 0) timeout = static_cast<int>(std::max<std::int64_t>(0, (next - now + 999) / 1000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (stopped()) break;
        if (fds[0].revents) {
            char drain[256];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        more = TakeSlice();
        if (!adapter_up_ && !s_.reconnect) {
            status = 1;
            break;
        }
        FlushAll();
        // The clients polled, from the last, so that one forgotten shifts
        // none still to be looked at; those accepted now come after them.
        const std::size_t polled = clients_.size();
        now = MonotonicUs();
        if (fds[1].revents) Accept(now);
        for (std::size_t i = polled; i-- > 0;) {
            const pollfd& p = fds[2 + i];
            Client& c = *clients_[i];
            bool keep = true;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) keep = c.Readable(*this);
            if (keep && p.revents & POLLOUT) keep = c.Flush();
            if (keep && c.finished()) c.Flush();
            if (!keep || c.finished()) Forget(i);
        }
    }
    done_ = true;
    {
        std::lock_guard<std::mutex> hold(out_lock_);
        stopping_ = true;
    }
    out_ready_.notify_all();
    writer.join();
    reader.join();
    PrintCounts();
    CloseAll(status ? "the adapter went away" : "the server is stopping");
    for (int fd : wake_) ::close(fd);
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
