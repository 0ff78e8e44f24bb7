// What read_exact counts its limit on, and how long it really waits for
// input at each step.  The library runs on the platform's monotonic clock and
// nothing it exports changes that; an in-process test linking the library's
// parts may put in a time of its own, so that a silent device's 8 s and 30 s
// limits pass without being waited out.
#pragma once

#include <cstdint>

struct port_time {
    // The millisecond clock the limit counts on; it may wrap.
    uint32_t (*now_ms)(void* context);
    // How long to really wait for input where the limit allows wanted_ms
    // (at most 1000) of its own time.
    uint32_t (*wait_ms)(void* context, uint32_t wanted_ms);
    void* context;
};

// Puts in this time for every port, or the platform's own for nullptr.  The
// caller keeps it alive while it is in.
void set_port_time(const port_time* time);
