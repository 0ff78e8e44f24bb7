// One serial line with fixed settings: 115200 baud, 8 data bits, even parity
// (checked on input), one or two stop bits, no flow control.  Writes go out a
// byte at a time; reads take only what has already arrived; read_exact waits
// for an exact count within a limit counted in whole seconds.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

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
    // 1 when exactly count bytes arrived.  Gives up once the whole-second clock
    // has moved more than limit_seconds past the start: after more than T and
    // at most T + 1 seconds.  A partly filled buffer keeps what arrived.
    int32_t read_exact(uint8_t* buffer, int32_t count, int32_t limit_seconds);

private:
#if defined(_WIN32)
    bool write_byte(uint8_t byte);
    DWORD finish_pending(OVERLAPPED& operation);

    HANDLE handle = nullptr;
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
#else
    bool write_byte(uint8_t byte);
    // Waits for input until the absolute whole-second deadline; false when the
    // device has gone away.
    bool wait_readable(int64_t give_up_at_second);

    int handle = -1;
#endif
    int32_t opened = 0;
};
