// The SQLite backend: one file per station, shared by the station's
// processes.  WAL with synchronous=FULL, so a committed record survives a
// power loss; every write transaction takes the write lock when it begins
// (BEGIN IMMEDIATE), so two processes never deadlock upgrading a read.
//
// Liveness: SQLite has no per-connection lock that another process can
// probe, and the file belongs to one host, so a session records its host,
// pid, the boot id and the process's start time.  Its owner is dead when the
// host has rebooted since, or no process of that pid runs, or one runs that
// started at another time (the pid was reused).  A session of another host
// (a file on a network share) cannot be seen and is left to a forced recovery.
#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include "sql.h"

namespace prodstation::store::detail {

namespace {

class sqlite_db final : public sql_db {
public:
    ~sqlite_db() override {
        for (auto& entry : statements_) sqlite3_finalize(entry.second);
        if (db_) sqlite3_close_v2(db_);
    }

    bool open(const std::string& path, const store_options& options, store_error& error) {
        where_ = path;
        options_ = options;
        busy_ms_ = options.busy_timeout_ms;
        const bool write = !options.read_only;
        const int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) return cannot_open(write, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), error);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_handler(db_, &sqlite_db::on_busy, this);
        // SQLite opens a file it may not write for reading only, silently.
        if (write && sqlite3_db_readonly(db_, "main") == 1) return cannot_open(true, "it is read-only", error);
        if (!write) {
            // The first read is where a database in WAL mode meets its -shm file.
            sql_rows probe;
            if (!exec("SELECT COUNT(*) FROM sqlite_master", {}, &probe, error))
                return sqlite3_errcode(db_) == SQLITE_NOTADB ? false : cannot_open(false, sqlite3_errmsg(db_), error);
            return exec("PRAGMA foreign_keys=ON", {}, nullptr, error);
        }
        // Kept after the last connection closes, so that a reader who may not
        // create files in the folder can still read.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sql_rows mode;
        if (!exec("PRAGMA journal_mode=WAL", {}, &mode, error)) return false;
        if (mode.size() != 1 || mode.text(0, 0) != "wal")
            return fail(error, error_code::unavailable,
                        "the SQLite database " + path + " cannot use write-ahead logging (journal mode '" +
                            (mode.size() ? mode.text(0, 0) : std::string()) + "')");
        return exec("PRAGMA synchronous=FULL", {}, nullptr, error) &&
               exec("PRAGMA foreign_keys=ON", {}, nullptr, error);
    }

    const char* backend() const override { return "sqlite"; }
    const std::string& where() const override { return where_; }
    std::unique_ptr<sql_db> reopen(store_error& error) const override { return open_sqlite(where_, options_, error); }

    bool exec(const std::string& sql, const std::vector<sql_param>& params, sql_rows* rows,
              store_error& error) override {
        return query(sql, params, rows, 0, nullptr, error);
    }

    bool exec_each(const std::string& sql, const std::vector<sql_param>& params, size_t batch,
                   const rows_handler& on_rows, store_error& error) override {
        sql_rows rows;
        return query(sql, params, &rows, batch ? batch : 1, &on_rows, error);
    }

    bool begin(bool write, store_error& error) override {
        busy_since_ = std::chrono::steady_clock::time_point{};
        return exec(write ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr, error);
    }

    bool commit(store_error& error) override { return exec("COMMIT", {}, nullptr, error); }

