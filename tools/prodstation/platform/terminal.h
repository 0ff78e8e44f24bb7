// The terminal on standard output, where there is one.
#pragma once

namespace prodstation::platform {

// What standard output is, as far as drawing on it goes.
enum class terminal_kind {
    none,   // a file or a pipe
    plain,  // a terminal or console that shows text but takes no control sequences
    vt,     // a terminal that takes ANSI control sequences: a display can be redrawn in place
};

// Asked once; on Windows it turns on the console's virtual-terminal
// processing where the console has it.
terminal_kind stdout_terminal();
// Columns of the terminal on standard output; 0 when unknown.
int terminal_width();
// Rows of that terminal; 0 when unknown.
int terminal_height();

// Standard output and error written as the console reads them where they are
// one: UTF-8 text shown as such, and each flush in one piece (a console that
// reads a control sequence in two writes shows it as text).  Nothing where
// they are no console.  Once, before anything is printed.
void use_console_streams();

}  // namespace prodstation::platform
