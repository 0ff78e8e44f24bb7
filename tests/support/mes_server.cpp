/*
 * Runs an HTTP or HTTPS server on a background thread, records every POST to /records and picks
 * its answer from the forced status, the refused key and the mode. Handlers and the test's own
 * thread share the state in impl under one mutex, and arrivals, answers and mode changes are
 * announced on one condition variable. A request is stored on arrival with status 0 and gets its
 * real status once the answer is chosen. Refusing connections really closes the listener, and the
 * port chosen first is kept, so url() stays valid when it opens again.
 */
#include "mes_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mestest {

struct mes_server::impl {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mes_mode mode = mes_mode::take;
    int port = 0;
    std::string certificate, key;  // HTTPS when given
    // Position in `seen`, counted from 1, of the key to refuse; 0 refuses none.
    size_t reject = 0;
    // When not 0, it goes before the refused key and the mode, except that hang still holds the
    // answer and ends in 503.
    int status = 0;
    std::vector<std::string> seen;  // keys in the order first seen
    std::vector<mes_request> requests;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    void handle(const httplib::Request& req, httplib::Response& res) {
        mes_request r;
        r.at = std::chrono::system_clock::now();
        r.key = req.get_header_value("Idempotency-Key");
        r.authorization = req.get_header_value("Authorization");
        // With exceptions off, bad JSON gives a discarded value instead of a throw; such a request
        // is still recorded and answered like the others.
        r.body = nlohmann::json::parse(req.body, nullptr, false);
        if (r.body.is_discarded()) r.body = nullptr;
        std::unique_lock<std::mutex> lock(mutex);
        // A repeated key keeps its first place, so retries do not shift the count: after A, B, A
        // `seen` is {A, B}, and reject = 2 refuses B each time.
        if (std::find(seen.begin(), seen.end(), r.key) == seen.end()) seen.push_back(r.key);
        const bool rejected = reject > 0 && seen.size() >= reject && seen[reject - 1] == r.key;
        // An index, not a reference: while a hanging handler waits, the mutex is free and other
        // requests may grow the vector and move its elements.
        const size_t at = requests.size();
        requests.push_back(r);
        changed.notify_all();
        if (mode == mes_mode::hang) {
            changed.wait(lock, [&] { return mode != mes_mode::hang; });
            // Never a late "taken" to a client still waiting: that record was not.
            res.status = 503;
            requests[at].status = res.status;
            changed.notify_all();
            return;
        }
        if (status != 0) {
            res.status = status;
            if (status != 204) res.set_content("{}", "application/json");  // a 204 has no body
        } else if (rejected) {
            res.status = 422;
            res.set_content("{\"error\":\"the record is refused\"}", "application/json");
        } else if (mode == mes_mode::take) {
            res.status = 200;
            res.set_content("{\"ok\":true}", "application/json");
        } else {
            res.status = 500;
            res.set_content("the MES is down", "text/plain");
        }
        // Set before the response goes out, so taken() may list a key slightly before its client
        // has the answer.
        requests[at].status = res.status;
        changed.notify_all();
    }

    // Listens on `port` (0: a free one, then kept); false when it cannot.
    bool listen() {
        if (certificate.empty()) server = std::make_unique<httplib::Server>();
        else server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
        if (!server->is_valid()) return false;
        server->Post("/records", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        if (port == 0) {
            port = server->bind_to_any_port("127.0.0.1");
            if (port <= 0) return false;
        } else {
            // The port was ours a moment ago; its old connections may linger.
            bool bound = false;
            // At most 200 tries 25 ms apart, about 5 s in all.
            for (int i = 0; i < 200 && !bound; ++i) {
                bound = server->bind_to_port("127.0.0.1", port);
                if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (!bound) return false;
        }
        httplib::Server* s = server.get();
        thread = std::thread([s] { s->listen_after_bind(); });
        // Until it runs, a stop would not reach it.
        while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    // Does nothing when not listening. The join comes before the reset because the thread still
    // runs inside the server object. Call it without the mutex: handlers need that to finish.
    void stop_listening() {
        if (!server) return;
        server->stop();
        if (thread.joinable()) thread.join();
        server.reset();
    }
};

mes_server::mes_server() : impl_(std::make_unique<impl>()) {}

mes_server::~mes_server() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->mode = mes_mode::take;  // lets a hanging answer go
    }
    impl_->changed.notify_all();
    impl_->stop_listening();
}

bool mes_server::start(std::string& error, const std::string& certificate, const std::string& key) {
    impl_->certificate = certificate;
    impl_->key = key;
    if (impl_->listen()) return true;
    error = "the test's MES could not listen on 127.0.0.1" +
            (certificate.empty() ? std::string() : " with the certificate " + certificate + " and key " + key);
    return false;
}

std::string mes_server::url() const {
    return (impl_->certificate.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
           std::to_string(impl_->port) + "/records";
}

// The mode changes before the listener does, so going from hang to refuse first releases the held
// handlers, which the stop then waits for.
void mes_server::set_mode(mes_mode mode) {
    mes_mode was;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        was = impl_->mode;
        impl_->mode = mode;
    }
    impl_->changed.notify_all();
    if (mode == mes_mode::refuse && was != mes_mode::refuse) impl_->stop_listening();
    if (mode != mes_mode::refuse && was == mes_mode::refuse) impl_->listen();
}

void mes_server::reject_nth(size_t n) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->reject = n;
}

void mes_server::answer_with(int status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->status = status;
}

std::vector<mes_request> mes_server::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

// Goes through the requests in order of arrival. Only exactly 200 counts: a key answered 500 and
// later 200 is listed once, at the place of its 200.
std::vector<std::string> mes_server::taken() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> keys;
    for (const auto& r : impl_->requests)
        if (r.status == 200 && std::find(keys.begin(), keys.end(), r.key) == keys.end()) keys.push_back(r.key);
    return keys;
}

// taken() locks for itself, so an answer may come between the count and the wait and its
// notification be missed; waking every 200 ms bounds that delay.
bool mes_server::wait_for_taken(size_t count, std::chrono::seconds timeout) const {
    for (const auto until = std::chrono::steady_clock::now() + timeout; taken().size() < count;) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock<std::mutex> lock(impl_->mutex);
        impl_->changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace mestest