    void rollback() override {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // BEGIN IMMEDIATE already excludes the others.
    bool lock_schema(store_error&) override { return true; }
    bool lock_audit(store_error&) override { return true; }
    bool has_table(const std::string& name, bool& out, store_error& error) override {
        sql_rows rows;
        if (!exec("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {text_param(name)}, &rows,
                  error))
            return false;
        out = rows.integer(0, 0) > 0;
        return true;
    }
    bool act_as_owner(store_error&) override { return true; }  // a file has no roles
    std::string db_user() override { return ""; }

    bool allow_long_upgrade(store_error&) override { return true; }  // no bound on a statement here

    void after_large_write() override {
        // Not in the way of anyone: a reader that holds the log keeps it.
        sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }

    bool hold_session(int64_t, store_error&) override { return true; }
    void drop_session(int64_t) override {}
    bool probe_session(const session_row& session, liveness& out, store_error&) override {
        out = local_liveness(session.who);
        return true;
    }
    void end_probe(int64_t) override {}

private:
    bool cannot_open(bool write, const std::string& what, store_error& error) {
        const std::string why = why_unopenable(where_, write);
        return fail(error, error_code::unavailable,
                    "cannot open the SQLite database " + where_ + (write ? "" : " to read") + ": " +
                        (why.empty() ? what : why + " (" + what + ")"));
    }

    // The rows all into `rows`, or with on_rows `batch` at a time.
    bool query(const std::string& sql, const std::vector<sql_param>& params, sql_rows* rows, size_t batch,
               const rows_handler* on_rows, store_error& error) {
        sqlite3_stmt* stmt = prepare(sql, error);
        if (!stmt) return false;
        if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) > params.size())
            return fail(error, error_code::database, "a statement lacks parameters: " + sql);
        for (size_t i = 0; i < params.size() && static_cast<int>(i) < sqlite3_bind_parameter_count(stmt); ++i) {
            const int index = static_cast<int>(i) + 1;
            const sql_param& p = params[i];
            if (p.type == sql_param::kind::integer)
                sqlite3_bind_int64(stmt, index, p.integer);
            else if (p.type == sql_param::kind::text)
                sqlite3_bind_text(stmt, index, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(stmt, index);
        }
        const int columns = sqlite3_column_count(stmt);
        if (rows) rows->reset(static_cast<size_t>(columns));
        int rc;
        bool handled = true;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!rows) continue;
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    rows->add(std::nullopt);
                } else {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    rows->add(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
            if (on_rows && rows->size() == batch) {
                if (!(handled = (*on_rows)(*rows, error))) break;
                rows->reset(static_cast<size_t>(columns));
            }
        }
        const bool ok = rc == SQLITE_DONE || !handled;
        if (!ok) describe(rc, error);
        if (ok && handled && on_rows && rows->size()) handled = (*on_rows)(*rows, error);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok && handled;
    }

    sqlite3_stmt* prepare(const std::string& sql, store_error& error) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        const std::string text = dialect_sql(sql, false);
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, nullptr);
        if (rc != SQLITE_OK) {
            describe(rc, error);
            return nullptr;
        }
        statements_.emplace(sql, stmt);
        return stmt;
    }

    void describe(int rc, store_error& error) const {
        const int primary = rc & 0xff;
        const std::string what = std::string(sqlite3_errmsg(db_));
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            fail(error, error_code::busy,
                 "the SQLite database " + where_ + " stayed locked by another process for more than " +
                     std::to_string(busy_ms_) + " ms");
        else if (primary == SQLITE_NOTADB)
            fail(error, error_code::unavailable, where_ + " is not an SQLite database");
        else if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM)
            fail(error, error_code::unavailable, "the SQLite database " + where_ + " cannot be written: " + what);
        else if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
            fail(error, error_code::exists, what);
        else
            fail(error, error_code::database, "SQLite database " + where_ + ": " + what);
    }

    // SQLite's own busy timeout backs off to 100 ms sleeps, which starves
    // a station among several writers; short sleeps keep the turns quick.
    static int on_busy(void* self, int attempt) {
        auto* db = static_cast<sqlite_db*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (attempt == 0) db->busy_since_ = now;
        if (now - db->busy_since_ >= std::chrono::milliseconds(db->busy_ms_)) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(attempt < 20 ? 100 : 1000));
        return 1;
    }

    sqlite3* db_ = nullptr;
    std::string where_;
    store_options options_;
    int busy_ms_ = 0;
    std::chrono::steady_clock::time_point busy_since_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<sql_db> open_sqlite(const std::string& path, const store_options& options, store_error& error) {
    auto db = std::make_unique<sqlite_db>();
    if (!db->open(path, options, error)) return nullptr;
    return db;
}

}  // namespace prodstation::store::detail
