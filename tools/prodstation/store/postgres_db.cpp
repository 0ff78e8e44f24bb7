// The PostgreSQL backend: one database for a line of stations.
//
// Liveness: each session holds a session-level advisory lock on its own key
// for as long as its connection lives.  The server drops the lock when the
// connection ends, however the process ended (killed, crashed, its host
// powered off once TCP keepalives notice), so another process can take the
// lock exactly when the owner is gone; while it holds it, the owner cannot
// come back.  This needs a direct connection: a pooler in transaction mode
// would hand the lock to whichever client next uses the server connection.
//
// Time bounds: connect_timeout for reaching the server; statement_timeout
// and idle_in_transaction_session_timeout on the server; TCP keepalives on
// both ends and tcp_user_timeout for a peer that vanished; and a client-side
// wait on the socket, so that a server that stops answering fails the call
// (after statement_timeout + 5 s) rather than hanging it.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/sockets.h"
#include "sql.h"

namespace prodstation::store::detail {

namespace {

constexpr Oid int8_oid = 20;
constexpr Oid text_oid = 25;
// The first half of every advisory key of the store: "prod".
constexpr int lock_space = 0x70726f64;

void ignore_notice(void*, const char*) {}

std::string first_line(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const size_t newline = s.find('\n');
    if (newline != std::string::npos) s = s.substr(0, newline);
    if (s.compare(0, 7, "ERROR: ") == 0) s = s.substr(7);
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
}

class postgres_db final : public sql_db {
public:
    ~postgres_db() override {
        if (conn_) PQfinish(conn_);
    }

    bool open(const std::string& conninfo, const store_options& options, store_error& error) {
        conninfo_ = conninfo;
        options_ = options;
        where_ = mask_password(conninfo.find("://") == std::string::npos ? "postgresql:" + conninfo : conninfo);
        statement_s_ = options.statement_timeout_s > 0 ? options.statement_timeout_s : 30;
        bound_s_ = statement_s_;
        const std::string connect = std::to_string(options.connect_timeout_s > 0 ? options.connect_timeout_s : 5);
        const std::string user_timeout = std::to_string(statement_s_ * 1000);
        // Ours first, the target's own settings last, so they override ours.
        const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {connect.c_str(), "1", "10", "5", "3", user_timeout.c_str(), "prodstation",
                                conninfo.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (!conn_) return fail(error, error_code::unavailable, "cannot connect to PostgreSQL at " + where_ + ": out of memory");
        if (PQstatus(conn_) != CONNECTION_OK)
            return fail(error, error_code::unavailable,
                        "cannot connect to PostgreSQL at " + where_ + ": " + first_line(PQerrorMessage(conn_)));
        PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
        if (PQsetnonblocking(conn_, 1) != 0)
            return fail(error, error_code::unavailable, "cannot use the PostgreSQL connection without blocking");
        const std::string statement_ms = std::to_string(statement_s_ * 1000);
        const std::string idle_ms = std::to_string(statement_s_ * 2000);
        // The server's keepalives on this connection: a station that lost
        // power is seen gone (and its session lock freed) in about 25 s,
        // not after the system's default of two hours.
        if (!exec("SELECT set_config('statement_timeout', ?1, false), "
                  "set_config('idle_in_transaction_session_timeout', ?2, false), "
                  "set_config('tcp_keepalives_idle', '10', false), set_config('tcp_keepalives_interval', '5', false), "
                  "set_config('tcp_keepalives_count', '3', false)",
                  {text_param(statement_ms), text_param(idle_ms)}, nullptr, error))
            return false;
        // The WAL file's name begins with the timeline, in hex; a standby
        // (a reader's target may be one) has no current position.
        sql_rows rows;
        store_error ignored;
        if (exec("SELECT CASE WHEN pg_is_in_recovery() THEN NULL ELSE pg_walfile_name(pg_current_wal_lsn()) END,"
                 " CASE WHEN pg_is_in_recovery() THEN NULL ELSE (pg_current_wal_lsn() - '0/0'::pg_lsn)::text END",
                 {}, &rows, ignored) &&
            rows.size() == 1 && !rows.null(0, 0) && rows.text(0, 0).size() >= 8) {
            position_.known = true;
            position_.timeline = static_cast<uint32_t>(std::strtoul(rows.text(0, 0).substr(0, 8).c_str(), nullptr, 16));
            position_.lsn = std::strtoull(rows.text(0, 1).c_str(), nullptr, 10);
        }
        return true;
    }

    std::unique_ptr<sql_db> reopen(store_error& error) const override {
        return open_postgres(conninfo_, options_, error);
    }
    std::string server() const override {
        if (!conn_) return where_;
        const char* host = PQhost(conn_);
        const char* port = PQport(conn_);
        return std::string(host ? host : "?") + " port " + (port ? port : "?");
    }
    server_position position() const override { return position_; }

    const char* backend() const override { return "postgresql"; }
    const std::string& where() const override { return where_; }

    bool exec(const std::string& sql, const std::vector<sql_param>& params, sql_rows* rows,
              store_error& error) override {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
            return fail(error, error_code::lost, "the connection to PostgreSQL at " + where_ + " is lost");
        const std::string text = dialect_sql(sql, true);
        std::vector<const char*> values(params.size());
        std::vector<Oid> types(params.size());
        std::vector<std::string> numbers(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            const sql_param& p = params[i];
            types[i] = p.type == sql_param::kind::integer || p.type == sql_param::kind::null ? int8_oid : text_oid;
            if (p.type == sql_param::kind::integer) {
                numbers[i] = std::to_string(p.integer);
                values[i] = numbers[i].c_str();
            } else if (p.type == sql_param::kind::text) {
                values[i] = p.text.c_str();
            }
        }
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                               nullptr, nullptr, 0))
            return connection_failed(error);
        PGresult* result = nullptr;
        if (!await(result, error)) return false;
        const ExecStatusType status = PQresultStatus(result);
        bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (ok && rows) {
            const int columns = PQnfields(result), count = PQntuples(result);
            rows->reset(static_cast<size_t>(columns));
            for (int r = 0; r < count; ++r)
                for (int c = 0; c < columns; ++c)
                    rows->add(PQgetisnull(result, r, c) ? std::nullopt
                                                        : std::optional<std::string>(PQgetvalue(result, r, c)));
        }
        if (!ok) describe(result, error);
        PQclear(result);
        return ok;
    }

