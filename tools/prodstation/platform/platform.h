// The little that differs between Linux and Windows: worker processes with
// pipes, the append-only log file, the terminal and the port's device name.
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

// An append-only file: each append is one write of the whole text at the end
// of the file, forced to the disk before it returns.
class append_file {
public:
    append_file() = default;
    ~append_file();
    append_file(const append_file&) = delete;
    append_file& operator=(const append_file&) = delete;

    bool open(const std::string& path, std::string& error);
    bool is_open() const;
    // True when the file does not end in a line feed (a write torn by a power loss).
    bool ends_mid_line();
    bool append(const std::string& text, std::string& error);

private:
    std::string path_;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

std::string self_path();
// Binds COM<port> to a device for this process and its workers (what the
// library opens); `source` names where the device came from ("the recipe"),
// and messages about the port name it.  False with the reason where ports
// are not bound so.
bool bind_port_device(int port, const std::string& device, const std::string& source, std::string& error);
// This computer's name: the station's name when none is given.
std::string host_name();
// Standard output is an interactive terminal that takes ANSI control sequences.
bool stdout_is_terminal();
// Columns of the terminal on standard output; 0 when unknown.
int terminal_width();
// Rows of that terminal; 0 when unknown.
int terminal_height();
// What COM<port> opens here, for messages.
std::string port_device(int port);
// After the library failed to open COM<port>: why, as far as this system
// tells (no device there, busy with another program, permission denied, not a
// serial line).
std::string port_problem(int port);
// Empty when COM<port>'s device is there now and is a serial line; else why not.
std::string port_absent(int port);
// A parent must survive writing to a worker that died.
void ignore_broken_pipes();
// While watched, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and
// the console's close) only note that the run is to stop; the run loop acts on
// it.  A signal that this process was started ignoring stays ignored.  On
// Windows the console's close waits (up to 4.5 s of the 5 the system gives)
// until the watch ends, so that the records are written first.
void begin_interrupt_watch();
void end_interrupt_watch();
// What asked the run to stop ("SIGINT (Ctrl-C)"), or nullptr.
const char* interrupt_requested();
// How many stop requests came since the watch began: a continuous station
// finishes its burns on the first and interrupts them on the second.
int interrupt_count();

// Keys the operator pressed, without waiting: on a terminal each key as it is
// pressed (no echo, no Enter needed, "\n" for Enter); otherwise the
// characters written to standard input.  begin_key_input() sets the terminal
// up and end_key_input() puts it back.
void begin_key_input();
void end_key_input();
std::string read_keys();

// This process's id, as a worker is told its parent's.
long process_id();
// Ties a worker to its parent: it dies with it (and a write into a closed
// pipe ends it), and leaves Ctrl-C to it.  False when the parent, if named
// (not 0), is already gone.
bool tie_to_parent(long parent);

}  // namespace prodstation::platform
