// Cuts the host's byte stream into handshakes and record lines. Lines carry
// no line end: each starts at ':' and its length field says where it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarazoz::tools {

class RecordSplitter {
public:
    struct Handler {
        std::function<void()> handshake;                       // a 'U' between lines
        std::function<void(const std::string& line)> frame;   // checksum correct
        std::function<void(const std::string& line)> bad;     // wrong checksum or cut short
    };

    explicit RecordSplitter(Handler handler) : handler_(std::move(handler)) {}

    void Feed(std::string_view bytes);

private:
    void Finish();
    void Abandon();

    Handler handler_;
    std::string line_;          // the record being collected, from its ':'
    std::size_t expected_ = 0;  // its full size, once the length field is in
};

}  // namespace zarazoz::tools
