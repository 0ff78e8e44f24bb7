// The wait on a network client's socket (a database connection's), which
// Windows spells WSAPoll.
#pragma once

#include <cstdint>

namespace prodstation::platform {

struct socket_state {
    bool failed = false;    // the wait itself failed
    bool readable = false;  // input, or the peer closed or the socket failed
};

// Waits until the socket can be read (or written too, with want_write), or
// timeout_ms passes.  An interrupted wait is not a failure.
socket_state wait_socket(int64_t socket, bool want_write, int timeout_ms);

}  // namespace prodstation::platform
