// What the store needs from a database: parameterised statements,
// transactions and a way to tell a live session from a dead one.  The store's
// logic is written once over this; the two backends differ only here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace prodstation::store::detail {

struct sql_param {
    // A NULL has a type too, so that PostgreSQL can tell what `?1 IS NULL` compares.
    enum class kind { null, null_text, integer, text };
    kind type = kind::null;
    int64_t integer = 0;
    std::string text;
};
sql_param null_param();
sql_param int_param(int64_t value);
sql_param text_param(std::string value);
// Empty text is NULL.
sql_param opt_text(const std::string& value);

// A result: every cell as text (as the database prints it), NULL as none.
class sql_rows {
public:
    void reset(size_t columns) {
        columns_ = columns;
        cells_.clear();
    }
    void add(std::optional<std::string> cell) { cells_.push_back(std::move(cell)); }
    size_t size() const { return columns_ ? cells_.size() / columns_ : 0; }
    bool null(size_t row, size_t column) const { return !cells_[row * columns_ + column]; }
    const std::string& text(size_t row, size_t column) const;  // "" for NULL
    int64_t integer(size_t row, size_t column) const;          // 0 for NULL

private:
    size_t columns_ = 0;
    std::vector<std::optional<std::string>> cells_;
};

// Who runs a session, recorded with it.
struct process_identity {
    std::string host;
    int64_t pid = 0;
    std::string start;  // boot id and the process's start time since boot
};
process_identity this_process();
// On this host: the process is gone (or is another process under the same
// pid, or the host rebooted since).  Another host's process cannot be seen.
enum class liveness { alive, dead, unknown };
liveness local_liveness(const process_identity& p);

// Why the file at `path` cannot be opened (to write, or only to read): no
// such folder, a folder, no permission, a read-only file system, ...;
// empty when nothing is seen to stop it.
std::string why_unopenable(const std::string& path, bool write);

struct session_row {
    int64_t id = 0;
    process_identity who;
};

// Where a PostgreSQL server's history stands: its timeline (a promoted
// standby starts a new one) and its WAL position, as the connection found
// them; unknown for SQLite, or on a server that does not say.
struct server_position {
    bool known = false;
    uint32_t timeline = 0;
    uint64_t lsn = 0;
};

class sql_db {
public:
    virtual ~sql_db() = default;
    virtual const char* backend() const = 0;
    virtual const std::string& where() const = 0;
    // A new connection to the same target, with the same options: for
    // PostgreSQL, to whichever of its hosts qualifies now.
    virtual std::unique_ptr<sql_db> reopen(store_error& error) const = 0;
    // The server this connection reached (one of a multi-host target's),
    // and its position then.
    virtual std::string server() const { return where(); }
    virtual server_position position() const { return {}; }

    // One statement with ?1..?N parameters (numbered placeholders work on
    // both backends); `rows` receives the result when given.  The SQL may
    // hold the tokens {id} (an auto-numbered primary key), {lock} (row
    // lock of a SELECT, where the backend has one), {random_id} (32
    // random hex digits, new for each row) and {wal_position} (PostgreSQL's
    // WAL insert position in bytes, as text; NULL on SQLite).
    virtual bool exec(const std::string& sql, const std::vector<sql_param>& params, sql_rows* rows,
                      store_error& error) = 0;
    // A query inside a transaction whose result comes `batch` rows at a time,
    // so that a result of any size takes the memory of one batch.  Between
    // batches on_rows may run other statements (not this one); it returns
    // false, with its error, to stop.
    using rows_handler = std::function<bool(const sql_rows& rows, store_error& error)>;
    virtual bool exec_each(const std::string& sql, const std::vector<sql_param>& params, size_t batch,
                           const rows_handler& on_rows, store_error& error) = 0;
    // A write transaction takes the write lock at once (SQLite) so that
    // readers never have to upgrade; a read one sees one snapshot.
    virtual bool begin(bool write, store_error& error) = 0;
    // A commit that fails leaves the transaction for rollback, which the
    // store calls the same way on both backends.
    virtual bool commit(store_error& error) = 0;
    virtual void rollback() = 0;
    // Inside a write transaction: one process migrates at a time.
    virtual bool lock_schema(store_error& error) = 0;
    // Inside a write transaction: one process appends to the audit trail at a time.
    virtual bool lock_audit(store_error& error) = 0;
    virtual bool has_table(const std::string& name, bool& out, store_error& error) = 0;
    // Inside the upgrade's transaction: what it creates belongs to the
    // administrator's role when the connection's role is one of it (and
    // the role may create there: a database the roles are not set up on yet
    // stays its maker's).
    virtual bool act_as_owner(store_error& error) = 0;
    // The database's name for the connection's role; empty when it has none.
    virtual std::string db_user() = 0;
    // Inside the upgrade's transaction: its statements may take as long as
    // the data asks, up to an hour, not the bound of one call.
    virtual bool allow_long_upgrade(store_error& error) = 0;
    // After a large write (an upgrade): SQLite empties its write-ahead log,
    // which every process opening the file would otherwise read through.
    virtual void after_large_write() {}

    // A session's owner holds its liveness for its lifetime; another process
    // can then test whether the owner is alive.  A dead session's probe
    // stays held until end_probe, so the owner cannot come back meanwhile.
    virtual bool hold_session(int64_t id, store_error& error) = 0;
    virtual void drop_session(int64_t id) = 0;
    virtual bool probe_session(const session_row& session, liveness& out, store_error& error) = 0;
    virtual void end_probe(int64_t id) = 0;
};

std::unique_ptr<sql_db> open_sqlite(const std::string& path, const store_options& options, store_error& error);
std::unique_ptr<sql_db> open_postgres(const std::string& conninfo, const store_options& options,
                                      store_error& error);

// The store's logic over an open database: migrates it (unless it is only
// read), then serves.
std::unique_ptr<production_store> make_store(std::unique_ptr<sql_db> db, const store_options& options,
                                             store_error& error);

// Schema migrations, numbered from 1; the SQL uses the tokens of exec.
struct migration {
    int version;
    std::vector<const char*> statements;
    std::vector<const char*> postgres_only = {}, sqlite_only = {};  // after the shared ones
};
const std::vector<migration>& migrations();
int latest_schema_version();

bool fail(store_error& error, error_code code, std::string message);
// The backend's form of a statement: ?N placeholders become $N on
// PostgreSQL, and the tokens of exec are filled in.
std::string dialect_sql(const std::string& sql, bool postgres);

}  // namespace prodstation::store::detail
