// A real PostgreSQL server for tests and benchmarks: initdb and pg_ctl in a
// temporary folder, listening on a Unix socket there (and, if asked, on
// 127.0.0.1 for clients that have no Unix socket, such as a Windows program
// under Wine, optionally with TLS), trust auth.  The
// server refuses to run as root, so as root it runs as the `postgres` user
// of the Debian package.  A watchdog process stops the server and removes
// the folder if the test process dies without doing so.
#pragma once

#include <string>
#include <sys/types.h>

#include "temp_folder.h"

namespace pgtest {

struct server_options {
    bool tcp = false;  // also listen on 127.0.0.1, on a free port
    bool tls = false;  // ssl = on, with a self-signed certificate made by the host's openssl
    // track_commit_timestamp = on: when each row's transaction committed, by
    // the server's clock (pg_xact_commit_timestamp(xmin)); a standby made
    // from it keeps the setting.
    bool commit_timestamps = false;
};

class postgres_server {
public:
    postgres_server() = default;
    ~postgres_server();  // stops the server and removes its folder
    postgres_server(const postgres_server&) = delete;
    postgres_server& operator=(const postgres_server&) = delete;

    // Creates the cluster in a new folder and starts it.
    bool start(std::string& error, const server_options& options = {});
    // A streaming standby of `primary` (a running server of this class), in
    // a new folder: pg_basebackup -R over the primary's Unix socket, then
    // started as a hot standby (with tcp, on a free port of its own).
    bool start_standby(const postgres_server& primary, std::string& error, const server_options& options = {});
    // On a primary: commits wait for a standby to have them on its disk
    // (synchronous_standby_names = '*'); returns once one streams as synchronous.
    bool replicate_synchronously(std::string& error);
    // On a standby: promoted to primary; returns once it takes writes.
    bool promote(std::string& error);
    // Stops at once, as a crash would (pg_ctl -m immediate).
    bool crash(std::string& error);
    // Stops it (fast shutdown, else immediate, else kill); the cluster stays.
    bool stop(std::string& error);
    // Starts the stopped cluster again.
    bool restart(std::string& error);
    // Stops and resumes every process of the server (SIGSTOP, SIGCONT): a
    // server that still holds its connections but answers nothing.
    void freeze();
    void thaw();
    bool running() const { return running_; }

    // A libpq key=value connection string for one database of the server.
    std::string conninfo(const std::string& database) const;
    // For one database of either server, whichever takes writes: a line's
    // target with a primary and its standby.
    static std::string conninfo(const postgres_server& a, const postgres_server& b, const std::string& database);
    // The same over TCP to 127.0.0.1 (a server started with tcp).
    std::string tcp_conninfo(const std::string& database) const;
    static std::string tcp_conninfo(const postgres_server& a, const postgres_server& b, const std::string& database);
    int port() const { return port_; }
    bool create_database(const std::string& name, std::string& error);
    // Runs SQL (no parameters: the tests' own fixed statements) as the superuser.
    bool exec(const std::string& database, const std::string& sql, std::string& error);

    // The newest /usr/lib/postgresql/<version>/bin holding initdb and pg_ctl.
    static std::string bin_dir();

private:
    bool run(const std::string& program, const std::string& args_log, const char* const* argv, int timeout_s,
             std::string& error);
    bool pg_ctl(const char* mode, std::string& error);
    bool make_folder(std::string& error);
    // Started on its Unix socket, and with tcp on a free port of 127.0.0.1.
    bool start_listening(const server_options& options, std::string& error);
    // Runs SQL until its one value is "t" (an event of the server), within `timeout_s`.
    bool wait_until(const std::string& sql, const char* what, int timeout_s, std::string& error);
    pid_t postmaster_pid() const;
    void start_watchdog();

    harness::temp_folder folder_;  // removed once the server and its watchdog are gone
    int watchdog_fd_ = -1;
    pid_t watchdog_ = -1;
    bool configure(const server_options& options, std::string& error);

    std::string dir_, bin_;
    int port_ = 5432;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool as_other_user_ = false;
    bool running_ = false;
};

// A line's pair: `primary` started, `standby` streaming from it
// synchronously, and `database` made on the primary (and so on both).
bool start_synchronous_pair(postgres_server& primary, postgres_server& standby, const std::string& database,
                            std::string& error, const server_options& options = {});

// One server for a whole test process, started when a test first needs it
// and stopped when the process ends; null when it would not start.
postgres_server* shared_server();
const std::string& shared_server_error();

}  // namespace pgtest
