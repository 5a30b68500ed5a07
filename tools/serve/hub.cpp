#include "hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "adapter/record_splitter.h"
#include "common/frame_notation.h"
#include "common/outgoing_bytes.h"
#include "common/pseudo_terminal.h"
#include "record_line.h"
#include "socketcand.h"

namespace zarazoz::serve {

namespace {

std::int64_t NowUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::int64_t MonotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void Say(const std::string& what) { std::fprintf(stderr, "zarazoz232: serve: %s\n", what.c_str()); }

// What each client may have waiting before its frames are dropped.
constexpr std::size_t kPtyQueue = 64 * 1024;
constexpr std::size_t kTcpQueue = 256 * 1024;
// Frames from the clients waiting for the adapter's line.
constexpr std::size_t kAdapterQueue = 4096;
// After "< ok >" to rawmode, frames wait this long, so that the answer
// arrives alone (python-can's client compares its read with it).
constexpr std::int64_t kRawHoldUs = 100 * 1000;
constexpr std::int64_t kReopenEveryUs = 500 * 1000;

// The stop signals go to the thread that polls, so that a wait ends at once.
void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string RecordLineOf(const ZarazozMessage& m) {
    std::string line;
    record::ComposeRecordLine(tools::FrameTextOf(m), line);
    record::AppendChecksum(line);
    line.push_back('\r');
    return line;
}

class Hub;

// A frame of the bus as the clients take it, each form made once however
// many clients take it.
class Delivery {
public:
    Delivery(const ZarazozMessage& m, std::int64_t time_us) : frame(m), time_us(time_us) {}
    const std::string& RecordLine() {
        if (record_line_.empty()) record_line_ = RecordLineOf(frame);
        return record_line_;
    }
    const std::string& SocketcandMessage() {
        if (socketcand_.empty()) socketcand_ = socketcand::FrameMessage(frame, time_us);
        return socketcand_;
    }
    const ZarazozMessage& frame;
    const std::int64_t time_us;

private:
    std::string record_line_, socketcand_;
};

class Client {
public:
    Client(int fd, std::string label, std::size_t limit) : fd_(fd), label_(std::move(label)), limit_(limit) {}
    virtual ~Client() = default;
    int fd() const { return fd_; }
    const std::string& label() const { return label_; }

    // A frame of the bus.
    virtual void Deliver(Delivery& d) = 0;
    // Input is waiting; false once the client is to be forgotten.
    virtual bool Readable(Hub& hub) = 0;
    // Timed work due by `now` (monotonic); the next time it has any, or 0.
    virtual std::int64_t Tick(Hub&, std::int64_t) { return 0; }
    virtual void Closing(const std::string&) {}

    bool wants_write(std::int64_t now) const { return !out_.empty() && now >= hold_until_; }
    // Writes what it can; false once the client is gone.
    bool Flush() { return out_.WriteTo(fd_); }

    std::uint64_t received = 0, sent = 0, dropped = 0, refused = 0;

protected:
    // A frame's bytes, or dropped when the queue is full.
    void QueueFrame(const std::string& bytes) {
        if (out_.waiting() + bytes.size() > limit_) {
            ++dropped;
            return;
        }
        Queue(bytes);
        ++sent;
    }
    void Queue(const std::string& bytes) { out_.Append(bytes); }
    void HoldFor(std::int64_t us) { hold_until_ = MonotonicUs() + us; }

    int fd_;
    std::string label_;
    std::size_t limit_;
    tools::OutgoingBytes out_;
    std::int64_t hold_until_ = 0;
};

class Hub {
public:
    Hub(Adapter& adapter, const Settings& s) : adapter_(adapter), s_(s) {}

    // A frame from a client: onto the adapter's line and to every other client.
    void FromClient(Client& from, const ZarazozMessage& m) {
        ++from.received;
        {
            std::lock_guard<std::mutex> hold(out_lock_);
            if (!adapter_up_ || to_adapter_.size() >= kAdapterQueue) {
                ++to_adapter_dropped_;
            } else {
                to_adapter_.push_back(m);
                out_ready_.notify_one();
            }
        }
        Delivery d(m, NowUs());
        for (auto& c : clients_) {
            if (c.get() != &from) c->Deliver(d);
        }
    }
    bool read_only() const { return s_.read_only; }
    const Settings& settings() const { return s_; }
    std::string Statistics() const {
        return "< stat " + std::to_string(from_adapter_bytes_) + " " + std::to_string(from_adapter_) + " " +
               std::to_string(to_adapter_bytes_.load()) + " " + std::to_string(sent_.load()) + " >";
    }

