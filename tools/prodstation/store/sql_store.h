// The store's logic, once for both backends, as one class whose parts live
// in a file each: schema.cpp (migrations), sql_pools.cpp, sql_sessions.cpp,
// sql_numbers.cpp (reservations and their states), sql_records.cpp, sql_outbox.cpp
// (records owed to the MES) and
// sql_questions.cpp (report, trace, export) and sql_audit.cpp (the audit
// trail and the line's roles); the checks they share are in sql_checks.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql.h"

namespace prodstation::store::detail {

constexpr size_t name_max = 64;
constexpr size_t text_max = 1024;

// A transaction that rolls back unless committed.
class transaction {
public:
    explicit transaction(sql_db& db) : db_(db) {}
    ~transaction() {
        if (open_) db_.rollback();
    }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    bool begin(bool write, store_error& error) { return open_ = db_.begin(write, error); }
    // A commit that fails rolls back, so the connection is ready for the next call.
    bool commit(store_error& error) {
        open_ = false;
        if (db_.commit(error)) return true;
        db_.rollback();
        return false;
    }

private:
    sql_db& db_;
    bool open_ = false;
};

// --- what several parts check or read (sql_checks.cpp)

bool check_name(const std::string& what, const std::string& value, store_error& error);
bool check_text(const std::string& what, const std::string& value, size_t max, store_error& error);
bool check_time(const std::string& what, const std::string& text, std::string& out, store_error& error);
// Prefixes what the call was doing to a backend's message.
bool during(store_error& error, const std::string& what);
// The same, and when the database refused the role, which role it takes.
bool during(store_error& error, const std::string& what, line_role needed);

inline sql_param value_param(uint64_t v) { return int_param(static_cast<int64_t>(v)); }
inline uint64_t value_of(const sql_rows& rows, size_t r, size_t c) {
    return static_cast<uint64_t>(rows.integer(r, c));
}

// --- a pool's row and its numbers' text, read by the pools and the numbers
// (sql_pools.cpp)

// Over pools p, in the order of read_pool.
constexpr const char* pool_columns =
    "p.id, p.name, p.first_value, p.last_value, p.next_value, p.format, p.digits, p.prefix, p.retired, p.created";
void read_pool(const sql_rows& rows, size_t r, pool_info& p);

// Pools a and b (not the same) whose ranges meet in one number space.
constexpr const char* overlap_join =
    " JOIN pools b ON a.id <> b.id AND a.format = b.format AND a.digits = b.digits AND a.prefix = b.prefix"
    " AND a.first_value <= b.last_value AND b.first_value <= a.last_value";

// A number as the pool writes it: hex digits, or decimal after the prefix.
std::string number_text(const pool_spec& d, uint64_t value);
// The number space of a pool as serials.number_space keeps it.
inline std::string number_space(const pool_spec& d) {
    return std::string(sn_format_name(d.format)) + ":" + std::to_string(d.digits) + ":" + d.prefix;
}

// --- the questions' statements (sql_questions.cpp), apart so that their
// plans can be checked

// A run filter's WHERE clause over runs r joined with pools p, with its
// values bound from ?1 on; empty when nothing is filtered.
struct run_where {
    std::string sql;
    std::vector<sql_param> params;
};
bool run_filter_sql(const run_filter& f, run_where& out, store_error& error);
// The report's figures, each one statement.
enum class report_figure { ports, stations, devices, failures };
std::string report_sql(report_figure figure, const std::string& where);
// The same figures of the whole history, as the store keeps them.
std::string kept_report_sql(report_figure figure);
std::string export_runs_sql(const std::string& where);
std::string hours_sql(const std::string& where);
// The latest failures; run_id is the run id's column ("NULL" before there was one).
std::string latest_failures_sql(const std::string& where, size_t count, int schema_version);
// The steps of a batch of runs: ?1..?export_batch, unused ones NULL.
constexpr size_t export_batch = 256;
std::string export_steps_sql();

class sql_store final : public production_store {
public:
    explicit sql_store(std::unique_ptr<sql_db> db) : db_(std::move(db)), seen_(db_->position()) {}
    ~sql_store() override {
        store_error ignored;
        end_session(ignored);
    }

    // schema.cpp
    bool migrate(bool read_only, store_error& error);
    void set_actor(const std::string& operator_name, const std::string& station) {
        operator_name_ = operator_name;
        actor_station_ = station;
    }
    void set_lease_policy(uint64_t size, uint64_t low, int64_t seconds) {
        lease_size_ = size;
        lease_low_ = low;
        lease_seconds_ = seconds;
    }

