/*
 * Waits on one socket with poll() and folds an error or hang-up into whichever directions were
 * asked for, so a dead connection shows as ready, not as a timeout.
 */
#include "platform/sockets.h"

#include <poll.h>

#include <cerrno>

namespace prodstation::platform {

socket_state wait_socket(int64_t socket, socket_wait what, int timeout_ms) {
    const short events = static_cast<short>((what != socket_wait::write ? POLLIN : 0) |
                                            (what != socket_wait::read ? POLLOUT : 0));
    pollfd p{static_cast<int>(socket), events, 0};
    socket_state s;
    // revents starts at 0, so an interrupted wait leaves every flag false.
    s.failed = poll(&p, 1, timeout_ms) < 0 && errno != EINTR;
    const bool ended = (p.revents & (POLLERR | POLLHUP)) != 0;
    s.readable = (events & POLLIN) && ((p.revents & POLLIN) || ended);
    s.writable = (events & POLLOUT) && ((p.revents & POLLOUT) || ended);
    return s;
}

}  // namespace prodstation::platform
