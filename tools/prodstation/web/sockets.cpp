/*
 * Waits until a socket can be read or written, or until a steady-clock deadline passes, by
 * repeating the platform's bounded wait.
 */
#include "sockets.h"

#include <algorithm>

#include "platform/sockets.h"

namespace prodstation::web {

bool wait_for_socket(socket_t sock, bool write, std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    for (;;) {
        // Recomputed on each pass, so an early wake-up does not push the deadline back.
        const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        // A deadline already past becomes a wait of 0, which still checks the socket once; the
        // upper bound keeps the value within int, and a longer wait simply takes another pass.
        const auto state = platform::wait_socket(static_cast<int64_t>(sock),
                                                 write ? platform::socket_wait::write : platform::socket_wait::read,
                                                 static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        // Tested before failure and time, so a socket that is ready at the deadline still counts
        // as ready.
        if (write ? state.writable : state.readable) return true;
        if (state.failed || left <= 0) return false;
    }
}

}  // namespace prodstation::web
