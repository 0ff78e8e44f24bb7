// POSIX: waiting for input is a poll, as the library's own reads do.
#include "serial/serial_port.h"

#include <sys/ioctl.h>

bool serial_port::wait_for_arrival(uint32_t at_most_ms) {
    const uint32_t start = clock_ms();
    for (;;) {
        int queued = 0;
        if (!is_open() || ioctl(handle, FIONREAD, &queued) != 0) return false;
        if (queued > 0) return true;
        const uint32_t spent = clock_ms() - start;
        if (spent >= at_most_ms) return false;
        const uint32_t left = at_most_ms - spent;
        // Readable with nothing queued, or hung up: the device has gone.
        if (!wait_for_input(left < 1000 ? left : 1000)) return false;
    }
}
