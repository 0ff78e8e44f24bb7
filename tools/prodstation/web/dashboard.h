// The station's web dashboard: a read-only page with the live view of the
// line and the line's view from the production database, served by
// prodstation itself (cpp-httplib) on threads of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "views/line_output.h"

namespace prodstation::web {

// Gives the JSON of one view.  Called on the server's threads, several at
// once: the giver makes it thread-safe.  An object with an "error" member is
// served with 503 (the page shows the words); an exception is served as 500.
using json_provider = std::function<nlohmann::json()>;
// The same for a window that starts at `since_utc` (the store's UTC form;
// empty: the giver's own window).
using window_provider = std::function<nlohmann::json(const std::string& since_utc)>;

struct dashboard_options {
    std::string address = "127.0.0.1:8080";  // HOST:PORT or [V6]:PORT; port 0: any free port
    json_provider line;       // /api/line, the live view; none: 404
    // /api/history, the production database's view; none: 404.  ?since=
    // takes a local time as --since does; one that is not gets 400.
    window_provider history;
    // Connections served at once; one more is refused at once (503).  Each
    // must send its whole request within the limit, counted from its
    // connection or from the end of the answer before: a client that sends
    // slowly or not at all is cut off, and never holds the dashboard from
    // others for long.
    int connections_max = 128;
    int request_limit_ms = 2000;
    // HTTPS and the read token.  Bound to an address other than loopback, the
    // dashboard needs both unless the network is trusted.  With a token, a
    // request brings "Authorization: Bearer TOKEN" or the session's cookie,
    // which a page opened once with ?token=TOKEN is given in exchange (and
    // sent on to the same address without it); anything else gets 401.
    dashboard_access access;
};

// An address to listen at, resolved to the one numeric address it binds.
struct http_address {
    std::string host;  // numeric, e.g. 127.0.0.1 or ::1
    int port = 0;
    bool loopback = true;
};
bool parse_http_address(const std::string& text, http_address& out, std::string& error);
// Whether the access given may serve that address (the files are not read
// here); false with the reason.
bool access_fits(const http_address& address, const dashboard_access& access, std::string& error);

class dashboard {
public:
    dashboard();
    ~dashboard();  // stops
    dashboard(const dashboard&) = delete;
    dashboard& operator=(const dashboard&) = delete;

    // Binds and serves until stop().  False with the reason when the address
    // is bad or cannot be bound, or the certificate, key or token cannot be
    // used; nothing runs then.  `warning` is set when the address is not
    // loopback and the network is trusted without HTTPS and a token, for the
    // caller to print: anyone who reaches that network can read the line's data.
    bool start(const dashboard_options& options, std::string& warning, std::string& error);
    // Stops serving; requests in progress finish first.  Idle keep-alive
    // connections hold it for up to a second, a request still arriving for
    // up to the request limit.
    void stop();
    bool running() const;

    // Where it serves, with the port bound: "http://127.0.0.1:41234/" (https: with TLS).
    const std::string& url() const;
    const http_address& address() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace prodstation::web
