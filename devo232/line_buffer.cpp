#include "line_buffer.h"

#include <cstring>

namespace devo232 {

namespace {

constexpr char kLineEnd = '\r';

constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

// Where the part of [start, start + size) that fits in `keep` bytes begins:
// just after the earliest carriage return that leaves no more than that, so
// that what is kept starts a line. kNoCut when there is none.
std::size_t CutAfterLineEnd(const char* start, std::size_t size, std::size_t keep) {
    const std::size_t from = size > keep ? size - keep - 1 : 0;
    const void* hit = std::memchr(start + from, kLineEnd, size - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - start) + 1 : kNoCut;
}

}  // namespace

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

bool LineBuffer::HasLine(char end) {
    if (end != scanned_for_) {
        scanned_ = 0;
        scanned_for_ = end;
    }
    const std::size_t available = end_ - begin_;
    if (available <= scanned_) return false;
    if (std::memchr(data_.data() + begin_ + scanned_, end, available - scanned_) != nullptr) return true;
    scanned_ = available;
    return false;
}

std::size_t LineBuffer::TakeLine(char end, char* area) {
    constexpr std::size_t room = kAreaRoom;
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
            DropOverlong();
            return 0;
        }
        std::size_t length = static_cast<const char*>(hit) - start + 1;
        begin_ += length;
        scanned_ = 0;
        std::size_t skip = 0;
        if (discarding_ || length + 1 > room) {
            // An overlong line, or the end of one: what fits after one of its
            // line ends is still whole lines; without one it is dropped.
            discarding_ = false;
            skip = end == kLineEnd ? kNoCut : CutAfterLineEnd(start, length - 1, room - 2);
            if (skip == kNoCut) continue;
        }
        length -= skip;
        const char* line = start + skip;
        if (end == '\0' || std::memchr(line, '\0', length) == nullptr) {
            std::memcpy(area, line, length);
            area[length] = '\0';
            return length;
        }
        // A NUL on the line (noise, a break) is no character of it: left in,
        // it would end the text before the record it precedes. (A NUL as the
        // end character is taken as asked.)
        std::size_t kept = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (line[i] != '\0') area[kept++] = line[i];
        }
        area[kept] = '\0';
        return kept;
    }
}

void LineBuffer::DropOverlong() {
    constexpr std::size_t room = kAreaRoom;
    // A partial line that can no longer fit is cut now, so garbage without
    // end characters cannot grow the buffer.
    const std::size_t available = end_ - begin_;
    if (available + 2 <= room) return;
    const std::size_t cut = CutAfterLineEnd(data_.data() + begin_, available, room - 2);
    if (cut != kNoCut) {
        discarding_ = false;
        begin_ += cut;
        scanned_ = scanned_ > cut ? scanned_ - cut : 0;
        return;
    }
    discarding_ = true;
    begin_ = end_ = scanned_ = 0;
}

}  // namespace devo232
