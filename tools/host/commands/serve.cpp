// serve: one adapter shared with hosts on pseudo-terminals and with
// socketcand clients, through the module as every host reaches it.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/arguments.h"
#if !defined(_WIN32)
#include "common/pseudo_terminal.h"
#endif
#include "port.h"
#include "serve/http_client.h"
#include "serve/hub.h"
#include "shared.h"

namespace zarazoz::host {

namespace {

enum : int {
    kPty = tools::kLongOnly, kSocketcand, kListen, kHttp, kBusName, kMaxClients, kAllow, kReadOnly, kReconnect, kDbc,
};

// The adapter as the hub takes it: the session's module, one thread in Read
// while another is in Write.
class SessionAdapter final : public serve::Adapter {
public:
    // Only a reference is kept, so the session must outlive this object; RunServe declares the
    // session first for that reason.
    explicit SessionAdapter(Session& session) : session_(session) {}

    Got Next(ZarazozMessage& frame, unsigned wait_ms) override { return session_.Receive(frame, wait_ms); }
    int Descriptor() override { return session_.PortDescriptor(); }
    Got Take(ZarazozMessage& frame) override { return session_.Take(frame); }
    bool Waiting() override { return session_.LineWaiting(); }
    bool Send(const ZarazozMessage& frame) override {
        return session_.module().Write(tools::FrameTextOf(frame)) == 0;
    }
    bool Reopen() override { return session_.Open(true); }
    void Close() override { session_.Close(); }
    void ReportGone() override { ReportPortFailed(session_.port()); }

private:
    Session& session_;
};

// Whether the word after a bare --socketcand is its [ADDR:]PORT: serve
// takes no operands, so a word that reads as one is.
bool ListenAddress(const std::string& word) {
    // Both variables are scratch space: only whether the word parses matters here. Parse reads the
    // value again into the settings.
    std::string host = "127.0.0.1", port;
    // A leading '-' marks the next option, so in "--socketcand --read-only" the second word is
    // left alone.
    return !word.empty() && word[0] != '-' && serve::ParseListen(word, host, port);
}

// How many network clients the descriptor limit leaves room for, and the limit.
unsigned long long DescriptorRoom(const serve::Settings& s, unsigned long long& limit) {
#if defined(_WIN32)
    // Sockets are not counted against a per-process limit there.
    (void)s;
    // The limit is only quoted in messages about too little room; with room for 1024, which is
    // also the most --max-clients accepts, none of those is reached.
    limit = 0;
    return 1024;
#else
    rlimit r{};
    // An unknown or unlimited descriptor limit is treated as room for 1024 clients, the same
    // ceiling as --max-clients.
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1024;
    limit = r.rlim_cur;
    const unsigned long long beside = serve::DescriptorsBeside(s);
    // Both numbers are unsigned, so the comparison comes first: a limit of 256 with 300
    // descriptors needed elsewhere gives 0 and not a huge number.
    return limit > beside ? limit - beside : 0;
#endif
}

serve::Settings Parse(const Invocation& in) {
    serve::Settings s;
    bool max_given = false;
    std::vector<std::string> databases;
    for (const auto& opt : in.words.options) {
        const std::string& v = opt.value;
        switch (opt.def->key) {
            case kPty: {
#if defined(_WIN32)
                BadUsage("--pty needs Linux: Windows has no pseudo-terminals (hosts on TCP: --listen PORT)");
#else
                if (v.empty()) BadUsage("--pty takes a path, not an empty word");
                struct stat st {};
                // Only a link an earlier serve or emulator left to a pseudo-terminal that is gone is replaced.
                if (lstat(v.c_str(), &st) == 0 && !tools::StaleLink(v)) {
                    BadUsage("--pty " + v + ": it exists and is not a link an earlier serve left");
                }
                for (const std::string& other : s.ptys) {
                    if (other == v) BadUsage("--pty " + v + " is given twice");
                }
                s.ptys.push_back(v);
                break;
#endif
            }
            case kSocketcand:
                s.socketcand = true;
                if (!v.empty() && !serve::ParseListen(v, s.listen_host, s.listen_port)) {
                    BadUsage("--socketcand takes [ADDR:]PORT, such as 29536 or 0.0.0.0:29536: " + v);
                }
                break;
            case kListen:
                if (!serve::ParseListen(v, s.hosts_host, s.hosts_port)) {
                    BadUsage("--listen takes [ADDR:]PORT, such as 29537 or 0.0.0.0:29537: " + v);
                }
                s.hosts = true;
                break;
            case kHttp:
                if (!serve::HttpAvailable()) {
                    BadUsage("--http: this serve was built without Boost.Beast (Debian's libboost-dev), so it has no "
                             "bus monitor");
                }
                if (!serve::ParseListen(v, s.http_host, s.http_port)) {
                    BadUsage("--http takes [ADDR:]PORT, such as 8080 or 0.0.0.0:8080: " + v);
                }
                s.http = true;
                break;
            case kBusName:
                if (v.empty() || v.find_first_of(" <>\t\r\n") != std::string::npos) {
                    BadUsage("--bus-name takes a word without spaces or < >: " + v);
                }
                s.bus_name = v;
                break;
            case kMaxClients:
                s.max_clients = static_cast<unsigned>(Number(v, 1024, "--max-clients takes a number from 1 to 1024: "));
                if (s.max_clients == 0) BadUsage("--max-clients takes a number from 1 to 1024: " + v);
                max_given = true;
                break;
            case kAllow: {
                serve::Network n;
                if (!serve::ParseNetwork(v, n)) BadUsage("--allow takes ADDR[/BITS], such as 192.0.2.0/24: " + v);
                s.allow.push_back(n);
                break;
            }
            case kReadOnly: s.read_only = true; break;
            case kReconnect: s.reconnect = true; break;
            case kDbc: databases.push_back(v); break;
            default: break;
        }
    }
    if (!in.words.operands.empty()) {
        const std::string& w = in.words.operands[0];
        BadUsage("serve takes no arguments: " + w +
                 (w.find_first_not_of("0123456789.:[]") == std::string::npos ? " (a port is --socketcand " + w + ")"
                                                                           : std::string()));
    }
    if (s.ptys.empty() && !s.socketcand && !s.hosts && !s.http) {
        BadUsage("serve needs --pty PATH, --listen PORT, --socketcand or --http PORT");
    }
    if (!s.socketcand && !s.hosts && !s.http && (!s.allow.empty() || max_given)) {
        BadUsage("--allow and --max-clients are for --listen, --socketcand and --http");
    }
    if (s.socketcand && s.hosts && s.hosts_port == s.listen_port) {
        BadUsage("--listen and --socketcand need ports of their own: " + s.hosts_port);
    }
    if (s.http && ((s.socketcand && s.http_port == s.listen_port) || (s.hosts && s.http_port == s.hosts_port))) {
        BadUsage("--http needs a port of its own: " + s.http_port);
    }
    if (s.socketcand || s.hosts || s.http) {
        // Each client is a descriptor: more than the limit allows would
        // leave the last ones turned away with no word of why.
        // --max-clients holds for each kind apart, so the room is shared
        // among the kinds served.
        unsigned long long limit = 0;
        const unsigned long long room = DescriptorRoom(s, limit);
        const unsigned kinds = unsigned{s.socketcand} + unsigned{s.hosts} + unsigned{s.http};
        const unsigned long long each = room / kinds;
        const std::string said = "the descriptor limit of " + std::to_string(limit) + " (ulimit -n) leaves room for " +
                                 std::to_string(room) + " clients" +
                                 (kinds > 1 ? ", " + std::to_string(each) + " of each kind" : std::string());
        if (max_given && s.max_clients > each) BadUsage("--max-clients " + std::to_string(s.max_clients) + ": " + said);
        if (each == 0) BadUsage("serve: " + said);
        if (!max_given) s.max_clients = static_cast<unsigned>(std::min<unsigned long long>(s.max_clients, each));
    }
    if (!databases.empty()) {
        if (!s.http) BadUsage("--dbc names the bus monitor's databases: it needs --http PORT");
        // Read before the port is opened: a database that cannot be read is a bad argument.
        s.database = ReadDatabases(databases);
        s.database_json = dbc::ToJson(s.database);
    }
    if (s.bus_name.empty()) s.bus_name = in.port.Interface();
    s.baud = in.port.baud;
    return s;
}

int RunServe(const Invocation& in) {
    const serve::Settings settings = Parse(in);
    Session session(in, false);
    if (!session.ok()) return 1;
    std::string where;
    for (const std::string& p : settings.ptys) where += (where.empty() ? "" : ", ") + std::string("pty ") + p;
    if (settings.hosts) {
        const std::string at = settings.hosts_host.find(':') != std::string::npos ? "[" + settings.hosts_host + "]"
                                                                                 : settings.hosts_host;
        where += (where.empty() ? "" : ", ") + std::string("hosts on ") + at + ":" + settings.hosts_port + " (socket://" +
                 at + ":" + settings.hosts_port + ")";
    }
    if (settings.socketcand) {
        where += (where.empty() ? "" : ", ") + std::string("socketcand ") + settings.listen_host + ":" +
                 settings.listen_port + " (bus " + settings.bus_name + ")";
    }
    if (settings.http) {
        const std::string at = settings.http_host.find(':') != std::string::npos ? "[" + settings.http_host + "]"
                                                                                : settings.http_host;
        where += (where.empty() ? "" : ", ") + std::string("bus monitor http://") + at + ":" + settings.http_port + "/";
    }
    // Said once it is true: every link and listener is there.
    serve::Settings ready = settings;
    ready.announce = Describe(session.port()) + " shared: " + where;
    SessionAdapter adapter(session);
    return serve::Serve(adapter, ready, [] { return Stopped(); });
}

}  // namespace

const Command kServeCommand{
    "serve",
    "--pty PATH|--listen [ADDR:]PORT|--socketcand [[ADDR:]PORT]|--http [ADDR:]PORT...",
    "share the adapter: with hosts on pseudo-terminals or TCP\n"
    "that behave as the adapter does, with socketcand clients\n"
    "and with browsers (a bus monitor); as on a CAN bus, a frame\n"
    "one sends reaches every other",
    {
        {kPty, "pty", "PATH",
         "a pseudo-terminal for one host, reached by the link PATH\n"
         "(repeatable); PATH must not exist, but for a link an\n"
         "earlier serve left to a vanished device"},
        {kSocketcand, "socketcand", "[ADDR:]PORT",
         "speak socketcand on TCP, on 127.0.0.1:29536 unless an\n"
         "address or port is named (it has no authentication: listen\n"
         "beyond this machine only on a network you trust)",
         false, true, ListenAddress},
        {kListen, "listen", "[ADDR:]PORT",
         "hosts on TCP, each as on a pseudo-terminal, reached as\n"
         "-p socket://HOST:PORT or DEVO232_COMn=socket://HOST:PORT,\n"
         "on 127.0.0.1 unless an address is named (no\n"
         "authentication, as --socketcand)"},
        {kHttp, "http", "[ADDR:]PORT",
         "the bus monitor: a page for a browser at\n"
         "http://127.0.0.1:PORT/ unless an address is named, that\n"
         "shows the bus live and sends frames (no authentication:\n"
         "elsewhere, reach it through ssh -L)"},
        {kBusName, "bus-name", "NAME",
         "the bus socketcand clients open (default: the port's\nname, such as COM1 or ttyCAN for /tmp/ttyCAN)"},
        {kMaxClients, "max-clients", "N",
         "TCP clients of each kind at once: hosts, socketcand\nclients and browser connections each have N places\n(default 32, or what the descriptor limit leaves room for)"},
        {kAllow, "allow", "ADDR[/BITS]", "take TCP clients only from these addresses\n(repeatable)"},
        {kReadOnly, "read-only", nullptr,
         "every client only listens: what they send is refused\n(a pty host's frames are dropped and counted)"},
        {kReconnect, "reconnect", nullptr,
         "when the adapter goes away, keep the clients and open it\nagain as soon as it is back (every 500 ms)"},
        {kDbc, "dbc", "FILE.dbc",
         "the bus monitor names messages and signals by this DBC\ndatabase (repeatable: merged)"},
    },
    "A client's frame reaches the others once the adapter took it; a client is\n"
    "read no faster than the adapter takes its frames. Each client has a queue\n"
    "of its own: one that stops reading loses its own frames, counted, and\n"
    "slows nobody. A socketcand connection that opens no bus within 5 s, and a\n"
    "host that sends no handshake within 5 s, are closed; a TCP client beyond\n"
    "--max-clients (of its kind) is told so and closed. SIGINT, SIGTERM and SIGHUP close the clients, remove the links and\n"
    "print the counts (on Windows Ctrl-C, Ctrl-Break and closing the console).\n"
    "--pty needs Linux.\n",
    true,
    nullptr,
    RunServe,
};

}  // namespace zarazoz::host
