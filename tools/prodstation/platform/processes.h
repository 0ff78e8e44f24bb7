// Worker processes: a child fed through one pipe and read through another,
// the wait on several at once, and a worker's tie to its parent.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace prodstation::platform {

// A child process fed `input` on its standard input and read through a pipe
// on its standard output; its standard error is the parent's.  It dies with
// this process: on Linux through tie_to_parent() in the child, on Windows
// through a job object that is closed when this process ends.
class child_process {
public:
    child_process();
    ~child_process();  // kills and reaps a child that is still running
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // With keep_input_open, the child's standard input stays open after
    // `input` for what send() adds, until close_input().
    bool start(const std::vector<std::string>& argv, const std::string& input, std::string& error,
               bool keep_input_open = false);
    // Queues more text for the child's standard input; never blocks.
    void send(const std::string& text);
    // The child reads end of file once it has taken what was queued.
    void close_input();
    // Appends whatever output is ready, without blocking; false once the
    // child's output is closed and drained.
    bool read_some(std::string& out);
    bool output_open() const;
    void kill();
    // True once the child has ended, with its exit status (or -1 when it was
    // killed by a signal), without blocking.
    bool poll_exit(int& status);

    struct impl;
    friend void wait_for_output(const std::vector<child_process*>& children, int timeout_ms);

private:
    std::unique_ptr<impl> impl_;
};

// Waits until one of the children has output (or closed it), or timeout_ms.
void wait_for_output(const std::vector<child_process*>& children, int timeout_ms);

// This program's own file, which a parent starts again as its workers.
std::string self_path();
// A parent must survive writing to a worker that died.
void ignore_broken_pipes();
// Drops a variable from this process's environment, so that the workers it
// starts from now on do not inherit it (a secret it has read).
void forget_environment(const std::string& name);
// This process's id, as a worker is told its parent's.
long process_id();
// Ties a worker to its parent: it dies with it (and a write into a closed
// pipe ends it), and leaves Ctrl-C to it.  False when the parent, if named
// (not 0), is already gone.
bool tie_to_parent(long parent);

}  // namespace prodstation::platform
