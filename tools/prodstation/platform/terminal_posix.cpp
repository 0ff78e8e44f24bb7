#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace prodstation::platform {

bool stdout_is_terminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
}

int terminal_width() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // A terminal that does not know its size (a serial console) may still be told by the shell.
    const char* columns = std::getenv("COLUMNS");
    char* end = nullptr;
    const long n = columns ? std::strtol(columns, &end, 10) : 0;
    return columns && *end == '\0' && n > 0 && n < 10000 ? static_cast<int>(n) : 0;
}

int terminal_height() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    const char* lines = std::getenv("LINES");
    char* end = nullptr;
    const long n = lines ? std::strtol(lines, &end, 10) : 0;
    return lines && *end == '\0' && n > 0 && n < 10000 ? static_cast<int>(n) : 0;
}

}  // namespace prodstation::platform
