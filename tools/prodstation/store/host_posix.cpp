// Who this process is, and whether another process of this host still
// lives: what a session of an SQLite station is tied to; and why a file
// cannot be opened.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/host.h"
#include "platform/processes.h"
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

}  // namespace

process_identity this_process() {
    process_identity p;
    p.host = platform::host_name("unknown");
    p.pid = static_cast<int64_t>(platform::process_id());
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

namespace {

std::string user_name() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "uid " + std::to_string(geteuid());
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool read_only_mount(const std::string& path) {
    struct statvfs fs {};
    return statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace

std::string why_unopenable(const std::string& path, bool write) {
    const std::string folder = folder_of(path);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? "there is no folder " + folder : "the folder " + folder + " cannot be reached";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (access(folder.c_str(), X_OK) != 0) return user_name() + " may not enter the folder " + folder;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return path + " is a folder, not a database file";
    if (!exists) {
        if (!write) return "there is no database " + path + " (a station makes it on first use)";
        if (read_only_mount(folder)) return folder + " is on a read-only file system";
        if (access(folder.c_str(), W_OK) != 0) return user_name() + " may not create files in " + folder;
        return "";
    }
    if (access(path.c_str(), R_OK) != 0) return user_name() + " may not read " + path;
    if (write) {
        if (read_only_mount(path)) return path + " is on a read-only file system";
        if (access(path.c_str(), W_OK) != 0)
            return user_name() + " may not write " + path + " (commands that only read, such as report, need not)";
        if (access(folder.c_str(), W_OK) != 0)
            return user_name() + " may not create files in " + folder + ", where the database keeps its -wal and "
                                                                      "-shm files beside it";
        return "";
    }
    // Reading a database in write-ahead-log mode goes through its -shm file,
    // which must be there or be made.
    const bool shm = access((path + "-shm").c_str(), F_OK) == 0 && access((path + "-wal").c_str(), F_OK) == 0;
    if (!shm && (read_only_mount(folder) || access(folder.c_str(), W_OK) != 0))
        return "reading it needs its files " + path + "-wal and " + path + "-shm, which are missing, and " +
               user_name() + " may not create them in " + folder +
               ": open it once with a station of this version (it keeps them), or give write access to the folder";
    return "";
}

}  // namespace prodstation::store::detail
