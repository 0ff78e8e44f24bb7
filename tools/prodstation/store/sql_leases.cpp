// A station's leases of numbers: blocks of a pool issued to one station at
// once, whose numbers go to that station's chips only.  Unused numbers of a
// lease that ended are void: they have no serials row and the pool's next
// has moved past them, so nothing can issue them again.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// Hands a station's numbers out of blocks cut from a pool, so that the pool's next value moves
// once a block and the lease's own next_value moves once a number. take_leased serves a chip and
// calls take_lease when the open leases run low; keep_leased records a number that the station
// used without a row being written for it, and end_leases closes leases and voids what is left.
// The writing methods run inside the caller's write transaction, those given a pool with that pool
// already locked by lock_pool. Each change of a number's state is passed on to the pool's counts
// in the same transaction.
std::string later_by(int64_t seconds) {
    int64_t now = 0;
    utc_ms(utc_now(), now);
    return utc_text(now + seconds * 1000);
}

}  // namespace

// Cuts the next block off the pool for this station and session, and records it in the audit
// trail. Needs the pool's row locked, as the block is computed from pool.info.next, which was read
// under that lock.
bool sql_store::take_lease(locked_pool& pool, store_error& error) {
    const pool_spec& d = pool.info.definition;
    const std::string what = "taking a lease of pool " + d.name;
    if (pool.info.next > d.last)
        return fail(error, error_code::pool_empty,
                    "pool " + d.name + " is empty: no numbers are left for a lease of station " + station_);
    // The last lease of a pool may be short: with a lease size of 50, next 101 and last 120, it
    // gets 20 numbers, 101 to 120, and the pool's next becomes 121. The test above keeps an empty
    // pool from giving a lease of size 0.
    const uint64_t size = std::min(lease_size_, d.last - pool.info.next + 1);
    const uint64_t first = pool.info.next, last = first + size - 1;
    const std::string now = utc_now(), expires = later_by(lease_seconds_);
    // ?4 fills both first_value and next_value, as a new lease has issued nothing yet.
    if (!db_->exec("INSERT INTO leases (pool_id, station, session_id, first_value, last_value, next_value, taken_at,"
                   " expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?4, ?6, ?7)",
                   {int_param(pool.id), text_param(station_), int_param(session_), value_param(first),
                    value_param(last), text_param(now), text_param(expires)},
                   nullptr, error) ||
        !db_->exec("UPDATE pools SET next_value = ?2 WHERE id = ?1", {int_param(pool.id), value_param(last + 1)},
                   nullptr, error) ||
        !append_audit("lease taken",
                      nlohmann::json{{"pool", d.name}, {"station", station_}, {"first", number_text(d, first)},
                                     {"last", number_text(d, last)}, {"count", size}, {"expires", expires}}
                          .dump(),
                      error))
        return during(error, what, line_role::station);
    // Keeps the copy in memory level with the row just updated. reserve_many calls take_leased
    // repeatedly on the same locked_pool, and a second lease cut from the old value would overlap
    // this one.
    pool.info.next = last + 1;
    return true;
}

