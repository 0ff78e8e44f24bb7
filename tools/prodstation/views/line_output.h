// Where a continuous station shows its line: the operator's screen (a full
// terminal view, or plain lines when standard output is no terminal) and the
// web dashboard.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "views/line_view.h"

namespace prodstation {

class line_screen {
public:
    virtual ~line_screen() = default;
    virtual void draw(const line_view& v) = 0;
    // The run is over: leave the final counters where the operator can read them.
    virtual void finish() = 0;
};

enum class line_screen_kind { none, terminal, plain };
std::unique_ptr<line_screen> make_line_screen(line_screen_kind kind, std::ostream& out);

// Who may read a dashboard, and how.  HTTPS with a certificate and its key;
// a read token that every request must bring; or, beyond this computer
// without both, a network trusted as it is.
struct dashboard_access {
    std::string certificate_file;  // PEM, the server's certificate first, then its chain
    std::string key_file;          // PEM, unencrypted; refused when others may read it
    std::string token_file;        // the read token, on its first line; refused when others may read it
    bool trusted_network = false;
};

class line_dashboard {
public:
    virtual ~line_dashboard() = default;
    // Serves at "HOST:PORT"; `warning` says so when the address is not this
    // computer's own.  False with the reason when nothing could be served.
    virtual bool start(const std::string& address, const dashboard_access& access, std::string& warning,
                       std::string& error) = 0;
    virtual std::string url() const = 0;
    // The line's current view, for the page's next look; cheap and never blocks long.
    virtual void publish(const line_view& v) = 0;
};

// The web dashboard of a station whose records are in `db`; where this
// build has no web server, one whose start says so.
std::unique_ptr<line_dashboard> make_line_dashboard(const std::string& db);
// Whether this build has the web dashboard.
bool dashboard_built();

}  // namespace prodstation
