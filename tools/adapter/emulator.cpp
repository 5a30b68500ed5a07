#include "emulator.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "record_line.h"
#include "common/adapter_line.h"
#include "common/record_splitter.h"
#include "zarazoz232.h"

namespace zarazoz::adapter {

namespace {

namespace net = tools::net;

// The steady clock keeps the feed's due times valid when the system time is set.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The feed pauses at this much unsent output; droppable lines are discarded only above the far
// larger limit below.
constexpr std::size_t kFeedBacklog = 16 * 1024;
constexpr std::size_t kOutputBacklog = 4 * 1024 * 1024;

}  // namespace

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() {
    if (ecu_.joinable()) {
        {
            // Set under the lock, so that the ECU thread cannot miss the notification between
            // testing the flag and going to sleep. The join comes before the sockets close because
            // that thread still sends on wake_[1].
            std::lock_guard<std::mutex> hold(ecu_lock_);
            ecu_stop_ = true;
        }
        ecu_arrived_.notify_all();
        ecu_.join();
    }
    for (net::Socket s : {wake_[0], wake_[1], host_, listening_}) net::Close(s);
}

bool Emulator::Start() {
    if (!options_.listen_port.empty()) {
        listening_ = net::Listen(options_.listen_host, options_.listen_port, error_);
        if (listening_ == net::kNoSocket) return false;
        const std::string& h = options_.listen_host;
        // A wildcard address is no destination, so the URL names the loopback instead. An IPv6
        // address gets brackets to keep its colons apart from the port's: ::1 becomes [::1].
        const std::string host = h == "0.0.0.0" || h == "::" ? "127.0.0.1" : h.find(':') != std::string::npos ? "[" + h + "]" : h;
        url_ = "socket://" + host + ":" + std::to_string(net::BoundPort(listening_));
    } else {
#if defined(_WIN32)
        error_ = "Windows has no pseudo-terminals: the emulator serves its line on TCP, with --listen [ADDR:]PORT";
        return false;
#else
        if (!line_.Create()) {
            error_ = line_.error();
            return false;
        }
        const int master = line_.master();
        // Run reads the master in the same loop that does everything else, so a read with nothing
        // there must not block.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
#endif
    }
    if (!net::Start() || !net::WakePair(wake_)) {
        error_ = "cannot make the pair of sockets that wakes it";
        return false;
    }
    return true;
}

// Only asks: Run returns when it reads the byte, and Stop does not wait for that. Without a wake
// socket it does nothing.
void Emulator::Stop() {
    const char c = 0;
    if (wake_[1] != net::kNoSocket) net::Send(wake_[1], &c, 1);
}

void Emulator::AskCounts() {
    const char c = 2;
    if (wake_[1] != net::kNoSocket) net::Send(wake_[1], &c, 1);
}

namespace {

// The ECU's side of ISO-TP: frame texts in from the loop, record lines out.
class EcuLink final : public isotp::Link {
public:
    // Apart from the answer identifier and the socket, the link borrows the emulator's members and
    // must not outlive them.
    EcuLink(std::uint32_t answer, std::mutex& lock, std::condition_variable& arrived, std::deque<isotp::Frame>& inbox,
            std::deque<std::string>& outbox, const bool& stop, net::Socket wake)
        : answer_(answer), lock_(lock), arrived_(arrived), inbox_(inbox), outbox_(outbox), stop_(stop), wake_(wake) {}

    bool Send(const isotp::Frame& f) override {
        std::string line;
        tools::AdapterLine(isotp::RecordOfIsoTpFrame(answer_, f), line);
        {
            std::lock_guard<std::mutex> hold(lock_);
            outbox_.push_back(line);
        }
        // Not 0, which would stop the loop. The line is queued before the wake, so the loop finds
        // it when it looks.
        const char c = 1;
        return net::Send(wake_, &c, 1) == 1;
    }

    std::optional<isotp::Frame> Receive(std::chrono::milliseconds wait) override {
        std::unique_lock<std::mutex> hold(lock_);
        // Stopping wins over waiting frames, and a timeout gives nullopt as well. The lock is free
        // while the thread waits, so the loop can add frames.
        if (!arrived_.wait_for(hold, wait, [&] { return stop_ || !inbox_.empty(); }) || stop_) return std::nullopt;
        const isotp::Frame f = inbox_.front();
        inbox_.pop_front();
        return f;
    }

    void Sleep(std::chrono::microseconds how_long) override { std::this_thread::sleep_for(how_long); }

private:
    std::uint32_t answer_;
    std::mutex& lock_;
    std::condition_variable& arrived_;
    std::deque<isotp::Frame>& inbox_;
    std::deque<std::string>& outbox_;
    const bool& stop_;
    net::Socket wake_;
};

}  // namespace

void Emulator::ServeEcu() {
    EcuLink link(options_.ecu_answer, ecu_lock_, ecu_arrived_, inbox_, outbox_, ecu_stop_, wake_[1]);
    isotp::Options o;
    o.block_size = options_.ecu_block_size;
    o.st_min = options_.ecu_st_min;
    // A request cut short by a new one is dropped; the new one is answered.
    isotp::Receiver receiver(link, o);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(ecu_lock_);
            if (ecu_stop_) return;
        }
        std::vector<std::uint8_t> request;
        // A timeout also ends up here, which brings the loop back to the stop flag.
        if (receiver.Next(request) != isotp::Result::kDone) continue;
        // The answer is the request itself with 0x40 added to its first byte, as in a positive
        // diagnostic response: 22 becomes 62.
        request[0] = static_cast<std::uint8_t>(request[0] + 0x40);
        isotp::Transmit(link, request, o);
    }
}

