#include "dashboard.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "views/local_time.h"
#include "page.h"
#include "store.h"
#include "platform/files.h"
#include "sockets.h"
#include "tls.h"

namespace prodstation::web {

namespace {

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
    }
    return false;
}

std::string host_in_url(const std::string& numeric) {
    return numeric.find(':') == std::string::npos ? numeric : "[" + numeric + "]";
}

// What a browser may send in Host for a page served on loopback.  Anything
// else is a name pointed at this computer by someone else's DNS (a rebinding
// attack that would let another web site read the line's data).
bool loopback_host_header(const std::string& header, int port) {
    std::string name = header, port_text;
    if (!name.empty() && name[0] == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < name.size()) {
            if (name[close + 1] != ':') return false;
            port_text = name.substr(close + 2);
        }
        name = name.substr(1, close - 1);
    } else if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        port_text = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (!port_text.empty() && port_text != std::to_string(port)) return false;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "localhost" || name == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

void send_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Text from devices and the database may hold any bytes: never fail on them.
void send_json(httplib::Response& res, const nlohmann::json& view) {
    res.set_content(view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void serve_view(const json_provider& provider, httplib::Response& res) {
    if (!provider) {
        send_text(res, 404, "this station does not serve that view");
        return;
    }
    nlohmann::json view;
    try {
        view = provider();
    } catch (const std::exception& e) {
        view = {{"error", std::string("the view could not be made: ") + e.what()}};
        res.status = 500;
    }
    if (res.status != 500 && view.is_object() && view.contains("error")) res.status = 503;
    send_json(res, view);
}

using steady = std::chrono::steady_clock;

void numeric_name(const sockaddr_storage& a, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// One connection's bytes, read against the deadline of the request at hand
// (the library's own stream waits afresh for each read, which a client
// sending a byte now and then never runs out of).
class connection_stream : public deadline_stream {
public:
    connection_stream(socket_t sock, std::chrono::seconds write_limit) : sock_(sock), write_limit_(write_limit) {}
    void set_deadline(steady::time_point until) override { deadline_ = until; }
    bool arrives(steady::time_point until) const override {
        return next_ < end_ || wait_for_socket(sock_, false, until);
    }

    bool is_readable() const override { return arrives(deadline_); }
    bool is_writable() const override { return wait_for_socket(sock_, true, steady::now() + write_limit_); }
    ssize_t read(char* ptr, size_t size) override {
        if (const ssize_t got = fill(); got <= 0) return got;
        const size_t n = std::min(size, end_ - next_);
        std::memcpy(ptr, buffer_ + next_, n);
        next_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return send_bytes(sock_, ptr, size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &length) == 0) numeric_name(a, length, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &length) == 0) numeric_name(a, length, ip, port);
    }
    socket_t socket() const override { return sock_; }
    // The next byte, left to be read; -1 when none came by the deadline.
    int peek() {
        return fill() > 0 ? static_cast<unsigned char>(buffer_[next_]) : -1;
    }

private:
    // Bytes to be read, received when there are none: how many, or recv()'s 0 or -1.
    ssize_t fill() {
        if (next_ == end_) {
            if (!is_readable()) return -1;
            const ssize_t got = receive_bytes(sock_, buffer_, sizeof buffer_);
            if (got <= 0) return got;
            next_ = 0;
            end_ = static_cast<size_t>(got);
        }
        return static_cast<ssize_t>(end_ - next_);
    }

    socket_t sock_;
    std::chrono::seconds write_limit_;
    steady::time_point deadline_;
    char buffer_[4096];
    size_t next_ = 0, end_ = 0;
};

// An answer sent whole without the library, then the connection closed.
std::string whole_answer(const std::string& status, const std::string& headers, const std::string& text) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size() + 1) + "\r\n" + headers + "Connection: close\r\n\r\n" + text + "\n";
}

