// Test harness: a simulated chip on a pseudo-terminal, bound as COMn for a
// host program that runs natively on Linux or under Wine.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pty_device.h"

namespace harness {

struct process_result {
    int exit_code = -1;
    bool timed_out = false;
    std::vector<std::string> lines;  // stdout, line by line
    std::string errors;              // stderr
    std::chrono::steady_clock::time_point ended;
};

// Runs argv with extra environment variables, collecting its output; kills it
// after the timeout.
process_result run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           std::chrono::seconds timeout);

// Where a host program runs.
struct target {
    std::string name;     // linux, win64, win32
    std::string bin_dir;  // holds the host programs and the library
    bool under_wine = false;

    std::string program(const std::string& base) const { return bin_dir + "/" + base + (under_wine ? ".exe" : ""); }
    // The argv that runs program `base` with `args`: under Wine, through wine.
    std::vector<std::string> command(const std::string& base, const std::vector<std::string>& args) const;
    // The environment it runs with: under Wine, the tests' own prefix.
    std::map<std::string, std::string> environment() const;
    // A path of this machine as the target's programs name it: under Wine,
    // on drive Z:.
    std::string path(const std::string& native) const;
};

// The three targets; a Windows one only when its build tree exists.
std::vector<target> all_targets();
target find_target(const std::string& name);
bool target_built(const target& t, std::string& why);
// Built, and under Wine with its prefix made: its programs can run.
bool target_ready(const target& t, std::string& why);

// A private Wine prefix inside the build tree, created once.
class wine_prefix {
public:
    static wine_prefix& instance();
    bool ensure(std::string& error);
    const std::string& path() const { return prefix_; }
    std::map<std::string, std::string> environment() const;

private:
    wine_prefix();
    std::string root_, prefix_;
};

// A COM number of the Wine prefix, taken from a pool with a lock file so
// that parallel tests never share a port, and mapped to a device path.
class wine_com_port {
public:
    wine_com_port() = default;
    wine_com_port(const wine_com_port&) = delete;
    wine_com_port& operator=(const wine_com_port&) = delete;
    ~wine_com_port();  // unmaps and frees the number
    // Takes a free number and makes it name `device` (a pseudo-terminal, or a link to one).
    bool map(const std::string& device, std::string& error);
    int number() const { return number_; }

private:
    int number_ = 0;
    int lock_fd_ = -1;
};

// A simulated chip bound to a COM number for one host run (under Wine a
// wine_com_port; on Linux COM7 through PRODUCTION_COM7).
class bound_device {
public:
    explicit bound_device(const target& t);
    ~bound_device();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    chipsim::pty_device& device() { return device_; }
    int com() const { return com_; }
    // Runs a host program of the target with these steps.
    process_result run(const std::string& program, const std::vector<std::string>& steps,
                       std::chrono::seconds timeout = std::chrono::seconds(120));
    // The same on a terminal of `width` columns and `height` rows (a tmux pane;
    // under Wine the program's console is that terminal).  `lines` is what the
    // terminal showed once the program ended, scrollback included, without the
    // empty rows below; `errors` says why it could not run.
    process_result run_on_terminal(const std::string& program, const std::vector<std::string>& steps, int width,
                                   int height, std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    void command_line(const std::string& program, const std::vector<std::string>& steps,
                      std::vector<std::string>& argv, std::map<std::string, std::string>& env) const;

    target target_;
    chipsim::pty_device device_;
    wine_com_port wine_port_;
    int com_ = 0;
    std::string error_;
};

// The result line of a step ("readsn -3 ms=1204 data=..."), parsed.
struct step_line {
    std::string name;
    long long rc = 0;
    long long ms = 0;
    long long cpu_ms = 0;  // dll_host only
    std::string data;
};
std::vector<step_line> step_lines(const process_result& r);
// Progress events seen by callback a (or b), in order.
std::vector<int> events(const process_result& r, char callback = 'a');
std::vector<long long> event_times(const process_result& r);

// The names of the targets that all_targets() gives.
std::vector<std::string> target_names();

}  // namespace harness
