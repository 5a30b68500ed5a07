// What every client of serve is to the hub: a descriptor with a bounded
// queue toward it, and frames of its own waiting for the adapter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/outgoing_bytes.h"
#include "common/sockets.h"
#include "zarazoz232.h"

namespace zarazoz::serve {

std::int64_t WallUs();
std::int64_t MonotonicUs();
void Say(const std::string& what);

// A frame of the bus as the clients take it, each form made once however
// many clients take it.
class Delivery {
public:
    // `line` and `message`: room the hub keeps from frame to frame.
    Delivery(const ZarazozMessage& m, std::int64_t time, std::int64_t mono, std::string& line,
             std::string& message)
        : frame(m), time_us(time), mono_us(mono), record_line_(line), socketcand_(message) {}
    const std::string& RecordLine();
    const std::string& SocketcandMessage();

    const ZarazozMessage& frame;
    const std::int64_t time_us;  // wall clock, as the clients are told
    const std::int64_t mono_us;  // for intervals: never steps

private:
    std::string &record_line_, &socketcand_;
    bool have_line_ = false, have_message_ = false;
};

class Client;

// The bus's counts, as a page shows them.
struct BusFigures {
    std::uint64_t from_adapter = 0, to_adapter = 0, dropped = 0, lines_refused = 0;
    std::size_t clients = 0;
};

// What a client may ask of the hub.
class Bus {
public:
    virtual bool read_only() const = 0;
    virtual const std::string& bus_name() const = 0;
    virtual std::string Statistics() const = 0;
    virtual BusFigures Figures() const = 0;

protected:
    ~Bus() = default;
};

class Client {
public:
    // `limit`: what may wait toward it before its frames are dropped.
    Client(tools::net::Socket fd, std::string label, std::size_t limit, bool network);
    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    tools::net::Socket fd() const { return fd_; }
    // Never reused, so that an answer of the adapter finds its sender or none.
    std::uint64_t id() const { return id_; }
    const std::string& label() const { return label_; }
    // Counted against --max-clients.
    bool network() const { return network_; }
    // Which listener took it, for its own count (each kind has its own
    // places, so that idle clients of one cannot lock the others out).
    int door() const { return door_; }
    void set_door(int door) { door_ = door; }

    // A frame of the bus.
    virtual void Deliver(Delivery& d) = 0;
    // Input is waiting; false once the client is to be forgotten.
    virtual bool Readable(Bus& bus) = 0;
    // Timed work due by `now` (monotonic); the next time it has any, or 0.
    virtual std::int64_t Tick(Bus&, std::int64_t) { return 0; }
    // Its last words before it is forgotten.
    virtual void Closing(const std::string&) {}
    // One of its frames did not reach the bus.
    virtual void Refused(const ZarazozMessage& m, const std::string& why);
    // One of its frames is on the bus (the others have it as Deliver).
    virtual void Taken(Delivery&) {}

    // Read only while nothing it sent waits for the adapter and its queue
    // is within bounds: a client is paced by the line and by its own
    // reading, and holds no more than that. Frames of its timed work (a
    // cyclic job) do not hold its commands back: a `< delete >` is read.
    bool wants_read() const { return pending_.size() == timed_waiting_ && out_.waiting() <= limit_ && !finished_; }
    bool wants_write(std::int64_t now) const { return !out_.empty() && now >= hold_until_ && !write_failed_; }
    // Writes what it can; false once the client is gone.
    bool Flush() { return Flush(MonotonicUs()); }
    bool Flush(std::int64_t now) {
        if (write_failed_) return false;
        flushed_us_ = now;
        const bool ok = out_.WriteTo(fd_);
        blocked_ = ok && !out_.empty();
        return ok;
    }
    // Nothing more can be written to it (the peer went): what it sent
    // before, in serve or still in the system's buffer, is read to its end
    // and goes to the adapter before it is forgotten.
    void WriteFailed() {
        write_failed_ = true;
        out_.Clear();
        blocked_ = false;
    }
    // Its input ended (closed, reset, or failed): what it sent still goes
    // to the adapter, then it is forgotten.
    void ReadEnded() { Finish(); }
    // Its descriptor took no more at the last write: poll for room.
    bool blocked() const { return blocked_; }
    // When it was last written to, and how much waits for it.
    std::int64_t flushed_us() const { return flushed_us_; }
    std::size_t waiting() const { return out_.waiting(); }
    // To be forgotten once its last words are written.
    bool finished() const { return finished_; }

    // Finished, its frames handed to the adapter, and its last words
    // written or given up on: a peer that takes none is given kLastWordsUs.
    bool done(std::int64_t now) const {
        return finished_ && pending_.empty() && (out_.empty() || now >= finish_by_us_);
    }
    std::int64_t finish_by_us() const { return finished_ ? finish_by_us_ : 0; }
    static constexpr std::int64_t kLastWordsUs = 5 * 1000 * 1000;

    // Its frames for the adapter, oldest first.
    bool has_pending() const { return !pending_.empty(); }
    const ZarazozMessage& next_pending() const { return pending_.front().frame; }
    void PopPending() {
        timed_waiting_ -= pending_.front().timed;
        pending_.pop_front();
    }

    std::uint64_t received = 0, sent = 0, dropped = 0, refused = 0;

protected:
    // A frame for the adapter; it reaches the others once the adapter took it.
    void Submit(const ZarazozMessage& m);
    // A frame of its timed work; false, and nothing queued, while too many
    // of its frames wait already (the work skips that turn).
    bool SubmitTimed(const ZarazozMessage& m);
    std::size_t timed_waiting() const { return timed_waiting_; }
    // A frame's bytes, or dropped when the queue is full.
    void QueueFrame(const std::string& bytes);
    // Bytes that are no frame (answers): never dropped, but while they
    // exceed the limit nothing more is read from the client.
    void Queue(const std::string& bytes) {
        if (!write_failed_) out_.Append(bytes);
    }
    // Bytes nobody asked for just now (a timed answer, a word on a frame
    // that failed): dropped and counted when the queue is full, since no
    // pause in reading bounds them.
    void Tell(const std::string& bytes);
    void HoldFor(std::int64_t us) { hold_until_ = MonotonicUs() + us; }
    void Finish() {
        if (!finished_) finish_by_us_ = MonotonicUs() + kLastWordsUs;
        finished_ = true;
    }

    tools::net::Socket fd_;
    std::string label_;
    std::size_t limit_;
    bool network_;
    int door_ = 0;
    tools::OutgoingBytes out_;
    std::int64_t hold_until_ = 0;

private:
    std::int64_t flushed_us_ = 0;
    bool blocked_ = false;
    const std::uint64_t id_;
    struct Pending {
        ZarazozMessage frame;
        bool timed;
    };
    std::deque<Pending> pending_;
    std::size_t timed_waiting_ = 0;
    bool finished_ = false, write_failed_ = false;
    std::int64_t finish_by_us_ = 0;
};

// A client for a connection from `who` ("192.0.2.7:50000"); nullptr: the
// connection is closed.
using ClientMaker = std::function<std::unique_ptr<Client>(tools::net::Socket fd, const std::string& who)>;

}  // namespace zarazoz::serve
