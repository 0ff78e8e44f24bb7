#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace prodstation::platform {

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
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closing = true;  // the child went away; its exit status tells
            break;
        }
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
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        close(in[1]);
        close(out[0]);
        impl_->pid = -1;
        return false;
    }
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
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
    if (r != impl_->pid) return false;
    impl_->reaped = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

void wait_for_output(const std::vector<child_process*>& children, int timeout_ms) {
    std::vector<pollfd> fds;
    for (auto* c : children)
    {
        if (c->impl_->out_fd >= 0) fds.push_back({c->impl_->out_fd, POLLIN, 0});
        // Room for the child's input matters only while some waits to go.
        if (c->impl_->in_fd >= 0 && !c->impl_->input.empty()) fds.push_back({c->impl_->in_fd, POLLOUT, 0});
    }
    if (fds.empty()) {
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    poll(fds.data(), fds.size(), timeout_ms);
}

std::string self_path() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("prodstation");
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

void forget_environment(const std::string& name) { unsetenv(name.c_str()); }

long process_id() { return static_cast<long>(getpid()); }

bool tie_to_parent(long parent) {
    signal(SIGPIPE, SIG_DFL);
    // Killed the moment the parent ends, whichever way it ends.  The parent
    // may have ended before this call: then we were handed to another one.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    return parent == 0 || static_cast<long>(getppid()) == parent;
}

}  // namespace prodstation::platform
