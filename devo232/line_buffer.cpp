#include "line_buffer.h"

#include <cstring>

namespace devo232 {

char* LineBuffer::Reserve(std::size_t want) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (data_.size() - end_ < want) {
        // Move the undelivered rest to the front before growing.
        if (begin_ > 0) {
            std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (data_.size() - end_ < want) data_.resize(end_ + want);
    }
    return data_.data() + end_;
}

void LineBuffer::Commit(std::size_t received) { end_ += received; }

void LineBuffer::Clear() {
    begin_ = end_ = scanned_ = 0;
    discarding_ = false;
}

std::size_t LineBuffer::TakeLine(char end, char* area, std::size_t room) {
    if (end != scanned_for_) {
        scanned_ = 0;
        scanned_for_ = end;
    }
    for (;;) {
        const char* start = data_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* hit = available > scanned_
                              ? std::memchr(start + scanned_, end, available - scanned_)
                              : nullptr;
        if (hit == nullptr) {
            scanned_ = available;
            DropOverlong(room);
            return 0;
        }
        const std::size_t length = static_cast<const char*>(hit) - start + 1;
        begin_ += length;
        scanned_ = 0;
        if (discarding_ || length + 1 > room) {
            // The tail of an overlong line; the next one starts after it.
            discarding_ = false;
            continue;
        }
        std::memcpy(area, start, length);
        area[length] = '\0';
        return length;
    }
}

void LineBuffer::DropOverlong(std::size_t room) {
    // A partial line that can no longer fit is dropped now, so garbage
    // without end characters cannot grow the buffer.
    if (end_ - begin_ + 2 > room) {
        discarding_ = true;
        begin_ = end_ = scanned_ = 0;
    }
}

}  // namespace devo232
