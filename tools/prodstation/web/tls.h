// HTTPS for the dashboard: OpenSSL's TLS over the dashboard's own connection
// streams, so that a client over TLS is held to the same bounds and
// deadlines as one in plain HTTP.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace prodstation::web {

// A connection's stream whose reads end at a deadline the server sets.
class deadline_stream : public httplib::Stream {
public:
    virtual void set_deadline(std::chrono::steady_clock::time_point until) = 0;
    // A next request has begun by `until`.
    virtual bool arrives(std::chrono::steady_clock::time_point until) const = 0;
};

// The server's side of TLS: its certificate and private key.
class tls_identity {
public:
    tls_identity() = default;
    ~tls_identity();
    tls_identity(const tls_identity&) = delete;
    tls_identity& operator=(const tls_identity&) = delete;

    // A PEM certificate (the server's first, then any chain) and its PEM
    // private key, unencrypted, read as a secret.  False with the reason.
    bool load(const std::string& certificate_file, const std::string& key_file, std::string& error);
    SSL_CTX* context() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// TLS over `transport`, after its handshake within the transport's deadline;
// null when the handshake fails (a client that speaks no TLS, or too slowly).
std::unique_ptr<deadline_stream> tls_over(SSL_CTX* context, deadline_stream& transport);

// Equal, in a time that tells nothing of where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace prodstation::web
