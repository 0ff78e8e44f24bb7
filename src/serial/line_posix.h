// How the POSIX backend decides that a line holds the settings it asked for;
// declared here for the tests.
#pragma once

#include <termios.h>

// True when the settings the driver holds are the ones asked for: flags,
// speeds and read behaviour alike.  A pseudo-terminal has no wire and keeps
// 8 bits without parity whatever is asked, so for one those two may differ.
bool line_as_asked(const termios& asked, const termios& held, bool pseudo_terminal);

// The slave end of a Unix98 pseudo-terminal, told by its driver (Linux
// character majors 136-143) rather than by a device name or mount point,
// which links and bind mounts can change.
bool is_pseudo_terminal(int fd);