// The server with its connections bounded: the accept loop hands each one to
// a worker of its own, up to the bound, and refuses the rest at once; a worker serves its connection's requests, each within the
// request limit.
class guarded_server : public httplib::Server {
public:
    guarded_server() {
        new_task_queue = [this] { return new handoff(*this); };
    }
    void bound(int connections, int request_limit_ms) {
        connections_max_ = connections;
        request_limit_ = std::chrono::milliseconds(request_limit_ms);
    }
    // Every connection speaks TLS first (its handshake within the first request's limit).
    void use_tls(SSL_CTX* context) { tls_ = context; }
    // Once bound: the library listens with a backlog of 5, and a burst of
    // clients past it waits seconds on the kernel's retries instead of being
    // taken or refused.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    // Runs on the accept thread, which only hands the connection on.
    struct handoff : httplib::TaskQueue {
        explicit handoff(guarded_server& s) : server(s) {}
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override { server.end_workers(); }
        guarded_server& server;
    };

    bool process_and_close_socket(socket_t sock) override {
        // The station starts workers while it serves: none may hold a client's connection open.
        keep_from_workers(sock);
        if (take(sock)) return true;
        static const std::string busy = whole_answer("503 Service Unavailable", "Retry-After: 1\r\n",
                                                     "the dashboard has too many clients; try again in a second");
        send_now_and_close(sock, busy);
        return false;
    }

    bool take(socket_t sock) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_ || taken_ >= connections_max_) return false;
        if (waiting_.size() >= idle_) {
            // No thread to be had is a refusal, never a throw into the accept loop.
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::exception&) {
                return false;
            }
        }
        ++taken_;
        waiting_.push_back({sock, steady::now()});
        wake_.notify_one();
        return true;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (waiting_.empty() && !ending_) {
                ++idle_;
                wake_.wait(lock);
                --idle_;
            }
            if (waiting_.empty()) return;
            const auto [sock, accepted] = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            serve(sock, accepted);
            lock.lock();
            --taken_;
        }
    }

    void serve(socket_t sock, steady::time_point accepted) {
        const auto limit = request_limit_;
        connection_stream plain(sock, std::chrono::seconds(write_timeout_sec_));
        plain.set_deadline(accepted + limit);
        std::unique_ptr<deadline_stream> tls;
        if (tls_) {
            const int first = plain.peek();
            if (first >= 0 && first != tls_handshake_record) {
                // Someone typed http:// for the address: say so in words they can read.
                static const std::string plain_http = whole_answer(
                    "400 Bad Request", "", "this dashboard is served over HTTPS only: use https:// in its address");
                send_now_and_close(sock, plain_http);
                return;
            }
        }
        if (tls_ && !(tls = tls_over(tls_, plain))) {
            close_connection(sock);
            return;
        }
        deadline_stream& stream = tls ? *tls : static_cast<deadline_stream&>(plain);
        for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            bool closed = false;
            if (!stream.is_readable() || !process_request(stream, left == 1, closed, nullptr) || closed) break;
            if (!stream.arrives(steady::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
            stream.set_deadline(steady::now() + limit);
        }
        tls.reset();  // its close_notify goes before the connection closes
        close_connection(sock);
    }

    // The accept loop has ended: the connections taken are served to their end.
    void end_workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

    struct taken_connection {
        socket_t sock;
        steady::time_point accepted;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<taken_connection> waiting_;
    std::vector<std::thread> workers_;
    size_t idle_ = 0;
    int taken_ = 0;
    int connections_max_ = 128;
    std::chrono::milliseconds request_limit_{2000};
    bool ending_ = false;
    SSL_CTX* tls_ = nullptr;
    static constexpr int tls_handshake_record = 0x16;  // the first byte a TLS client sends
};

// The value of the cookie `name` in a Cookie header ("" when none).
std::string cookie_value(const std::string& header, const std::string& name) {
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        pair.erase(0, std::min(pair.find_first_not_of(' '), pair.size()));
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

}  // namespace

bool parse_http_address(const std::string& text, http_address& out, std::string& error) {
    std::string host, port_text;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "address " + text + " is not [IPv6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "address '" + text + "' is not HOST:PORT (an IPv6 address goes in brackets: [::1]:8080)";
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty()) {
        error = "address '" + text + "' names no host (127.0.0.1 serves this computer only, 0.0.0.0 every network)";
        return false;
    }
    long port = -1;
    if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos)
        port = std::stol(port_text);
    if (port < 0 || port > 65535) {
        error = "address " + text + ": the port must be a number from 0 (any free port) to 65535";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        error = "address " + text + ": host " + host + " is not known here (" + gai_strerror(rc) + ")";
        return false;
    }
    // One address is bound: IPv4 where the name has one ("localhost"), as
    // every machine has it.
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    char numeric[NI_MAXHOST] = {};
    const int named = getnameinfo(chosen->ai_addr, static_cast<socklen_t>(chosen->ai_addrlen), numeric,
                                  sizeof numeric, nullptr, 0, NI_NUMERICHOST);
    out.loopback = is_loopback(chosen->ai_addr);
    freeaddrinfo(found);
    if (named != 0) {
        error = "address " + text + ": " + gai_strerror(named);
        return false;
    }
    out.host = numeric;
    out.port = static_cast<int>(port);
    return true;
}

