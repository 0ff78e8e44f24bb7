/*
 * Runs host programs natively or under Wine, against a simulated chip on a pseudo-terminal, and
 * turns what they print into results that tests can check. A bound_device starts the chip and
 * gives it a COM number; command_line then builds the argv and environment from the target, and
 * run or run_on_terminal launches them. Launches go through run_process, tmux and the Wine tools
 * included, and the parsers at the end read its output lines. Test processes share one Wine prefix
 * and one pool of COM numbers, guarded by lock files. The prefix must have been made with ensure
 * before a Wine program runs, which target_ready and wine_com_port::map both see to.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

extern char** environ;

namespace harness {
namespace {

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty `from` would match forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then finds no further slash and
    // makes the whole path. The result of mkdir is not looked at, since existing parents are the
    // usual case.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
        if (at == std::string::npos) break;
    }
}

// Holds an flock for the scope.
class file_lock {
public:
    // Blocks until the other holder lets go. O_CLOEXEC matters because programs are started while
    // the lock is held: a Wine process that inherited the descriptor and lived on would keep the
    // lock.
    explicit file_lock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    // Closing the descriptor releases the lock. The file stays, so that later holders lock the
    // same one.
    ~file_lock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

}  // namespace

namespace {

// One start, without the second try that run_process adds. The exit code stays -1 when the program
// could not be started.
process_result run_once(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        std::chrono::seconds timeout) {
    process_result result;
    // Keyed by name, so a variable from `env` replaces the inherited one instead of standing
    // beside it as a duplicate.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // These hold pointers into env_strings and argv_copy, so neither may change between here and
    // the spawn.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // The child gets only the copies that dup2 puts on 1 and 2, which do not carry the
    // close-on-exec flag. A write end leaked into another child would hold back the end of file
    // that the read loop waits for.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A program that reads its input sees end of file at once instead of waiting on the tests'
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child, so that the kill of -pid at the timeout
    // also reaches the processes it started in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawnp returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.errors = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    // Ends when both pipes reach end of file, which needs every write end closed: the parent's
    // own, closed above, and those of any descendant still holding one. Both pipes are read
    // together, since a program blocked on a full stderr would never finish its stdout.
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        // Zero is a timeout and -1 may be an interrupting signal; either way the loop goes back
        // and works out the time left.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(f.fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                f.fd = -1;
                --open_pipes;
            } else {
                (f.fd == out_pipe[0] ? out : result.errors).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.ended = std::chrono::steady_clock::now();
    // The shell's convention for a signal: a run killed at its timeout by SIGKILL, 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           std::chrono::seconds timeout) {
    process_result result = run_once(argv, env, timeout);
    // Now and then, on a loaded machine, Wine fails to start a program and
    // ends with 1 before the program's first instruction: saying nothing (its
    // loader's errors are silenced) or only that its launcher could not start
    // it.  Our programs always say something of their own when they fail, so
    // such a start is made again once, and said.
    const bool not_started =
        result.errors.empty() || result.errors.find("ShellExecuteEx failed") != std::string::npos;
    if (!argv.empty() && argv[0] == "wine" && result.exit_code == 1 && result.lines.empty() && not_started) {
        std::cerr << "harness: wine did not start " << (argv.size() > 1 ? argv[1] : "") << " (exit 1"
                  << (result.errors.empty() ? ", nothing said" : ": " + result.errors) << "); running it again\n";
        // The second run has the full timeout again, and its result stands whatever it is.
        result = run_once(argv, env, timeout);
    }
    return result;
}

std::vector<std::string> target::command(const std::string& base, const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (under_wine) argv.push_back("wine");
    argv.push_back(program(base));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::map<std::string, std::string> target::environment() const {
    return under_wine ? wine_prefix::instance().environment() : std::map<std::string, std::string>{};
}

std::string target::path(const std::string& native) const {
    // "/tmp/a" becomes "Z:\tmp\a"; the path must be absolute to mean the same place.
    return under_wine ? "Z:" + replace_all(native, "/", "\\") : native;
}

std::vector<target> all_targets() {
    std::vector<target> targets = {{"linux", PRODUCTION_LINUX_BIN, false}};
    if (std::strlen(PRODUCTION_WIN64_DIR) > 0) targets.push_back({"win64", std::string(PRODUCTION_WIN64_DIR) + "/bin", true});
    if (std::strlen(PRODUCTION_WIN32_DIR) > 0) targets.push_back({"win32", std::string(PRODUCTION_WIN32_DIR) + "/bin", true});
    return targets;
}

target find_target(const std::string& name) {
    for (const auto& t : all_targets())
        if (t.name == name) return t;
    // An unknown name gives a target with an empty name and folder, which callers have to check
    // for.
    return {};
}

bool target_built(const target& t, std::string& why) {
    for (const char* program : {"dll_host", "port_probe"}) {
        if (!exists(t.program(program))) {
            why = t.program(program) + " is missing: build the " + t.name + " preset first";
            return false;
        }
    }
    const std::string library = t.bin_dir + (t.under_wine ? "/production.dll" : "/libproduction.so");
    if (!exists(library)) {
        why = library + " is missing";
        return false;
    }
    return true;
}

bool target_ready(const target& t, std::string& why) {
    // The order keeps the slow making of the prefix for targets that are built, and a native
    // target never touches Wine.
    return target_built(t, why) && (!t.under_wine || wine_prefix::instance().ensure(why));
}

wine_prefix::wine_prefix() : root_(PRODUCTION_WINE_ROOT), prefix_(root_ + "/prefix") {}

wine_prefix& wine_prefix::instance() {
    static wine_prefix prefix;
    return prefix;
}

// run_once lays these over the inherited variables, so a developer's own WINEPREFIX or DISPLAY
// does not reach the tests.
std::map<std::string, std::string> wine_prefix::environment() const {
    return {{"WINEPREFIX", prefix_},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            // No Mono or Gecko installer prompts, no desktop integration.
            {"WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe="},
            {"DISPLAY", ""}};
}

bool wine_prefix::ensure(std::string& error) {
    // Makes the root for the lock below, and the ports folder where wine_com_port::map keeps its
    // lock files.
    make_dirs(root_ + "/ports");
    file_lock lock(root_ + "/prefix.lock");
    if (exists(prefix_ + "/.ready")) return true;
    // Without the marker an earlier attempt did not finish, so what it left is thrown away. The
    // lock keeps other test processes waiting meanwhile.
    run_process({"rm", "-rf", prefix_}, {}, std::chrono::seconds(60));
    const auto boot = run_process({"wineboot", "-i"}, environment(), std::chrono::seconds(300));
    // dosdevices is where wine_com_port::map puts its links, so a prefix without it is of no use.
    if (boot.exit_code != 0 || !exists(prefix_ + "/dosdevices")) {
        error = "wineboot failed (" + std::to_string(boot.exit_code) + "): " + boot.errors;
        return false;
    }
    // Waits for the Wine server to exit, which is when it has saved the registry, before the
    // prefix is declared ready.
    run_process({"wineserver", "-w"}, environment(), std::chrono::seconds(60));
    // Made last, so that its presence means that all steps above were gone through.
    const int marker = ::open((prefix_ + "/.ready").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);
    return true;
}

bool wine_com_port::map(const std::string& device, std::string& error) {
    auto& wine = wine_prefix::instance();
    if (!wine.ensure(error)) return false;
    const std::string ports = std::string(PRODUCTION_WINE_ROOT) + "/ports";
    // Tries 101 to 254 and stops at the first number whose lock it gets.
    for (int n = 101; n < 255 && number_ == 0; ++n) {
        const std::string lock_path = ports + "/com" + std::to_string(n) + ".lock";
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        // An flock belongs to the open file, so two ports in one process also get different
        // numbers. The kernel drops it when its holder dies, so a crashed test does not use up a
        // number.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        lock_fd_ = fd;
        number_ = n;
    }
    if (number_ == 0) {
        error = "no free COM number";
        return false;
    }
    // A holder that crashed leaves its link behind, and symlink refuses an existing name. Holding
    // the lock means that no running test still uses the old link.
    const std::string name = wine.path() + "/dosdevices/com" + std::to_string(number_);
    ::unlink(name.c_str());
    if (::symlink(device.c_str(), name.c_str()) != 0) {
        error = "cannot link " + name + " to " + device + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

wine_com_port::~wine_com_port() {
    // The link goes before the lock: once the lock is free, another test may take the number, and
    // its new link would be the one removed.
    if (number_) ::unlink((wine_prefix::instance().path() + "/dosdevices/com" + std::to_string(number_)).c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bound_device::bound_device(const target& t) : target_(t) {
    if (!device_.start(error_)) return;
    if (!t.under_wine) {
        device_.set_line_reset(false);
        // A fixed number is enough here: the device path travels in the environment of the one
        // program started, so parallel tests can all use COM7.
        com_ = 7;
        return;
    }
    if (wine_port_.map(device_.path(), error_)) com_ = wine_port_.number();
}

// Runs before the members are destroyed, so the chip stops while its COM number is still held.
bound_device::~bound_device() { device_.stop(); }

void bound_device::command_line(const std::string& program, const std::vector<std::string>& steps,
                                std::vector<std::string>& argv, std::map<std::string, std::string>& env) const {
    env = target_.environment();
    if (!target_.under_wine) env["PRODUCTION_COM" + std::to_string(com_)] = device_.path();
    std::vector<std::string> args;
    // With COM number 101, a step "open {com}" becomes "open 101".
    for (const auto& s : steps) args.push_back(replace_all(s, "{com}", std::to_string(com_)));
    argv = target_.command(program, args);
}

process_result bound_device::run(const std::string& program, const std::vector<std::string>& steps,
                                 std::chrono::seconds timeout) {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    command_line(program, steps, argv, env);
    return run_process(argv, env, timeout);
}

namespace {
// The screen of one tmux pane that runs argv; `vanished` when tmux itself went
// away before the program ended.
process_result screen_of(const std::vector<std::string>& tmux, const std::vector<std::string>& argv, int width,
                         int height, std::chrono::seconds timeout, bool& vanished) {
    auto tmux_command = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tmux.begin(), tmux.end());
        return run_process(args, {}, std::chrono::seconds(30));
    };
    // The pane's shell tells the program's end on a line of its own and stays,
    // so that the screen can be read as the program left it.
    const std::string end_mark = "program ended: ";
    // The last "sh" is the script's $0 and argv follows as "$@", so the arguments need no quoting.
    // The bare echo puts the mark at the start of a line even when the program left its last one
    // unfinished.
    std::vector<std::string> start = {"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                                      "-s", "run", "sh", "-c", "\"$@\"; echo; echo \"" + end_mark + "$?\"; exec sleep 3600",
                                      "sh"};
    start.insert(start.end(), argv.begin(), argv.end());
    process_result result = tmux_command(start);
    vanished = false;
    if (result.exit_code != 0) {
        result.errors = "tmux did not start (" + std::to_string(result.exit_code) + "): " + result.errors;
        return result;
    }
    result = {};
    // Assumed until the mark is seen; a run that never shows it keeps exit code -1.
    result.timed_out = true;
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         result.timed_out && !vanished && std::chrono::steady_clock::now() < deadline;) {
        ::usleep(100 * 1000);
        // The two dashes ask for everything from the start of the scrollback to the end of the
        // screen. Each look replaces the lines of the one before.
        const auto shown = tmux_command({"capture-pane", "-p", "-t", "run", "-S", "-", "-E", "-"});
        vanished = shown.exit_code != 0;
        result.lines.clear();
        for (const auto& line : shown.lines) {
            if (line.rfind(end_mark, 0) == 0) {
                result.exit_code = std::atoi(line.c_str() + end_mark.size());
                result.timed_out = false;
                break;
            }
            result.lines.push_back(line);
        }
    }
    result.ended = std::chrono::steady_clock::now();
    // The empty line before the mark, and any below the last text.
    while (!result.lines.empty() && result.lines.back().find_first_not_of(' ') == std::string::npos)
        result.lines.pop_back();
    // Also frees the socket and the session name "run", which the next attempt uses again.
    tmux_command({"kill-server"});
    return result;
}
}  // namespace

process_result bound_device::run_on_terminal(const std::string& program, const std::vector<std::string>& steps,
                                             int width, int height, std::chrono::seconds timeout) {
    // env sets the variables inside the pane, since tmux itself is started without them.
    std::vector<std::string> argv = {"env"};
    std::vector<std::string> inner;
    std::map<std::string, std::string> env;
    command_line(program, steps, inner, env);
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.insert(argv.end(), inner.begin(), inner.end());
    // A socket of its own for each process and COM number keeps parallel tests off each other's
    // server, and /dev/null keeps the user's tmux configuration out.
    const std::vector<std::string> tmux = {"tmux", "-L", "harness-" + std::to_string(::getpid()) + "-" + std::to_string(com_),
                                           "-u", "-f", "/dev/null"};
    // tmux's server now and then exits while a Wine program starts in its pane
    // (tmux 3.3a, Wine 8): that run tells nothing of the program, so it is run again.
    process_result result;
    bool vanished = true;
    // Only a vanished server leads to another attempt, each with the full timeout; a program that
    // times out or a tmux that does not start is reported at once.
    for (int attempt = 0; attempt < 3 && vanished; ++attempt) {
        result = screen_of(tmux, argv, width, height, timeout, vanished);
        if (vanished) result.errors = "the tmux server went away before the program ended";
    }
    return result;
}

// Fields after the name and code may come in any order, and unknown ones are ignored. A line whose
// second word is not a number keeps its name but gets code 0 and no fields, as the failed read
// stops the stream.
std::vector<step_line> step_lines(const process_result& r) {
    std::vector<step_line> steps;
    for (const auto& line : r.lines) {
        if (line.rfind("event ", 0) == 0) continue;
        std::istringstream in(line);
        step_line s;
        in >> s.name >> s.rc;
        for (std::string field; in >> field;) {
            if (field.rfind("ms=", 0) == 0) s.ms = std::stoll(field.substr(3));
            if (field.rfind("cpu=", 0) == 0) s.cpu_ms = std::stoll(field.substr(4));
            if (field.rfind("data=", 0) == 0) s.data = field.substr(5);
        }
        steps.push_back(s);
    }
    return steps;
}

std::vector<int> events(const process_result& r, char callback) {
    std::vector<int> codes;
    const std::string prefix = std::string("event ") + callback + " ";
    // For callback a, "event a 5 t=120" gives 5: stoi stops at the space.
    for (const auto& line : r.lines)
        if (line.rfind(prefix, 0) == 0) codes.push_back(std::stoi(line.substr(prefix.size())));
    return codes;
}

// Takes the events of both callbacks in the order printed; "event a 5 t=120" gives 120, and an
// event without a time is left out.
std::vector<long long> event_times(const process_result& r) {
    std::vector<long long> times;
    for (const auto& line : r.lines) {
        const auto at = line.find(" t=");
        if (line.rfind("event ", 0) == 0 && at != std::string::npos) times.push_back(std::stoll(line.substr(at + 3)));
    }
    return times;
}

std::vector<std::string> target_names() {
    std::vector<std::string> names;
    for (const auto& t : all_targets()) names.push_back(t.name);
    return names;
}

}  // namespace harness
