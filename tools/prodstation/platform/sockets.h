// The wait on a socket (a database connection's, the dashboard's), which
// Windows spells WSAPoll.
#pragma once

#include <cstdint>

namespace prodstation::platform {

enum class socket_wait { read, write, read_or_write };

struct socket_state {
    bool failed = false;    // the wait itself failed
    bool readable = false;  // input, or the peer closed or the socket failed
    bool writable = false;  // room to send, or the peer closed or the socket failed
};

// Waits until the socket can be read or written as asked, or timeout_ms
// passes.  An interrupted wait is not a failure: it ends with nothing ready.
socket_state wait_socket(int64_t socket, socket_wait what, int timeout_ms);

}  // namespace prodstation::platform