    const char* backend() const override { return db_->backend(); }
    const std::string& where() const override { return db_->where(); }
    int schema_version() const override { return version_; }
    const std::string& notice() const override { return notice_; }

    // sql_pools.cpp
    bool add_pool(const pool_spec& definition, pool_info& out, store_error& error) override;
    bool list_pools(std::vector<pool_info>& out, store_error& error) override;
    bool get_pool(const std::string& name, pool_info& out, store_error& error) override;
    bool retire_pool(const std::string& name, store_error& error) override;

    // sql_sessions.cpp
    bool start_session(const std::string& station, session_info& out, store_error& error) override;
    bool end_session(store_error& error) override;
    bool recover(const std::string& station, bool force, uint64_t& voided, store_error& error) override;
    bool reconnect(std::string& notice, store_error& error) override;
    std::string server() const override { return db_->server(); }

    // sql_numbers.cpp
    bool reserve(const std::string& pool, const std::string& chip, reservation& out, store_error& error) override;
    bool reserve_many(const std::string& pool, size_t count, std::vector<reservation>& out,
                      store_error& error) override;
    bool claim(const reservation& held, const std::string& chip, reservation& out, store_error& error) override;
    bool mark_burned(const reservation& r, store_error& error) override;
    bool mark_void(const reservation& r, store_error& error) override;
    bool release(const reservation& r, store_error& error) override;
    bool settle(const std::vector<reservation>& known, std::vector<reservation>& open, uint64_t& released,
                store_error& error) override;

    // sql_records.cpp
    bool record_run(const run_record& given, const reservation* r, sn_state final_state, int64_t& row,
                    store_error& error) override;
    bool record_kept_run(const run_record& given, const std::string& pool, sn_state final_state, int64_t& row,
                         store_error& error) override;
    bool passed_record(const std::string& chip, passed_info& out, store_error& error) override;
    bool has_run(const std::string& run_id, bool& out, store_error& error) override;

    // sql_outbox.cpp
    bool outbox_pending(const std::string& station, size_t limit, std::vector<outbox_entry>& out,
                        store_error& error) override;
    bool outbox_done(int64_t entry, bool delivered, const std::string& why, store_error& error) override;
    bool outbox_failed(int64_t entry, const std::string& why, store_error& error) override;
    bool outbox_status(std::vector<outbox_station>& out, store_error& error) override;

    // sql_questions.cpp
    bool report(const run_filter& filter, production_report& out, store_error& error) override;
    bool trace(const trace_query& query, std::vector<stored_run>& out, store_error& error) override;
    bool export_runs(const run_filter& filter, bool with_steps, std::vector<stored_run>& out,
                     store_error& error) override;
    bool export_each(const run_filter& filter, bool with_steps, const run_handler& on_run,
                     store_error& error) override;
    bool runs_by_hour(const run_filter& filter, std::vector<hour_row>& out, store_error& error) override;
    bool latest_failures(const run_filter& filter, size_t count, std::vector<failed_run>& out,
                         store_error& error) override;

    // sql_audit.cpp
    bool list_audit(std::vector<audit_row>& out, store_error& error) override;
    bool verify_audit(audit_verdict& out, store_error& error) override;

private:
    bool need_writes(store_error& error);
    bool need_session(store_error& error);

    // schema.cpp
    bool note_overlaps(store_error& error);
    bool upgrade_denied(store_error& error, int current);

    // sql_audit.cpp
    // Inside a write transaction: appends the row of `action` (detail: a
    // JSON object) to the chain, taking the turn of the audit's lock.
    bool append_audit(const std::string& action, const std::string& detail, store_error& error);

    // sql_pools.cpp
    bool read_pools(const std::string& name, std::vector<pool_info>& out, store_error& error);
    // Inside a write transaction: `n` numbers of the pool went from state
    // `from` (none for new numbers) to `to`, in the pool's kept counts.
    bool count_moved(int64_t pool_id, const char* from, const char* to, int64_t n, store_error& error);
    // The same for numbers made void from state `from`, one pool_id a row of `rows`.
    bool count_voided(const sql_rows& rows, const char* from, store_error& error);

    // sql_sessions.cpp
    bool void_open(int64_t session, const std::string& now, uint64_t* count, store_error& error);
    // `asked`: an operator's recovery (audited always), else the station's own on start.
    bool recover_station(const std::string& station, bool force, uint64_t& voided, store_error& error, bool asked);

