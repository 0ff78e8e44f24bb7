/*
 * Does the one-socket wait through WSAPoll, reporting a direction only if it was asked for.
 */
#include "platform/sockets.h"

#include <winsock2.h>

namespace prodstation::platform {

socket_state wait_socket(int64_t socket, socket_wait what, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = static_cast<short>((what != socket_wait::write ? POLLRDNORM : 0) |
                                  (what != socket_wait::read ? POLLWRNORM : 0));
    socket_state s;
    s.failed = WSAPoll(&p, 1, timeout_ms) == SOCKET_ERROR;
    const bool ended = (p.revents & (POLLERR | POLLHUP)) != 0;
    // For a read wait, POLLHUP alone gives readable true but writable false, since POLLWRNORM is
    // not in events.
    s.readable = (p.events & POLLRDNORM) && ((p.revents & POLLRDNORM) || ended);
    s.writable = (p.events & POLLWRNORM) && ((p.revents & POLLWRNORM) || ended);
    return s;
}

}  // namespace prodstation::platform
