// What the serial library has received but not yet delivered, cut into lines
// at an end character. Delivery never writes more than the area's room. A
// line too long for it is delivered from the earliest carriage return in it
// after which the rest fits, so that it starts with a whole record line (a
// handshake's U behind a busy bus's lines is found); a line without such a
// carriage return, every overlong one when the end character is the carriage
// return itself, is dropped whole, up to its end character.
#pragma once

#include <cstddef>
#include <vector>

#include "devo232.h"

namespace devo232 {

class LineBuffer {
public:
    // The smallest area a caller passes, NUL included.
    static constexpr std::size_t kAreaRoom = DEVO232_AREA_ROOM;

    // Room to receive into: at least `want` bytes at the returned address.
    // Call Commit with what actually arrived.
    char* Reserve(std::size_t want);
    void Commit(std::size_t received);

    // Copies the next whole line, its end character included, into `area`
    // NUL-terminated, and gives its length. 0, with the partial line kept,
    // when none is complete.
    std::size_t TakeLine(char end, char* area);
    // Whether a whole line, cut at `end`, is there to take.
    bool HasLine(char end);

    void Clear();

private:
    void DropOverlong();

    std::vector<char> data_;
    std::size_t begin_ = 0;    // first byte not yet delivered
    std::size_t end_ = 0;      // one past the last received byte
    std::size_t scanned_ = 0;  // bytes from begin_ known to hold no end character
    char scanned_for_ = 0;
    bool discarding_ = false;  // inside an overlong line, dropping to its end
};

}  // namespace devo232
