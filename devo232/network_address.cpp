/*
 * Splits what a user wrote for a network port into form, host and port, as text alone: nothing is
 * looked up or connected to. The first test only asks whether a scheme separator occurs, so an
 * unknown scheme passes it and is refused, with words, by the parse. The parse runs from scheme to
 * host to port, returns at the first fault and writes into `address` as it goes; after a non-empty
 * answer `address` may be half filled.
 */
#include "network_address.h"

#include <cctype>

namespace devo232 {

namespace {

constexpr char kSchemeEnd[] = "://";
constexpr std::size_t kLongestHost = 253;  // the longest a DNS name can be

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool NameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool Ipv6Character(char c) {
    // Hex digits, colons, an embedded IPv4 part, and a zone after %.
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%' ||
           NameCharacter(c);
}

}  // namespace

bool LooksLikeNetworkAddress(const std::string& path) { return path.find(kSchemeEnd) != std::string::npos; }

std::string ParseNetworkAddress(const std::string& url, NetworkAddress& address) {
    const std::size_t scheme_end = url.find(kSchemeEnd);
    if (scheme_end == std::string::npos) return "no scheme";
    const std::string scheme = Lower(url.substr(0, scheme_end));
    if (scheme == "rfc2217") {
        address.form = NetworkAddress::Form::kRfc2217;
    } else if (scheme == "socket") {
        address.form = NetworkAddress::Form::kRaw;
    } else {
        return "no such scheme: " + url.substr(0, scheme_end + sizeof kSchemeEnd - 1);
    }
    std::string rest = url.substr(scheme_end + sizeof kSchemeEnd - 1);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#@") != std::string::npos) {
        return "nothing may follow HOST:PORT (no path, options or user)";
    }
    std::size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return "an IPv6 address ends with ]";
        address.host = rest.substr(1, close - 1);
        if (address.host.empty()) return "no host";
        for (char c : address.host) {
            if (!Ipv6Character(c)) return "not an IPv6 address in brackets";
        }
        colon = close + 1;
        if (colon >= rest.size() || rest[colon] != ':') return "no port after the host";
    } else {
        // The last colon splits, so an unbracketed ::1:2000 gives the host ::1, whose own colon
        // then brings the hint about brackets.
        colon = rest.rfind(':');
        if (colon == std::string::npos) return rest.empty() ? "no host" : "no port after the host";
        address.host = rest.substr(0, colon);
        if (address.host.empty()) return "no host";
        for (char c : address.host) {
            if (!NameCharacter(c)) {
                return c == ':' ? "an IPv6 address goes in brackets, [::1]:PORT" : "not a host name or address";
            }
        }
    }
    if (address.host.size() > kLongestHost) return "the host name is too long";
    address.port = rest.substr(colon + 1);
    if (address.port.empty()) return "no port after the host";
    unsigned long number = 0;
    for (char c : address.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return "the port is a number, 1 to 65535";
        number = number * 10 + static_cast<unsigned long>(c - '0');
        // Tested after each digit, so `number` never exceeds 655359 and a long run of digits
        // cannot overflow it.
        if (number > 65535) return "the port is a number, 1 to 65535";
    }
    if (number == 0) return "the port is a number, 1 to 65535";
    // Leading zeros mean nothing to the resolver's service lookup.
    address.port = std::to_string(number);
    return {};
}

}  // namespace devo232