// Tries three things in order: a released number from this session's open leases, then a new lease
// if few numbers are left, then the next number of the oldest lease that still has some. Must
// follow take_own, since a chip that already has a number is not looked for here.
bool sql_store::take_leased(locked_pool& pool, const std::string& chip, reservation& out, store_error& error) {
    const pool_spec& d = pool.info.definition;
    const std::string what = "taking a number of pool " + d.name + " from a lease";
    const std::string now = utc_now();
    describe_number(pool, chip, out);
    sql_rows rows;
    // A number of this session's leases that was never sent goes out first.
    if (!db_->exec("SELECT s.id, s.value, l.id FROM serials s JOIN leases l ON l.id = s.lease_id WHERE s.pool_id = ?1"
                   " AND s.state = 'released' AND l.session_id = ?2 AND l.ended_at IS NULL ORDER BY s.value LIMIT 1",
                   {int_param(pool.id), int_param(session_)}, &rows, error))
        return during(error, what);
    // The row exists already, so it is updated and not inserted, and the lease's next_value stays
    // where it is. Clearing prior_state marks the number as new to this chip, so that
    // finish_number may release it again.
    if (rows.size()) {
        out.id = rows.integer(0, 0);
        out.value = value_of(rows, 0, 1);
        out.lease = rows.integer(0, 2);
        return (db_->exec("UPDATE serials SET state = 'reserved', chip = ?2, prior_state = NULL, reserved_at = ?3,"
                          " changed_at = ?3 WHERE id = ?1",
                          {int_param(out.id), opt_text(chip), text_param(now)}, nullptr, error) &&
                count_moved(pool.id, "released", "reserved", 1, error)) ||
               during(error, what);
    }
    // Shared by the sum and the pick below, so that both see the same leases: this session's, not
    // ended, not expired and not used up.
    const std::string open_leases = " FROM leases WHERE pool_id = ?1 AND session_id = ?2 AND ended_at IS NULL"
                                    " AND expires_at > ?3 AND next_value <= last_value";
    if (!db_->exec("SELECT COALESCE(SUM(last_value + 1 - next_value), 0)" + open_leases,
                   {int_param(pool.id), int_param(session_), text_param(now)}, &rows, error))
        return during(error, what);
    // A lease of 101 to 150 with next 141 has 150 + 1 - 141 = 10 unused numbers; with lease_low_
    // at 10 that is low enough to take another. When the pool itself has run out, the station
    // first uses up what it holds, and take_lease is called only at 0 unused, where it reports the
    // empty pool.
    const uint64_t unused = value_of(rows, 0, 0);
    // Running low: the next lease is taken while this one still serves.
    if (unused <= lease_low_ && (pool.info.next <= d.last || unused == 0) && !take_lease(pool, error)) return false;
    // Ordering by id finishes the older lease first, so a lease taken just above waits until the
    // earlier one is used up.
    if (!db_->exec("SELECT id, next_value" + open_leases + " ORDER BY id LIMIT 1",
                   {int_param(pool.id), int_param(session_), text_param(now)}, &rows, error))
        return during(error, what);
    if (!rows.size()) return fail(error, error_code::state, "station " + station_ + " holds no lease of pool " + d.name);
    const int64_t lease = rows.integer(0, 0);
    out.value = value_of(rows, 0, 1);
    if (!db_->exec("INSERT INTO serials (pool_id, value, state, chip, session_id, reserved_at, changed_at,"
                   " number_space, lease_id) VALUES (?1, ?2, 'reserved', ?3, ?4, ?5, ?5, ?6, ?7) RETURNING id",
                   {int_param(pool.id), value_param(out.value), opt_text(chip), int_param(session_), text_param(now),
                    text_param(number_space(d)),
                    int_param(lease)},
                   &rows, error))
        return during(error, what);
    out.id = rows.integer(0, 0);
    out.lease = lease;
    // The lease moves on in the same transaction as the insert, so a number is never issued
    // without its row. The null state tells count_moved that the row is new and leaves no earlier
    // state.
    return (db_->exec("UPDATE leases SET next_value = next_value + 1 WHERE id = ?1", {int_param(lease)}, nullptr,
                      error) &&
            count_moved(pool.id, nullptr, "reserved", 1, error)) ||
           during(error, what);
}

// Called by keep_number when the value has no row in serials. The value must lie in a lease of
// this station and at or above the lease's next_value; the lease may belong to an earlier session
// or have ended.
bool sql_store::keep_leased(const locked_pool& pool, uint64_t value, const std::string& chip, sn_state target,
                            closed_number& out, store_error& error) {
    const pool_spec& d = pool.info.definition;
    const std::string number = "number " + number_text(d, value) + " of pool " + d.name;
    const std::string what = "recording a kept run of " + number;
    sql_rows rows;
    // Not limited to this station, so that a lease of another one can be named in the refusal
    // below.
    if (!db_->exec("SELECT id, station, next_value, ended_at FROM leases WHERE pool_id = ?1 AND first_value <= ?2"
                   " AND ?2 <= last_value",
                   {int_param(pool.id), value_param(value)}, &rows, error))
        return during(error, what);
    if (!rows.size())
        return fail(error, error_code::state,
                    number + " is in no lease of station " + station_ +
                        " and was never reserved by it: the kept run is not written");
    // The lease's columns are copied out now because insert, further down, writes its RETURNING id
    // into the same rows.
    const int64_t lease = rows.integer(0, 0);
    const uint64_t next = value_of(rows, 0, 2);
    const bool ended = !rows.null(0, 3);
    if (rows.text(0, 1) != station_)
        return fail(error, error_code::state,
                    number + " is of a lease of station " + rows.text(0, 1) + ", not " + station_ +
                        ": the kept run is not written");
    if (value < next)
        return fail(error, error_code::state,
                    number + " was issued from the lease and has no row: the kept run is not written");
    // The lease's untaken numbers below it, skipped by the station, become
    // void, so that the lease's next moves past it and the counts stay whole.
    const std::string now = utc_now();
    const auto insert = [&](uint64_t v, const char* state, const std::string& holder) {
        return db_->exec("INSERT INTO serials (pool_id, value, state, chip, session_id, reserved_at, changed_at,"
                         " number_space, lease_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8) RETURNING id",
                         {int_param(pool.id), value_param(v), text_param(state), opt_text(holder), int_param(session_),
                          text_param(now), text_param(number_space(d)), int_param(lease)},
                         &rows, error);
    };
    // With the lease's next at 105 and a kept value of 108, rows 105, 106 and 107 are written as
    // void, 3 are added to the void count, and 108 gets its own row after them.
    for (uint64_t v = next; v < value; ++v)
        if (!insert(v, "void", "")) return during(error, what);
    if (!count_moved(pool.id, nullptr, "void", static_cast<int64_t>(value - next), error)) return during(error, what);
    // Never sent: back to the lease while it is open, else void.
    out.state = target == sn_state::released && ended ? sn_state::void_ : target;
    out.pool_id = pool.id;
    std::string holder;
    // If the chip already has a number in this pool, free_chip leaves holder empty and the row is
    // written without a chip, so the run is not lost over it. A released number is stored without
    // a chip too.
    if (out.state != sn_state::released && !free_chip(pool.id, chip, holder, error)) return during(error, what);
    if (!insert(value, state_name(out.state), holder)) return during(error, what);
    out.serial = rows.integer(0, 0);
    // Moves past the kept value, to 109 in the case of 108, so that take_leased cannot issue it
    // again.
    return (db_->exec("UPDATE leases SET next_value = ?2 WHERE id = ?1", {int_param(lease), value_param(value + 1)},
                      nullptr, error) &&
            count_moved(pool.id, nullptr, state_name(out.state), 1, error)) ||
           during(error, what);
}

