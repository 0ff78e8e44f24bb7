// prodstation's station and gang processes: what the display draws, how the
// host and its workers end together, and how a port is burned again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "background_process.h"
#include "harness.h"
#include "library_loader.h"
#include "pty_device.h"
#include "records/station_database.h"
#include "store.h"
#include "temp_folder.h"
#include "views/gang_view.h"
#include "views/terminal_text.h"
#include "workers/device_run.h"
#include "workers/gang.h"

using namespace prodstation;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

// The line a worker would print at the end of a good burn. It holds no apostrophe, which is what
// lets the test wrap it in single quotes for the shell's echo.
const char* const pass_result =
    R"({"type":"result","command":"burn","port":0,"class":"pass","result":0,"message":"PASS","steps":[{"step":"key1","outcome":"ok","ms":5,"event":0},{"step":"sn","outcome":"ok","ms":4,"event":12}],"ms":9})";

// Records the states the gang shows its observer.
struct recorder : gang_observer {
    // A copy, because the vector handed to on_start belongs to the gang, while the tests read the
    // states after run_gang has returned.
    std::vector<port_state> at_start;
    void on_start(const std::vector<port_state>& ports) override { at_start = ports; }
};

// Brackets the run between two clock readings. A shell that echoes a ready-made result stands in
// for the worker, so neither a chip nor the library is needed. A start time left at the clock's
// zero value would fall before `before` and fail.
TEST(Display, EveryPortsClockStartsWithTheGang) {
    recorder seen;
    const auto before = steady::now();
    run_gang({3, 4}, {step_id::key1, step_id::sn}, [](int) {
        return worker_launch{{"/bin/sh", "-c", std::string("echo '") + pass_result + "'"}, burn_job{}, 5};
    }, seen, 20);
    const auto after = steady::now();
    ASSERT_EQ(seen.at_start.size(), 2u);
    for (const auto& p : seen.at_start) {
        EXPECT_GE(p.started, before) << "COM" << p.port;
        EXPECT_LE(p.started, after) << "COM" << p.port;
        // The first step is timed from last_mark, so it has to begin at the same instant as the
        // port's own clock.
        EXPECT_EQ(p.last_mark, p.started) << "COM" << p.port;
    }
}

// A simulated chip in this process, bound as COM<port> for the library loaded
// here and for the programs started from here.
struct local_chip {
    chipsim::pty_device device;
    // Starts the device, scripts the replies and only then publishes the path, so a program that
    // finds the port finds it with its script in place. `replies` maps a command to its list of
    // actions, for example "burnkey1" to "delay:5000".
    explicit local_chip(int port, const std::map<std::string, std::string>& replies = {}) {
        std::string error;
        EXPECT_TRUE(device.start(error)) << error;
        for (const auto& [command, actions] : replies) {
            std::vector<chipsim::reply_action> parsed;
            EXPECT_TRUE(chipsim::parse_actions(actions, parsed, error)) << error;
            // The script goes in through with_model, the way these tests reach the chip model
            // while the device is running.
            device.with_model([&](chipsim::chip_model& m) { m.script(command, parsed); });
        }
        // Programs started later inherit this variable. The final 1 overwrites an old value, so a
        // test that builds a new chip on the same port for each row points the port at the new
        // device.
        setenv(("PRODUCTION_COM" + std::to_string(port)).c_str(), device.path().c_str(), 1);
    }
    // The command text of the frames the chip has received so far, in order. Tests compare this
    // list to prove what was sent and, just as important, what was not.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& f : device.frames()) out.push_back(f.command);
        return out;
    }
};

// The smallest job with both a key and a serial number. key[0] is key 1 and has two bytes, so the
// chip sees "burnkey 1 2". The block is 2 bytes of number plus 32 that follow it, 34 in total,
// which the chip sees as "burnsn 0 2 32". The three sn fields must agree with each other.
burn_job small_job(int port) {
    burn_job job;
    job.port = port;
    job.key[0] = {0x5a, 0xa5};
    job.sn_block = bytes(2 + 32, 0);
    job.sn_block[0] = 0x42;
    job.sn_block[1] = 0x43;
    job.sn_len = 2;
    job.sn_after = 32;
    return job;
}

// Runs a real burn in this process with a sink that throws on each event. The burn must still
// complete and return pass, with the lost reports mentioned in the message instead of an exception
// reaching the caller.
TEST(Callback, AThrowingSinkNeverUnwindsThroughTheLibrary) {
    production_library lib;
    std::string error;
    ASSERT_TRUE(lib.load(PRODUCTION_LIBRARY, error)) << error;
    struct row {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. The three rows
        // cover an exception with its own text, a standard one with a fixed text, and a thrown int
        // that has no what() to quote.
        void (*raise)();
        const char* why;
    } rows[] = {
        {"runtime_error", [] { throw std::runtime_error("sink broke"); }, "sink broke"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"not an exception", [] { throw 7; }, "unknown exception"},
    };
    for (const auto& r : rows) {
        local_chip chip(41);
        int calls = 0;
        const line_sink sink = [&](const nlohmann::json&) {
            // Counted before the throw, so the count shows that the sink is called again after it
            // has failed once.
            ++calls;
            r.raise();
        };
        device_result result;
        EXPECT_NO_THROW(result = run_burn(lib.api(), small_job(41), sink)) << r.name;
        // One event for the key and one for the serial number, the two steps of small_job.
        EXPECT_EQ(calls, 2) << r.name;
        // The device was burned in full, and the result says what was not reported.
        EXPECT_EQ(result.code, exit_code::pass) << r.name << ": " << result.message;
        // Both events failed, so the count is 2, while the reason quoted is that of the first one,
        // event 0.
        EXPECT_NE(result.message.find("2 progress event(s) could not be reported (first: event 0, " +
                                      std::string(r.why) + ")"),
                  std::string::npos)
            << r.name << ": " << result.message;
        // The chip's own memory is checked as well as the result. Its keys are numbered from 1, so
        // the job's key[0] is found at 1.
        chip.device.with_model([&](const chipsim::chip_model& m) {
            EXPECT_EQ(m.held().keys.at(1), (bytes{0x5a, 0xa5})) << r.name;
            EXPECT_TRUE(m.held().sn_burned) << r.name;
        });
    }
}

