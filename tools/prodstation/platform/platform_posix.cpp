/*
 * Runs worker processes over non-blocking pipes, appends to a log that is forced to the disk, and
 * tells the run about its terminal, serial ports and stop signals. Text for a child is queued in
 * its impl and moves on only when start(), send(), close_input() or read_some() pumps it, so a
 * parent keeps going round wait_for_output() and read_some(), and learns the end from poll_exit().
 * Port bindings live in environment variables, which children started afterwards inherit. Stop
 * signals and key input keep file-level state that their begin calls set up and their end calls
 * restore.
 */
#include "platform/platform.h"
#include "serial/device_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace prodstation::platform {

// Holds the parent's ends of the two pipes and the text still to be written. A descriptor of -1 is
// a closed end; `reaped` means waitpid has taken the exit status, after which the system may give
// the pid to another process.
struct child_process::impl {
    pid_t pid = -1;
    int out_fd = -1;
    int in_fd = -1;
    std::string input;  // not yet taken by the child
    size_t input_done = 0;
    bool closing = true;  // close the child's input once it has taken `input`
    bool reaped = false;

    // Feeds the child without ever blocking: a worker that hangs before
    // reading its job must not stall the parent.
    void pump_input() {
        while (in_fd >= 0 && input_done < input.size()) {
            const ssize_t n = write(in_fd, input.data() + input_done, input.size() - input_done);
            if (n > 0) {
                input_done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe is full: the rest stays queued, and a later pump carries on from
            // input_done.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closing = true;  // the child went away; its exit status tells
            break;
        }
        // Reached when everything was taken or the write failed for good; after a failure
        // `closing` is set, so what is left is dropped together with the pipe.
        input.erase(0, input_done);
        input_done = 0;
        if (!closing || in_fd < 0) return;
        close(in_fd);
        in_fd = -1;
        input.clear();
    }
};

child_process::child_process() : impl_(std::make_unique<impl>()) {}

child_process::~child_process() {
    // A reaped pid must not be signalled again. SIGKILL cannot be caught or ignored, so the
    // waitpid after it does not depend on the child's cooperation.
    if (impl_->pid > 0 && !impl_->reaped) {
        ::kill(impl_->pid, SIGKILL);
        waitpid(impl_->pid, nullptr, 0);
    }
    if (impl_->out_fd >= 0) close(impl_->out_fd);
    if (impl_->in_fd >= 0) close(impl_->in_fd);
}

bool child_process::start(const std::vector<std::string>& argv, const std::string& input, std::string& error,
                          bool keep_input_open) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other workers: one holding a copy of this child's
    // input would keep it from ever seeing end of file.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the child's copies only.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A process group of its own, so that a Ctrl-C at the terminal reaches the
    // parent alone, which then stops the workers itself; SIGPIPE back to its
    // default (the parent ignores it), so that a write into a closed pipe ends
    // the child at once; and no signal blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&impl_->pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up the child's ends: as long as it held out[1] itself, reading the
    // output would never reach end of file.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        close(in[1]);
        close(out[0]);
        // Leaves nothing for kill(), poll_exit() or the destructor to act on.
        impl_->pid = -1;
        return false;
    }
    // The two ends of a pipe have separate status flags, so the child's own streams stay blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    impl_->in_fd = in[1];
    impl_->out_fd = out[0];
    impl_->input = input;
    impl_->closing = !keep_input_open;
    impl_->pump_input();
    return true;
}

void child_process::send(const std::string& text) {
    if (impl_->in_fd < 0) return;
    impl_->input += text;
    impl_->pump_input();
}

void child_process::close_input() {
    impl_->closing = true;
    impl_->pump_input();
}

bool child_process::read_some(std::string& out) {
    // Pumped before the output is looked at, so that a caller who only reads still feeds the
    // child, even after its output has closed.
    impl_->pump_input();
    if (impl_->out_fd < 0) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(impl_->out_fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing is ready now, but the output is still open.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // Zero bytes mean end of file; other errors are treated the same, and output_open() is
        // false from here on.
        close(impl_->out_fd);
        impl_->out_fd = -1;
        return false;
    }
}

bool child_process::output_open() const { return impl_->out_fd >= 0; }