// The where text is pasted into the SQL, so it must come from code and refer to its data as ?1,
// the current time, and ?2, the given value. The reason is stored with the lease and also ends the
// audit action. voided may be null; otherwise this call's numbers are added to what it holds.
// After a failure some leases may already be changed, so the caller must not commit.
bool sql_store::end_leases(const std::string& where, const sql_param& value, const char* reason, uint64_t* voided,
                           store_error& error) {
    const std::string now = utc_now();
    sql_rows rows, freed;
    if (!db_->exec("SELECT l.id, p.name, l.station, l.first_value, l.last_value, l.next_value, p.format, p.digits,"
                   " p.prefix FROM leases l JOIN pools p ON p.id = l.pool_id WHERE l.ended_at IS NULL AND (" +
                       where + ") ORDER BY l.id",
                   {text_param(now), value}, &rows, error))
        return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t id = rows.integer(i, 0);
        // Filled with just the fields taken from the pool's row that the audit text needs to write
        // first and last in the pool's format.
        pool_spec d;
        sn_format_from_name(rows.text(i, 6), d.format);
        d.digits = static_cast<uint32_t>(rows.integer(i, 7));
        d.prefix = rows.text(i, 8);
        // Numbers that were never taken have no rows, so they are counted from the lease's range,
        // while released ones have rows and are counted by freed. A lease of 101 to 150 with next
        // 141 and 2 released numbers voids 10 + 2 = 12. Reserved and burned rows are left alone;
        // finish_number turns a later release of a reserved one into void.
        const uint64_t unused = value_of(rows, i, 4) + 1 - value_of(rows, i, 5);
        if (!db_->exec("UPDATE leases SET ended_at = ?2, end_reason = ?3 WHERE id = ?1",
                       {int_param(id), text_param(now), text_param(reason)}, nullptr, error) ||
            !db_->exec("UPDATE serials SET state = 'void', changed_at = ?2 WHERE lease_id = ?1 AND state = 'released'"
                       " RETURNING pool_id",
                       {int_param(id), text_param(now)}, &freed, error) ||
            !count_voided(freed, "released", error) ||
            !append_audit(std::string("lease ") + reason,
                          nlohmann::json{{"pool", rows.text(i, 1)},
                                         {"station", rows.text(i, 2)},
                                         {"first", number_text(d, value_of(rows, i, 3))},
                                         {"last", number_text(d, value_of(rows, i, 4))},
                                         {"voided", unused + freed.size()}}
                              .dump(),
                          error))
            return false;
        if (voided) *voided += unused + freed.size();
    }
    return true;
}

// Lists leases that have not ended, including those past their expiry. An empty pool name becomes
// NULL and selects every pool. Rows are added to out, which is not cleared here.
bool sql_store::read_leases(const std::string& pool, std::vector<lease_info>& out, store_error& error) {
    sql_rows rows;
    if (!db_->exec("SELECT l.id, p.name, l.station, l.first_value, l.last_value, l.next_value, l.taken_at,"
                   " l.expires_at FROM leases l JOIN pools p ON p.id = l.pool_id WHERE l.ended_at IS NULL"
                   " AND (?1 IS NULL OR p.name = ?1) ORDER BY l.station, l.id",
                   {opt_text(pool)}, &rows, error))
        return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        lease_info l;
        l.id = rows.integer(i, 0);
        l.pool = rows.text(i, 1);
        l.station = rows.text(i, 2);
        l.first = value_of(rows, i, 3);
        l.last = value_of(rows, i, 4);
        l.next = value_of(rows, i, 5);
        l.taken = rows.text(i, 6);
        l.expires = rows.text(i, 7);
        out.push_back(l);
    }
    return true;
}

}  // namespace prodstation::store::detail
