/*
 * Drives PostgreSQL's own programs as child processes to create, start, stop, freeze and replicate
 * a throw-away cluster, and queries it through libpq. start and start_standby both begin with
 * make_folder, which settles the programs, the folder and the user and forks the watchdog; they
 * then fill the data folder and go through start_listening to restart. Programs run through run,
 * which logs to commands.log, while the server writes server.log; a failed program's message
 * quotes the ends of both. running_ decides whether stop and crash have anything to do.
 */
#include "postgres_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace pgtest {

namespace {

// A file that cannot be read gives an empty text, so error messages can use this without a check.
std::string tail_of(const std::string& path, size_t bytes = 2000) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Every live process whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names such as "self" or "meminfo", so only the process folders go on.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the program's name in parentheses, which may itself hold spaces and
        // parentheses, so reading starts after the last ')'. "42 (postgres: a) S 7" leaves " S 7":
        // state S, parent 7. A process that ended meanwhile gives an empty line and is passed
        // over.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

// A port on 127.0.0.1 that nothing listens on now.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind lets the kernel choose a port and getsockname reads it back. The
    // result is 0 when one of the calls fails. The port is free again after the close, so another
    // process can take it before the server does.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace

// Folder names are compared as numbers, so 16 beats 9, which a comparison as text would turn
// round. A version without both programs is passed over, and a missing parent folder gives an
// empty string through `ec` instead of a throw.
std::string postgres_server::bin_dir() {
    std::string best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > best_version && access((bin + "/initdb").c_str(), X_OK) == 0 &&
            access((bin + "/pg_ctl").c_str(), X_OK) == 0) {
            best = bin;
            best_version = version;
        }
    }
    return best;
}

