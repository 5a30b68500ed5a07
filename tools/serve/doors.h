// Where serve's clients come in: each TCP listener is a door that makes
// clients of its one kind, with its own places against --max-clients,
// its own count and the words a connection it turns away is given. The
// pseudo-terminals' hosts are made here too, so that the hub knows each
// client only as a Client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "hub.h"
#include "listener.h"

namespace zarazoz::serve {

struct Door {
    Listener listener;
    ClientMaker make;
    // What a connection turned away is sent before it is closed.
    std::function<std::string(const std::string& why)> refusal;
    // Said with serve's counts: "socketcand clients served".
    std::string served_words;
    unsigned open = 0;  // its clients now
    std::uint64_t served = 0;
};

// The doors `settings` asks for, each listening, in the order their counts
// are said; false, said on stderr, when one cannot listen.
bool OpenDoors(const Settings& settings, std::vector<std::unique_ptr<Door>>& doors);

// A host on a pseudo-terminal for each of `settings`' links, each link made;
// false, said on stderr, when one cannot be.
bool MakePtyHosts(const Settings& settings, std::vector<std::unique_ptr<Client>>& hosts);

}  // namespace zarazoz::serve
