// The factory's MES as the station sees it: an HTTP or HTTPS endpoint that
// takes one JSON record per device by POST, each with its run's key, which
// the MES uses to take a record sent twice once.
#pragma once

#include <memory>
#include <string>

namespace prodstation {

struct mes_settings {
    std::string url;         // http://host[:port]/path or https://...
    std::string token;       // the bearer token, empty: none; never shown
    std::string ca_file;     // HTTPS: the authorities to trust, empty: the system's
    double timeout_s = 10;   // connecting, sending and awaiting the answer, each
    double retry_max_s = 30; // the longest wait between two tries of a failing MES
};

// The endpoint's parts, checked: false with the reason.
struct mes_url {
    std::string scheme_host_port;  // "https://mes.example:8443"
    std::string path;              // "/api/records", "/" when none
};
bool parse_mes_url(const std::string& url, mes_url& out, std::string& error);

// What the MES made of one record.
struct mes_answer {
    enum class kind {
        taken,     // 2xx: the record is the MES's
        rejected,  // a 4xx about the record (400, 409, 422, ...): sending it again does not help
        failed,    // 5xx, a 4xx about the endpoint (401, 403, 404, 405, 407, 408, 421, 425, 429),
                   // another answer, no answer in time, refused or lost connection: try again
    } what = kind::failed;
    int status = 0;   // the HTTP status, 0 when none came
    std::string why;  // in words, for people
};

class mes_client {
public:
    mes_client(const mes_url& url, const mes_settings& settings);
    ~mes_client();
    mes_client(const mes_client&) = delete;
    mes_client& operator=(const mes_client&) = delete;

    // POSTs `body` with `key` as its Idempotency-Key.
    mes_answer post(const std::string& key, const std::string& body);
    // From another thread: a post in progress gives up now (the station stops).
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace prodstation