bool access_fits(const http_address& address, const dashboard_access& access, std::string& error) {
    const bool https = !access.certificate_file.empty() || !access.key_file.empty();
    if (https && (access.certificate_file.empty() || access.key_file.empty())) {
        error = "HTTPS needs both the certificate (--tls-cert) and its private key (--tls-key)";
        return false;
    }
    if (!address.loopback && !access.trusted_network && (!https || access.token_file.empty())) {
        error = "the line's data goes beyond this computer only over HTTPS with a read token (--tls-cert, "
                "--tls-key and --token-file), or with --trusted-network as it is to a network that only the "
                "line's people reach";
        return false;
    }
    return true;
}

struct dashboard::impl {
    guarded_server server;
    std::thread thread;
    http_address address;
    std::string url;
    dashboard_options options;
    std::atomic<bool> ended{false};
    tls_identity tls;  // none: plain HTTP
    std::string token;    // empty: no token is asked for
    std::string session;  // the cookie's value a page gets for the token, new with each start
    std::string cookie;   // the cookie's name, of this port (cookies are a host's, whatever its port)

    enum class admission { in, answered };
    // A request in, or answered: 401, or the page again without ?token= and with the cookie.
    admission admit(const httplib::Request& req, httplib::Response& res) const {
        if (token.empty()) return admission::in;
        if (req.has_param("token")) {
            if (same_secret(req.get_param_value("token"), token)) {
                // The token leaves the page's address (its history, its bookmarks) at
                // once.  Always to the page: a path of the client's is never sent back.
                httplib::Params rest = req.params;
                rest.erase("token");
                res.status = 303;
                res.set_header("Location", rest.empty() ? "/" : httplib::append_query_params("/", rest));
                res.set_header("Set-Cookie", cookie + "=" + session + "; Path=/; HttpOnly; SameSite=Strict" +
                                                 (tls.context() ? "; Secure" : ""));
                return admission::answered;
            }
        } else {
            const std::string authorization = req.get_header_value("Authorization");
            if (authorization.rfind("Bearer ", 0) == 0 && same_secret(authorization.substr(7), token))
                return admission::in;
            if (same_secret(cookie_value(req.get_header_value("Cookie"), cookie), session)) return admission::in;
        }
        res.set_header("WWW-Authenticate", "Bearer realm=\"prodstation dashboard\"");
        send_text(res, 401,
                  "this dashboard needs its read token: open the page once with ?token=TOKEN at the end of its "
                  "address, or send the header 'Authorization: Bearer TOKEN'");
        return admission::answered;
    }

    // The certificate, key and token, and whether this address may be served with what is given.
    bool secure(const dashboard_access& access, std::string& error) {
        if (!access_fits(address, access, error)) return false;
        if (!access.token_file.empty()) {
            if (!read_token_file(access.token_file, token, error)) return false;
            session = store::random_hex(32);
            if (session.empty()) {
                error = "no random bytes for the dashboard's sessions";
                return false;
            }
        }
        if (!access.certificate_file.empty() && !tls.load(access.certificate_file, access.key_file, error))
            return false;
        if (tls.context()) server.use_tls(tls.context());
        return true;
    }
};

dashboard::dashboard() = default;

dashboard::~dashboard() { stop(); }

