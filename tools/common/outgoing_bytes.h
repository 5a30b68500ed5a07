// Bytes waiting for a non-blocking descriptor, written as fast as it takes
// them: the emulator's line, serve's clients. POSIX only.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zarazoz::tools {

class OutgoingBytes {
public:
    void Append(std::string_view bytes) {
        if (at_ == bytes_.size()) Clear();
        bytes_.append(bytes.data(), bytes.size());
    }
    std::size_t waiting() const { return bytes_.size() - at_; }
    bool empty() const { return at_ == bytes_.size(); }

    // Writes what `fd` takes now; false once writing failed for good.
    bool WriteTo(int fd) {
        while (at_ < bytes_.size()) {
            const ssize_t n = ::write(fd, bytes_.data() + at_, bytes_.size() - at_);
            if (n > 0) {
                at_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            Compact();
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        Clear();
        return true;
    }

private:
    // What was written is given back once it outweighs what waits, so a
    // reader that never quite catches up holds no more than its backlog.
    void Compact() {
        if (at_ < 4096 || at_ < waiting()) return;
        bytes_.erase(0, at_);
        at_ = 0;
    }
    void Clear() {
        bytes_.clear();
        at_ = 0;
    }
    std::string bytes_;
    std::size_t at_ = 0;
};

}  // namespace zarazoz::tools
