// Who this process is, and whether another process of this host still
// lives: what a session of an SQLite station is tied to.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "sql.h"

namespace prodstation::store::detail {

namespace {

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter and start time (clock ticks since boot) of a process,
// from /proc/<pid>/stat; false when there is no such process.
bool proc_stat(int64_t pid, char& state, std::string& start) {
    const std::string line = read_first_line("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields after the name: state is the 3rd of the line, starttime the 22nd.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3) state = field.empty() ? '?' : field[0];
        if (index == 22) {
            start = field;
            return true;
        }
    }
    return false;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

}  // namespace

process_identity this_process() {
    process_identity p;
    p.host = host_name();
    p.pid = getpid();
    char state = '?';
    std::string start;
    proc_stat(p.pid, state, start);
    p.start = read_first_line("/proc/sys/kernel/random/boot_id") + "/" + start;
    return p;
}

liveness local_liveness(const process_identity& p) {
    const process_identity self = this_process();
    if (p.host != self.host) return liveness::unknown;
    const size_t slash = p.start.find('/');
    if (slash == std::string::npos || p.start.compare(0, slash, self.start, 0, self.start.find('/')) != 0)
        return liveness::dead;  // the host has rebooted since
    if (p.pid <= 0 || (kill(static_cast<pid_t>(p.pid), 0) != 0 && errno == ESRCH)) return liveness::dead;
    char state = '?';
    std::string start;
    if (!proc_stat(p.pid, state, start) || state == 'Z' || state == 'X') return liveness::dead;
    return start == p.start.substr(slash + 1) ? liveness::alive : liveness::dead;  // else the pid was reused
}

}  // namespace prodstation::store::detail
