#include "sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace prodstation::web {

long receive_bytes(socket_t sock, char* buffer, size_t size) { return recv(sock, buffer, size, 0); }

long send_bytes(socket_t sock, const char* data, size_t size) { return send(sock, data, size, MSG_NOSIGNAL); }

void send_now_and_close(socket_t sock, const std::string& text) {
    send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_connection(sock);
}

void close_connection(socket_t sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

void listening_socket_options(socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    keep_from_workers(sock);
}

void keep_from_workers(socket_t sock) { fcntl(sock, F_SETFD, FD_CLOEXEC); }

void clear_socket_error() { errno = 0; }

std::string socket_error_text() { return errno ? std::strerror(errno) : ""; }

}  // namespace prodstation::web
