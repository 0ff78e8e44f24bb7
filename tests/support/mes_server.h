// A small real MES for tests: an HTTP server on 127.0.0.1 that takes JSON
// records by POST and keeps what it received, and that can be told to fail
// as a factory's MES does: answer 500, hang past the client's time-out,
// refuse connections, or refuse one record for good (422).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace mestest {

enum class mes_mode {
    take,    // 200 for every record
    fail,    // 500
    hang,    // no answer until the mode changes
    refuse,  // not listening: connections are refused
};

struct mes_request {
    std::string key;            // the Idempotency-Key header
    std::string authorization;  // the Authorization header
    nlohmann::json body;        // null when it did not parse
    int status = 0;             // what the server answered; 0 when it did not
    std::chrono::system_clock::time_point at;  // when it arrived, by the wall clock the station's times use
};

class mes_server {
public:
    mes_server();
    ~mes_server();
    mes_server(const mes_server&) = delete;
    mes_server& operator=(const mes_server&) = delete;

    // Listens on a free port of 127.0.0.1, taking records; with a
    // certificate and its key (PEM files), over HTTPS.
    bool start(std::string& error, const std::string& certificate = "", const std::string& key = "");
    std::string url() const;  // http(s)://127.0.0.1:PORT/records
    void set_mode(mes_mode mode);
    // The record with this position among the keys first seen (1: the first)
    // is answered 422 each time it comes.
    void reject_nth(size_t n);
    // Answers every record with this status (0: as the mode says).
    void answer_with(int status);

    std::vector<mes_request> requests() const;
    // The keys answered 200, in the order first taken, each once.
    std::vector<std::string> taken() const;
    bool wait_for_taken(size_t count, std::chrono::seconds timeout) const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace mestest
