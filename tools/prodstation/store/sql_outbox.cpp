// The outbox to the factory's MES: an entry per run, queued in the run's own
// transaction, and what became of it.
#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// Keeps the queue of run reports for the MES in the mes_outbox table. outbox_pending hands out a
// station's pending entries, oldest first, and the result of each try comes back through
// outbox_done, which ends the entry as delivered or rejected, or outbox_failed, which leaves it
// pending for another try. Both updates match pending rows alone, so an entry that has ended keeps
// its state. outbox_status sums the table up per station.
constexpr size_t why_max = 1024;
constexpr int outbox_schema = 7;  // the migration that made the outbox

// Outbox entries o joined with their runs r: the run's idempotency key.
constexpr const char* entry_key = "r.run_id";

std::string clipped(const std::string& why) { return why.size() > why_max ? why.substr(0, why_max) : why; }

}  // namespace

// Begins no transaction of its own: the caller's must be open, so that the entry and its run are
// committed together or not at all. The insert names neither state nor attempts, which leaves both
// to the table's defaults.
bool sql_store::queue_outbox(int64_t run_id, const std::string& payload, store_error& error) {
    return db_->exec("INSERT INTO mes_outbox (run_row, station, payload, created) VALUES (?1, ?2, ?3, ?4)",
                     {int_param(run_id), text_param(station_), text_param(payload), text_param(utc_now())}, nullptr,
                     error);
}

bool sql_store::outbox_pending(const std::string& station, size_t limit, std::vector<outbox_entry>& out,
                               store_error& error) {
    error = {};
    out.clear();
    sql_rows rows;
    // The columns are read by position below, so a change to this list must be made there too.
    // Ordering by id keeps the queue's order, and the limit takes the oldest entries.
    if (!db_->exec(std::string("SELECT o.id, o.run_row, ") + entry_key +
                       ", o.payload, o.created, o.attempts FROM mes_outbox o JOIN runs r ON r.id = o.run_row"
                       " WHERE o.station = ?1 AND o.state = 'pending' ORDER BY o.id LIMIT ?2",
                   {text_param(station), int_param(static_cast<int64_t>(limit))}, &rows, error))
        return during(error, "reading the outbox of station " + station);
    for (size_t i = 0; i < rows.size(); ++i)
        out.push_back({rows.integer(i, 0), rows.integer(i, 1), rows.text(i, 2), rows.text(i, 3), rows.text(i, 4),
                       value_of(rows, i, 5)});
    return true;
}

bool sql_store::outbox_done(int64_t entry, bool delivered, const std::string& why, store_error& error) {
    error = {};
    if (!need_writes(error)) return false;
    // The state test in the WHERE clause makes a repeated call for an ended entry match no row, so
    // neither its attempts nor its result change. The successful try counts as an attempt too.
    return db_->exec("UPDATE mes_outbox SET state = ?2, attempts = attempts + 1, last_error = ?3, changed_at = ?4"
                     " WHERE id = ?1 AND state = 'pending'",
                     {int_param(entry), text_param(delivered ? "delivered" : "rejected"), opt_text(clipped(why)),
                      text_param(utc_now())},
                     nullptr, error) ||
           during(error, "marking outbox entry " + std::to_string(entry));
}

// Leaves state alone, so outbox_pending returns the entry again in its old place; only the attempt
// count, the last error and the time change.
bool sql_store::outbox_failed(int64_t entry, const std::string& why, store_error& error) {
    error = {};
    if (!need_writes(error)) return false;
    return db_->exec("UPDATE mes_outbox SET attempts = attempts + 1, last_error = ?2, changed_at = ?3"
                     " WHERE id = ?1 AND state = 'pending'",
                     {int_param(entry), opt_text(clipped(why)), text_param(utc_now())}, nullptr, error) ||
           during(error, "marking outbox entry " + std::to_string(entry));
}

bool sql_store::outbox_status(std::vector<outbox_station>& out, store_error& error) {
    error = {};
    out.clear();
    // A database from before the outbox has none.
    if (version_ < outbox_schema) return true;
    sql_rows counts, oldest;
    // The first query counts every entry by state; the second picks each station's pending entry
    // with the lowest id. With entry 4 delivered and 5 and 6 pending, a station shows 2 pending, 1
    // delivered and entry 5 as the oldest.
    if (!db_->exec("SELECT station, SUM(CASE WHEN state = 'pending' THEN 1 ELSE 0 END),"
                   " SUM(CASE WHEN state = 'delivered' THEN 1 ELSE 0 END),"
                   " SUM(CASE WHEN state = 'rejected' THEN 1 ELSE 0 END)"
                   " FROM mes_outbox GROUP BY station ORDER BY station",
                   {}, &counts, error) ||
        !db_->exec(std::string("SELECT o.station, o.run_row, ") + entry_key +
                       ", o.created, o.attempts, o.last_error FROM mes_outbox o JOIN runs r ON r.id = o.run_row"
                       " WHERE o.state = 'pending' AND o.id = (SELECT MIN(f.id) FROM mes_outbox f"
                       " WHERE f.station = o.station AND f.state = 'pending')",
                   {}, &oldest, error))
        return during(error, "reading the outbox");
    for (size_t i = 0; i < counts.size(); ++i) {
        outbox_station s;
        s.station = counts.text(i, 0);
        s.pending = value_of(counts, i, 1);
        s.delivered = value_of(counts, i, 2);
        s.rejected = value_of(counts, i, 3);
        // A station with nothing pending has no row in oldest, so its oldest_ fields keep the
        // values they were constructed with.
        for (size_t j = 0; j < oldest.size(); ++j)
            if (oldest.text(j, 0) == s.station) {
                s.oldest_run = oldest.integer(j, 1);
                s.oldest_key = oldest.text(j, 2);
                s.oldest_created = oldest.text(j, 3);
                s.attempts = value_of(oldest, j, 4);
                s.last_error = oldest.text(j, 5);
            }
        out.push_back(s);
    }
    return true;
}

}  // namespace prodstation::store::detail