bool dashboard::start(const dashboard_options& options, std::string& warning, std::string& error) {
    warning.clear();
    if (impl_) {
        error = "the dashboard is already serving at " + impl_->url;
        return false;
    }
    http_address address;
    if (!parse_http_address(options.address, address, error)) return false;

    auto d = std::make_unique<impl>();
    d->options = options;
    d->address = address;
    if (!d->secure(options.access, error)) return false;
    guarded_server& s = d->server;
    if (options.connections_max < 1 || options.request_limit_ms < 1) {
        error = "the dashboard needs room for a connection and time for a request";
        return false;
    }
    s.bound(options.connections_max, options.request_limit_ms);
    s.set_keep_alive_timeout(1);
    // A poll's small answer goes out at once, not after the client's delayed ack.
    s.set_tcp_nodelay(true);
    s.set_read_timeout(5);
    s.set_write_timeout(5);
    s.set_payload_max_length(64 * 1024);
    s.set_socket_options(listening_socket_options);
    s.set_default_headers({{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"},
                           {"Referrer-Policy", "no-referrer"}});

    impl* self = d.get();
    s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        // Read-only: nothing can be started or changed from the page.
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            // The body was not read: the connection cannot carry another request.
            res.set_header("Connection", "close");
            send_text(res, 405, "the dashboard is read-only: only GET and HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (self->address.loopback && req.has_header("Host") &&
            !loopback_host_header(req.get_header_value("Host"), self->address.port)) {
            send_text(res, 403, "this dashboard answers only to this computer's loopback names");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (self->admit(req, res) == impl::admission::answered) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page_html, "text/html; charset=utf-8");
    });
    s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page_js, "text/javascript; charset=utf-8");
    });
    s.Get("/app.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page_css, "text/css; charset=utf-8");
    });
    s.Get("/api/line", [self](const httplib::Request&, httplib::Response& res) { serve_view(self->options.line, res); });
    s.Get("/api/history", [self](const httplib::Request& req, httplib::Response& res) {
        std::string since, error;
        if (req.has_param("since") && self->options.history &&
            !parse_local_time(req.get_param_value("since"), since, error)) {
            // Nothing is asked of the database: the window stays as it was.
            res.status = 400;
            send_json(res, {{"error", "since: " + error}});
            return;
        }
        const window_provider& history = self->options.history;
        serve_view(history ? json_provider([&history, since] { return history(since); }) : json_provider(), res);
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) send_text(res, 404, "no such page");
    });

    clear_socket_error();
    int port = address.port;
    if (port == 0) {
        port = s.bind_to_any_port(address.host);
    } else if (!s.bind_to_port(address.host, port)) {
        port = -1;
    }
    if (port < 0) {
        const std::string why = socket_error_text();
        error = "cannot listen at " + options.address + (why.empty() ? why : ": " + why);
        return false;
    }
    s.widen_backlog();
    d->address.port = port;
    d->cookie = "prodstation_session_" + std::to_string(port);
    d->url = std::string(d->tls.context() ? "https://" : "http://") + host_in_url(address.host) + ":" +
             std::to_string(port) + "/";
    d->thread = std::thread([self] {
        self->server.listen_after_bind();
        self->ended = true;
    });
    // stop() does nothing until the accept loop runs, which it does at once.
    while (!s.is_running() && !d->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (d->ended) {
        d->thread.join();
        error = "the server at " + d->url + " stopped as it started";
        return false;
    }
    if (!address.loopback && (!d->tls.context() || d->token.empty()))
        warning = "serving the line's data to the network at " + d->url + " without " +
                  (d->tls.context() ? "a read token" : d->token.empty() ? "HTTPS or a read token" : "HTTPS") +
                  " (--trusted-network): anyone who reaches that address can read it" +
                  (d->tls.context() ? "" : ", and anyone on the way can read what is sent");
    impl_ = std::move(d);
    return true;
}

void dashboard::stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

bool dashboard::running() const { return impl_ && impl_->server.is_running(); }

const std::string& dashboard::url() const {
    static const std::string none;
    return impl_ ? impl_->url : none;
}

const http_address& dashboard::address() const {
    static const http_address none;
    return impl_ ? impl_->address : none;
}

}  // namespace prodstation::web
