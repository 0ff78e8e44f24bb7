// The terminal on standard output, where there is one.
#pragma once

namespace prodstation::platform {

// Standard output is an interactive terminal that takes ANSI control sequences.
bool stdout_is_terminal();
// Columns of the terminal on standard output; 0 when unknown.
int terminal_width();
// Rows of that terminal; 0 when unknown.
int terminal_height();

}  // namespace prodstation::platform
