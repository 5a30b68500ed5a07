// A TCP listening socket on [ADDR:]PORT and the text of a peer's address,
// for serve's listeners and the emulator's. POSIX only.
#pragma once

#include <sys/socket.h>

#include <string>

namespace zarazoz::tools {

// "[ADDR:]PORT", ADDR a name, an IPv4 address or a bracketed IPv6 one; the
// host is left as it was when the text names none. PORT 0 is refused unless
// `any_port` (the system picks one).
bool ParseListen(const std::string& text, std::string& host, std::string& port, bool any_port = false);

// A non-blocking listening socket, or -1 with the reason in `why`.
int ListenTcp(const std::string& host, const std::string& port, std::string& why);

// The port a listening socket was given.
int BoundPort(int fd);

// "192.0.2.7:50000", "[::1]:50000".
std::string AddressText(const sockaddr_storage& a);

}  // namespace zarazoz::tools
