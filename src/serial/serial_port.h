// One serial line with fixed settings: 115200 baud, 8 data bits, even parity
// (checked on input), one or two stop bits, no flow control.  Writes go out a
// byte at a time; reads take only what has already arrived; read_exact waits
// for an exact count within a limit counted in whole seconds.
//
// serial_port.cpp holds the loops; serial_port_win32.cpp and
// serial_port_posix.cpp hold open, close, purge and the primitives below.
#pragma once

#include <cstdint>

#include "device_limits.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// A time limit in whole seconds on a wrapping millisecond clock.  The second
// clock ticks with the millisecond clock, from its phase at the start; the
// limit has passed once more than limit_seconds ticks have gone by: after
// more than T and at most T + 1 seconds.
class whole_second_limit {
public:
    whole_second_limit(uint32_t start_ms, int32_t limit_seconds);
    // Milliseconds left at now_ms, 0 once the limit has passed.  Call it at
    // least every 49 days: the time between calls is summed, so the clock
    // may wrap during the wait.
    uint32_t ms_left(uint32_t now_ms);

private:
    uint32_t last_ms_;
    int64_t elapsed_ms_ = 0;
    int64_t give_up_after_ms_;
};

class serial_port {
public:
    serial_port() = default;
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;
    ~serial_port() { close(); }

    // 1 when the port is open afterwards (already open: nothing changes), else 0.
    // The line always runs at 115200 baud; baud_rate is accepted for the caller's
    // record only.  stop_bits 1 selects one stop bit, anything else two.
    int32_t open(int32_t port_number, int32_t baud_rate, int32_t stop_bits);
    int32_t close();  // always 1
    int32_t is_open() const;
    // Discards received bytes not yet read.  1 when open, else 0.
    int32_t purge_input();
    // Number of bytes handed to the line, stopping at the first byte that fails
    // or that the line does not take within 1000 ms; 0 for length <= 0.
    int32_t write(const uint8_t* bytes, int32_t length);
    // Bytes already received, up to max; never waits for more to arrive.
    int32_t read(uint8_t* buffer, int32_t max);
    // 1 when exactly count bytes arrived.  Gives up once a whole-second clock
    // has moved more than limit_seconds past the start: after more than T and
    // at most T + 1 seconds.  A partly filled buffer keeps what arrived.
    int32_t read_exact(uint8_t* buffer, int32_t count, int32_t limit_seconds);
    // Waits up to at_most_ms for input to arrive, asleep on both systems; true
    // when some is queued.  The library's own reads never call it (on Windows
    // they poll), so it lives in files of its own (serial_wait_*.cpp).
    bool wait_for_arrival(uint32_t at_most_ms);

private:
    // Per platform.  A byte the line does not take within byte_wait_ms fails.
    static constexpr uint32_t byte_wait_ms = BYTE_WAIT_MS;
    bool write_byte(uint8_t byte);
    // Reads at most max (> 0) of the bytes already queued; 0 when none.
    int32_t read_queued(uint8_t* buffer, int32_t max);
    // Waits up to at_most_ms (at most 1000) for input to arrive; it may
    // return sooner.  False when the device has gone away.
    bool wait_for_input(uint32_t at_most_ms);
    // A monotonic millisecond clock; it wraps, so only differences count.
    static uint32_t clock_ms();
    // The clock read_exact's limit counts on: clock_ms, unless a test put in
    // its own (port_time.h).
    static uint32_t limit_clock_ms();

#if defined(_WIN32)
    using native_handle = HANDLE;
    static constexpr native_handle no_handle = nullptr;
#else
    using native_handle = int;
    static constexpr native_handle no_handle = -1;
#endif
    native_handle handle = no_handle;
#if defined(_WIN32)
    // Waits for an operation that outlived its wait; gives its byte count.
    DWORD finish_pending(OVERLAPPED& operation);
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
#endif
    int32_t opened = 0;
};
