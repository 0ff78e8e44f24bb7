// Windows: waiting for input on the port's receive event (an overlapped
// WaitCommEvent for EV_RXCHAR), so a caller that watches an empty line
// sleeps; the library's reads poll the queue instead, as they always have.
#include "serial/serial_port.h"

namespace {
// Where the port cannot tell of arrivals, the queue is looked at this often.
constexpr DWORD look_every_ms = 5;

// False when the device has gone.
bool queued_bytes(HANDLE port, DWORD& queued) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port, &errors, &status)) return false;
    queued = status.cbInQue;
    return true;
}
}  // namespace

bool serial_port::wait_for_arrival(uint32_t at_most_ms) {
    if (!is_open()) return false;
    const uint32_t start = clock_ms();
    DWORD queued = 0;
    if (!queued_bytes(handle, queued)) return false;
    if (queued > 0) return true;

    OVERLAPPED wait{};
    wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0;
    if (wait.hEvent && SetCommMask(handle, EV_RXCHAR) && !WaitCommEvent(handle, &events, &wait) &&
        GetLastError() == ERROR_IO_PENDING) {
        // A byte that came between the look above and the wait's start may
        // raise no event: look again before sleeping.
        if (queued_bytes(handle, queued) && queued == 0) WaitForSingleObject(wait.hEvent, at_most_ms);
        finish_pending(wait);  // the wait owns `wait` until it has ended
    }
    if (wait.hEvent) CloseHandle(wait.hEvent);

    // A wait that ended early with nothing queued: the port cannot tell of
    // arrivals (Wine's on a pseudo-terminal, which has no modem lines, ends
    // it at once).  Short sleeps for the rest of the time, never a spin.
    for (;;) {
        if (!queued_bytes(handle, queued)) return false;
        if (queued > 0) return true;
        const uint32_t spent = clock_ms() - start;
        if (spent >= at_most_ms) return false;
        Sleep(at_most_ms - spent < look_every_ms ? at_most_ms - spent : look_every_ms);
    }
}
