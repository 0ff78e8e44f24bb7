// A program started in the background, in a process group of its own, its
// output into files: a station or a fixture that a test stops as an
// operator would.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "text_files.h"

namespace harness {

// Spawn attributes for a program under test: a process group of its own (so
// it can be signalled whole) and SIGINT and SIGTERM at their defaults.
void own_group_with_default_signals(posix_spawnattr_t& attributes);

class background_process {
public:
    background_process() = default;
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;
    ~background_process();  // kills the group of one still running

    // argv[0] is the program (looked up in PATH without a slash); its output goes to `files`.out and `files`.err,
    // its standard input is /dev/null unless `input` names a file.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& files, const std::string& input = "/dev/null");
    // Its result once it ends (killed, with its group, after the timeout).
    process_result wait(std::chrono::seconds timeout);
    // SIGKILL to the program alone, as a power cut or the OOM killer would.
    process_result kill_it();
    // Kills its group and reaps it, when it still runs.
    void stop();
    // A signal to the program alone (SIGINT: as Ctrl-C in its terminal would, without its group).
    void signal(int number);
    // A signal to its whole group, as a terminal's Ctrl-C goes to its foreground group.
    void signal_group(int number);
    bool running();
    pid_t pid() const { return pid_; }
    // What it has written to its standard output so far.
    std::vector<std::string> output_so_far() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;  // running() saw it end
    int status_ = 0;
    std::string out_, err_;
};

}  // namespace harness
