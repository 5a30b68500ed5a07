// An adapter of the test's own on a bare pseudo-terminal, for traffic no
// emulator option gives.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "raw_pty.h"

namespace testsupport {

// Answers each U with U and then sends what it was given, once.
class ScriptedAdapter {
public:
    explicit ScriptedAdapter(std::string after_handshake) : script_(std::move(after_handshake)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const std::string got = pty_.Receive(20);
                if (got.find('U') == std::string::npos) continue;
                pty_.Send("U");
                if (!script_.empty()) pty_.Send(script_);
                script_.clear();
                ++handshakes_;
            }
        });
    }
    ~ScriptedAdapter() {
        stop_ = true;
        thread_.join();
    }
    const RawPty& pty() const { return pty_; }
    int handshakes() const { return handshakes_; }

private:
    RawPty pty_;
    std::string script_;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace testsupport
