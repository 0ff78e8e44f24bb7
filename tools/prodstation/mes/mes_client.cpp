/*
 * Checks and splits the MES's address, then posts records to it over one httplib client and sorts
 * the outcomes. parse_mes_url() yields the parts the client is built from; post() makes a single
 * try and tells by its kind whether the record is done with or worth sending again. Repeating and
 * waiting are left to the caller.
 */
#include "mes/mes_client.h"

#include <httplib.h>

#include <cmath>


namespace prodstation {

namespace {

// The bytes are read as unsigned, so those from 0x80 up fail the upper bound instead of turning
// negative. An empty text passes.
bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Seconds as httplib's seconds and microseconds.
void split(double s, time_t& sec, time_t& usec) {
    sec = static_cast<time_t>(s);
    // The fraction is rounded to whole microseconds: 2.5 gives 2 seconds and 500000 microseconds.
    usec = static_cast<time_t>(std::lround((s - static_cast<double>(sec)) * 1e6));
}

// A 4xx that says nothing about the record: the endpoint, its credentials or
// its load (a token that expired must not refuse every record for good).
bool endpoint_fault(int status) {
    for (int s : {401, 403, 404, 405, 407, 408, 421, 425, 429})
        if (status == s) return true;
    return false;
}

}  // namespace

// `out` is written only after every check has passed; on false it is untouched and `error` says
// why.
bool parse_mes_url(const std::string& url, mes_url& out, std::string& error) {
    const auto scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
        error = "the MES endpoint " + url + " is no http:// or https:// address";
        return false;
    }
    const size_t host_at = scheme_end + 3;
    const size_t path_at = std::min(url.find('/', host_at), url.size());
    const std::string authority = url.substr(host_at, path_at - host_at);
    if (!printable(url) || url.find('#') != std::string::npos) {
        error = "the MES endpoint " + url + " holds spaces, control characters or a fragment";
        return false;
    }
    const auto colon = authority.rfind(':');
    // A bracketed IPv6 host has colons of its own: [::1] ends in a bracket and has no port, while
    // [::1]:8080 has one.
    const bool has_port = colon != std::string::npos && authority.back() != ']';
    if ((has_port ? colon : authority.size()) == 0 || authority.find('@') != std::string::npos) {
        error = "the MES endpoint " + url + " names no host (or names a user: give a token file instead)";
        return false;
    }
    if (has_port) {
        const std::string port = authority.substr(colon + 1);
        // At most five digits get through, so std::stoi below can neither throw nor overflow;
        // 65536 passes here and fails the range check.
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "the MES endpoint " + url + " has no valid port (1 to 65535)";
            return false;
        }
    }
    out.scheme_host_port = url.substr(0, path_at);
    out.path = path_at < url.size() ? url.substr(path_at) : "/";
    return true;
}

struct mes_client::impl {
    impl(const mes_url& u, const mes_settings& s) : url(u), client(u.scheme_host_port) {
        time_t sec = 0, usec = 0;
        split(s.timeout_s, sec, usec);
        client.set_connection_timeout(sec, usec);
        client.set_read_timeout(sec, usec);
        client.set_write_timeout(sec, usec);
        // Keeps the connection open between posts, so a run of records need not connect for each.
        client.set_keep_alive(true);
        // A request goes out in two writes; without this the second waits for
        // the server's delayed acknowledgement (about 40 ms a record).
        client.set_tcp_nodelay(true);
        if (!s.token.empty()) client.set_bearer_token_auth(s.token);
        if (url.scheme_host_port.rfind("https:", 0) == 0) {
            client.enable_server_certificate_verification(true);
            if (!s.ca_file.empty()) client.set_ca_cert_path(s.ca_file);
        }
    }
    mes_url url;
    httplib::Client client;
};

mes_client::mes_client(const mes_url& url, const mes_settings& settings)
    : impl_(std::make_unique<impl>(url, settings)) {}

mes_client::~mes_client() = default;

void mes_client::stop() { impl_->client.stop(); }

mes_answer mes_client::post(const std::string& key, const std::string& body) {
    // Starts as `failed` with status 0; only the branches for taken and rejected change the kind,
    // so an unforeseen outcome is tried again.
    mes_answer a;
    const httplib::Headers headers = {{"Idempotency-Key", key}};
    const httplib::Result r = impl_->client.Post(impl_->url.path, headers, body, "application/json");
    if (!r) {
        a.why = "no answer from the MES: " + httplib::to_string(r.error());
        return a;
    }
    a.status = r->status;
    // What the MES said, as text that cannot move a terminal's cursor.
    std::string said = r->body.substr(0, 200);
    for (char& c : said)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (a.status >= 200 && a.status < 300) {
        a.what = mes_answer::kind::taken;
    } else if (a.status >= 400 && a.status < 500 && !endpoint_fault(a.status)) {
        a.what = mes_answer::kind::rejected;
        a.why = "the MES refused the record: HTTP " + std::to_string(a.status) + (said.empty() ? "" : ": " + said);
    } else {
        // Reached by 5xx, by other statuses such as 3xx, and by the 4xx codes that
        // endpoint_fault() lists.
        a.why = "the MES answered HTTP " + std::to_string(a.status) + (said.empty() ? "" : ": " + said);
    }
    return a;
}

}  // namespace prodstation
