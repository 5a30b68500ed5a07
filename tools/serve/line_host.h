// A host that speaks the adapter's own line to serve: serve answers its
// handshake, takes its record lines and gives it every frame of the bus as
// the adapter would. On a pseudo-terminal, reached by a link, or on a TCP
// connection, reached as socket://HOST:PORT. POSIX only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "common/pseudo_terminal.h"
#include "common/record_splitter.h"

namespace zarazoz::serve {

class LineHost : public Client {
public:
    LineHost(int fd, std::string label, bool network);

    void Deliver(Delivery& d) override { QueueFrame(d.RecordLine()); }
    bool Readable(Bus& bus) override;

private:
    tools::RecordSplitter splitter_;
    std::vector<std::string> lines_;
};

// A host on a TCP connection, which it owns.
class TcpHost final : public LineHost {
public:
    TcpHost(int fd, std::string label) : LineHost(fd, std::move(label), true) {}
    ~TcpHost() override;
};

class PtyHost final : public LineHost {
public:
    PtyHost(std::unique_ptr<tools::PseudoTerminal> pty, std::string link);
    // The link goes with it, unless another has taken its name meanwhile.
    ~PtyHost() override;

private:
    std::unique_ptr<tools::PseudoTerminal> pty_;
    std::string link_;
};

}  // namespace zarazoz::serve