    int Run(const std::function<bool()>& stopped);

private:
    friend class PtyClient;
    void ReadAdapter(const std::function<bool()>& stopped);
    void WriteAdapter();
    bool Listen();
    void Accept();
    void Wake() {
        const char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    void Forget(std::size_t i, const std::string& why);
    void CloseAll(const std::string& why);
    void PrintCounts() const;

    Adapter& adapter_;
    const Settings& s_;
    std::vector<std::unique_ptr<Client>> clients_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint64_t from_adapter_ = 0, from_adapter_bytes_ = 0, tcp_served_ = 0;

    // From the reader thread: frames, and the adapter's coming and going.
    struct Event {
        enum { kFrame, kGone, kBack } kind;
        ZarazozMessage frame;
        std::int64_t time_us;
    };
    std::mutex in_lock_;
    std::deque<Event> inbox_;

    // To the writer thread.
    std::mutex out_lock_;
    std::condition_variable out_ready_;
    std::deque<ZarazozMessage> to_adapter_;
    bool adapter_up_ = true, stopping_ = false;
    std::uint64_t to_adapter_dropped_ = 0;
    std::atomic<std::uint64_t> sent_{0}, to_adapter_bytes_{0};
    // Send never runs beside Reopen or Close.
    std::mutex port_lock_;
    std::atomic<bool> done_{false};
};

// A host on a pseudo-terminal: the adapter as the host sees it. It answers
// the host's U itself, takes its record lines, and gives it every frame.
class PtyClient final : public Client {
public:
    PtyClient(std::unique_ptr<tools::PseudoTerminal> pty, std::string link)
        : Client(pty->master(), "pty " + link, kPtyQueue), pty_(std::move(pty)), link_(std::move(link)),
          splitter_(adapter::RecordSplitter::Handler{
              [this] { Queue("U"); },
              [this](const std::string& line) { lines_.push_back(line); },
              [this](const std::string&) { ++refused; }}) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyClient() override {
        char target[256] = {};
        if (readlink(link_.c_str(), target, sizeof target - 1) > 0 && pty_->device() == target) unlink(link_.c_str());
    }

    void Deliver(Delivery& d) override { QueueFrame(d.RecordLine()); }

    bool Readable(Hub& hub) override {
        char chunk[16 * 1024];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        splitter_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        for (const std::string& line : lines_) {
            ZarazozMessage m{};
            if (hub.read_only() || !record::ParseRecordLine(record::RecordFrom(line), &m)) {
                ++refused;  // read-only, or a line the adapter cannot carry
                continue;
            }
            hub.FromClient(*this, m);
        }
        lines_.clear();
        return true;
    }

private:
    std::unique_ptr<tools::PseudoTerminal> pty_;
    std::string link_;
    adapter::RecordSplitter splitter_;
    std::vector<std::string> lines_;
};

// A socketcand client on TCP.
class TcpClient final : public Client {
public:
    TcpClient(int fd, std::string label) : Client(fd, std::move(label), kTcpQueue) {
        Queue("< hi >");
    }
    ~TcpClient() override { ::close(fd_); }

    void Deliver(Delivery& d) override {
        if (mode_ == Mode::kRaw) {
            QueueFrame(d.SocketcandMessage());
            return;
        }
        if (mode_ != Mode::kBcm) return;
        const std::int64_t time_us = d.time_us;
        const auto sub = subscriptions_.find(d.frame.identifier);
        if (sub == subscriptions_.end()) return;
        // At most one a interval.
        if (sub->second.interval_us > 0 && sub->second.last_us >= 0 &&
            time_us - sub->second.last_us < sub->second.interval_us) {
            return;
        }
        sub->second.last_us = time_us;
        QueueFrame(d.SocketcandMessage());
    }

    bool Readable(Hub& hub) override {
        char chunk[16 * 1024];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        std::vector<std::string> messages;
        std::string why;
        const bool readable = reader_.Feed(std::string_view(chunk, static_cast<std::size_t>(n)), messages, why);
        for (const std::string& message : messages) Handle(hub, message);
        if (readable && !closing_) return true;
        if (!readable) Queue(socketcand::ErrorMessage(why));
        Flush();
        return false;
    }

