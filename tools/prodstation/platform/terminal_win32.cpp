#include "platform/terminal.h"

#include <windows.h>

namespace prodstation::platform {

bool stdout_is_terminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    // Without VT processing the console would print the escapes; fall back to plain lines.
    return SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
}

namespace {
// The part of the console's buffer that is on the screen; false without a console.
bool console_window(SMALL_RECT& window) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    window = info.srWindow;
    return true;
}
}  // namespace

int terminal_width() {
    SMALL_RECT window{};
    return console_window(window) ? window.Right - window.Left + 1 : 0;
}

int terminal_height() {
    SMALL_RECT window{};
    return console_window(window) ? window.Bottom - window.Top + 1 : 0;
}

}  // namespace prodstation::platform
