/*
 * Checks how a network path becomes a form, host and port, and how telnet commands are separated
 * from the serial data around them. The address parser reports through its returned string: empty
 * means the address was filled in, other text is the reason it was refused. The telnet session is
 * fed received bytes, keeps the data among them and hands back the replies the peer is owed. It
 * carries its parsing and negotiation state from one call to the next, so tests of unrelated
 * exchanges each start a new session, while the negotiation steps share one and depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "network_address.h"
#include "telnet.h"

namespace devo232 {
namespace {

TEST(NetworkAddressTest, TheTwoFormsAndTheirHosts) {
    struct Case {
        const char* url;
        NetworkAddress::Form form;
        const char* host;
        const char* port;
    };
    using F = NetworkAddress::Form;
    // The results are normalised: a scheme in capitals is accepted, one closing slash is dropped,
    // brackets around an IPv6 host are removed while its zone (%eth0) stays, and the port 02000
    // comes back as 2000.
    for (const Case& c : {Case{"rfc2217://127.0.0.1:2000", F::kRfc2217, "127.0.0.1", "2000"},
                          Case{"socket://localhost:4001", F::kRaw, "localhost", "4001"},
                          Case{"RFC2217://rig-7.plant.example:65535/", F::kRfc2217, "rig-7.plant.example", "65535"},
                          Case{"socket://[::1]:2001", F::kRaw, "::1", "2001"},
                          Case{"rfc2217://[fe80::1%eth0]:02000", F::kRfc2217, "fe80::1%eth0", "2000"}}) {
        NetworkAddress a;
        EXPECT_EQ(ParseNetworkAddress(c.url, a), "") << c.url;
        EXPECT_EQ(a.form, c.form) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
}

TEST(NetworkAddressTest, MalformedOnesSayWhatIsWrong) {
    struct Case {
        const char* url;
        const char* why;
    };
    // Where several complaints could apply, the expected text fixes which one wins: ::1:2000 is
    // told about brackets, not about its port. The twenty-digit port is larger than 64 bits can
    // hold, so a conversion that wrapped around could not be relied on to refuse it.
    for (const Case& c : {Case{"rfc2217://", "no host"}, Case{"socket://host", "no port after the host"},
                          Case{"socket://host:", "no port after the host"}, Case{"rfc2217://:2000", "no host"},
                          Case{"rfc2217://host:65536", "the port is a number, 1 to 65535"},
                          Case{"rfc2217://host:0", "the port is a number, 1 to 65535"},
                          Case{"rfc2217://host:99999999999999999999", "the port is a number, 1 to 65535"},
                          Case{"rfc2217://host:-1", "the port is a number, 1 to 65535"},
                          Case{"rfc2217://::1:2000", "an IPv6 address goes in brackets, [::1]:PORT"},
                          Case{"rfc2217://[::1]2000", "no port after the host"},
                          Case{"rfc2217://[::1:2000", "an IPv6 address ends with ]"},
                          Case{"rfc2217://[]:2000", "no host"},
                          Case{"rfc2217://host:2000?ign_set_control", "nothing may follow HOST:PORT (no path, options or user)"},
                          Case{"rfc2217://user@host:2000", "nothing may follow HOST:PORT (no path, options or user)"},
                          Case{"rfc2217://ho st:2000", "not a host name or address"},
                          Case{"rfc2217://host\n:2000", "not a host name or address"},
                          Case{"telnet://host:23", "no such scheme: telnet://"},
                          Case{"://host:23", "no such scheme: ://"}}) {
        NetworkAddress a;
        const std::string why = ParseNetworkAddress(c.url, a);
        EXPECT_EQ(why, c.why) << c.url;
    }
    NetworkAddress a;
    // A DNS name has at most 253 characters, so 254 is the first length too many. Only the refusal
    // is checked here, not its wording.
    EXPECT_NE(ParseNetworkAddress("rfc2217://" + std::string(254, 'a') + ":1", a), "");
}

TEST(NetworkAddressTest, OnlyAPathWithASchemeIsMeantForTheNetwork) {
    EXPECT_TRUE(LooksLikeNetworkAddress("rfc2217://h:1"));
    EXPECT_TRUE(LooksLikeNetworkAddress("http://h:1"));
    EXPECT_FALSE(LooksLikeNetworkAddress("/dev/ttyUSB0"));
    EXPECT_FALSE(LooksLikeNetworkAddress("\\\\.\\COM3"));
}

// Telnet's bytes, written as numbers.
constexpr char kIac = '\xFF', kSb = '\xFA', kSe = '\xF0', kWill = '\xFB', kWont = '\xFC', kDo = '\xFD',
               kDont = '\xFE';

// The session compacts the data to the front of the buffer it is given and returns its length,
// hence the copy by value and the resize that cuts off the rest. Replies are appended, so a caller
// can collect them over several calls.
std::string Take(TelnetSession& t, std::string bytes, std::string* replies = nullptr) {
    std::string answered;
    bytes.resize(t.Take(bytes.data(), bytes.size(), answered));
    if (replies) *replies += answered;
    return bytes;
}

TEST(TelnetSessionTest, CommandsNeverReachTheData) {
    struct Case {
        std::string in;
        std::string data;
    };
    // A server's answer to a baud rate request: option 44, code 101 (the client's 1 plus 100),
    // then the rate in four bytes, highest first: 00 01 C2 00 is 115200.
    const std::string answer_baud = std::string{kIac, kSb, 44, 101, 0, 1, '\xC2', 0, kIac, kSe};
    // A doubled IAC stands for one data byte FF. The expected literal is split after \xFF because
    // the hex escape would otherwise take the b as a further digit.
    for (const Case& c : {Case{":01\r", ":01\r"}, Case{std::string{'a', kIac, kIac, 'b'}, "a\xFF" "b"},
                          Case{std::string{'a', kIac, '\xF1', 'b'}, "ab"},            // NOP
                          Case{std::string{'a', kIac, '\xF9', 'b'}, "ab"},            // GA
                          Case{std::string{'a', kIac, kWill, 1, 'b'}, "ab"},          // WILL ECHO
                          Case{"x" + answer_baud + "y", "xy"},
                          Case{std::string{kIac, kSb, 44, 6, kIac, kIac, 1, kIac, kSe, 'z'}, "z"},
                          // A broken one: only IAC SE ends it, whatever comes inside.
                          Case{std::string{kIac, kSb, 44, 'q', kIac, kDo, 'z', kIac, kSe, 'y'}, "y"},
                          Case{std::string{kIac, kSb, 44, kIac, kSb} + ":0201230011AA1F\r" +
                                   std::string{kIac, kSe} + ":0201240011AA1E\r",
                               ":0201240011AA1E\r"}}) {
        TelnetSession t;
        EXPECT_EQ(Take(t, c.in), c.data);
    }
}

TEST(TelnetSessionTest, ItMakesNoDifferenceHowTheBytesAreCut) {
    const std::string stream = std::string{'U', kIac, kIac, kIac, kSb, 44, 101, 0, 0, kIac, kIac, 0, kIac, kSe,
                                           ':', kIac, kWill, 3, '\r', kIac, '\xF1'} + "tail";
    // A piece of 1 separates every IAC from the byte after it, both in the data and inside the
    // subnegotiation; the largest piece delivers the whole stream at once.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        TelnetSession t;
        std::string data;
        for (std::size_t at = 0; at < stream.size(); at += piece) data += Take(t, stream.substr(at, piece));
        EXPECT_EQ(data, std::string("U\xFF:\rtail")) << piece;
        EXPECT_TRUE(t.answered(TelnetSession::kBaudRate));
        // The value bytes arrive as 00 00 FF FF 00. The doubled FF counts once, which leaves the
        // four bytes 00 00 FF 00.
        EXPECT_EQ(t.answer(TelnetSession::kBaudRate), 0xFF00u);
    }
}

TEST(TelnetSessionTest, OutgoingDataDoublesEachIac) {
    std::string out;
    TelnetSession::Escape("\xFF" "a\xFF\xFF", 4, out);
    EXPECT_EQ(out, "\xFF\xFF" "a\xFF\xFF\xFF\xFF");
    // The value's low byte is FF and must be doubled too. Sent once, it would pair with the
    // closing IAC as an escaped FF, and the SE after it would no longer end the subnegotiation.
    EXPECT_EQ(TelnetSession::Ask(TelnetSession::kBaudRate, 0x0001C2FFu, 4),
              (std::string{kIac, kSb, 44, 1, 0, 1, '\xC2', kIac, kIac, kIac, kSe}));
}

TEST(TelnetSessionTest, NegotiatesWhatAComPortClientNeedsAndRefusesTheRest) {
    TelnetSession t;
    // Start must come first: it records what was offered and asked for, which is how the server's
    // agreement is later told from a request that needs a reply. Option 44 is only offered, so the
    // server's verdict on it comes as DO or DONT.
    EXPECT_EQ(t.Start(), (std::string{kIac, kWill, 0, kIac, kWill, 3, kIac, kWill, 44, kIac, kDo, 0, kIac, kDo, 3}));
    struct Step {
        std::string server;
        std::string reply;
    };
    // All steps run on the same session, and an empty reply is as much a requirement as a filled
    // one: answering a state already in force could set both ends answering each other forever.
    for (const Step& s : {
             // Answers to our own asks are not answered again.
             Step{std::string{kIac, kDo, 0, kIac, kWill, 0, kIac, kDo, 3, kIac, kWill, 3}, ""},
             // An echo from the server would send every line back.
             Step{std::string{kIac, kWill, 1}, std::string{kIac, kDont, 1}},
             Step{std::string{kIac, kDo, 24}, std::string{kIac, kWont, 24}},  // terminal type
             // Refusing what is already off says nothing.
             Step{std::string{kIac, kWont, 1, kIac, kDont, 24}, ""},
             // The server turning BINARY off and on again is followed.
             Step{std::string{kIac, kDont, 0}, std::string{kIac, kWont, 0}},
             Step{std::string{kIac, kDo, 0}, std::string{kIac, kWill, 0}},
             Step{std::string{kIac, kDo, 0}, ""},
         }) {
        std::string replies;
        Take(t, s.server, &replies);
        EXPECT_EQ(replies, s.reply);
    }
    // None of the steps mentioned option 44, so agreement on the others must not settle it.
    EXPECT_EQ(t.com_port(), TelnetSession::ComPort::kUndecided);
    Take(t, std::string{kIac, kDo, 44});
    EXPECT_EQ(t.com_port(), TelnetSession::ComPort::kAccepted);
    TelnetSession refused;
    refused.Start();
    Take(refused, std::string{kIac, kDont, 44});
    EXPECT_EQ(refused.com_port(), TelnetSession::ComPort::kRefused);
}

TEST(TelnetSessionTest, AnOverlongSubnegotiationIsDroppedAndTheDataAfterItKept) {
    TelnetSession t;
    std::string flood{kIac, kSb, 44, 101};
    flood += std::string(100000, '\x01');
    flood += std::string{kIac, kSe};
    EXPECT_EQ(Take(t, flood + ":0100\r"), ":0100\r");
    // The flood began like a baud rate answer and its first four value bytes would make a number,
    // yet nothing of it may count as the server's answer.
    EXPECT_FALSE(t.answered(TelnetSession::kBaudRate));
    EXPECT_EQ(t.refused_subnegotiations(), 1u);
}

}  // namespace
}  // namespace devo232