// The server stops first; then closing the pipe tells the watchdog to finish. Where a start failed
// halfway and running_ is false, the watchdog still ends the postmaster that the pid file names.
// An empty dir_ means that make_folder got no folder, so there is nothing to undo.
postgres_server::~postgres_server() {
    if (dir_.empty()) return;
    std::string ignored;
    if (running_) stop(ignored);
    if (watchdog_fd_ >= 0) close(watchdog_fd_);
    if (watchdog_ > 0) {
        int status;
        for (int i = 0; i < 100 && waitpid(watchdog_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The loop waits up to 100 times 20 ms, 2 s. If it already reaped the watchdog, waitpid
        // now gives -1, not 0, so no signal goes to a process id that may have been reused.
        if (waitpid(watchdog_, &status, WNOHANG) == 0) {
            kill(watchdog_, SIGKILL);
            waitpid(watchdog_, &status, 0);
        }
    }
}

// The pipe carries no data: the test process holds the write end, and the child's read ends only
// when the last copy of it is closed, by the destructor or by the death of the process. O_CLOEXEC
// keeps the programs started by run from holding a copy. If the pipe or the fork fails, watchdog_
// stays -1 and the server runs without one.
void postgres_server::start_watchdog() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own session, so that a test runner killing the test's process
        // group leaves it to clean up.
        setsid();
        // With its own copy of the write end open, the child would never read end of file.
        close(fds[1]);
        // Lets go of the test's output, so that a runner reading it through a pipe does not wait
        // for the watchdog.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char byte;
        while (read(fds[0], &byte, 1) > 0) {
        }
        // End of file: the test process (and every child it forked) is gone.
        const pid_t postmaster = postmaster_pid();
        // SIGQUIT is PostgreSQL's immediate shutdown. The postmaster is not a child of this
        // process, so waitpid cannot watch it; signal 0 asks whether it still exists, for up to
        // 500 times 20 ms, 10 s.
        if (postmaster > 0 && kill(postmaster, SIGQUIT) == 0)
            for (int i = 0; i < 500 && kill(postmaster, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        // _exit skips the exit handlers and static destructors copied from the test process, which
        // would otherwise act on its servers from here.
        _exit(0);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return;
    }
    watchdog_fd_ = fds[1];
    watchdog_ = pid;
}

// True only when the program exits with 0 in time. `argv` starts with the program and ends with
// nullptr; `args_log` is just its name in messages.
bool postgres_server::run(const std::string& program, const std::string& args_log, const char* const* argv,
                          int timeout_s, std::string& error) {
    const std::string log = dir_ + "/commands.log";
    const pid_t pid = fork();
    if (pid < 0) {
        error = "fork: " + std::string(std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // Opened before the change of user; the descriptor stays usable after it.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // Groups first and user last, because a process that has given up root may no longer
        // change its groups. The message shows the raw wait status, so exit code 126 here appears
        // as 126 * 256 = 32256, and 127 after a failed execv as 32512.
        if (as_other_user_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        execv(program.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    // Polled rather than waited for, so that the deadline can end a program that hangs.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            error = args_log + ": no end within " + std::to_string(timeout_s) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    error = args_log + " failed (status " + std::to_string(status) + "):\n" + tail_of(log) + "\n" +
            tail_of(dir_ + "/server.log");
    return false;
}

bool postgres_server::make_folder(std::string& error) {
    bin_ = bin_dir();
    if (bin_.empty()) {
        error = "no PostgreSQL server under /usr/lib/postgresql/*/bin (Debian package postgresql)";
        return false;
    }
    folder_ = harness::temp_folder("pgstore");
    if (!folder_.ok()) {
        error = folder_.error();
        return false;
    }
    dir_ = folder_.path();
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("postgres");
        if (!pw) {
            error = "running as root, the server needs the postgres user (Debian package postgresql)";
            return false;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        as_other_user_ = true;
        // Root made the folder, but the server's user has to create the data folder and the socket
        // in it.
        if (chown(dir_.c_str(), uid_, gid_) != 0) {
            error = "chown " + dir_ + ": " + std::strerror(errno);
            return false;
        }
    }
    // The fork copies dir_, so this comes after it is set, and before any server program starts.
    start_watchdog();
    return true;
}

bool postgres_server::start_standby(const postgres_server& primary, std::string& error,
                                    const server_options& options) {
    if (!make_folder(error)) return false;
    // Sharing the port number is no clash on Unix sockets, since each server's socket lies in its
    // own folder.
    port_ = primary.port_;
    const std::string data = dir_ + "/data", program = bin_ + "/pg_basebackup", port = std::to_string(primary.port_);
    // A path after -h means the Unix socket in that folder. -R writes the settings that make the
    // copy a standby, and -X stream fetches the log written during the copy, without which the
    // copy could not be made consistent.
    const char* argv[] = {program.c_str(), "-D", data.c_str(), "-R", "-X", "stream", "-h", primary.dir_.c_str(),
                          "-p", port.c_str(), "-U", "postgres", "--no-sync", nullptr};
    if (!run(program, "pg_basebackup", argv, 120, error)) return false;
    // Its own socket; and once promoted, it waits for no standby of its own.
    std::ofstream(data + "/postgresql.conf", std::ios::app)
        << "\nunix_socket_directories = '" << dir_ << "'\nsynchronous_standby_names = ''\n";
    // No configure here: the copied postgresql.conf brings the primary's settings along. Of two
    // lines for one setting the later wins, so the lines just added replace the primary's.
    return start_listening(options, error);
}

// Connects anew each round, so a server that does not accept connections yet counts as "not yet"
// and not as a failure. The query has to give one row with a boolean first, which libpq returns as
// the text "t" or "f".
bool postgres_server::wait_until(const std::string& sql, const char* what, int timeout_s, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        PGconn* conn = PQconnectdb(conninfo("postgres").c_str());
        bool done = false;
        if (PQstatus(conn) == CONNECTION_OK) {
            PGresult* result = PQexec(conn, sql.c_str());
            done = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                   std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
            PQclear(result);
        }
        // Needed after a failed connect too, since PQconnectdb still allocates the object.
        PQfinish(conn);
        if (done) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = std::string(what) + ": not within " + std::to_string(timeout_s) + " s\n" + tail_of(dir_ + "/server.log");
    return false;
}

// ALTER SYSTEM only writes the setting to a file, and the reload makes it count. They are separate
// calls because ALTER SYSTEM cannot run in a transaction block, which several statements in one
// PQexec would form. The standby should already be running, or the wait ends after 60 s.
bool postgres_server::replicate_synchronously(std::string& error) {
    return exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'", error) &&
           exec("postgres", "SELECT pg_reload_conf()", error) &&
           wait_until("SELECT EXISTS (SELECT 1 FROM pg_stat_replication WHERE sync_state = 'sync')",
                      "a synchronous standby", 60, error);
}

bool postgres_server::promote(std::string& error) {
    const std::string program = bin_ + "/pg_ctl", data = dir_ + "/data";
    // pg_ctl's own limit of 60 s lies below the 90 s of run, so it can report its time-out before
    // it would be killed.
    const char* argv[] = {program.c_str(), "-D", data.c_str(), "-w", "-t", "60", "promote", nullptr};
    return run(program, "pg_ctl promote", argv, 90, error) &&
           wait_until("SELECT NOT pg_is_in_recovery()", "the promoted standby taking writes", 60, error);
}

bool postgres_server::crash(std::string& error) {
    if (!running_) return true;
    // A stopped process does not act on SIGQUIT until it is continued, so a frozen server is
    // resumed first.
    thaw();
    if (!pg_ctl("immediate", error)) return false;
    running_ = false;
    return true;
}

bool postgres_server::start(std::string& error, const server_options& options) {
    if (!make_folder(error)) return false;
    const std::string data = dir_ + "/data", initdb = bin_ + "/initdb";
    const char* argv[] = {initdb.c_str(), "-D", data.c_str(), "-A", "trust", "-U", "postgres", "-E", "UTF8",
                          "--locale=C", "--no-sync", nullptr};
    if (!run(initdb, "initdb", argv, 120, error)) return false;
    // Has to come between the two: initdb writes the postgresql.conf that this appends to, and the
    // server reads it when it starts.
    if (!configure(options, error)) return false;
    return start_listening(options, error);
}

bool postgres_server::start_listening(const server_options& options, std::string& error) {
    if (!options.tcp) return restart(error);
    // Another process may take the free port first: then the next one.
    for (int attempt = 0;; ++attempt) {
        // Each attempt appends another port line, of which the last counts. Any failed start leads
        // to the next attempt, five in all (0 to 4). After a later success `error` still holds the
        // earlier failure, so go by the return value.
        port_ = free_tcp_port();
        std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app) << "\nport = " << port_ << "\n";
        if (restart(error) || attempt == 4) return running_;
    }
}

bool postgres_server::configure(const server_options& options, std::string& error) {
    const std::string data = dir_ + "/data";
    if (options.tls) {
        const std::string key = data + "/server.key", cert = data + "/server.crt";
        // A full path, because execv does not search PATH.
        const char* argv[] = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.c_str(),
                              "-out", cert.c_str(), "-days", "7", "-subj", "/CN=127.0.0.1", nullptr};
        if (!run(argv[0], "openssl req (the server's certificate)", argv, 120, error)) return false;
        // The server refuses a key that others may read.
        if (chmod(key.c_str(), 0600) != 0) {
            error = "chmod " + key + ": " + std::strerror(errno);
            return false;
        }
    }
    // An empty listen_addresses turns TCP off and leaves the Unix socket. The certificate's file
    // names are relative to the data folder.
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '" << (options.tcp ? "127.0.0.1" : "") << "'\nunix_socket_directories = '" << dir_
         << "'\nmax_connections = 60\n";
    if (options.tls) conf << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
    if (options.commit_timestamps) conf << "track_commit_timestamp = on\n";
    return true;
}

// "fast" ends the sessions and shuts down cleanly; "immediate" quits without a checkpoint, so the
// next start recovers from the log.
bool postgres_server::pg_ctl(const char* mode, std::string& error) {
    const std::string program = bin_ + "/pg_ctl", data = dir_ + "/data";
    const char* argv[] = {program.c_str(), "-D", data.c_str(), "-w", "-t", "60", "-m", mode, "stop", nullptr};
    return run(program, std::string("pg_ctl stop -m ") + mode, argv, 90, error);
}

// -w returns once the server accepts connections, so running_ means ready for use.
bool postgres_server::restart(std::string& error) {
    const std::string program = bin_ + "/pg_ctl", data = dir_ + "/data", log = dir_ + "/server.log";
    const char* argv[] = {program.c_str(), "-D", data.c_str(), "-l", log.c_str(), "-w", "-t", "60", "start", nullptr};
    if (!run(program, "pg_ctl start", argv, 90, error)) return false;
    running_ = true;
    return true;
}

// The file's first line is the process id, and a clean stop removes the file. A missing file gives
// 0, which callers have to check for: kill(0, ...) would signal the test's own process group.
pid_t postgres_server::postmaster_pid() const {
    std::ifstream in(dir_ + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool postgres_server::stop(std::string& error) {
    if (!running_) return true;
    thaw();
    // Read before pg_ctl runs, since a shutdown removes the file.
    const pid_t pid = postmaster_pid();
    // Each step is tried only when the one before failed. The result is true either way, so
    // `error` may hold a failed attempt's text.
    if (!pg_ctl("fast", error) && !pg_ctl("immediate", error) && pid > 0) {
        kill(pid, SIGKILL);
        for (pid_t child : children_of(pid)) kill(child, SIGKILL);
    }
    running_ = false;
    return true;
}

// The postmaster stops first, so that it cannot fork a new process while its children are listed.
void postgres_server::freeze() {
    const pid_t pid = postmaster_pid();
    if (pid <= 0) return;
    kill(pid, SIGSTOP);
    for (pid_t child : children_of(pid)) kill(child, SIGSTOP);
}

// The postmaster goes on last, so the list of children holds still until then. SIGCONT does
// nothing to a running process, so stop and crash call this without asking.
void postgres_server::thaw() {
    const pid_t pid = postmaster_pid();
    if (pid <= 0) return;
    for (pid_t child : children_of(pid)) kill(child, SIGCONT);
    kill(pid, SIGCONT);
}

// libpq takes a host that starts with a slash as the folder of a Unix socket. The port is part of
// the socket's file name, so it is needed without TCP too.
std::string postgres_server::conninfo(const std::string& database) const {
    return "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

// libpq tries the servers in order, the first host with the first port, and read-write makes it
// pass over one that is still a standby.
std::string postgres_server::conninfo(const postgres_server& a, const postgres_server& b,
                                      const std::string& database) {
    return "host=" + a.dir_ + "," + b.dir_ + " port=" + std::to_string(a.port_) + "," + std::to_string(b.port_) +
           " user=postgres dbname=" + database + " target_session_attrs=read-write";
}

std::string postgres_server::tcp_conninfo(const std::string& database) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

std::string postgres_server::tcp_conninfo(const postgres_server& a, const postgres_server& b,
                                          const std::string& database) {
    // The address stands twice because libpq pairs hosts and ports by position.
    return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(a.port_) + "," + std::to_string(b.port_) +
           " user=postgres dbname=" + database + " target_session_attrs=read-write";
}

// Each call has its own connection, so session settings do not carry over to the next. Rows that a
// query returns are dropped.
bool postgres_server::exec(const std::string& database, const std::string& sql, std::string& error) {
    PGconn* conn = PQconnectdb(conninfo(database).c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        // Copied before PQclear, which frees the message.
        if (!ok) error = sql + ": " + PQresultErrorMessage(result);
        PQclear(result);
    } else {
        error = "connect: " + std::string(PQerrorMessage(conn));
    }
    PQfinish(conn);
    return ok;
}

// The name goes in unquoted, so the server folds it to lower case: Line1 would become line1, and
// conninfo("Line1") would not find it.
bool postgres_server::create_database(const std::string& name, std::string& error) {
    return exec("postgres", "CREATE DATABASE " + name, error);
}

// The database comes last, when commits already wait for the standby's disk.
bool start_synchronous_pair(postgres_server& primary, postgres_server& standby, const std::string& database,
                            std::string& error, const server_options& options) {
    return primary.start(error, options) && standby.start_standby(primary, error, options) &&
           primary.replicate_synchronously(error) &&
           primary.create_database(database, error);
}

namespace {
struct shared_instance {
    std::unique_ptr<postgres_server> server;
    std::string error;
    bool tried = false;
};
shared_instance& shared() {
    static shared_instance instance;  // destroyed at exit, which stops the server
    return instance;
}
}  // namespace

postgres_server* shared_server() {
    shared_instance& s = shared();
    if (!s.tried) {
        // Set before the attempt, so a server that will not start is tried once and not again by
        // each test that asks.
        s.tried = true;
        auto server = std::make_unique<postgres_server>();
        if (server->start(s.error)) s.server = std::move(server);
    }
    return s.server.get();
}

// Meaningful once shared_server() has returned null.
const std::string& shared_server_error() { return shared().error; }

}  // namespace pgtest
