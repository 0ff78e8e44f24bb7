/*
 * Turns stop signals into two flags for the run loop to look at, and reads the operator's keys
 * without waiting. The handler writes nothing but those flags; begin_interrupt_watch() clears
 * them, installs it and keeps the former actions, which end_interrupt_watch() puts back, so the
 * two calls go in pairs. Key input likewise saves the terminal's settings at its begin and
 * restores them at its end.
 */
#include "platform/interrupts.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace prodstation::platform {

namespace {
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t stop_count = 0;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];

void on_stop_signal(int signal_number) {
    // The first signal stays the reason while later ones only raise the count: SIGTERM, then
    // SIGINT, gives "SIGTERM" and 2.
    if (stop_signal == 0) stop_signal = signal_number;
    if (stop_count < 1000) stop_count = stop_count + 1;
}
}  // namespace

void begin_interrupt_watch() {
    stop_signal = 0;
    stop_count = 0;
    struct sigaction watch {};
    watch.sa_handler = on_stop_signal;
    sigemptyset(&watch.sa_mask);
    watch.sa_flags = 0;  // no SA_RESTART: the run loop's poll returns at once
    for (size_t i = 0; i < 3; ++i) {
        sigaction(stop_signals[i], &watch, &saved_actions[i]);
        if (saved_actions[i].sa_handler == SIG_IGN) sigaction(stop_signals[i], &saved_actions[i], nullptr);
    }
}

void end_interrupt_watch() {
    for (size_t i = 0; i < 3; ++i) sigaction(stop_signals[i], &saved_actions[i], nullptr);
}

const char* interrupt_requested() {
    switch (stop_signal) {
        case 0: return nullptr;
        case SIGINT: return "SIGINT (Ctrl-C)";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP (the terminal closed)";
    }
    return "a signal";
}

int interrupt_count() { return stop_count; }

std::thread thread_without_interrupts(std::function<void()> body) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    // The new thread takes the mask it starts with; this one gets its own back.
    struct restore {
        sigset_t& mask;
        ~restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restored{before};
    // The thread is created before `restored` is destroyed, so it starts with the signals blocked;
    // the mask also comes back when the constructor throws.
    return std::thread(std::move(body));
}

namespace {
bool keys_from_terminal = false;
termios saved_terminal{};
}  // namespace

void begin_key_input() {
    // A second begin must not save the already changed settings as the ones to restore.
    if (keys_from_terminal || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    termios keys = saved_terminal;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    keys_from_terminal = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
}

void end_key_input() {
    if (keys_from_terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    keys_from_terminal = false;
}

std::string read_keys() {
    std::string keys;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    char buffer[64];
    while (keys.size() < 256 && poll(&in, 1, 0) > 0 && (in.revents & POLLIN)) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;  // end of input: no more keys
        keys.append(buffer, static_cast<size_t>(got));
    }
    return keys;
}

}  // namespace prodstation::platform
