#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace prodstation::platform {

terminal_kind stdout_terminal() {
    if (!isatty(STDOUT_FILENO)) return terminal_kind::none;
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") == 0 ? terminal_kind::plain : terminal_kind::vt;
}

// A terminal here takes the bytes as they are written.
void use_console_streams() {}

namespace {
// The terminal's own size; where it does not know it (a serial console), what
// the shell says in `variable`; 0 when neither tells.
int terminal_size(unsigned short winsize::*field, const char* variable) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.*field > 0) return size.*field;
    const char* text = std::getenv(variable);
    char* end = nullptr;
    const long n = text ? std::strtol(text, &end, 10) : 0;
    return text && *end == '\0' && n > 0 && n < 10000 ? static_cast<int>(n) : 0;
}
}  // namespace

int terminal_width() { return terminal_size(&winsize::ws_col, "COLUMNS"); }

int terminal_height() { return terminal_size(&winsize::ws_row, "LINES"); }

}  // namespace prodstation::platform
