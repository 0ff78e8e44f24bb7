/*
 * Keeps finished devices' records in a local SQLite file and hands the unsent ones back in the
 * order they were kept. keep() adds a row as pending, pending() reads those rows back, and sent()
 * or refused() then settles a row by its run id. open() must succeed before any other call,
 * because the rest use db_ without checking it. One mutex guards the connection, so calls from
 * several threads take turns.
 */
#include "records/station_journal.h"

#include <nlohmann/json.hpp>

#include "sql.h"
#include "views/store_tables.h"

namespace prodstation {

using namespace store::detail;

namespace {

// keep() names no state and relies on the default here to make a new row pending. The UNIQUE
// run_id is what its ON CONFLICT clause needs.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS kept_records ("
    " id {id},"
    " run_id TEXT NOT NULL UNIQUE,"
    " station TEXT NOT NULL,"
    " database TEXT NOT NULL,"
    " pool TEXT,"
    " value INTEGER,"
    " final_state TEXT NOT NULL,"
    " chip TEXT,"
    " passed INTEGER NOT NULL,"
    " record TEXT NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'pending',"  // pending, sent, refused
    " kept_at TEXT NOT NULL,"
    " changed_at TEXT,"
    " why TEXT)";

// Reverses store::state_name by trying the four states, so reading and writing share one set of
// words. An unknown word leaves `out` untouched, and pending() reports it as an unreadable record.
bool state_of(const std::string& name, store::sn_state& out) {
    for (auto s : {store::sn_state::reserved, store::sn_state::burned, store::sn_state::void_,
                   store::sn_state::released})
        if (name == store::state_name(s)) {
            out = s;
            return true;
        }
    return false;
}

std::string in_journal(const std::string& path, const store::store_error& e) {
    return "the station's journal " + path + ": " + e.message;
}

}  // namespace

station_journal::station_journal() = default;
station_journal::~station_journal() = default;

bool station_journal::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    store::store_error e;
    auto db = open_sqlite(path, {}, e);
    if (!db || !db->exec(schema, {}, nullptr, e)) {
        error = in_journal(path, e);
        return false;
    }
    int64_t now = 0;
    store::utc_ms(store::utc_now(), now);
    // Only sent rows age out; pending and refused ones stay however old they are. Times are
    // compared as text, so their format must sort in time order. A deleted row no longer counts in
    // passed().
    if (!db->exec("DELETE FROM kept_records WHERE state = 'sent' AND changed_at < ?1",
                  {text_param(store::utc_text(now - journal_keep_sent_ms))}, nullptr, e)) {
        error = in_journal(path, e);
        return false;
    }
    // Set last, so a failed open leaves db_ as it was.
    db_ = std::move(db);
    return true;
}

bool station_journal::keep(const std::string& station, const std::string& database, const kept_record& r,
                           std::string& error) {
    // The JSON is built before the lock is taken, so other threads wait only for the insert.
    store::stored_run shown;
    shown.run = r.run;
    nlohmann::json record = run_json(shown);
    record["command"] = r.run.command;
    if (!r.run.outbox.empty()) record["outbox"] = r.run.outbox;
    std::lock_guard<std::mutex> lock(mutex_);
    store::store_error e;
    // Keeping the same run again succeeds and changes nothing: the first row stays, with whatever
    // state it has reached.
    if (db_->exec("INSERT INTO kept_records (run_id, station, database, pool, value, final_state, chip, passed, record,"
                  " kept_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (run_id) DO NOTHING",
                  {text_param(r.run.run_id), text_param(station), text_param(database), opt_text(r.pool),
                   r.run.sn_value ? int_param(static_cast<int64_t>(*r.run.sn_value)) : null_param(),
                   text_param(store::state_name(r.final_state)), opt_text(r.run.chip), int_param(r.run.passed),
                   text_param(record.dump()), text_param(store::utc_now())},
                  nullptr, e))
        return true;
    error = in_journal(path_, e);
    return false;
}

// The state condition keeps a refused record refused. A run id that matches no row is not an
// error.
bool station_journal::sent(const std::string& run_id, std::string& error) {
    return exec("UPDATE kept_records SET state = 'sent', changed_at = ?2 WHERE run_id = ?1 AND state = 'pending'",
                {run_id, store::utc_now()}, error);
}

// Unlike sent(), this applies whatever state the row is in.
bool station_journal::refused(const std::string& run_id, const std::string& why, std::string& error) {
    return exec("UPDATE kept_records SET state = 'refused', changed_at = ?2, why = ?3 WHERE run_id = ?1",
                {run_id, store::utc_now(), why}, error);
}

// Binds texts[0] as ?1, texts[1] as ?2 and so on. It takes the mutex itself, so a caller must not
// already hold it.
bool station_journal::exec(const std::string& sql, const std::vector<std::string>& texts, std::string& error) {
    std::vector<sql_param> params;
    for (const auto& t : texts) params.push_back(text_param(t));
    std::lock_guard<std::mutex> lock(mutex_);
    store::store_error e;
    if (db_->exec(sql, params, nullptr, e)) return true;
    error = in_journal(path_, e);
    return false;
}

// Stops at the first unreadable record and returns false; `out` then holds just the entries before
// it.
bool station_journal::pending(std::vector<journal_entry>& out, std::string& error) {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    sql_rows rows;
    store::store_error e;
    if (!db_->exec("SELECT id, station, database, pool, value, final_state, record FROM kept_records"
                   " WHERE state = 'pending' ORDER BY id",
                   {}, &rows, e)) {
        error = in_journal(path_, e);
        return false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        journal_entry entry;
        entry.id = rows.integer(i, 0);
        entry.station = rows.text(i, 1);
        entry.database = rows.text(i, 2);
        entry.record.pool = rows.text(i, 3);
        std::string why;
        // The parse does not throw: malformed text becomes a discarded value for run_from_json to
        // turn down. `why` stays empty when the state word is what failed.
        if (!state_of(rows.text(i, 5), entry.record.final_state) ||
            !run_from_json(nlohmann::json::parse(rows.text(i, 6), nullptr, false), entry.record.run, why)) {
            error = "the station's journal " + path_ + ": record " + std::to_string(entry.id) + " cannot be read" +
                    (why.empty() ? "" : " (" + why + ")");
            return false;
        }
        // The column overrides any number from the JSON. The signed cast in keep() is undone here:
        // 2^64-1 is stored as -1 and comes back as 2^64-1.
        if (!rows.null(i, 4)) entry.record.run.sn_value = static_cast<uint64_t>(rows.integer(i, 4));
        out.push_back(std::move(entry));
    }
    return true;
}

bool station_journal::passed(const std::string& chip, bool& out, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    sql_rows rows;
    store::store_error e;
    // Counts passed rows in every state, so a chip is known before its record is sent.
    if (!db_->exec("SELECT COUNT(*) FROM kept_records WHERE chip = ?1 AND passed = 1", {text_param(chip)}, &rows, e)) {
        error = in_journal(path_, e);
        return false;
    }
    out = rows.size() == 1 && rows.integer(0, 0) > 0;
    return true;
}

}  // namespace prodstation
