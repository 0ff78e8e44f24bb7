// The station's session: reservations belong to it, and the reservations of
// a station's dead sessions become void.
#include <nlohmann/json.hpp>

#include "sql_store.h"

namespace prodstation::store::detail {

bool sql_store::start_session(const std::string& station, session_info& out, store_error& error) {
    error = {};
    if (!check_name("station name", station, error)) return false;
    if (session_) return fail(error, error_code::state, "a session of station " + station_ + " is open already");
    if (!need_writes(error)) return false;
    const process_identity who = this_process();
    transaction tx(*db_);
    sql_rows rows;
    if (!tx.begin(true, error) ||
        !db_->exec("INSERT INTO sessions (station, host, pid, process_start, started) VALUES (?1, ?2, ?3, ?4, ?5)"
                   " RETURNING id",
                   {text_param(station), text_param(who.host), int_param(who.pid), text_param(who.start),
                    text_param(utc_now())},
                   &rows, error))
        return during(error, "starting a session of station " + station, line_role::station);
    const int64_t id = rows.integer(0, 0);
    // Held before the row is visible to anyone, so no probe ever sees it unheld.
    if (!db_->hold_session(id, error) || !tx.commit(error)) {
        db_->drop_session(id);
        return during(error, "starting a session of station " + station);
    }
    session_ = id;
    station_ = station;
    out = {};
    out.id = id;
    out.station = station;
    return recover_station(station, false, out.recovered, error, false);
}

bool sql_store::end_session(store_error& error) {
    error = {};
    if (!session_) return true;
    const int64_t id = session_;
    session_ = 0;
    transaction tx(*db_);
    const std::string now = utc_now();
    const bool ok = tx.begin(true, error) && void_open(id, now, nullptr, error) &&
                    end_leases("l.session_id = ?2", int_param(id), "returned", nullptr, error) &&
                    db_->exec("UPDATE sessions SET ended = ?2, end_reason = 'closed' WHERE id = ?1",
                              {int_param(id), text_param(now)}, nullptr, error) &&
                    tx.commit(error);
    db_->drop_session(id);
    return ok || during(error, "ending the session of station " + station_);
}

bool sql_store::reconnect(std::string& notice, store_error& error) {
    error = {};
    notice.clear();
    auto fresh = db_->reopen(error);
    if (!fresh) return false;
    db_ = std::move(fresh);
    const server_position now = db_->position();
    if (seen_.known && now.known) {
        if (now.timeline != seen_.timeline)
            notice = "the server " + db_->server() + " is on timeline " + std::to_string(now.timeline) + ", not " +
                     std::to_string(seen_.timeline) + " as before: a standby was promoted";
        if (now.lsn < seen_.lsn)
            notice += std::string(notice.empty() ? "" : "; ") + "the database moved back in time: its WAL position " +
                      std::to_string(now.lsn) + " is behind " + std::to_string(seen_.lsn) +
                      ", seen before, so what was committed since may be gone (replication was not synchronous?)";
    }
    if (now.known && (!seen_.known || now.timeline != seen_.timeline || now.lsn > seen_.lsn)) seen_ = now;
    if (!session_) return true;
    const std::string what = "holding the session of station " + station_ + " again";
    sql_rows rows;
    if (!db_->hold_session(session_, error) ||
        !db_->exec("SELECT ended, end_reason FROM sessions WHERE id = ?1", {int_param(session_)}, &rows, error))
        return during(error, what);
    if (!rows.size())
        return fail(error, error_code::session_ended,
                    "the database has no session " + std::to_string(session_) + " of station " + station_ +
                        " any more (it moved back in time): it takes no more numbers; start the station again");
    if (!rows.null(0, 0))
        return fail(error, error_code::session_ended,
                    "the session of station " + station_ + " was ended at " + rows.text(0, 0) + " (" +
                        rows.text(0, 1) + ") while its connection was lost: it takes no more numbers; start the "
                        "station again");
    return true;
}

bool sql_store::recover(const std::string& station, bool force, uint64_t& voided, store_error& error) {
    error = {};
    voided = 0;
    if (!check_name("station name", station, error) || !need_writes(error)) return false;
    return recover_station(station, force, voided, error, true);
}

// Inside a write transaction: open reservations of a session become void.
bool sql_store::void_open(int64_t session, const std::string& now, uint64_t* count, store_error& error) {
    sql_rows rows;
    if (!db_->exec("UPDATE serials SET state = 'void', prior_state = NULL, changed_at = ?2"
                   " WHERE session_id = ?1 AND state = 'reserved' RETURNING pool_id",
                   {int_param(session), text_param(now)}, &rows, error) ||
        !count_voided(rows, "reserved", error))
        return false;
    if (count) *count += rows.size();
    return true;
}

bool sql_store::recover_station(const std::string& station, bool force, uint64_t& voided, store_error& error,
                                bool asked) {
    const std::string what = "recovering station " + station;
    const line_role needed = asked ? line_role::administrator : line_role::station;
    sql_rows rows;
    if (!db_->exec("SELECT id, host, pid, process_start FROM sessions WHERE station = ?1 AND ended IS NULL"
                   " AND id <> ?2 ORDER BY id",
                   {text_param(station), int_param(session_)}, &rows, error))
        return during(error, what, needed);
    // The sessions to end, each with why; a dead one's probe is held until
    // the end, so that its owner cannot come back meanwhile.
    std::vector<std::pair<int64_t, const char*>> ending;
    struct release_probes {
        sql_db& db;
        std::vector<std::pair<int64_t, const char*>>& sessions;
        ~release_probes() {
            for (const auto& s : sessions) db.end_probe(s.first);
        }
    } release{*db_, ending};
    for (size_t i = 0; i < rows.size(); ++i) {
        session_row s;
        s.id = rows.integer(i, 0);
        s.who.host = rows.text(i, 1);
        s.who.pid = rows.integer(i, 2);
        s.who.start = rows.text(i, 3);
        liveness state = liveness::unknown;
        if (!db_->probe_session(s, state, error)) return during(error, what);
        if (state == liveness::dead)
            ending.emplace_back(s.id, "recovered");
        else if (force)
            ending.emplace_back(s.id, "forced");
    }
    transaction tx(*db_);
    const std::string now = utc_now();
    if (!tx.begin(true, error)) return during(error, what);
    // Each session ends first: a reservation it is taking meanwhile either
    // sees the end or is committed before the numbers are voided.
    uint64_t forced = 0;
    for (const auto& s : ending) {
        if (!db_->exec("UPDATE sessions SET ended = ?2, end_reason = ?3 WHERE id = ?1 AND ended IS NULL",
                       {int_param(s.first), text_param(now), text_param(s.second)}, nullptr, error) ||
            !void_open(s.first, now, &voided, error))
            return during(error, what, needed);
        if (std::string(s.second) == "forced") ++forced;
    }
    // Reservations that ended sessions still hold (taken after a forced
    // end, by a program that did not refuse that yet): nobody closes them.
    if (!db_->exec("UPDATE serials SET state = 'void', prior_state = NULL, changed_at = ?2 WHERE state = 'reserved'"
                   " AND session_id IN (SELECT id FROM sessions WHERE station = ?1 AND ended IS NOT NULL)"
                   " RETURNING pool_id",
                   {text_param(station), text_param(now)}, &rows, error) ||
        !count_voided(rows, "reserved", error))
        return during(error, what, needed);
    voided += rows.size();
    // Leases of ended sessions, and expired ones: nobody takes from them any
    // more.  A station started again does not adopt its dead session's
    // leases: what that process took on its own is known only to its journal,
    // so voiding their unused numbers keeps "never a number twice" a local
    // rule.  Its kept runs of them are still taken (record_kept_run).
    if (!end_leases("l.station = ?2 AND (l.expires_at <= ?1 OR l.session_id IN (SELECT id FROM sessions"
                    " WHERE ended IS NOT NULL))",
                    text_param(station), "recovered", &voided, error))
        return during(error, what, needed);
    if ((asked || !ending.empty() || voided > 0) &&
        !append_audit(asked ? "pool recover" : "recover on start",
                      nlohmann::json{{"station", station}, {"force", force}, {"sessions_ended", ending.size()},
                                     {"sessions_forced", forced}, {"voided", voided}}
                          .dump(),
                      error))
        return during(error, what, needed);
    return tx.commit(error) || during(error, what, needed);
}

}  // namespace prodstation::store::detail
