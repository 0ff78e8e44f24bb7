// What the operator asks of a running station: to stop (signals, console
// events), and the keys pressed at its screen.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace prodstation::platform {

// While watched, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and
// the console's close) only note that the run is to stop; the run loop acts on
// it.  A signal that this process was started ignoring stays ignored.  On
// Windows the console's close waits (up to 4.5 s of the 5 the system gives)
// until the watch ends, so that the records are written first.
void begin_interrupt_watch();
void end_interrupt_watch();
// What asked the run to stop ("SIGINT (Ctrl-C)"), or nullptr.
const char* interrupt_requested();
// How many stop requests came since the watch began: a continuous station
// finishes its burns on the first and interrupts them on the second.
int interrupt_count();
// A thread that stop requests never reach, so that they go to the run loop
// and never cut short what the thread is doing (on Linux it starts with every
// signal blocked; Windows gives console events a thread of their own anyway).
std::thread thread_without_interrupts(std::function<void()> body);

// Keys the operator pressed, without waiting: on a terminal each key as it is
// pressed (no echo, no Enter needed, "\n" for Enter); otherwise the
// characters written to standard input.  begin_key_input() sets the terminal
// up and end_key_input() puts it back.
void begin_key_input();
void end_key_input();
std::string read_keys();

}  // namespace prodstation::platform
