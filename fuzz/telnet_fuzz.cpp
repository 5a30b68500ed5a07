// The Telnet side of an rfc2217:// port fed what a server might send: any
// bytes, in any chunks, never crash it or yield more data than came in; and
// data escaped as Telnet escapes it comes back whole, whatever the chunks and
// whatever commands stand between its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telnet.h"

namespace {

std::string TakeInChunks(devo232::TelnetSession& t, std::string stream, std::size_t piece) {
    std::string data, replies;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = stream.size() - at < piece ? stream.size() - at : piece;
        const std::size_t kept = t.Take(&stream[at], n, replies);
        if (kept > n) std::abort();
        data.append(&stream[at], kept);
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] % 17 + 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    devo232::TelnetSession any;
    any.Start();
    TakeInChunks(any, input, piece);

    // Even bytes of the input are data, odd ones pick a command to put between them.
    std::string sent, stream;
    using namespace std::string_literals;  // the commands hold NUL bytes
    static const std::string commands[] = {
        ""s, "\xFF\xF1"s, "\xFF\xFB\x01"s, "\xFF\xFD\x00"s, "\xFF\xFA\x2C\x65\x00\x01\xC2\x00\xFF\xF0"s, "\xFF\xF9"s,
    };
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        sent += input[i];
        devo232::TelnetSession::Escape(&input[i], 1, stream);
        stream += commands[static_cast<std::uint8_t>(input[i + 1]) % (sizeof commands / sizeof commands[0])];
    }
    devo232::TelnetSession clean;
    clean.Start();
    if (TakeInChunks(clean, stream, piece) != sent) std::abort();
    return 0;
}
