// A socketcand client on TCP: its commands read with socketcand.h, its
// modes, its cyclic frames and subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client.h"
#include "socketcand.h"

namespace zarazoz::serve {

class SocketcandSession final : public Client {
public:
    // A connection that opens no bus within this long of "< hi >" is closed.
    static constexpr std::int64_t kOpenWithinUs = 5 * 1000 * 1000;

    // Takes `fd` and says "< hi >".
    SocketcandSession(tools::net::Socket fd, std::string label);
    ~SocketcandSession() override;

    void Deliver(Delivery& d) override;
    bool Readable(Bus& bus) override;
    std::int64_t Tick(Bus& bus, std::int64_t now) override;
    void Closing(const std::string& why) override;
    void Refused(const ZarazozMessage& m, const std::string& why) override;
    void Taken(Delivery& d) override;

private:
    enum class Mode { kNew, kBcm, kRaw, kControl };
    struct Job {
        ZarazozMessage frame;
        std::int64_t interval_us, due_us;
        // A frame of it waits for the adapter: the job is due again only
        // once the adapter took it, so it never outruns the line.
        bool waiting = false;
    };
    struct Subscription {
        std::int64_t interval_us, last_us;
    };

    void Error(const std::string& why) { Queue(socketcand::ErrorMessage(why)); }
    void Handle(Bus& bus, const std::string& message);
    void HandleBcm(const socketcand::Command& c);

    Mode mode_ = Mode::kNew;
    socketcand::MessageReader reader_;
    std::int64_t open_by_us_;
    std::map<std::uint32_t, Job> jobs_;
    std::map<std::uint32_t, Subscription> subscriptions_;
    std::int64_t statistics_us_ = 0, statistics_due_us_ = 0;
};

}  // namespace zarazoz::serve