void Emulator::TakeEcuFrames() {
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(ecu_lock_);
        // The swap keeps the lock short; the ECU thread can queue more while these lines are sent.
        lines.swap(outbox_);
    }
    for (auto& line : lines) SendLine(std::move(line), true);
}

Counts Emulator::counts() const {
    // The counters are loaded one after another, so they need not belong to the same moment.
    return Counts{handshakes_.load(), frames_.load(), checksum_errors_.load(),
                  sent_.load(),       dropped_.load(), corrupted_.load()};
}

void Emulator::SendLine(std::string line, bool droppable) {
    // A dropped line neither counts as sent nor advances the corruption count.
    if (droppable && out_.waiting() > kOutputBacklog) {
        dropped_++;
        return;
    }
    if (options_.corrupt_every != 0 && ++lines_out_ % options_.corrupt_every == 0 && line.size() > 2) {
        // One hex digit between the ':' and the carriage return becomes
        // another: the line keeps its shape, its checksum no longer holds.
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 7;
        noise_ ^= noise_ << 17;
        // For the 12 characters of ":00012300DC" and its carriage return the remainder is 0 to 9,
        // so the place is 1 to 10 and both ends stay.
        const std::size_t at = 1 + static_cast<std::size_t>(noise_ % (line.size() - 2));
        const char* digits = "0123456789ABCDEF";
        const char* was = std::strchr(digits, std::toupper(static_cast<unsigned char>(line[at])));
        const std::size_t value = was ? static_cast<std::size_t>(was - digits) : 0;
        // The step is 1 to 15, never a full 16, so the digit must differ: F with step 1 becomes 0.
        line[at] = digits[(value + 1 + (noise_ >> 32) % 15) % 16];
        corrupted_++;
    }
    Queue(line);
    sent_++;
}

void Emulator::Queue(const std::string& bytes) { out_.Append(bytes); }

// With no line to write to, the output simply waits; false means that a write failed.
bool Emulator::Flush() { return Line() == net::kNoSocket || out_.WriteTo(Line()); }

void Emulator::TakeConnection() {
    const net::Accepted got = net::Accept(listening_);
    if (got.socket == net::kNoSocket) return;
    if (host_ != net::kNoSocket) {
        // A serial port has one owner: the second is refused in words its
        // serial library reports.
        const char no[] = "the adapter is in use by another host\r\n";
        net::Send(got.socket, no, sizeof no - 1);
        net::Close(got.socket);
        return;
    }
    host_ = got.socket;
}

void Emulator::DropConnection() {
    // As a host closing its port: what was on its way is gone, and the feed
    // waits for the next host's handshake.
    net::Close(host_);
    host_ = net::kNoSocket;
    // A fresh buffer, or the next host would begin with the rest of a line meant for the last one.
    out_ = tools::OutgoingBytes();
    feeding_ = false;
}

void Emulator::FeedMore(std::int64_t now_ns) {
    while (feeding_ && out_.waiting() < kFeedBacklog) {
        // feeding_ stays true, which lets Run set its timeout to the due time.
        if (paced() && now_ns < feed_due_ns_) return;
        std::string line;
        tools::AdapterLine(tools::RecordOfFrameText(feed_frame_.frame_text), line);
        SendLine(std::move(line), false);
        // The next frame is fetched before it is scheduled, because ScheduleNext uses its offset.
        feeding_ = NextFeedFrame();
        // Paced, every frame that is due by now: a wake that came late
        // catches up rather than losing the rate.
        if (feeding_ && paced()) ScheduleNext();
    }
}

void Emulator::StartFeed() {
    // The reader is kept between sessions; clearing feed_in_pass_ makes NextFeedFrame rewind it,
    // so a new handshake restarts the feed even halfway through.
    if (!feed_file_) feed_file_ = std::make_unique<tools::FrameFileReader>(options_.feed, options_.feed_skip_unsupported);
    feed_passes_left_ = options_.feed_repeat;
    feed_in_pass_ = false;
    feed_due_ns_ = feed_start_ns_ = NowNs();
    feeding_ = NextFeedFrame();
}

