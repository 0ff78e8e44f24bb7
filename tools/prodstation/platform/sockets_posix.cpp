#include "platform/sockets.h"

#include <poll.h>

#include <cerrno>

namespace prodstation::platform {

socket_state wait_socket(int64_t socket, bool want_write, int timeout_ms) {
    pollfd p{static_cast<int>(socket), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    socket_state s;
    s.failed = poll(&p, 1, timeout_ms) < 0 && errno != EINTR;
    s.readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return s;
}

}  // namespace prodstation::platform
