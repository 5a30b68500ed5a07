// A host that speaks the adapter's own line to serve: serve answers its
// handshake, takes its record lines and gives it every frame of the bus as
// the adapter would. On a pseudo-terminal, reached by a link, or on a TCP
// connection, reached as socket://HOST:PORT (the one kind on Windows).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "common/record_splitter.h"
#if !defined(_WIN32)
#include "common/pseudo_terminal.h"
#endif

namespace zarazoz::serve {

class LineHost : public Client {
public:
    // `chunk`: the most read at once, before the adapter takes it.
    LineHost(tools::net::Socket fd, std::string label, bool network, std::size_t chunk);

    void Deliver(Delivery& d) override { QueueFrame(d.RecordLine()); }
    bool Readable(Bus& bus) override;

protected:
    // Bytes read, 0 once the host is gone for good, -1 when none wait.
    virtual long ReadSome(char* into, std::size_t size) = 0;
    // It has said the adapter's handshake.
    bool shaken() const { return shaken_; }

private:
    bool shaken_ = false;
    std::size_t chunk_;
    tools::RecordSplitter splitter_;
    std::vector<std::string> lines_;
};

// A host on a TCP connection, which it owns.
class TcpHost final : public LineHost {
public:
    // A connection without the handshake within this long is closed, as a
    // socketcand client that opens no bus is: silent ones hold no place.
    static constexpr std::int64_t kHandshakeWithinUs = 5 * 1000 * 1000;

    TcpHost(tools::net::Socket fd, std::string label);
    ~TcpHost() override;
    std::int64_t Tick(Bus& bus, std::int64_t now) override;

private:
    long ReadSome(char* into, std::size_t size) override;
    std::int64_t shake_by_us_;
};

#if !defined(_WIN32)
class PtyHost final : public LineHost {
public:
    PtyHost(std::unique_ptr<tools::PseudoTerminal> pty, std::string link);
    // The link goes with it, unless another has taken its name meanwhile.
    ~PtyHost() override;

private:
    long ReadSome(char* into, std::size_t size) override;

    std::unique_ptr<tools::PseudoTerminal> pty_;
    std::string link_;
};
#endif

}  // namespace zarazoz::serve