// The rows that output takes on a terminal `width` columns wide, following
// the control sequences the display uses.  A line that fills the last column
// is taken to wrap at once, as some consoles do.
struct screen {
    int width;
    // rows_used is the highest number of rows reached, not the current position, so moving the
    // cursor up to redraw does not lower it. wraps counts lines that ran into the last column.
    int row = 0, col = 0, rows_used = 0, wraps = 0;

    // Can be called repeatedly, as the cursor position is kept between calls. A control sequence
    // must arrive whole within one call, since a half-received one is not remembered.
    void feed(const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
                // Skips the parameters up to the final byte, which lies between 0x40 and 0x7e.
                // Control sequences other than F are passed over without moving the cursor, so
                // colours take no columns.
                size_t end = i + 2;
                while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
                if (end < text.size() && text[end] == 'F') {
                    // F moves up to the start of an earlier line, by one when no number is given.
                    // For "\x1b[3F" the parameter is the single character "3", so row drops by 3.
                    row -= end > i + 2 ? std::stoi(text.substr(i + 2, end - i - 2)) : 1;
                    col = 0;
                }
                // The loop's own increment then steps past the final byte. For an unfinished
                // sequence `end` is the text's size and the loop stops.
                i = end;
                continue;
            }
            // A newline also returns to column 0. Other characters take one column each, except
            // '\r', which is ignored, and UTF-8 continuation bytes (10xxxxxx), so a three-byte
            // block character counts once.
            if (text[i] == '\n') {
                ++row;
                col = 0;
            } else if (text[i] != '\r' && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++col == width) {
                // Reached when the character just counted filled the last column: with a width of
                // 80, the 80th character moves to the next row. A line may therefore have at most
                // 79 columns without counting as a wrap.
                ++row;
                col = 0;
                ++wraps;
            }
            // A row counts once something stands on it. "ab\n" uses one row although the cursor is
            // on the second, and "ab\ncd" uses two.
            rows_used = std::max(rows_used, row + (col > 0));
        }
    }
};

// Builds the state of a port with six steps, the first `finished` of them ok. `finished` may be 6
// at most, and must be below 6 for a port that is done without passing, because the step after the
// finished ones is then marked failed.
port_state sample_port(int port, size_t finished, bool done, exit_code code) {
    port_state p;
    p.port = port;
    p.started = p.last_mark = steady::now();
    p.done = done;
    p.result.code = code;
    p.result.ms = 1234;
    for (step_id s : {step_id::read_sn, step_id::key1, step_id::key2, step_id::chunk1, step_id::chunk2, step_id::sn})
        p.result.steps.push_back({s, step_status::not_run, -1, -1});
    for (size_t i = 0; i < finished; ++i) p.result.steps[i] = {p.result.steps[i].step, step_status::ok, 10, 0};
    // With finished = 3 and the chunk class, steps 0 to 2 are ok and steps[3], chunk 1, is the one
    // that failed.
    if (done && code != exit_code::pass) p.result.steps[finished].outcome = step_status::fail;
    return p;
}

// Draws one line per row at several widths. Parts of the line give way as the terminal narrows,
// down to only the port name at 20 columns, and the words list what must survive at each width.
// The percentages are finished steps out of six: 2 gives 33% and 3 gives 50%.
TEST(Display, GangLinesFitTheTerminalWidth) {
    const port_state running = sample_port(3, 2, false, exit_code::internal);  // in key 2
    const port_state failed = sample_port(4, 3, true, exit_code::chunk);      // chunk 1 failed
    const port_state passed = sample_port(255, 6, true, exit_code::pass);
    port_state settling = sample_port(5, 0, false, exit_code::internal);
    settling.settling = true;
    // A second and a half ahead, so that the remaining time still starts with "1." when the line
    // is drawn a moment later. The expected word leaves out the tenths for that reason.
    settling.settle_until = steady::now() + 1500ms;
    struct row {
        const port_state* port;
        int width;
        std::vector<const char*> words;
    } rows[] = {
        {&running, 200, {"COM3 ", "key 2", "[######", "---]", " 33%", "running 0.0"}},
        {&running, 80, {"COM3 ", "key 2", "[", " 33%", "running 0.0"}},
        {&running, 40, {"COM3 ", "key 2", " 33%", "running"}},
        {&failed, 80, {"COM4 ", "chunk 1", " 50%", "FAIL", "[chunk]"}},
        {&failed, 52, {"COM4 ", "chunk 1", " 50%", "FAIL", "[chunk]"}},
        {&passed, 100, {"COM255", "done", "[########################################]", "100%", "PASS", "1.23 s"}},
        {&passed, 20, {"COM255"}},
        {&settling, 80, {"COM5 ", "read serial number", "  0%", "settling 1."}},
    };
    for (const auto& r : rows) {
        const std::string line = gang_line(*r.port, r.width);
        // Strictly less than the width, since a line that fills the last column already wraps on
        // some consoles and would break redrawing in place.
        EXPECT_LT(terminal::columns(line), r.width) << r.width << ": " << line;
        for (const char* w : r.words) EXPECT_NE(line.find(w), std::string::npos) << r.width << ": " << line;
    }
}

