#include "doors.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "http_client.h"
#include "line_host.h"
#include "socketcand.h"
#include "socketcand_session.h"

namespace zarazoz::serve {

namespace {

// What the system holds of a host's lines on TCP before the host waits on
// its writes: a few kB, as a serial port's buffer, not the megabytes TCP
// grows to, so that a host is paced by the adapter as on a pseudo-terminal.
constexpr int kHostReceiveBuffer = 16 * 1024;

}  // namespace

bool OpenDoors(const Settings& s, std::vector<std::unique_ptr<Door>>& doors) {
    const auto open = [&](const std::string& host, const std::string& port, int receive_buffer) -> Door* {
        auto door = std::make_unique<Door>();
        if (!door->listener.Open(host, port, s.allow, receive_buffer)) return nullptr;
        doors.push_back(std::move(door));
        return doors.back().get();
    };
    if (s.socketcand) {
        Door* d = open(s.listen_host, s.listen_port, 0);
        if (d == nullptr) return false;
        d->make = [](tools::net::Socket fd, const std::string& who) -> std::unique_ptr<Client> {
            return std::make_unique<SocketcandSession>(fd, "socketcand " + who);
        };
        d->refusal = socketcand::ErrorMessage;
        d->served_words = "socketcand clients served";
    }
    if (s.hosts) {
        Door* d = open(s.hosts_host, s.hosts_port, kHostReceiveBuffer);
        if (d == nullptr) return false;
        d->make = [](tools::net::Socket fd, const std::string& who) -> std::unique_ptr<Client> {
            return std::make_unique<TcpHost>(fd, "host " + who);
        };
        // A host's serial library reports a server's closing words as its
        // refusal, as it does ser2net's.
        d->refusal = [](const std::string& why) { return why + "\r\n"; };
        d->served_words = "hosts on TCP served";
    }
    if (s.http) {
        Door* d = open(s.http_host, s.http_port, 0);
        if (d == nullptr) return false;
        HttpSite site;
        site.baud = s.baud;
        site.bus_name = s.bus_name;
        site.database_json = s.database_json;
        site.database = s.database;
        d->make = HttpClients(std::move(site));
        d->refusal = HttpRefusal;
        d->served_words = "browser requests served";
    }
    return true;
}

bool MakePtyHosts(const Settings& s, std::vector<std::unique_ptr<Client>>& hosts) {
#if defined(_WIN32)
    (void)s, (void)hosts;
#else
    for (const std::string& link : s.ptys) {
        auto pty = std::make_unique<tools::PseudoTerminal>();
        if (!pty->Create()) {
            Say(pty->error());
            return false;
        }
        if (tools::StaleLink(link)) unlink(link.c_str());
        if (symlink(pty->device().c_str(), link.c_str()) != 0) {
            Say("cannot link " + link + ": " + std::strerror(errno));
            return false;
        }
        hosts.push_back(std::make_unique<PtyHost>(std::move(pty), link));
    }
#endif
    return true;
}

}  // namespace zarazoz::serve