    // Through a cursor, which the server keeps for the transaction: the
    // client holds one batch at a time.
    bool exec_each(const std::string& sql, const std::vector<sql_param>& params, size_t batch,
                   const rows_handler& on_rows, store_error& error) override {
        const std::string cursor = "prodstation_each_" + std::to_string(++cursors_);
        if (!exec("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql, params, nullptr, error)) return false;
        const std::string fetch = "FETCH FORWARD " + std::to_string(batch ? batch : 1) + " FROM " + cursor;
        sql_rows rows;
        for (;;) {
            if (!exec(fetch, {}, &rows, error)) return false;
            if (!rows.size()) break;
            if (!on_rows(rows, error)) {
                store_error ignored;
                exec("CLOSE " + cursor, {}, nullptr, ignored);
                return false;
            }
        }
        return exec("CLOSE " + cursor, {}, nullptr, error);
    }

    bool begin(bool write, store_error& error) override {
        return exec(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, error);
    }

    bool commit(store_error& error) override {
        const bool ok = exec("COMMIT", {}, nullptr, error);
        bound_s_ = statement_s_;
        return ok;
    }

    bool allow_long_upgrade(store_error& error) override {
        constexpr int hour_s = 3600;
        bound_s_ = hour_s;  // until the transaction ends, as SET LOCAL
        return exec("SELECT set_config('statement_timeout', ?1, true)", {text_param(std::to_string(hour_s * 1000))},
                    nullptr, error);
    }

    void rollback() override {
        bound_s_ = statement_s_;
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
        store_error ignored;
        exec("ROLLBACK", {}, nullptr, ignored);
    }

    bool lock_schema(store_error& error) override {
        return exec("SELECT pg_advisory_xact_lock(?1::integer, 0)", {int_param(lock_space)}, nullptr, error);
    }

    bool lock_audit(store_error& error) override {
        return exec("SELECT pg_advisory_xact_lock(?1::integer, -1)", {int_param(lock_space)}, nullptr, error);
    }

    bool has_table(const std::string& name, bool& out, store_error& error) override {
        sql_rows rows;
        if (!exec("SELECT to_regclass(?1) IS NOT NULL", {text_param(name)}, &rows, error)) return false;
        out = rows.text(0, 0) == "t";
        return true;
    }

    bool act_as_owner(store_error& error) override {
        return exec("SELECT set_config('role', rolname, true) FROM pg_roles WHERE rolname = 'prodstation_admin'"
                    " AND pg_has_role(current_user, oid, 'MEMBER') AND has_schema_privilege(oid, current_schema(), 'CREATE')",
                    {}, nullptr, error);
    }

    std::string db_user() override {
        if (user_.empty() && conn_ && PQuser(conn_)) user_ = PQuser(conn_);
        return user_;
    }

    bool hold_session(int64_t id, store_error& error) override {
        if (id <= 0 || id > 0x7fffffff) return fail(error, error_code::database, "session number out of range");
        return exec("SELECT pg_advisory_lock(?1::integer, ?2::integer)", {int_param(lock_space), int_param(id)}, nullptr, error);
    }

    void drop_session(int64_t id) override {
        store_error ignored;
        exec("SELECT pg_advisory_unlock(?1::integer, ?2::integer)", {int_param(lock_space), int_param(id)}, nullptr, ignored);
    }

    bool probe_session(const session_row& session, liveness& out, store_error& error) override {
        sql_rows rows;
        if (!exec("SELECT pg_try_advisory_lock(?1::integer, ?2::integer)", {int_param(lock_space), int_param(session.id)}, &rows, error))
            return false;
        const bool taken = rows.size() == 1 && rows.text(0, 0) == "t";
        if (taken) probes_.insert(session.id);
        out = taken ? liveness::dead : liveness::alive;
        return true;
    }

    void end_probe(int64_t id) override {
        if (probes_.erase(id)) drop_session(id);
    }

private:
    // Waits for the one result of the query sent, and the end of it, within
    // the client's bound.
    bool await(PGresult*& result, store_error& error) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s_ + 5);
        result = nullptr;
        for (;;) {
            if (!wait_ready(deadline, error)) {
                PQclear(result);
                result = nullptr;
                return false;
            }
            PGresult* next = PQgetResult(conn_);
            if (!next) break;
            if (result)
                PQclear(next);
            else
                result = next;
        }
        return result || connection_failed(error);
    }