// Plays a whole run into a string and replays it through `screen`. If a line wrapped, or the
// cursor moved up by the wrong number of rows, the output would use more rows than expected.
TEST(Display, RedrawsInPlaceAtAnyWidth) {
    for (int width : {24, 40, 60, 80, 100, 160}) {
        for (size_t ports : {1u, 3u}) {
            std::ostringstream out;
            // The view receives a function for the width rather than a number, so a test can
            // supply any width without a real terminal.
            auto view = make_view(view_kind::terminal, out, [width] { return width; });
            std::vector<port_state> states;
            for (size_t i = 0; i < ports; ++i) states.push_back(sample_port(static_cast<int>(3 + i), 0, false, exit_code::internal));
            view->on_start(states);
            for (size_t step = 0; step < 6; ++step) {
                for (auto& p : states) {
                    p.result.steps[step].outcome = step_status::ok;
                    // A time of five digits makes the text long, which is the harder case for the
                    // narrow widths.
                    p.result.steps[step].ms = 12345;
                    view->on_event(p, {{"type", "event"}});
                }
                // Events and ticks are mixed, as both may lead to a redraw.
                view->on_tick(states);
            }
            for (auto& p : states) {
                p.done = true;
                p.result.code = exit_code::entry_check;  // the longest class name
                view->on_done(p);
            }
            screen tty{width};
            tty.feed(out.str());
            // A single port gets a row per step: 1 title, 6 steps and 1 verdict make 8 rows.
            // Several ports get one row each, so three ports use 3.
            const int expected = ports == 1 ? 1 + 6 + 1 : static_cast<int>(ports);  // title, steps, verdict
            EXPECT_EQ(tty.wraps, 0) << width << " columns, " << ports << " port(s)";
            EXPECT_EQ(tty.rows_used, expected) << width << " columns, " << ports << " port(s)";
        }
    }
    // A width of 0 means the terminal does not know its size. Moving the cursor up would then be
    // guesswork, so not a single escape character may appear.
    std::ostringstream out;
    auto view = make_view(view_kind::terminal, out, [] { return 0; });
    view->on_start({sample_port(3, 0, false, exit_code::internal)});
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << "an unknown width gets plain lines";
}

struct finished_run {
    // Stays at -1 when the program could not be started at all, which no exit status can equal.
    int exit_code = -1;
    std::string output;  // standard output and error
};

// prodstation's arguments and our environment with `set` replacing what it
// names, ready for execve once forked.
struct command_line {
    // argv and envp point into these strings, so the vectors must not change after construction,
    // and the object must live until execve. A copy of the struct would still point into the
    // original.
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;

    // Does the allocating before the fork, which leaves the child with nothing to do but rearrange
    // descriptors and call execve.
    command_line(std::vector<std::string> arguments, const std::vector<std::string>& set) : args(std::move(arguments)) {
        args.insert(args.begin(), PRODSTATION_BIN);
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            // Compares up to and including the '='. For "TERM=xterm" that is the five characters
            // "TERM=", so a variable such as TERMINFO is kept.
            for (const auto& s : set) replaced |= std::strncmp(*e, s.c_str(), s.find('=') + 1) == 0;
            if (!replaced) env.push_back(*e);
        }
        for (const auto& s : set)
            if (s.back() != '=') env.push_back(s);  // "NAME=" only removes
        // The pointers are taken only once both vectors are complete. Adding a string afterwards
        // could move the others and leave the pointers dangling.
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        // execve finds the end of each list by its null pointer.
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// Runs prodstation with its standard output and error on a pseudo-terminal of
// `columns` columns (0: a terminal that does not know its size).
finished_run run_on_terminal(std::vector<std::string> args, unsigned short columns) {
    // COLUMNS is removed so that the width can come only from the pseudo-terminal, and TERM is
    // fixed so that the result does not depend on where the tests run.
    command_line command(std::move(args), {"COLUMNS=", "TERM=xterm"});
    finished_run r;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own detaches the child from the terminal the tests were started on.
        setsid();
        dup2(slave, 1);
        dup2(slave, 2);
        execve(command.argv[0], command.argv.data(), command.envp.data());
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffered output a second time. 127 marks a failed execve.
        _exit(127);
    }
    // While this process held the slave end, the read below would never see the terminal close and
    // would block for good.
    close(slave);
    char buffer[4096];
    // Drains the output before waiting for the child, which could otherwise block on a full
    // terminal buffer and never end.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // EIO: every holder of the terminal is gone
        r.output.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is mapped as shells do it: SIGKILL, number 9, becomes 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The in-process display tests cover the drawing; this one runs the real program on a
// pseudo-terminal, so that finding out the width is tested too. The same burn then runs on a
// terminal of unknown size and must fall back to plain lines.
TEST(Display, AGangOnATerminalTakesOneRowPerPort) {
    local_chip a(43), b(44);
    const std::vector<std::string> burn = {"burn", "--ports", "43,44", "--read-sn", "16", "--key1", "0102", "--sn", "4242"};
    const finished_run fitted = run_on_terminal(burn, 80);
    ASSERT_EQ(fitted.exit_code, 0) << fitted.output;
    // The summary comes after the live display and takes rows of its own, so it is cut off before
    // the rows are counted.
    const std::string display = fitted.output.substr(0, fitted.output.find("Summary:"));
    screen tty{80};
    tty.feed(display);
    EXPECT_EQ(tty.wraps, 0) << display;
    EXPECT_EQ(tty.rows_used, 2) << display;
    EXPECT_NE(display.find("100%"), std::string::npos) << display;

    const finished_run plain = run_on_terminal(burn, 0);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_EQ(plain.output.find('\x1b'), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("COM44: PASS"), std::string::npos) << plain.output;
}

// The processes whose parent is `parent`, and whether one still runs (a
// zombie has ended).
std::vector<long> children_of(pid_t parent) {
    // Reads the parent's id from each /proc/<pid>/stat. Entries without a readable stat line are
    // skipped, which also covers a process that ends during the scan. Zombies are included, and
    // the list is empty if /proc cannot be opened.
    std::vector<long> children;
    DIR* proc = opendir("/proc");
    for (dirent* e; proc && (e = readdir(proc));) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        // The program's name stands in parentheses and may itself hold spaces or a ')', so parsing
        // starts after the last one. The state and the parent's id are the next two fields.
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        char state = 0;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(std::atol(e->d_name));
    }
    if (proc) closedir(proc);
    return children;
}

