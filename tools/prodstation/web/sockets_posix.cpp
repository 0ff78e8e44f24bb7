#include "sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace prodstation::web {

bool wait_for_socket(socket_t sock, bool write, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{sock, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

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
