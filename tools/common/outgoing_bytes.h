// Bytes waiting for a non-blocking descriptor, written as fast as it takes
// them: the emulator's line, serve's clients. Kept in blocks that are given
// back once written, so a reader that never quite catches up costs its
// backlog and a block, not everything it was ever sent. On Windows, to a
// socket only.
#pragma once

#if defined(_WIN32)
#include "common/sockets.h"
#else
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace zarazoz::tools {

class OutgoingBytes {
public:
    void Append(std::string_view bytes) {
        waiting_ += bytes.size();
        while (!bytes.empty()) {
            if (blocks_.empty() || blocks_.back().size() >= kBlock) {
                blocks_.emplace_back();
                blocks_.back().reserve(kBlock);
            }
            std::string& last = blocks_.back();
            const std::size_t n = std::min(bytes.size(), kBlock - last.size());
            last.append(bytes.data(), n);
            bytes.remove_prefix(n);
        }
    }
    std::size_t waiting() const { return waiting_; }
    bool empty() const { return waiting_ == 0; }
    void Clear() {
        blocks_.clear();
        waiting_ = at_ = 0;
    }

#if defined(_WIN32)
    // Writes what `s` takes now; false once writing failed for good.
    bool WriteTo(net::Socket s) {
        while (waiting_ > 0) {
            const std::string& first = blocks_.front();
            const long n = net::Send(s, first.data() + at_, first.size() - at_);
            if (n <= 0) return n == -1;
            Consume(static_cast<std::size_t>(n));
        }
        return true;
    }
#else
    // Writes what `fd` takes now; false once writing failed for good.
    bool WriteTo(int fd) {
        while (waiting_ > 0) {
            iovec parts[16];
            int count = 0;
            for (auto b = blocks_.begin(); b != blocks_.end() && count < 16; ++b, ++count) {
                const std::size_t skip = count == 0 ? at_ : 0;
                parts[count].iov_base = b->data() + skip;
                parts[count].iov_len = b->size() - skip;
            }
            const ssize_t n = ::writev(fd, parts, count);
            if (n > 0) {
                Consume(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }
#endif

private:
    static constexpr std::size_t kBlock = 16 * 1024;

    void Consume(std::size_t n) {
        waiting_ -= n;
        while (n > 0) {
            std::string& first = blocks_.front();
            const std::size_t left = first.size() - at_;
            if (n < left) {
                at_ += n;
                return;
            }
            n -= left;
            at_ = 0;
            // The last block stays for the next bytes, its room kept.
            if (blocks_.size() == 1) first.clear();
            else blocks_.pop_front();
        }
    }

    std::deque<std::string> blocks_;
    std::size_t at_ = 0;  // written of the first block
    std::size_t waiting_ = 0;
};

}  // namespace zarazoz::tools