// False once the process has ended, whether its entry is gone or it is still waiting to be reaped.
// In "123 (sh) S 1" the state is two characters after the last ')'.
bool running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return false;
    const char state = text[text.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

// Starts prodstation in a process group of its own, with `input` on its
// standard input, its output into out_fd and its errors into err_fd (-1: ours).
pid_t start_prodstation(const std::vector<std::string>& args, const std::string& input, int out_fd, int err_fd = -1) {
    // The input goes through a file rather than a pipe, so any length can be written before the
    // program starts without a reader. The file is unlinked at once and lives on only through its
    // descriptor.
    char path[] = "/tmp/station_process_job_XXXXXX";
    const int in = mkstemp(path);
    if (in < 0 || write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    // The child's standard input shares this descriptor's offset. Without the rewind it would
    // start reading at the end and find nothing.
    lseek(in, 0, SEEK_SET);
    unlink(path);
    std::vector<std::string> all = {PRODSTATION_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The group lets a test signal the station through the negative process id, as a terminal does
    // with Ctrl-C, without hitting the test process itself.
    harness::own_group_with_default_signals(attributes);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    return pid;
}

// The wait status once pid has ended, or -1 after the timeout (it is killed then).
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls every 10 ms, since waitpid has no timeout of its own. pid must be a child of this
    // process that has not been waited for yet.
    for (const auto until = steady::now() + timeout; steady::now() < until; std::this_thread::sleep_for(10ms)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // A wait status is never negative here, so -1 cannot be mistaken for one. The child has been
    // killed and reaped, so a hung program does not outlive its test.
    return -1;
}

// The job a worker reads from its standard input. The 16-byte read comes on top of small_job's two
// steps, so a complete run sends three commands: getsn, burnkey and burnsn.
std::string worker_job(int port) {
    burn_job job = small_job(port);
    job.read_sn_len = 16;
    job.library = PRODUCTION_LIBRARY;
    return job_to_json(job).dump();
}

// SIGKILL cannot be caught, so the gang gets no chance to stop its workers and they must notice
// its death by themselves. The key's reply is held back for 5 s, which keeps each worker in the
// middle of its burn meanwhile.
TEST(Workers, DieWithTheGangWhenItIsKilled) {
    const std::vector<int> ports = {45, 46, 47, 48};
    std::vector<std::unique_ptr<local_chip>> chips;
    for (int port : ports) chips.push_back(std::make_unique<local_chip>(port, std::map<std::string, std::string>{{"burnkey1", "delay:5000"}}));
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t gang = start_prodstation({"burn", "--ports", "45-48", "--key1", "01", "--sn", "4242"}, "", null);
    close(null);
    ASSERT_GT(gang, 0);
    // Every worker is inside its burn, waiting for the key's late reply.
    for (auto& chip : chips) EXPECT_TRUE(chip->device.wait_for_frames(1, 10s));
    // Must be taken while the gang is alive. Once it dies, the orphans get another parent and
    // could no longer be found through it.
    const std::vector<long> workers = children_of(gang);
    EXPECT_EQ(workers.size(), ports.size());

    ASSERT_EQ(kill(gang, SIGKILL), 0);
    waitpid(gang, nullptr, 0);
    const auto killed = steady::now();
    std::vector<long> alive = workers;
    // The workers are not children of this process, so waitpid cannot be used and /proc is polled
    // instead. One second is well short of the 5 s delay, so a worker that merely finished its
    // burn would not pass for one that stopped.
    while (!alive.empty() && steady::now() - killed < 1s) {
        std::this_thread::sleep_for(10ms);
        alive.erase(std::remove_if(alive.begin(), alive.end(), [](long pid) { return !running(pid); }), alive.end());
    }
    EXPECT_TRUE(alive.empty()) << alive.size() << " worker(s) outlived the gang by a second";
    // Clears away survivors after a failure so that they do not disturb later tests.
    for (long pid : alive) kill(static_cast<pid_t>(pid), SIGKILL);
}

// Starts the same worker twice with a different --parent. The second row names a process that does
// exist but did not start the worker, so the check has to compare with the real parent and not
// just ask whether the process is alive.
TEST(Workers, AWorkerWhoseParentIsGoneSendsNothing) {
    struct row {
        const char* name;
        long parent;
        int exit_code;
        size_t frames;
    } rows[] = {
        {"its parent", static_cast<long>(getpid()), 0, 3},  // getsn, burnkey, burnsn
        {"another process", static_cast<long>(getppid()), static_cast<int>(exit_code::worker), 0},
    };
    for (const auto& r : rows) {
        local_chip chip(49);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t worker = start_prodstation({"worker", "--parent", std::to_string(r.parent)}, worker_job(49), null);
        close(null);
        const int status = wait_for_exit(worker, 10s);
        ASSERT_TRUE(WIFEXITED(status)) << r.name << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), r.exit_code) << r.name;
        EXPECT_EQ(chip.commands().size(), r.frames) << r.name;
    }
}

TEST(Workers, AWorkerStopsAtItsFirstWriteIntoAClosedPipe) {
    local_chip chip(50);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // With the only reading end closed before the worker starts, its first write is certain to
    // fail, whatever the timing.
    close(out[0]);
    // Started with SIGPIPE ignored, as a gang ignores it.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across a program start, which is what is being reproduced
    // here. The old setting is restored right after the spawn, so the rest of the tests run as
    // before.
    sigaction(SIGPIPE, &ignore, &before);
    const pid_t worker = start_prodstation({"worker", "--parent", std::to_string(getpid())}, worker_job(50), out[1]);
    sigaction(SIGPIPE, &before, nullptr);
    close(out[1]);
    const int status = wait_for_exit(worker, 5s);
    ASSERT_NE(status, -1) << "the worker did not stop";
    // Dying of SIGPIPE shows that the worker put the signal's default action into effect; had it
    // stayed ignored, the write would only have returned an error.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_EQ(chip.commands(), std::vector<std::string>{"getsn 16"}) << "nothing is sent after the read it could not report";
}

// Reads until the end of the file or an error. On a pipe the end comes only when no writer is
// left, so a caller must first close its own copy of the writing end.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// One JSON value per line. A missing file gives an empty list, and a line that is not JSON throws,
// which fails the test.
std::vector<nlohmann::json> log_records(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// Each row stops a run of two ports, one already finished and one stuck in a chosen step. It then
// checks the error text, the summary, the log record and the chip, which must agree on how far the
// stuck device got.
TEST(Interrupt, AStoppedRunLogsEveryUnfinishedDevice) {
    struct row {
        const char* name;
        int signal;
        bool to_group;  // as the terminal sends Ctrl-C
        const char* slow_command;
        // Counts the command being waited on: getsn and burnkey make 2, and getsn, burnkey and
        // burnsn make 3.
        size_t frames_when_stopped;
        std::vector<std::string> outcomes;  // read_sn, key1, sn
        const char* words;
    } rows[] = {
        {"Ctrl-C", SIGINT, true, "burnkey1", 2, {"ok", "interrupted", "not_run"},
         "interrupted by SIGINT (Ctrl-C) in key 1 (done: read serial number)"},
        {"SIGTERM", SIGTERM, false, "burnsn", 3, {"ok", "ok", "interrupted"},
         "interrupted by SIGTERM in serial number (done: read serial number, key 1); the serial number may already be "
         "burned"},
    };
    const harness::temp_folder folder("station_process");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    for (const auto& r : rows) {
        local_chip quick(51), slow(52, {{r.slow_command, "delay:5000"}});
        const std::string log = dir + "/" + r.name + ".jsonl";
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const pid_t station = start_prodstation({"--log", log, "burn", "--ports", "51,52", "--read-sn", "16", "--key1",
                                                 "01", "--sn", "4242"},
                                                "", out[1], err[1]);
        // With these copies closed, the pipes end when the station and its workers do, and
        // read_all can return.
        close(out[1]);
        close(err[1]);
        ASSERT_GT(station, 0);
        // The slow chip has received the command whose reply is delayed, so the signal lands
        // inside that step and not between two steps.
        ASSERT_TRUE(slow.device.wait_for_frames(r.frames_when_stopped, 10s)) << r.name;
        ASSERT_TRUE(quick.device.wait_for_frames(3, 10s)) << r.name;
        std::this_thread::sleep_for(300ms);  // the quick port's result reaches the gang
        // Taken before the signal, as the workers can no longer be found through the station once
        // it has ended.
        const std::vector<long> workers = children_of(station);
        const auto stopped = steady::now();
        // A negative id sends the signal to the whole process group, so the workers may receive it
        // as well as the station.
        ASSERT_EQ(kill(r.to_group ? -station : station, r.signal), 0);
        const int status = wait_for_exit(station, 10s);
        // The slow reply takes 5 s, so ending within 3 s shows that the station did not wait for
        // it.
        EXPECT_LT(steady::now() - stopped, 3s) << r.name;
        const std::string errors = read_all(err[0]), output = read_all(out[0]);
        close(out[0]);
        close(err[0]);
        ASSERT_TRUE(WIFEXITED(status)) << r.name << ": status " << status << "\n" << errors;
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(exit_code::interrupted)) << r.name << "\n" << errors;
        EXPECT_NE(errors.find(std::string("prodstation: COM52: ") + r.words), std::string::npos) << r.name << "\n" << errors;
        // Cut short, not failed: said so, and counted apart.
        EXPECT_NE(output.find("COM52: INTERRUPTED [interrupted, exit 14]"), std::string::npos) << r.name << "\n" << output;
        EXPECT_NE(output.find("Summary: 1 of 2 ports passed, 1 interrupted\n  COM51  PASS"), std::string::npos)
            << r.name << "\n" << output;
        EXPECT_EQ(output.find("FAIL"), std::string::npos) << r.name << "\n" << output;

        const auto records = log_records(log);
        ASSERT_EQ(records.size(), 2u) << r.name;
        // Sorted by port, so the test does not depend on the order in which the two records were
        // written.
        std::map<int, nlohmann::json> by_port;
        for (const auto& rec : records) by_port[rec["port"].get<int>()] = rec;
        EXPECT_EQ(by_port[51]["class"], "pass") << r.name;
        const auto& stopped_record = by_port[52];
        EXPECT_EQ(stopped_record["class"], "interrupted") << r.name;
        EXPECT_EQ(stopped_record["exit_code"], 14) << r.name;
        EXPECT_EQ(stopped_record["message"], r.words) << r.name;
        // The same three numbers that the chip sees in "burnsn 0 2 32".
        EXPECT_EQ(stopped_record["sn_counts"], nlohmann::json({0, 2, 32})) << r.name;
        EXPECT_EQ(stopped_record["sn_block"].get<std::string>().substr(0, 4), "4243") << r.name;
        EXPECT_EQ(stopped_record["sn_read"], "101112131415161718191a1b1c1d1e1f") << r.name;
        ASSERT_EQ(stopped_record["steps"].size(), r.outcomes.size()) << r.name;
        for (size_t i = 0; i < r.outcomes.size(); ++i)
            EXPECT_EQ(stopped_record["steps"][i]["outcome"], r.outcomes[i]) << r.name << ", step " << i;

        // Nothing ran on after the stop.
        for (long pid : workers) EXPECT_FALSE(running(pid)) << r.name << ": worker " << pid;
        // Gives a stray command time to arrive. The count must then still be what it was at the
        // signal.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(slow.commands().size(), r.frames_when_stopped) << r.name;
    }
}

// Real time: each row's first burn waits out the 8 s key limit in a worker, since only that makes a late reply.
TEST(Settle, APortThatTimedOutSettlesAndReadsFirstBeforeItIsBurnedAgain) {
    // The key 1 of the first burn gets no reply within its limit; a reply to
    // it (B S N OK) then arrives late, either soon after the host gave up or
    // only when the next burn's first command reaches the chip, as from a
    // chip still busy with the old command.  The chip refuses the next key 1.
    const bytes late_ok = {'B', 'S', 'N', 0xAA};
    // Each row burns the same port twice. The commands list covers both burns, so the first
    // "burnkey 1 2" is the one that timed out. The first row shows the danger: with no settle time
    // the late OK is taken as the answer to the second key command, and a key the chip refused
    // counts as a pass.
    struct row {
        const char* name;
        double settle;
        bool late_at_next_command;  // else half a second after the first burn
        exit_code second;
        std::vector<std::string> commands;
        const char* words;
    } rows[] = {
        {"without the rule the late reply passes the next burn", 0, true, exit_code::pass,
         {"burnkey 1 2", "burnkey 1 2", "burnsn 0 2 32"}, "PASS"},
        {"a reply within the settle time is discarded", 2, false, exit_code::key,
         {"burnkey 1 2", "getsn 2", "burnkey 1 2"}, "key 1 failed"},
        {"a reply after the settle time fails the read", 2, true, exit_code::read_sn, {"burnkey 1 2", "getsn 2"},
         "because the port's previous burn failed on a reply limit"},
    };
    // The gang runs in this process, so the workers are told that this process is their parent;
    // with another id they would send nothing.
    const auto launch = [](int port) {
        burn_job job = small_job(port);
        job.library = PRODUCTION_LIBRARY;
        return worker_launch{{PRODSTATION_BIN, "worker", "--parent", std::to_string(getpid())}, job, 60};
    };
    for (const auto& r : rows) {
        // The first key command is never answered and the next one is refused. The reply to getsn
        // is held back, so in the last row the injected late reply reaches the host before the
        // chip's own answer.
        local_chip chip(53, {{"burnkey1", "silent,status:0x00@300"}, {"getsn", "delay:300"}});
        // The settle times are shared by the whole process, which is how the second run_gang knows
        // what the first one left behind.
        port_settles().set_seconds(r.settle);
        recorder first_seen, second_seen;
        const auto first = run_gang({53}, {step_id::key1, step_id::sn}, launch, first_seen, 20)[0];
        const auto first_ended = steady::now();
        ASSERT_EQ(first.code, exit_code::key) << r.name << ": " << first.message;
        // Confirms that the burn failed by waiting out the limit and not for some quicker reason,
        // which would leave nothing to settle.
        ASSERT_GE(first.steps[0].ms, 8000) << r.name;
        // Runs beside the second burn, since the late reply must arrive while run_gang is blocking
        // this thread.
        std::thread late([&] {
            // Frame 1 is the first burn's key, so frame 2 is the first command of the second burn.
            if (r.late_at_next_command) chip.device.wait_for_frames(2, 20s);
            else std::this_thread::sleep_for(500ms);
            chip.device.inject(late_ok);
        });
        const auto second = run_gang({53}, {step_id::key1, step_id::sn}, launch, second_seen, 20)[0];
        // The thread uses this row's chip and must have ended before the chip is destroyed.
        late.join();
        EXPECT_EQ(second.code, r.second) << r.name << ": " << second.message;
        EXPECT_NE(second.message.find(r.words), std::string::npos) << r.name << ": " << second.message;
        EXPECT_EQ(chip.commands(), r.commands) << r.name;
        ASSERT_EQ(second_seen.at_start.size(), 1u);
        const port_state& waiting = second_seen.at_start[0];
        EXPECT_EQ(waiting.settling, r.settle > 0) << r.name;
        if (r.settle > 0) {
            // The step list passed in starts with key 1, so a read in front of it was added
            // because the port had to settle.
            EXPECT_EQ(waiting.result.steps.front().step, step_id::read_sn) << r.name;
            // Measured from just after the first run returned, slightly later than the settle time
            // began. For 2 seconds the result must therefore lie above 1.5 and not above 2.
            const double waited = std::chrono::duration<double>(waiting.settle_until - first_ended).count();
            EXPECT_GT(waited, r.settle - 0.5) << r.name;
            EXPECT_LE(waited, r.settle) << r.name;
        }
        // What a burn leaves behind: a pass or a quick refusal needs no settling.
        steady::time_point until;
        EXPECT_FALSE(port_settles().pending(53, until)) << r.name;
    }
    // The setting outlives this test, so it is set to 2 seconds again for those that follow.
    port_settles().set_seconds(2);
}

// A second station on a port that a burn holds is refused as busy, whoever
// runs it (root included), and sends nothing; the burn goes on.
TEST(Port, ASecondStationIsRefusedWhileABurnHoldsThePort) {
    // A late reply keeps the first burn on the port long enough for the second station to start
    // and be refused.
    local_chip chip(55, {{"burnkey1", "delay:2000"}});
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t burn = start_prodstation({"burn", "--port", "55", "--key1", "01", "--sn", "4242"}, "", out[1]);
    close(out[1]);
    ASSERT_GT(burn, 0);
    ASSERT_TRUE(chip.device.wait_for_frames(1, 10s));  // inside key 1
    const auto second = harness::run_process({PRODSTATION_BIN, "read-sn", "--port", "55"}, {}, 30s);
    EXPECT_EQ(second.exit_code, static_cast<int>(exit_code::port)) << second.errors;
    EXPECT_NE(second.errors.find("COM55 did not open (result -2): busy: another program holds"), std::string::npos)
        << second.errors;
    const int status = wait_for_exit(burn, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << read_all(out[0]);
    close(out[0]);
    // Only the burn's own two commands: the refused station did not get its getsn onto the line.
    EXPECT_EQ(chip.commands(), (std::vector<std::string>{"burnkey 1 1", "burnsn 0 2 32"}));
}

// The station answers a worker's chip from its database, and the chip in the
// slot may change while it waits: the number was given to the chip read, and
// only that chip may be burned with it.
TEST(Gate, AChipSwappedWhileTheStationDecidesIsNotBurned) {
    // Loaded here because the test plays the station and signs the serial number itself; the
    // worker loads its own copy from the job's library path.
    production_library lib;
    std::string error;
    ASSERT_TRUE(lib.load(PRODUCTION_LIBRARY, error)) << error;
    const bytes first = {0xc0, 0xff, 0xee, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bytes second = {0xc0, 0xff, 0xee, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    struct row {
        const char* name;
        // Runs between the worker's first read and the station's answer, the moment at which a
        // chip could be exchanged.
        std::function<void(chipsim::chip_model&)> while_waiting;
        exit_code code;
        std::vector<std::string> commands;  // the identity is read again right before the burn
        const char* words;
        // How the pool must stand afterwards. The one number taken is either burned or given back,
        // so the two add up to 1 in each row.
        uint64_t burned, released;
    } rows[] = {
        {"the same chip", [](chipsim::chip_model&) {}, exit_code::pass,
         {"getsn 16", "getsn 16", "burnkey 1 2", "burnsn 0 2 32"}, "PASS", 1, 0},
        {"another chip", [&](chipsim::chip_model& m) { m.set_serial_number(second); }, exit_code::read_sn,
         {"getsn 16", "getsn 16"}, "chip c0ffee02000000000000000000000002 is there instead", 0, 1},
        {"no chip", [](chipsim::chip_model& m) { m.script("getsn", {{chipsim::reply_kind::silent}}); },
         exit_code::read_sn, {"getsn 16", "getsn 16"}, "no chip answers any more", 0, 1},
    };
    for (const auto& r : rows) {
        const harness::temp_folder folder("station_gate");
        ASSERT_TRUE(folder.ok()) << folder.error();
        // Each row has a folder and database of its own, so the pool counts start from zero.
        const std::string db_path = folder.path() + "/line.db";
        store::store_error e;
        store::pool_info pool;
        ASSERT_TRUE(store::open_store(db_path, {}, e)->add_pool({"lot", 1000, 1999, sn_format::bcd, 4, ""}, pool, e))
            << e.message;
        station_database db;
        station_db_options options;
        options.target = db_path;
        options.station = "st1";
        options.pool = "lot";
        failure f;
        std::string notes;
        ASSERT_TRUE(db.open(options, f, notes)) << f.message;

        local_chip chip(54);
        chip.device.with_model([&](chipsim::chip_model& m) { m.set_serial_number(first); });
        burn_job job = small_job(54);
        job.read_sn_len = 16;
        job.ask_station = true;
        job.library = PRODUCTION_LIBRARY;
        // Plays the station's side of the gang. It holds only references, so the database,
        // library, job, row and device must outlive the run.
        struct deciding_station : gang_observer {
            station_database& db;
            const production_api& api;
            const burn_job& job;
            const row& r;
            chipsim::pty_device& device;
            deciding_station(station_database& d, const production_api& a, const burn_job& j, const row& rw,
                    chipsim::pty_device& dev)
                : db(d), api(a), job(j), r(rw), device(dev) {}
            // Takes a number for the chip that was read, signs it, exchanges the chip and only
            // then returns "go". The number is thus bound to the first chip in the database when
            // the worker looks at the slot again.
            nlohmann::json on_ready(const port_state& p, const std::string& chip) override {
                nlohmann::json answer = db.answer(p.port, chip);
                bytes sn, block;
                std::string error;
                EXPECT_TRUE(parse_hex(answer.value("sn", std::string()), sn, error)) << answer.dump();
                // Room for the number and the 32 bytes after it: two bytes of number give a block
                // of 34, as in small_job.
                block.assign(sn.size() + 32, 0);
                uint32_t length = static_cast<uint32_t>(block.size());
                EXPECT_EQ(api.sign(sn.data(), block.data(), static_cast<uint32_t>(sn.size()), &length), 0);
                device.with_model(r.while_waiting);
                return {{"type", "go"}, {"sn_block", to_hex(block)}, {"pool", "lot"}};
            }
            // Recording the result is what settles the number's fate, so that the pool counts
            // below can be checked.
            void on_done(const port_state& p) override {
                std::string error;
                EXPECT_TRUE(db.record(p.result, job, error)) << error;
            }
        } gate(db, lib.api(), job, r, chip.device);
        const auto result = run_gang({54}, job.steps(), [&](int) {
            return worker_launch{{PRODSTATION_BIN, "worker", "--parent", std::to_string(getpid())}, job, 60, true};
        }, gate)[0];
        // Closed before the file is opened again, so the counts below come from what was stored.
        db.close();
        EXPECT_EQ(result.code, r.code) << r.name << ": " << result.message;
        EXPECT_NE(result.message.find(r.words), std::string::npos) << r.name << ": " << result.message;
        EXPECT_EQ(chip.commands(), r.commands) << r.name;
        // Even after a swap the result names the chip that was read first, the one the number was
        // given to.
        EXPECT_EQ(result.sn_read, to_hex(first)) << r.name;

        auto kept = store::open_store(db_path, {}, e);
        ASSERT_TRUE(kept && kept->get_pool("lot", pool, e)) << e.message;
        EXPECT_EQ(pool.burned, r.burned) << r.name;
        EXPECT_EQ(pool.released, r.released) << r.name << ": a number never sent goes back to the pool";
        EXPECT_EQ(pool.reserved + pool.void_count, 0u) << r.name;
        // The query must succeed for both chips, but only the first may have a pass on record, and
        // only when the burn went through. A swapped-in chip must never appear as passed.
        for (const bytes& id : {first, second}) {
            store::passed_info passed;
            ASSERT_TRUE(kept->passed_record(to_hex(id), passed, e)) << e.message;
            EXPECT_EQ(passed.passed, r.code == exit_code::pass && id == first) << r.name << ": " << to_hex(id);
        }
    }
}

// Runs prodstation as a user that is not root (root opens a port that
// another program holds exclusively), with COM<port> bound to `device`.
finished_run run_unprivileged(std::vector<std::string> args, int port, const std::string& device) {
    command_line command(std::move(args), {"PRODUCTION_COM" + std::to_string(port) + "=" + device});
    int err[2];
    finished_run r;
    if (pipe2(err, O_CLOEXEC) != 0) return r;
    // Asked before the fork. When the tests already run as an ordinary user, there is nothing to
    // give up and the child skips the step.
    const bool root = geteuid() == 0;
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once the user id is changed, the process may no longer change its
        // groups. A failure ends the child with 126, so it cannot go on as root and is told apart
        // from a failed execve, 127.
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        dup2(err[1], 1);
        dup2(err[1], 2);
        execve(command.argv[0], command.argv.data(), command.envp.data());
        _exit(127);
    }
    close(err[1]);
    r.output = read_all(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The device end of a pseudo-terminal, standing for a serial port.
struct pty_port {
    // Must stay open as long as the path is in use, because the device disappears when the master
    // end is closed.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string path;
    pty_port() {
        char name[128] = {};
        // The path is set only if each step succeeded, so an empty path means that no port could
        // be made, which is what the test asserts on.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
            path = name;
    }
    ~pty_port() { close(master); }
};

// Four ways for an open to fail, each tried with a read and with a burn. They share exit code and
// result number, so the wording is the only thing that tells an operator what to look for.
TEST(Port, AFailedOpenSaysWhy) {
    const harness::temp_folder folder("station_process");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string& dir = folder.path();
    // The program runs as another user, who must be able to enter the folder. Otherwise the
    // missing and the plain file would both be reported as a permission problem.
    chmod(dir.c_str(), 0755);
    const std::string missing = dir + "/nothing-here", plain = dir + "/plain-file";
    std::ofstream(plain) << "not a port";
    chmod(plain.c_str(), 0666);
    // Another program holds this one, as the library does, exclusively.
    pty_port held, locked;
    ASSERT_FALSE(held.path.empty());
    ASSERT_FALSE(locked.path.empty());
    chmod(held.path.c_str(), 0666);
    const int holder = open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // From here on, further opens by users other than root fail as busy, although the file mode
    // would allow them.
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    // With no permission bits left, an ordinary user's open is denied before exclusive use comes
    // into question.
    chmod(locked.path.c_str(), 0);
    struct row {
        std::string device, words;
    } rows[] = {
        {missing, "no device at " + missing + " (PRODUCTION_COM60)"},
        {held.path, "busy: another program holds " + held.path + " (PRODUCTION_COM60)"},
        {locked.path, "permission denied on " + locked.path + " (PRODUCTION_COM60)"},
        {plain, plain + " (PRODUCTION_COM60) is not a serial line"},
    };
    for (const auto& r : rows) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"read-sn", "--port", "60"}, {"burn", "--port", "60", "--sn", "4242"}}) {
            const finished_run run = run_unprivileged(command, 60, r.device);
            EXPECT_EQ(run.exit_code, static_cast<int>(exit_code::port)) << command[0] << ": " << run.output;
            EXPECT_NE(run.output.find("COM60 did not open (result -2): " + r.words), std::string::npos)
                << command[0] << ": " << run.output;
        }
    }
    // Kept open until the loop is done, since the exclusive hold on the port ends with the
    // descriptor.
    close(holder);
}

}  // namespace