void child_process::kill() {
    if (impl_->pid > 0 && !impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

bool child_process::poll_exit(int& status) {
    if (impl_->pid <= 0) return false;
    int raw = 0;
    const pid_t r = waitpid(impl_->pid, &raw, WNOHANG);
    // The status is handed out once: a call after the one that returned true finds no such child
    // and returns false. An exit with 3 gives 3, a SIGKILL gives -1.
    if (r != impl_->pid) return false;
    impl_->reaped = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

void wait_for_output(const std::vector<child_process*>& children, int timeout_ms) {
    std::vector<pollfd> fds;
    for (auto* c : children)
    {
        // poll reports a hang-up unasked, so a child closing its output also ends the wait.
        if (c->impl_->out_fd >= 0) fds.push_back({c->impl_->out_fd, POLLIN, 0});
        // Room for the child's input matters only while some waits to go.
        if (c->impl_->in_fd >= 0 && !c->impl_->input.empty()) fds.push_back({c->impl_->in_fd, POLLOUT, 0});
    }
    // With no descriptor to watch, the call still takes up the timeout, so that a caller looping
    // on it does not spin.
    if (fds.empty()) {
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    poll(fds.data(), fds.size(), timeout_ms);
}

append_file::~append_file() {
    if (fd_ >= 0) close(fd_);
}

bool append_file::open(const std::string& path, std::string& error) {
    path_ = path;
    // O_APPEND: every write lands at the end, whatever else appends; never O_TRUNC.
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Write permission alone is enough to append. On such a descriptor ends_mid_line() cannot read
    // the last byte and returns false.
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    // A device or a FIFO could open as well, but has no end to append at and no last byte to look
    // at.
    if (fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "the log " + path + " is not a regular file";
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool append_file::is_open() const { return fd_ >= 0; }

bool append_file::ends_mid_line() {
    struct stat st{};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    // Only the last byte counts: a file holding "a", a line feed and "b" has size 3, and offset 2
    // gives 'b', so true.
    return pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

bool append_file::append(const std::string& text, std::string& error) {
    ssize_t n;
    // Retried only when a signal came before any byte was written. A short write is reported and
    // not continued, since another program's append could land between the two pieces.
    do n = write(fd_, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) {
        error = "cannot write the log " + path_ + ": " + (n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    if (fsync(fd_) != 0) {
        error = "cannot flush the log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {
// Where a bound device came from, for the workers' messages too.
std::string source_variable(int port) { return "PRODSTATION_COM" + std::to_string(port) + "_SOURCE"; }
}  // namespace

bool bind_port_device(int port, const std::string& device, const std::string& source, std::string& error) {
    const std::string variable = "PRODUCTION_COM" + std::to_string(port);
    // A path as long as the buffer would leave no room for its terminating null, so it is refused
    // before the environment is touched.
    if (device.size() >= DEVICE_PATH_CAPACITY || setenv(variable.c_str(), device.c_str(), 1) != 0 ||
        setenv(source_variable(port).c_str(), source.c_str(), 1) != 0) {
        error = "cannot bind it to " + device;
        return false;
    }
    return true;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

std::string self_path() {
    char self[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the count it returns.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("prodstation");
}

bool stdout_is_terminal() {
    const char* term = std::getenv("TERM");
    // An unset TERM still passes; among terminals, only "dumb" is turned away.
    return isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
}

int terminal_width() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // A terminal that does not know its size (a serial console) may still be told by the shell.
    const char* columns = std::getenv("COLUMNS");
    char* end = nullptr;
    const long n = columns ? std::strtol(columns, &end, 10) : 0;
    // The whole text must be a number from 1 to 9999: "120" gives 120, while "80x", "0" and an
    // empty value give 0.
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

// The library's own mapping, so the name shown is the device it opened.
std::string port_device(int port) {
    char path[DEVICE_PATH_CAPACITY];
    bool bound = false;
    const std::string variable = "PRODUCTION_COM" + std::to_string(port);
    if (!port_device_path(port, path, sizeof path, &bound))
        return port < 1 ? "COM" + std::to_string(port) + " (numbers start at 1)"
                        : "$" + variable + " (longer than a device path may be)";
    if (!bound) return path;
    const char* source = std::getenv(source_variable(port).c_str());
    // Shown for a bound port as, say, "/dev/ttyUSB0 (the recipe's device for COM3)", or with the
    // variable's name in the parentheses when no source was recorded.
    return source && *source ? std::string(path) + " (" + source + "'s device for COM" + std::to_string(port) + ")"
                             : std::string(path) + " (" + variable + ")";
}

std::string port_problem(int port) {
    // The probe goes first: the line setup is blamed only when the device opens, is a terminal and
    // is not locked by another program.
    const std::string absent = port_absent(port);
    return absent.empty() ? port_device(port) +
                                " is there, but the library could not set it up as a serial line (115200 baud, "
                                "8 data bits, even parity, 1 stop bit)"
                          : absent;
}

std::string port_absent(int port) {
    char path[DEVICE_PATH_CAPACITY];
    const std::string shown = port_device(port);
    if (!port_device_path(port, path, sizeof path)) return "no device: " + shown;
    // Opened as the library opens it, without waiting for a carrier and
    // without becoming its controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = isatty(fd);
        // The library also locks the device, which binds root as well.
        const bool locked = terminal && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // Closing also drops the lock this test may just have taken, which leaves the device free
        // for the library.
        close(fd);
        if (locked) return "busy: another program holds " + shown + " (it is locked)";
        return terminal ? "" : shown + " is not a serial line";
    }
    // This is still the errno of open(): nothing was called since.
    switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:  // the other end of a pseudo-terminal is gone
            return "no device at " + shown;
        case EBUSY: return "busy: another program holds " + shown + " (it is opened exclusively)";
        case EACCES:
        case EPERM: return "permission denied on " + shown + " (the user needs read and write access, e.g. the dialout group)";
    }
    return shown + ": " + std::strerror(errno);
}

// A write to a dead worker then fails with EPIPE, which pump_input() takes to mean that the child
// went away.
void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

namespace {
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t stop_count = 0;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];

void on_stop_signal(int signal_number) {
    // The first signal stays the reason: SIGHUP, then SIGTERM, shows SIGHUP with a count of 2. The
    // count stops at 1000, so it cannot overflow.
    if (stop_signal == 0) stop_signal = signal_number;
    if (stop_count < 1000) stop_count = stop_count + 1;
}
}  // namespace

void begin_interrupt_watch() {
    // Cleared before the handler is installed, so that a signal arriving during the setup is not
    // wiped out.
    stop_signal = 0;
    stop_count = 0;
    struct sigaction watch {};
    watch.sa_handler = on_stop_signal;
    sigemptyset(&watch.sa_mask);
    watch.sa_flags = 0;  // no SA_RESTART: the run loop's poll returns at once
    for (size_t i = 0; i < 3; ++i) {
        sigaction(stop_signals[i], &watch, &saved_actions[i]);
        // A program started under nohup has SIGHUP ignored, for example; installing the handler is
        // how that is found out, and the old action goes straight back.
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

namespace {
bool keys_from_terminal = false;
termios saved_terminal{};
}  // namespace

void begin_key_input() {
    // Does nothing when already set up, or saved_terminal would be overwritten with the changed
    // settings and end_key_input() could not restore the real ones.
    if (keys_from_terminal || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    termios keys = saved_terminal;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With both at 0, a read returns at once with what has been typed, or with 0 bytes.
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
    // The limit is checked before each read of up to 64 bytes, so the result can reach 255 + 64 =
    // 319 bytes; further keys wait for the next call.
    while (keys.size() < 256 && poll(&in, 1, 0) > 0 && (in.revents & POLLIN)) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;  // end of input: no more keys
        keys.append(buffer, static_cast<size_t>(got));
    }
    return keys;
}

long process_id() { return static_cast<long>(getpid()); }

bool tie_to_parent(long parent) {
    // An ignored SIGPIPE is inherited across exec, so the worker sets the default itself, however
    // it was started.
    signal(SIGPIPE, SIG_DFL);
    // Killed the moment the parent ends, whichever way it ends.  The parent
    // may have ended before this call: then we were handed to another one.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // Compared only after the death signal is armed; the other way round, a parent ending between
    // the two steps would go unnoticed. A parent of 0 skips the comparison.
    return parent == 0 || static_cast<long>(getppid()) == parent;
}

}  // namespace prodstation::platform
