// POSIX: waiting for input is a poll, as the library's own reads do.
#include "serial/serial_port.h"

#include <sys/ioctl.h>

bool serial_port::wait_for_arrival(uint32_t at_most_ms) {
    if (!is_open()) return false;
    int queued = 0;
    if (ioctl(handle, FIONREAD, &queued) == 0 && queued > 0) return true;
    return wait_for_input(at_most_ms < 1000 ? at_most_ms : 1000) && ioctl(handle, FIONREAD, &queued) == 0 &&
           queued > 0;
}
