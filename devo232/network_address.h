// A serial port on the network, named as pyserial names one:
// rfc2217://HOST:PORT (Telnet with COM port control) or socket://HOST:PORT
// (the bytes as they stand). HOST is a name, an IPv4 address or an IPv6
// address in brackets.
#pragma once

#include <string>

namespace devo232 {

struct NetworkAddress {
    enum class Form { kRaw, kRfc2217 };
    Form form = Form::kRaw;
    std::string host;  // without the brackets
    std::string port;  // 1 to 65535, digits only
};

// Whether `path` is meant as a network port: it has a scheme.
bool LooksLikeNetworkAddress(const std::string& path);

// Empty, with `address` filled in, when `url` is one of the two forms;
// otherwise what is wrong with it, in words for the user who wrote it.
std::string ParseNetworkAddress(const std::string& url, NetworkAddress& address);

}  // namespace devo232
