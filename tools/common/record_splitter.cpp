#include "record_splitter.h"

#include <cctype>

namespace zarazoz::tools {

namespace {

// On its own, not through the module's record code: the emulator and serve stand
// for the adapter, so they check what the module sends independently of it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ChecksumHolds(const std::string& line) {
    unsigned sum = 0;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) sum += HexValue(line[i]) * 16 + HexValue(line[i + 1]);
    return (sum & 0xFF) == 0;
}

}  // namespace

void RecordSplitter::Feed(std::string_view bytes) {
    for (char c : bytes) {
        if (!line_.empty()) {
            if (HexValue(c) >= 0) {
                line_.push_back(c);
                if (line_.size() == 3) expected_ = 11 + 2 * static_cast<std::size_t>(HexValue(line_[1]) * 16 + HexValue(line_[2]));
                if (expected_ != 0 && line_.size() == expected_) Finish();
                continue;
            }
            // A line cut short: whatever follows is read afresh.
            Abandon();
        }
        if (c == ':') {
            line_.push_back(c);
        } else if (c == 'U') {
            if (handler_.handshake) handler_.handshake();
        }
    }
}

void RecordSplitter::Finish() {
    const std::string line = std::move(line_);
    line_.clear();
    expected_ = 0;
    if (ChecksumHolds(line)) {
        if (handler_.frame) handler_.frame(line);
    } else if (handler_.bad) {
        handler_.bad(line);
    }
}

void RecordSplitter::Abandon() {
    const std::string line = std::move(line_);
    line_.clear();
    expected_ = 0;
    if (handler_.bad) handler_.bad(line);
}

}  // namespace zarazoz::tools
