// An adapter of the test's own on a bare pseudo-terminal, for traffic no
// emulator option gives.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "raw_pty.h"

namespace testsupport {

// Answers each U with U and then sends what it was given, once: at once,
// or when the host has sent `after` (the start of a record line, say).
class ScriptedAdapter {
public:
    explicit ScriptedAdapter(std::string script, std::string after = {})
        : script_(std::move(script)), after_(std::move(after)) {
        thread_ = std::thread([this] {
            std::string heard;
            while (!stop_) {
                const std::string got = pty_.Receive(20);
                heard += got;
                if (got.find('U') != std::string::npos) {
                    pty_.Send("U");
                    ++handshakes_;
                }
                if (handshakes_ > 0 && !script_.empty() && heard.find(after_) != std::string::npos) {
                    pty_.Send(script_);
                    script_.clear();
                }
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
    std::string script_, after_;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace testsupport
