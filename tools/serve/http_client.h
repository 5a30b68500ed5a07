// A browser as a client of serve: one HTTP request a connection, read with
// Boost.Beast's parser. The page and its files come from the binary; the
// bus reaches a page as Server-Sent Events on /events, a connection that
// is a client like the others (its own bounded queue, its own losses);
// frames are sent with POST /send, once or every N ms for the page's
// stream, which stops them when it closes. HTTP has no authentication:
// serve answers only requests named for its own addresses (against DNS
// rebinding) and sends only for requests a page of another site cannot
// make (a header of its own, an Origin that is its own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client.h"
#include "dbc/dbc.h"

namespace zarazoz::serve {

// Whether this build has --http: false where Boost.Beast was missing.
bool HttpAvailable();

// What the page is told of the bus it shows.
struct HttpSite {
    unsigned baud = 115200;
    std::string bus_name;
    std::string database_json;  // serve's databases (--dbc); empty: none
    dbc::Database database;     // the same, for the frames a page composes from signals
};

// The HTTP door's clients, each connection one request, sharing `site`;
// none (the connection closed) without --http in this build.
ClientMaker HttpClients(HttpSite site);

// The answer to a connection turned away (too many clients, not allowed).
std::string HttpRefusal(const std::string& why);

}  // namespace zarazoz::serve
