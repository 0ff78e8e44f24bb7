/*
 * Starts a program with its output going to two files, then signals it, polls it or waits for it
 * by process id. The child leads its own process group, so a negative process id reaches its
 * helpers as well. A child can be reaped only once: when running() sees the end it keeps the
 * status and sets reaped_, and wait() uses that status instead of asking again. wait() and stop()
 * both reset the object.
 */
#include "background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace harness {

void own_group_with_default_signals(posix_spawnattr_t& attributes) {
    // A shell without job control starts background jobs with SIGINT ignored,
    // and an ignored signal stays ignored across exec: the program under test
    // must meet the operator's Ctrl-C however the tests were started.
    sigset_t by_default;
    sigemptyset(&by_default);
    sigaddset(&by_default, SIGINT);
    sigaddset(&by_default, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &by_default);
    // The default signals and the group set here take effect only with their flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means the child's own id becomes the group id, which kill(-pid_) relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
}

bool background_process::start(const std::vector<std::string>& given, const std::map<std::string, std::string>& env,
                               const std::string& files, const std::string& input) {
    out_ = files + ".out";
    err_ = files + ".err";
    std::vector<std::string> all = given;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited variable that env also names is left out, so the child sees one value, the
        // caller's.
        if (!env.count(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of all and env_strings, so neither vector may change
    // before the spawn.
    for (auto& a : all) argv.push_back(a.data());
    for (auto& e : env_strings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    own_group_with_default_signals(attributes);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
}

process_result background_process::wait(std::chrono::seconds timeout) {
    process_result r;
    int status = status_;
    for (const auto until = std::chrono::steady_clock::now() + timeout; !reaped_;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() > until) {
            r.timed_out = true;
            // The group is killed first and the leader reaped after: until then its id can't pass
            // to another process.
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Forgotten once reaped, so a later signal can't hit a stranger with the same id.
    pid_ = -1;
    reaped_ = false;
    // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.lines = split_lines(read_text(out_));
    r.errors = read_text(err_);
    r.ended = std::chrono::steady_clock::now();
    return r;
}

process_result background_process::kill_it() {
    if (!reaped_) kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(10));
}

void background_process::signal(int number) {
    if (pid_ > 0 && !reaped_) kill(pid_, number);
}

void background_process::signal_group(int number) {
    if (pid_ > 0 && !reaped_) kill(-pid_, number);
}

bool background_process::running() {
    if (pid_ <= 0 || reaped_) return false;
    // Keeps the status for wait(), as the system gives it out only once.
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
}

std::vector<std::string> background_process::output_so_far() const { return split_lines(read_text(out_)); }

void background_process::stop() {
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    reaped_ = false;
}

background_process::~background_process() { stop(); }

}  // namespace harness