    std::int64_t Tick(Hub& hub, std::int64_t now) override {
        std::int64_t next = 0;
        const auto sooner = [&](std::int64_t t) { next = next == 0 ? t : std::min(next, t); };
        for (auto& [id, job] : jobs_) {
            if (job.interval_us <= 0) continue;
            if (now >= job.due_us) {
                hub.FromClient(*this, job.frame);
                job.due_us = std::max(job.due_us + job.interval_us, now);
            }
            sooner(job.due_us);
        }
        if (mode_ == Mode::kControl && statistics_us_ > 0) {
            if (now >= statistics_due_us_) {
                Queue(hub.Statistics());
                statistics_due_us_ = now + statistics_us_;
            }
            sooner(statistics_due_us_);
        }
        if (!out_.empty() && now < hold_until_) sooner(hold_until_);
        return next;
    }

    void Closing(const std::string& why) override {
        Queue(socketcand::ErrorMessage(why));
        Flush();
    }

private:
    enum class Mode { kNew, kBcm, kRaw, kControl };
    struct Job {
        ZarazozMessage frame;
        std::int64_t interval_us, due_us;
    };
    struct Subscription {
        std::int64_t interval_us, last_us;
    };

    void Error(const std::string& why) { Queue(socketcand::ErrorMessage(why)); }

    void Handle(Hub& hub, const std::string& message) {
        if (closing_) return;
        std::string why;
        const auto c = socketcand::Parse(message, why);
        if (!c) return Error(why);
        using Kind = socketcand::Command::Kind;
        if (c->kind == Kind::kEcho) return Queue("< echo >");
        if (mode_ == Mode::kNew) {
            if (c->kind != Kind::kOpen) return Error("open a bus first: < open " + hub.settings().bus_name + " >");
            if (c->name != hub.settings().bus_name) {
                Error("no bus " + c->name.substr(0, 64) + " here: this is " + hub.settings().bus_name);
                closing_ = true;
                return;
            }
            mode_ = Mode::kBcm;
            return Queue("< ok >");
        }
        const bool sends = c->kind == Kind::kSend || c->kind == Kind::kAdd || c->kind == Kind::kUpdate;
        if (sends && hub.read_only()) {
            ++refused;
            return Error("read-only: this server sends nothing onto the bus");
        }
        switch (c->kind) {
            case Kind::kOpen: return Error("a bus is open already");
            case Kind::kRawMode:
                mode_ = Mode::kRaw;
                Queue("< ok >");
                Flush();
                // Frames wait, so that the answer arrives alone.
                HoldFor(kRawHoldUs);
                return;
            case Kind::kBcmMode: mode_ = Mode::kBcm; return Queue("< ok >");
            case Kind::kControlMode: mode_ = Mode::kControl; return Queue("< ok >");
            case Kind::kSend: return hub.FromClient(*this, c->frame);
            default: break;
        }
        if (c->kind == Kind::kStatistics) {
            if (mode_ != Mode::kControl) return Error("statistics is for control mode: < controlmode >");
            statistics_us_ = c->interval_us;
            statistics_due_us_ = MonotonicUs();
            return;
        }
        if (mode_ != Mode::kBcm) return Error(message.substr(0, message.find(' ', 1)) + " is for BCM mode: < bcmmode >");
        const std::uint32_t id = c->frame.identifier;
        switch (c->kind) {
            case Kind::kAdd:
                if (c->interval_us <= 0) return hub.FromClient(*this, c->frame);
                jobs_[id] = Job{c->frame, c->interval_us, MonotonicUs()};
                return;
            case Kind::kUpdate: {
                const auto job = jobs_.find(id);
                if (job == jobs_.end()) return Error("no cyclic frame to update");
                job->second.frame = c->frame;
                return;
            }
            case Kind::kDelete:
                if (jobs_.erase(id) == 0) return Error("no cyclic frame to delete");
                return;
            case Kind::kSubscribe: subscriptions_[id] = Subscription{c->interval_us, -1}; return;
            case Kind::kUnsubscribe:
                if (subscriptions_.erase(id) == 0) return Error("no subscription to end");
                return;
            default: return;
        }
    }

