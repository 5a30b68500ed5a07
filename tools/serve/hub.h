// One adapter shared by many programs, as SocketCAN shares a bus: hosts on
// pseudo-terminals or TCP connections that behave as the adapter does,
// socketcand clients on TCP, and browsers on HTTP (the bus monitor). A frame
// one client sends reaches every other client once the adapter took it,
// never its sender (a monitor's page sees its own); the adapter's frames go to every
// client; each source's frames keep their order. A client is read no
// faster than the adapter takes its frames, and every client has a
// bounded queue of its own, so one that stops reading loses only its own
// frames. On Windows, TCP clients only: it has no pseudo-terminals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/received.h"
#include "dbc/dbc.h"
#include "listener.h"
#include "zarazoz232.h"

namespace zarazoz::serve {

// What the hub needs of the adapter. Next and Send run in threads of their
// own, one each, as the module allows; Reopen and Close never beside Send.
class Adapter {
public:
    // kRefused: a line came that was no frame the adapter sends.
    using Got = tools::Received;
    // A frame within `wait_ms`.
    virtual Got Next(ZarazozMessage& frame, unsigned wait_ms) = 0;
    // For a hub that waits on the adapter in its own poll, beside its
    // clients, which costs a frame one wake where a thread of its own costs
    // two: the descriptor that turns readable when the adapter sends (-1:
    // none, and Next is called in a thread of its own), then Take, which
    // never waits (kNone: nothing has come), as long as Waiting says a frame
    // has come that the descriptor will not tell of.
    virtual int Descriptor() { return -1; }
    virtual Got Take(ZarazozMessage&) { return Got::kNone; }
    virtual bool Waiting() { return false; }
    // False when the frame could not be sent.
    virtual bool Send(const ZarazozMessage& frame) = 0;
    // The port opened again, quietly: true once it is back.
    virtual bool Reopen() = 0;
    virtual void Close() = 0;
    // Said when it goes away ("COM1 (/dev/ttyUSB0): the port failed: ...").
    virtual void ReportGone() = 0;

protected:
    ~Adapter() = default;
};

struct Settings {
    std::vector<std::string> ptys;   // the links to make
    bool socketcand = false;
    std::string listen_host = "127.0.0.1";
    std::string listen_port = "29536";
    bool hosts = false;              // hosts on TCP, as on a pseudo-terminal
    std::string hosts_host = "127.0.0.1";
    std::string hosts_port;
    bool http = false;               // browsers: the bus monitor's page
    std::string http_host = "127.0.0.1";
    std::string http_port;
    unsigned baud = 115200;          // the adapter's line, for the page's bus load
    std::string bus_name;            // what a socketcand client opens
    std::vector<Network> allow;      // empty: every address
    unsigned max_clients = 32;       // TCP clients of either kind at once
    bool read_only = false;
    bool reconnect = false;
    std::string announce;            // said once every link and listener is open
    std::string database_json;       // the page's databases (--dbc), as JSON; empty: none
    dbc::Database database;          // the same, read
};

// The descriptors serve needs beside its network clients: its own, the
// module's and the port's, and two for each pseudo-terminal.
unsigned DescriptorsBeside(const Settings& settings);

// Makes the pseudo-terminals and the listener, then serves until `stopped`
// says so (0) or the adapter goes away without --reconnect (1); 1 too when
// a pseudo-terminal, a link or the listener cannot be made (said on
// stderr). Every client is closed and every link removed before it
// returns; the counts go to stderr.
int Serve(Adapter& adapter, const Settings& settings, const std::function<bool()>& stopped);

}  // namespace zarazoz::serve