bool Emulator::NextFeedFrame() {
    for (;;) {
        bool first = false;
        if (!feed_in_pass_) {
            if (feed_passes_left_ == 0) return false;
            --feed_passes_left_;
            if (!feed_file_->Rewind()) break;
            feed_in_pass_ = first = true;
        }
        const auto got = feed_file_->Next(feed_frame_);
        if (got == tools::FrameFileReader::Got::kFrame) {
            feed_first_of_pass_ = first;
            return true;
        }
        if (got == tools::FrameFileReader::Got::kError) break;
        feed_in_pass_ = false;
        // Without this, an empty file would be rewound again for each remaining pass.
        if (first) return false;  // a file without a frame
    }
    // Read whole before the emulator started: the file changed since.
    std::fprintf(stderr, "zarazoz232-adapter: the feed stops: %s\n", feed_file_->error().c_str());
    return false;
}

void Emulator::ScheduleNext() {
    if (!options_.log_timing) {
        // Added to the last due time, not to the present, so delays do not pile up. A rate of 500
        // gives steps of 2,000,000 ns.
        feed_due_ns_ += static_cast<std::int64_t>(1e9 / options_.feed_rate);
        return;
    }
    // The log's own gaps, each pass's first frame at once.
    if (feed_first_of_pass_) feed_start_ns_ = feed_due_ns_;
    feed_due_ns_ = feed_start_ns_ + feed_frame_.offset_us * 1000;
}

void Emulator::Run() {
    tools::RecordSplitter splitter(tools::RecordSplitter::Handler{
        [this] {
            handshakes_++;
            if (options_.handshake == Handshake::kEcho) Queue("U");
            if (options_.handshake == Handshake::kWrong) Queue("X");
            // Every host session gets the whole feed.
            if (!options_.feed.empty()) StartFeed();
        },
        [this](const std::string& line) {
            frames_++;
            if (options_.vanish_after != 0 && frames_ >= options_.vanish_after) vanished_ = true;
            if (options_.ecu) {
                // The ECU hears its own identifier only.
                ZarazozMessage m{};
                if (record::ParseRecordLine(record::RecordFrom(line), &m) && m.identifier == options_.ecu_listen) {
                    {
                        std::lock_guard<std::mutex> hold(ecu_lock_);
                        inbox_.push_back(isotp::FrameOf(m));
                    }
                    ecu_arrived_.notify_one();
                }
            }
            if (vanished_ || !options_.loopback) return;
            SendLine(line + "\r", true);
        },
        [this](const std::string&) { checksum_errors_++; }});

    if (options_.ecu && !ecu_.joinable()) ecu_ = std::thread([this] { ServeEcu(); });
    char chunk[64 * 1024];
    for (;;) {
        const std::int64_t now = NowNs();
        FeedMore(now);
        std::int64_t timeout = -1;
        if (feeding_ && paced()) timeout = feed_due_ns_ > now ? (feed_due_ns_ - now + 999) / 1000 : 0;
        // A slow line takes the host's bytes no faster than its rate: the
        // rest waits in the host's buffers, and the host on its writes.
        const bool take = options_.take_rate <= 0 || now >= take_due_ns_;
        if (!take) {
            const std::int64_t until = (take_due_ns_ - now + 999) / 1000;
            timeout = timeout < 0 ? until : std::min(timeout, until);
        }
        // The host's lines are otherwise always read, as a real adapter never
        // holds the line: what cannot go back while the host does not read is
        // dropped, so the emulator neither stalls nor grows without end.
        std::vector<net::Waited> waits{{Line(), take, !out_.empty()}, {wake_[0], true, false}, {listening_, true, false}};
        // About a line at a time when paced, so that the pace is the rate's.
        const std::size_t room = options_.take_rate > 0 ? 32 : sizeof chunk;
        const std::uint64_t frames_before = frames_;
        if (net::Wait(waits, timeout) < 0) return;
        if (waits[2].readable) TakeConnection();
        if (waits[1].readable) {
            // A 0 is the stop; anything else, frames from the ECU.
            char wakes[64];
            const long n = net::Receive(wake_[0], wakes, sizeof wakes);
            if (n > 0 && std::memchr(wakes, 0, static_cast<std::size_t>(n)) != nullptr) return;
            if (n > 0 && std::memchr(wakes, 2, static_cast<std::size_t>(n)) != nullptr && counts_asked) counts_asked();
            TakeEcuFrames();
        }
        if (waits[0].readable && waits[0].socket == host_) {
            const long n = net::Receive(host_, chunk, room);
            if (n > 0) splitter.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            if (n == 0 || n == -2) DropConnection();
        }
#if !defined(_WIN32)
        if (waits[0].readable && listening_ == net::kNoSocket) {
            const ssize_t n = ::read(line_.master(), chunk, room);
            if (n > 0) splitter.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
#endif
        if (options_.take_rate > 0 && frames_ != frames_before) {
            take_due_ns_ = std::max(take_due_ns_, now) +
                           static_cast<std::int64_t>(static_cast<double>(frames_ - frames_before) * 1e9 / options_.take_rate);
        }
        if (vanished_) {
            // Gone as a cable pulled out: the line drops at once.
#if !defined(_WIN32)
            line_.Close();
#endif
            return;
        }
        if (!Flush()) {
            if (host_ == net::kNoSocket) return;
            DropConnection();
        }
    }
}

}  // namespace zarazoz::adapter
