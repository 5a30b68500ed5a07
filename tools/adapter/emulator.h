// A CAN adapter played on a pseudo-terminal, or on TCP for a host that
// reaches it as socket://HOST:PORT: it answers the handshake, checks every
// record line the host sends, and either loops frames back or feeds frames
// of its own. One host at a time, as a serial port has one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_file.h"
#include "common/frame_notation.h"
#include "common/isotp.h"
#include "common/outgoing_bytes.h"
#include "common/sockets.h"
#if !defined(_WIN32)
#include "common/pseudo_terminal.h"
#endif

namespace zarazoz::adapter {

enum class Handshake { kEcho, kSilent, kWrong };

struct Options {
    Handshake handshake = Handshake::kEcho;
    bool loopback = true;
    // A frame file to send once the host has shaken hands, read as it goes
    // (a log of millions of frames takes no more memory than one).
    std::string feed;
    bool feed_skip_unsupported = false;
    unsigned feed_repeat = 1;
    double feed_rate = 0;           // frames per second; 0: as fast as the line takes them
    bool log_timing = false;        // instead: the gaps between the frames' time stamps
    std::uint64_t vanish_after = 0; // leave without a word after this many frames; 0: never
    // An ECU on ISO-TP: messages to `ecu_listen` are answered on `ecu_answer`
    // with the same bytes, the first plus 0x40 (UDS's positive response).
    bool ecu = false;
    std::uint32_t ecu_listen = 0, ecu_answer = 0;
    std::uint8_t ecu_block_size = 0, ecu_st_min = 0;
    // One line in this many that it sends gets one character changed and
    // stays line-shaped, as noise on the line would leave it; 0: none.
    std::uint64_t corrupt_every = 0;
    // The host's frames taken at most this many a second; 0: as they come.
    double take_rate = 0;
    // On TCP instead of a pseudo-terminal: the address and port to listen on.
    std::string listen_host, listen_port;
};

struct Counts {
    std::uint64_t handshakes = 0;
    std::uint64_t frames = 0;
    std::uint64_t checksum_errors = 0;
    std::uint64_t sent = 0;
    // Echoes and answers it could not deliver while the host did not read,
    // dropped as a UART overrun drops them.
    std::uint64_t dropped = 0;
    std::uint64_t corrupted = 0;
};

class Emulator {
public:
    explicit Emulator(Options options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Creates the pseudo-terminal or the listener; false with a reason in error().
    bool Start();
    // The pseudo-terminal's device, or socket://HOST:PORT.
#if defined(_WIN32)
    const std::string& device() const { return url_; }
#else
    const std::string& device() const { return listening_ == tools::net::kNoSocket ? line_.device() : url_; }
#endif
    const std::string& error() const { return error_; }

    // Serves until Stop() (from any thread or a signal handler), or until it
    // vanishes as asked.
    void Run();
    void Stop();
    // Asks Run for `counts_asked` (from any thread or a signal handler);
    // it goes on serving.
    void AskCounts();
    std::function<void()> counts_asked;

    Counts counts() const;

private:
    void Queue(const std::string& bytes);
    // A record line for the host, and whether a backed-up line may drop it
    // (echoes and answers may; the feed waits for room instead).
    void SendLine(std::string line, bool droppable);
    bool Flush();
    void FeedMore(std::int64_t now_ns);
    void StartFeed();
    // The feed's next frame into feed_frame_, rewinding for the next pass;
    // false at its end (or a fault of the file, said on standard error).
    bool NextFeedFrame();
    bool paced() const { return options_.feed_rate > 0 || options_.log_timing; }
    // When the feed's next frame is due, after the one just sent.
    void ScheduleNext();
    // The ECU runs in a thread of its own: frames reach it through `inbox_`,
    // its own go out through `outbox_` and a byte on the wake pipe.
    void ServeEcu();
    void TakeEcuFrames();
    // The line: the pseudo-terminal's master, or the host's connection (kNoSocket: none).
#if defined(_WIN32)
    tools::net::Socket Line() const { return host_; }
#else
    tools::net::Socket Line() const { return listening_ == tools::net::kNoSocket ? line_.master() : host_; }
#endif
    void TakeConnection();
    void DropConnection();

    Options options_;
#if !defined(_WIN32)
    tools::PseudoTerminal line_;  // its master side is the adapter's
#endif
    // On TCP: the listener, and the host's connection.
    tools::net::Socket listening_ = tools::net::kNoSocket, host_ = tools::net::kNoSocket;
    std::string url_;
    tools::net::Socket wake_[2] = {tools::net::kNoSocket, tools::net::kNoSocket};
    std::string error_;
    tools::OutgoingBytes out_;  // bytes waiting for the line
    bool vanished_ = false;
    // The feed's next frame, read ahead; passes through the file still to begin.
    std::unique_ptr<tools::FrameFileReader> feed_file_;
    tools::TimedFrame feed_frame_;
    bool feeding_ = false, feed_in_pass_ = false, feed_first_of_pass_ = false;
    unsigned feed_passes_left_ = 0;
    std::int64_t feed_due_ns_ = 0;
    std::int64_t take_due_ns_ = 0;  // with take_rate: when the line is read again
    std::int64_t feed_start_ns_ = 0;  // when the current pass through the feed began
    std::atomic<std::uint64_t> handshakes_{0}, frames_{0}, checksum_errors_{0}, sent_{0}, dropped_{0}, corrupted_{0};
    std::uint64_t lines_out_ = 0;  // record lines sent, for corrupt_every
    std::uint64_t noise_ = 0x9E3779B97F4A7C15ull;  // which character noise changes
    std::mutex ecu_lock_;
    std::condition_variable ecu_arrived_;
    std::deque<isotp::Frame> inbox_;  // frames for the ECU
    std::deque<std::string> outbox_;  // record lines from the ECU
    bool ecu_stop_ = false;
    std::thread ecu_;
};

}  // namespace zarazoz::adapter
