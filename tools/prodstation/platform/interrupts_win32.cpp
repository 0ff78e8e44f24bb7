#include "platform/interrupts.h"

#include <windows.h>

#include <conio.h>

#include <mutex>

namespace prodstation::platform {

namespace {
volatile LONG console_event = -1;  // the first console event of the watch
volatile LONG console_events = 0;  // how many came
HANDLE watch_ended = nullptr;      // set when the records are written

BOOL WINAPI on_console_event(DWORD type) {
    InterlockedCompareExchange(&console_event, static_cast<LONG>(type), -1);
    InterlockedIncrement(&console_events);
    // The system ends the process once this returns from these three.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(watch_ended, 4500);
    return TRUE;
}
}  // namespace

void begin_interrupt_watch() {
    if (!watch_ended) watch_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(watch_ended);
    console_event = -1;
    console_events = 0;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void end_interrupt_watch() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetEvent(watch_ended);
}

const char* interrupt_requested() {
    switch (console_event) {
        case -1: return nullptr;
        case CTRL_C_EVENT: return "Ctrl-C";
        case CTRL_BREAK_EVENT: return "Ctrl-Break";
        case CTRL_CLOSE_EVENT: return "the console's close";
        case CTRL_LOGOFF_EVENT: return "logoff";
        case CTRL_SHUTDOWN_EVENT: return "shutdown";
    }
    return "a console event";
}

int interrupt_count() { return static_cast<int>(console_events); }

std::thread thread_without_interrupts(std::function<void()> body) { return std::thread(std::move(body)); }

namespace {
bool keys_from_console = false;

// Keys from a standard input that is no console (a pipe, a file) are read on
// a thread of their own: such input cannot be waited on without blocking
// (Wine cannot even peek into a Unix pipe).  The reader lives until the
// input ends, past the run if need be, so what it shares is never freed.
struct piped_input {
    std::mutex mutex;
    std::string keys;
    bool reading = false;
};
piped_input& piped() {
    static piped_input* input = new piped_input;
    return *input;
}
}  // namespace

void begin_key_input() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!in || in == INVALID_HANDLE_VALUE) return;
    keys_from_console = GetConsoleMode(in, &mode) != 0;
    piped_input& input = piped();
    if (keys_from_console || input.reading) return;
    input.reading = true;
    try {
        std::thread([in, &input] {
            char buffer[64];
            DWORD got = 0;
            while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                std::lock_guard<std::mutex> lock(input.mutex);
                if (input.keys.size() < 4096) input.keys.append(buffer, got);
            }
        }).detach();
    } catch (const std::exception&) {
        input.reading = false;  // no thread: no keys from this input
    }
}

void end_key_input() {}

std::string read_keys() {
    std::string keys;
    if (keys_from_console) {
        while (keys.size() < 256 && _kbhit()) {
            const int key = _getch();
            keys += key == '\r' ? '\n' : static_cast<char>(key);
        }
        return keys;
    }
    piped_input& input = piped();
    std::lock_guard<std::mutex> lock(input.mutex);
    // A line written on Windows ends in CR LF: one Enter.
    for (const char c : input.keys)
        if (c != '\r') keys += c;
    input.keys.clear();
    return keys;
}

}  // namespace prodstation::platform