    // Until libpq can hand over a result without blocking.
    bool wait_ready(std::chrono::steady_clock::time_point deadline, store_error& error) {
        for (;;) {
            const int flushed = PQflush(conn_);
            if (flushed < 0) return connection_failed(error);
            if (flushed == 0 && !PQisBusy(conn_)) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                PQfinish(conn_);
                conn_ = nullptr;
                return fail(error, error_code::lost,
                            "PostgreSQL at " + where_ + " did not answer within " + std::to_string(bound_s_ + 5) +
                                " s; the connection is closed");
            }
            const auto state = platform::wait_socket(
                PQsocket(conn_), flushed != 0 ? platform::socket_wait::read_or_write : platform::socket_wait::read,
                static_cast<int>(left.count()));
            if (state.failed) return connection_failed(error);
            if (state.readable && !PQconsumeInput(conn_)) return connection_failed(error);
        }
    }

    bool connection_failed(store_error& error) {
        return fail(error, error_code::lost,
                    "the connection to PostgreSQL at " + where_ + " was lost: " + first_line(PQerrorMessage(conn_)));
    }

    void describe(const PGresult* result, store_error& error) {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const std::string code = state ? state : "";
        const std::string what = first_line(PQresultErrorMessage(result));
        if (PQstatus(conn_) != CONNECTION_OK || code.compare(0, 2, "08") == 0 || code == "57P01" || code == "57P02" ||
            code == "57P03" || code.empty())
            fail(error, error_code::lost, "the connection to PostgreSQL at " + where_ + " was lost: " + what);
        else if (code == "57014" || code == "55P03" || code == "40001" || code == "40P01")
            fail(error, error_code::busy,
                 "PostgreSQL at " + where_ + " did not finish within " + std::to_string(statement_s_) + " s: " + what);
        else if (code == "23505")
            fail(error, error_code::exists, what);
        else if (code == "42501")
            fail(error, error_code::denied, "PostgreSQL at " + where_ + " refused the role " + db_user() + ": " + what);
        else
            fail(error, error_code::database, "PostgreSQL at " + where_ + ": " + what);
    }

    PGconn* conn_ = nullptr;
    std::string conninfo_;
    store_options options_;
    server_position position_;
    std::string where_, user_;
    int statement_s_ = 30;
    int bound_s_ = 30;  // the client's wait for an answer, less 5 s
    std::set<int64_t> probes_;
    uint64_t cursors_ = 0;
};

}  // namespace

std::unique_ptr<sql_db> open_postgres(const std::string& conninfo, const store_options& options, store_error& error) {
    auto db = std::make_unique<postgres_db>();
    if (!db->open(conninfo, options, error)) return nullptr;
    return db;
}

}  // namespace prodstation::store::detail
