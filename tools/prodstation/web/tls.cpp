#include "tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/files.h"

namespace prodstation::web {

namespace {

using steady = std::chrono::steady_clock;

// OpenSSL's words for what failed last on this thread; its queue is left empty.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(": ") + text;
}

// A key with a password would be asked for it on the terminal: the station
// has nobody to type it.
int no_password(char*, int, int, void*) { return -1; }

// The connection's bytes for OpenSSL, through the stream that keeps the deadlines.
BIO_METHOD* transport_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dashboard connection");
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            const auto n = static_cast<deadline_stream*>(BIO_get_data(bio))->write(data, static_cast<size_t>(size));
            return n > 0 ? static_cast<int>(n) : -1;
        });
        BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            const auto n = static_cast<deadline_stream*>(BIO_get_data(bio))->read(data, static_cast<size_t>(size));
            return n >= 0 ? static_cast<int>(n) : -1;
        });
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

class tls_stream final : public deadline_stream {
public:
    tls_stream(SSL* ssl, deadline_stream& transport) : ssl_(ssl), transport_(transport) {}
    ~tls_stream() override {
        SSL_shutdown(ssl_);  // our close_notify; the client's is not waited for
        SSL_free(ssl_);
        ERR_clear_error();
    }

    void set_deadline(steady::time_point until) override { transport_.set_deadline(until); }
    bool arrives(steady::time_point until) const override {
        return SSL_pending(ssl_) > 0 || transport_.arrives(until);
    }
    bool is_readable() const override { return SSL_pending(ssl_) > 0 || transport_.is_readable(); }
    bool is_writable() const override { return transport_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        const bool ended = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return ended ? 0 : -1;
    }
    ssize_t write(const char* ptr, size_t size) override {
        const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        ERR_clear_error();
        return -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        transport_.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        transport_.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return transport_.socket(); }

private:
    SSL* ssl_;
    deadline_stream& transport_;
};

}  // namespace

tls_identity::~tls_identity() { SSL_CTX_free(ctx_); }

bool tls_identity::load(const std::string& certificate_file, const std::string& key_file, std::string& error) {
    const size_limit pem_limit(1 << 20);
    std::vector<uint8_t> certificate, key;
    if (!read_file(certificate_file, pem_limit, certificate, error)) return false;
    if (!read_secret_file(key_file, pem_limit, key, error)) return false;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        wipe(key);
        error = "TLS cannot be set up" + openssl_reason();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

    BIO* in = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    X509* leaf = in ? PEM_read_bio_X509_AUX(in, nullptr, no_password, nullptr) : nullptr;
    bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    if (!ok) error = certificate_file + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)" + openssl_reason();
    // The rest is the chain to the authority the clients trust.
    while (X509* link = ok ? PEM_read_bio_X509(in, nullptr, no_password, nullptr) : nullptr)
        if (SSL_CTX_add0_chain_cert(ctx, link) != 1) X509_free(link);
    ERR_clear_error();  // the end of the file reads as an error
    BIO_free(in);

    if (ok) {
        BIO* key_in = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        EVP_PKEY* private_key = key_in ? PEM_read_bio_PrivateKey(key_in, nullptr, no_password, nullptr) : nullptr;
        BIO_free(key_in);
        if (!private_key) {
            ok = false;
            error = key_file + " holds no unencrypted PEM private key (-----BEGIN PRIVATE KEY-----)" + openssl_reason();
        } else if (SSL_CTX_use_PrivateKey(ctx, private_key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            ok = false;
            error = "the private key in " + key_file + " is not the one of the certificate in " + certificate_file +
                    openssl_reason();
        }
        EVP_PKEY_free(private_key);
    }
    wipe(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return false;
    }
    SSL_CTX_free(ctx_);
    ctx_ = ctx;
    return true;
}

std::unique_ptr<deadline_stream> tls_over(SSL_CTX* context, deadline_stream& transport) {
    SSL* ssl = SSL_new(context);
    BIO* bio = ssl ? BIO_new(transport_method()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, &transport);
    SSL_set_bio(ssl, bio, bio);  // the one reference is the session's
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return std::make_unique<tls_stream>(ssl, transport);
}

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace prodstation::web
