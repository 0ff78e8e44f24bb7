/*
 * Keeps a fixed row of child processes and moves each from started to ended. The owner calls wait
 * and then take in a loop: wait sleeps until there is something to read, take hands out lines,
 * enforces deadlines and reports ends. A member counts as running until its exit has been seen and
 * its output has closed, so its last lines come before its end. stop_all is the short way out, and
 * reports no ends.
 */
#include "workers/worker_set.h"

#include "job/job.h"
#include "workers/protocol.h"

namespace prodstation {

worker_set::worker_set(size_t count) : members_(count) {
    // A worker that died must not take the station with it through its pipe.
    platform::ignore_broken_pipes();
}

bool worker_set::start(size_t i, const std::vector<std::string>& argv, const std::string& input,
                       bool keep_input_open, std::string& error) {
    member& m = members_[i];
    // Clears what an earlier run left in this place: partial output, exit status and deadline. A
    // deadline must therefore be set after start, not before.
    m = member{};
    m.process = std::make_unique<platform::child_process>();
    // On failure running stays false, so the loops pass this member over.
    if (!m.process->start(argv, input, error, keep_input_open)) return false;
    m.running = true;
    return true;
}

// Only asks for the end; the member runs on in the set's books until take has seen it finish.
void worker_set::kill(size_t i) {
    if (members_[i].running) members_[i].process->kill();
}

void worker_set::wait(int timeout_ms) {
    std::vector<platform::child_process*> running;
    for (auto& m : members_)
        if (m.running) running.push_back(m.process.get());
    platform::wait_for_output(running, timeout_ms);
}

void worker_set::drain(size_t i, const line_sink& take) {
    read_worker_lines(*members_[i].process, members_[i].pending,
                      [&](const nlohmann::json& line) { take(i, line); });
}

void worker_set::take(clock::time_point now, const line_sink& take, const end_sink& ended) {
    for (size_t i = 0; i < members_.size(); ++i) {
        member& m = members_[i];
        if (!m.running) continue;
        drain(i, take);
        if (!m.exited) m.exited = m.process->poll_exit(m.exit_status);
        // A worker already seen to exit is not marked late, and past_deadline keeps the kill from
        // being repeated on each round.
        if (!m.exited && !m.past_deadline && now > m.deadline) {
            m.process->kill();
            m.past_deadline = true;
        }
        // An exit alone is not the end: the pipe may still hold the result line.
        if (!m.exited || m.process->output_open()) continue;
        drain(i, take);
        // Cleared before the callback, so `ended` finds the member stopped and may start it again.
        m.running = false;
        ended(i);
    }
}

void worker_set::stop_all(std::chrono::milliseconds grace, const line_sink& take) {
    // All are killed before any is waited for, so they share one grace period instead of using it
    // up in turn.
    for (auto& m : members_)
        if (m.running) m.process->kill();
    for (const auto until = clock::now() + grace; clock::now() < until;) {
        std::vector<platform::child_process*> open;
        for (size_t i = 0; i < members_.size(); ++i) {
            member& m = members_[i];
            if (!m.running) continue;
            drain(i, take);
            if (!m.exited) m.exited = m.process->poll_exit(m.exit_status);
            if (!m.exited || m.process->output_open()) open.push_back(m.process.get());
        }
        if (open.empty()) break;
        // Short waits let exits be polled and the grace checked even when nothing is written.
        platform::wait_for_output(open, 20);
    }
    for (auto& m : members_) m.running = false;
}

std::string worker_start_words(int port, const std::string& error) {
    return "COM" + std::to_string(port) + ": " + error;
}

// all_reported picks the blame: the deadline when every step had reported, else the device or its
// driver.
std::string worker_deadline_words(int port, double deadline_s, bool all_reported) {
    return "COM" + std::to_string(port) + " did not finish within its deadline of " + seconds_text(deadline_s) +
           "; its worker was stopped " +
           (all_reported ? "after every step had reported, before it gave its result "
                           "(the deadline cut the run short, not the device)"
                         : "(the device or its driver hangs)");
}

std::string worker_exit_words(int port, int exit_status) {
    return "COM" + std::to_string(port) + ": the worker ended without a result (exit status " +
           std::to_string(exit_status) + ")";
}

void read_worker_lines(platform::child_process& process, std::string& pending,
                       const std::function<void(const nlohmann::json&)>& take) {
    process.read_some(pending);
    // With pending holding one whole line and half of the next, the first is taken and the half
    // stays until its newline arrives.
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        nlohmann::json line;
        const bool ours = decode_line(pending.substr(0, eol), line);
        pending.erase(0, eol + 1);
        if (ours) take(line);  // anything else is not ours: ignored
    }
}

}  // namespace prodstation
