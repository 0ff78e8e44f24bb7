// The library-wide state: one serial port and the host's progress callback.
#pragma once

#include <cstdint>

#include "production.h"
#include "serial/serial_port.h"

extern serial_port the_port;
extern burn_progress_cb progress_callback;

// Calls the host's callback when one is stored.
void report_progress(int32_t event, int32_t value);

// Unload duty: the port is closed if the host left it open.
void library_unload();