    // sql_numbers.cpp
    // A pool locked for taking numbers, inside a write transaction.
    struct locked_pool {
        pool_info info;
        int64_t id = 0;
    };
    struct closed_number {
        int64_t pool_id = 0, serial = 0;
        sn_state state = sn_state::void_;
    };
    // A number's row as closing it reads it.
    struct number_row {
        int64_t id = 0, pool_id = 0, session = 0;
        uint64_t value = 0;
        std::string state, prior, chip, pool, station;  // station: of the session holding it
        bool lease_ended = false;
    };
    bool lock_pool(const std::string& pool, locked_pool& out, store_error& error);
    void describe_number(const locked_pool& pool, const std::string& chip, reservation& out);
    bool take_own(const locked_pool& pool, const std::string& chip, reservation& out, bool& own, store_error& error);
    bool take_free(locked_pool& pool, const std::string& chip, reservation& out, store_error& error);
    // sql_leases.cpp
    // With a lease policy: the number from this session's open leases of the
    // pool, taking a new lease first when they run low.
    bool take_leased(locked_pool& pool, const std::string& chip, reservation& out, store_error& error);
    bool take_lease(locked_pool& pool, store_error& error);
    // Ends the open leases that `where` picks (over leases l, ?1 = now, ?2 =
    // the value given), leaving their unused and released numbers void and
    // an audit row each; `voided` counts those numbers.
    bool end_leases(const std::string& where, const sql_param& value, const char* reason, uint64_t* voided,
                    store_error& error);
    bool read_leases(const std::string& pool, std::vector<lease_info>& out, store_error& error);
    bool transition(const reservation& r, sn_state target, store_error& error);
    bool close_reservation(const reservation& r, sn_state target, const std::string& chip, closed_number& out,
                           store_error& error);
    // The row that `where` picks (over serials s, ?1 on); `found` says whether there is one.
    bool read_number(const std::string& where, const std::vector<sql_param>& params, number_row& out, bool& found,
                     store_error& error);
    // Inside a write transaction: the number's state as the device left it.
    bool finish_number(const number_row& n, sn_state target, const std::string& chip, closed_number& out,
                       store_error& error);
    // A kept run's number (record_kept_run), closed in its transaction.
    bool keep_number(const std::string& pool, uint64_t value, const std::string& chip, sn_state target,
                     closed_number& out, store_error& error);
    // `chip`, unless it holds another number of the pool: then it keeps that
    // one as its own and `out` is empty (so is it for no chip).
    bool free_chip(int64_t pool_id, const std::string& chip, std::string& out, store_error& error);
    // sql_leases.cpp: a number of this station's lease that the database never
    // issued, taken by the station on its own: it gets its row now.
    bool keep_leased(const locked_pool& pool, uint64_t value, const std::string& chip, sn_state target,
                     closed_number& out, store_error& error);

    // sql_records.cpp
    // The run as given, checked, with its run id.
    bool prepare_run(const run_record& given, run_record& run, store_error& error);
    // Writes the run once by run id, with its steps, outbox entry and kept
    // figures, in one transaction with `close` (which closes its number, if
    // any, and says which); stored as a run of `session`.
    using number_closer = std::function<bool(closed_number*& number, store_error& error)>;
    bool write_run(run_record& run, int64_t session, const number_closer& close, int64_t& row, store_error& error);
    bool audit_run(const run_record& run, int64_t row, store_error& error);
    // sql_outbox.cpp: inside record_run's transaction.
    bool queue_outbox(int64_t run_id, const std::string& payload, store_error& error);
    bool keep_figures(const run_record& run, int64_t run_id, store_error& error);

    // sql_questions.cpp
    bool check_pool_filter(const run_filter& f, store_error& error);
    // One statement over the filter's window, made from its WHERE clause.
    bool ask_window(const run_filter& filter, const std::function<std::string(const std::string&)>& statement,
                    sql_rows& rows, const char* what, store_error& error);
    // Inside a read transaction: the runs of `where`, oldest first, a batch at a time.
    bool each_run(const std::string& where, const std::vector<sql_param>& params, bool with_steps,
                  const run_handler& on_run, store_error& error);

    std::unique_ptr<sql_db> db_;
    server_position seen_;  // the furthest the server's history was seen at: at connecting, and at each record
    bool read_only_ = false;
    std::string notice_;
    int version_ = 0;
    int64_t session_ = 0;
    std::string station_;
    std::string operator_name_, actor_station_;  // for the audit trail
    uint64_t lease_size_ = 0, lease_low_ = 0;     // no lease when lease_size_ is 0
    int64_t lease_seconds_ = 0;
};

}  // namespace prodstation::store::detail
