#include "platform/sockets.h"

#include <winsock2.h>

namespace prodstation::platform {

socket_state wait_socket(int64_t socket, bool want_write, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = static_cast<short>(POLLRDNORM | (want_write ? POLLWRNORM : 0));
    socket_state s;
    s.failed = WSAPoll(&p, 1, timeout_ms) == SOCKET_ERROR;
    s.readable = (p.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    return s;
}

}  // namespace prodstation::platform