    Mode mode_ = Mode::kNew;
    socketcand::MessageReader reader_;
    bool closing_ = false;
    std::map<std::uint32_t, Job> jobs_;
    std::map<std::uint32_t, Subscription> subscriptions_;
    std::int64_t statistics_us_ = 0, statistics_due_us_ = 0;
};

bool Matches(const Network& n, const sockaddr_storage& a) {
    const unsigned char* bytes = nullptr;
    unsigned char mapped[4];
    if (a.ss_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (n.family == AF_INET && IN6_IS_ADDR_V4MAPPED(&six)) {
            std::memcpy(mapped, six.s6_addr + 12, 4);
            bytes = mapped;
        } else {
            bytes = six.s6_addr;
        }
    }
    if (!bytes || (n.family != a.ss_family && bytes != mapped)) return false;
    for (unsigned bit = 0; bit < n.bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (n.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

std::string AddressText(const sockaddr_storage& a) {
    char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return a.ss_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}

bool Hub::Listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(s_.listen_host.c_str(), s_.listen_port.c_str(), &hints, &found);
    if (rc != 0) {
        Say("cannot listen on " + s_.listen_host + ":" + s_.listen_port + ": " + gai_strerror(rc));
        return false;
    }
    std::string why;
    for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            listener_ = fd;
        } else {
            why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener_ < 0) Say("cannot listen on " + s_.listen_host + ":" + s_.listen_port + ": " + why);
    return listener_ >= 0;
}

void Hub::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const std::string who = AddressText(peer);
        bool allowed = s_.allow.empty();
        for (const Network& n : s_.allow) allowed = allowed || Matches(n, peer);
        if (!allowed) {
            Say("refused " + who + ": not an address --allow names");
            ::close(fd);
            continue;
        }
        std::size_t tcp = 0;
        for (const auto& c : clients_) tcp += dynamic_cast<TcpClient*>(c.get()) != nullptr;
        if (tcp >= s_.max_clients) {
            const std::string no = socketcand::ErrorMessage("too many clients: at most " + std::to_string(s_.max_clients));
            (void)!::write(fd, no.data(), no.size());
            ::close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++tcp_served_;
        clients_.push_back(std::make_unique<TcpClient>(fd, "socketcand " + who));
        clients_.back()->Flush();
    }
}

void Hub::Forget(std::size_t i, const std::string& why) {
    clients_[i]->Closing(why);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Hub::CloseAll(const std::string& why) {
    while (!clients_.empty()) Forget(clients_.size() - 1, why);
}

void Hub::PrintCounts() const {
    Say("frames from the adapter " + std::to_string(from_adapter_) + ", to the adapter " +
        std::to_string(sent_.load()) + " (dropped " + std::to_string(to_adapter_dropped_) + ")" +
        (s_.socketcand ? ", socketcand clients served " + std::to_string(tcp_served_) : std::string()));
    for (const auto& c : clients_) {
        Say(c->label() + ": received " + std::to_string(c->received) + ", sent " + std::to_string(c->sent) +
            ", dropped " + std::to_string(c->dropped) + ", refused " + std::to_string(c->refused));
    }
}

void Hub::ReadAdapter(const std::function<bool()>& stopped) {
    BlockStopSignals();
    // Frames that arrived together go over together: one wake for a burst,
    // none held back once nothing more has arrived.
    std::vector<Event> batch;
    const auto publish = [&] {
        if (batch.empty()) return;
        bool was_empty;
        {
            std::lock_guard<std::mutex> hold(in_lock_);
            was_empty = inbox_.empty();
            inbox_.insert(inbox_.end(), batch.begin(), batch.end());
        }
        batch.clear();
        if (was_empty) Wake();
    };
    const auto push = [&](Event e) {
        batch.push_back(e);
        publish();
    };
    constexpr std::size_t kBurst = 256;
    while (!done_ && !stopped()) {
        ZarazozMessage m{};
        Adapter::Got got = adapter_.Next(m, 200);
        while (got == Adapter::Got::kFrame) {
            batch.push_back({Event::kFrame, m, NowUs()});
            if (batch.size() == kBurst) publish();
            got = adapter_.Next(m, 0);
        }
        publish();
        if (got == Adapter::Got::kNone) continue;
        push({Event::kGone, {}, 0});
        if (!s_.reconnect) return;
        {
            std::lock_guard<std::mutex> hold(port_lock_);
            adapter_.Close();
        }
        while (!done_ && !stopped()) {
            std::this_thread::sleep_for(std::chrono::microseconds(kReopenEveryUs));
            std::lock_guard<std::mutex> hold(port_lock_);
            if (adapter_.Reopen()) {
                push({Event::kBack, {}, 0});
                break;
            }
        }
    }
}

void Hub::WriteAdapter() {
    BlockStopSignals();
    std::unique_lock<std::mutex> hold(out_lock_);
    for (;;) {
        out_ready_.wait(hold, [&] { return stopping_ || !to_adapter_.empty(); });
        if (stopping_) return;
        const ZarazozMessage m = to_adapter_.front();
        to_adapter_.pop_front();
        hold.unlock();
        bool ok;
        {
            std::lock_guard<std::mutex> port(port_lock_);
            ok = adapter_.Send(m);
        }
        hold.lock();
        if (ok) {
            ++sent_;
            to_adapter_bytes_ += m.length;
        } else {
            ++to_adapter_dropped_;
        }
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
        clients_.push_back(std::make_unique<PtyClient>(std::move(pty), link));
    }
    if (s_.socketcand && !Listen()) return 1;

    std::thread reader([&] { ReadAdapter(stopped); });
    std::thread writer([&] { WriteAdapter(); });
    int status = 0;
    std::vector<pollfd> fds;
    std::vector<Event> events;
    while (!stopped()) {
        const std::int64_t now = MonotonicUs();
        std::int64_t next = 0;
        for (auto& c : clients_) {
            const std::int64_t due = c->Tick(*this, now);
            if (due != 0) next = next == 0 ? due : std::min(next, due);
        }
        fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
        for (auto& c : clients_) {
            fds.push_back({c->fd(), static_cast<short>(POLLIN | (c->wants_write(now) ? POLLOUT : 0)), 0});
        }
        const int timeout = next == 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, (next - now + 999) / 1000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (stopped()) break;
        if (fds[0].revents) {
            char drain[256];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            {
                std::lock_guard<std::mutex> hold(in_lock_);
                events.assign(inbox_.begin(), inbox_.end());
                inbox_.clear();
            }
            for (const Event& e : events) {
                if (e.kind == Event::kFrame) {
                    ++from_adapter_;
                    from_adapter_bytes_ += e.frame.length;
                    Delivery d(e.frame, e.time_us);
                    for (auto& c : clients_) c->Deliver(d);
                    continue;
                }
                std::lock_guard<std::mutex> hold(out_lock_);
                adapter_up_ = e.kind == Event::kBack;
                if (e.kind == Event::kBack) {
                    Say("the adapter is back");
                    continue;
                }
                adapter_.ReportGone();
                to_adapter_dropped_ += to_adapter_.size();
                to_adapter_.clear();
                if (s_.reconnect) Say("the adapter is gone; it is opened again as soon as it is back");
            }
            if (!adapter_up_ && !s_.reconnect) {
                status = 1;
                break;
            }
        }
        // The clients polled, from the last, so that one forgotten shifts
        // none still to be looked at; those accepted now come after them.
        const std::size_t polled = clients_.size();
        if (fds[1].revents) Accept();
        for (std::size_t i = polled; i-- > 0;) {
            const pollfd& p = fds[2 + i];
            Client& c = *clients_[i];
            bool keep = true;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) keep = c.Readable(*this);
            if (keep && (p.revents & POLLOUT || c.wants_write(MonotonicUs()))) keep = c.Flush();
            if (!keep) clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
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
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_) ::close(fd);
    return status;
}

}  // namespace

bool ParseNetwork(const std::string& text, Network& out) {
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    out = Network{};
    if (inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
        out.bits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
        out.bits = 128;
    } else {
        return false;
    }
    if (slash == std::string::npos) return true;
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned n = static_cast<unsigned>(std::stoul(bits));
    if (n > out.bits) return false;
    out.bits = n;
    return true;
}

bool ParseListen(const std::string& text, std::string& host, std::string& port) {
    std::string p = text;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string::npos) return false;
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(p) == 0 || std::stoul(p) > 65535) {
        return false;
    }
    port = p;
    return !host.empty();
}

int Serve(Adapter& adapter, const Settings& settings, const std::function<bool()>& stopped) {
    Hub hub(adapter, settings);
    return hub.Run(stopped);
}

}  // namespace zarazoz::serve
