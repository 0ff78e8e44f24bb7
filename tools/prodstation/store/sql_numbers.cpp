// Numbers: taken for a chip (its own again, else the lowest released, else
// the pool's next) and left burned, void or released.
#include <algorithm>

#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// A write refused because the number is reserved or burned in another pool
// of its number space (pools that overlap from before the rule).
bool number_given_elsewhere(store_error& error, const std::string& number) {
    // The code alone is not enough, since a chip that already has a number in the pool gives
    // exists too. The message tells them apart: SQLite names the columns of the broken constraint
    // and PostgreSQL names the constraint, so renaming either in the schema means changing these
    // strings.
    if (error.code != error_code::exists ||
        (error.message.find("number_space") == std::string::npos &&
         error.message.find("serials_number_once") == std::string::npos))
        return false;
    fail(error, error_code::exists,
         number + " is reserved or burned in another pool of the same format, digits and prefix (the pools "
                  "overlap): it is never given to a second chip; retire the pool");
    // True says that the error now has its final wording, so finish_number does not go on to blame
    // the chip. fail itself returns false, hence the separate return.
    return true;
}

}  // namespace

// One transaction covers the lock, the search and the reservation. take_own goes first, so a chip
// seen before gets its old number back; only then does the station's mode decide between leases
// and the pool's free numbers. An empty chip reserves a number with no chip, which claim can fill
// in later.
bool sql_store::reserve(const std::string& pool, const std::string& chip, reservation& out, store_error& error) {
    error = {};
    if (!need_session(error) || !check_name("pool name", pool, error) ||
        !check_text("the chip identity", chip, text_max, error))
        return false;
    const std::string what = "taking a number of pool " + pool;
    transaction tx(*db_);
    locked_pool locked;
    bool own = false;
    if (!tx.begin(true, error)) return during(error, what);
    if (!lock_pool(pool, locked, error) || !take_own(locked, chip, out, own, error)) return false;
    if (!own && !(lease_size_ ? take_leased(locked, chip, out, error) : take_free(locked, chip, out, error)))
        return false;
    return tx.commit(error) || during(error, what);
}

// Takes all of the numbers or none, each without a chip. out is filled only after the commit, so
// it stays empty on failure.
bool sql_store::reserve_many(const std::string& pool, size_t count, std::vector<reservation>& out,
                             store_error& error) {
    error = {};
    out.clear();
    if (!need_session(error) || !check_name("pool name", pool, error)) return false;
    const std::string what = "taking " + std::to_string(count) + " numbers of pool " + pool;
    transaction tx(*db_);
    locked_pool locked;
    sql_rows rows;
    if (!tx.begin(true, error) || !lock_pool(pool, locked, error)) return during(error, what);
    std::vector<reservation> taken(count);
    if (lease_size_) {
        // From the station's leases; running out of numbers rolls them all back.
        for (reservation& r : taken)
            if (!take_leased(locked, "", r, error)) return false;
        if (!tx.commit(error)) return during(error, what);
        out = std::move(taken);
        return true;
    }
    // Counted after the lock, so that it sees every reservation before this one.
    if (!db_->exec("SELECT COUNT(*) FROM serials WHERE pool_id = ?1 AND state = 'released' AND lease_id IS NULL",
                   {int_param(locked.id)}, &rows, error))
        return during(error, what);
    const pool_spec& d = locked.info.definition;
    // Untouched numbers plus released ones: a pool ending at 100 with next 91 and 3 released has
    // 100 - 91 + 1 + 3 = 13. Released numbers of leases are not counted because take_free does not
    // take them. Testing this first gives one clear message instead of a failure halfway through
    // the loop.
    const uint64_t free = d.last - locked.info.next + 1 + value_of(rows, 0, 0);
    if (free < count)
        return fail(error, error_code::pool_empty,
                    "pool " + pool + " has " + std::to_string(free) + " number(s) left, not enough for " +
                        std::to_string(count));
    for (reservation& r : taken)
        if (!take_free(locked, "", r, error)) return false;
    if (!tx.commit(error)) return during(error, what);
    out = std::move(taken);
    return true;
}

// Gives a number reserved without a chip to the chip that has now turned up. If the chip already
// has a number in the pool, out becomes that one and the held number is closed as released, both
// in one transaction.
bool sql_store::claim(const reservation& held, const std::string& chip, reservation& out, store_error& error) {
    error = {};
    if (!need_session(error) || !check_text("the chip identity", chip, text_max, error)) return false;
    const std::string number = "number " + std::to_string(held.value) + " of pool " + held.pool;
    const std::string what = "giving " + number + " to chip " + chip;
    transaction tx(*db_);
    locked_pool locked;
    bool own = false;
    sql_rows rows;
    if (!tx.begin(true, error)) return during(error, what);
    if (!lock_pool(held.pool, locked, error) || !take_own(locked, chip, out, own, error)) return false;
    if (own) {
        // The chip keeps its own number: the one held for it was never sent.
        closed_number ignored;
        if (!close_reservation(held, sn_state::released, "", ignored, error)) return false;
        return tx.commit(error) || during(error, what);
    }
    // The WHERE clause does the checking: a number that has a chip, belongs to another session or
    // is no longer reserved matches no row, and the empty result below becomes the error.
    if (!db_->exec("UPDATE serials SET chip = ?3, changed_at = ?4 WHERE id = ?1 AND value = ?2 AND session_id = ?5"
                   " AND state = 'reserved' AND chip IS NULL RETURNING id",
                   {int_param(held.id), value_param(held.value), opt_text(chip), text_param(utc_now()),
                    int_param(session_)},
                   &rows, error))
        return during(error, what);
    if (!rows.size()) return fail(error, error_code::state, number + " is not held for a chip by this session");
    out = held;
    out.chip = chip;
    return tx.commit(error) || during(error, what);
}

bool sql_store::mark_burned(const reservation& r, store_error& error) {
    return transition(r, sn_state::burned, error);
}

bool sql_store::mark_void(const reservation& r, store_error& error) {
    return transition(r, sn_state::void_, error);
}

// A request rather than a promise: finish_number may record the number as burned or void instead,
// and the caller learns only whether the write succeeded.
bool sql_store::release(const reservation& r, store_error& error) {
    return transition(r, sn_state::released, error);
}

// Compares this session's reservations in the database with those the station knows of. With 5
// reserved and 2 of them known, open gets 2 and the other 3 are closed. open and released mean
// something only when the call returns true, since they are filled before the commit.
bool sql_store::settle(const std::vector<reservation>& known, std::vector<reservation>& open, uint64_t& released,
                       store_error& error) {
    error = {};
    open.clear();
    released = 0;
    if (!need_session(error)) return false;
    const std::string what = "settling the numbers of station " + station_;
    transaction tx(*db_);
    sql_rows rows;
    if (!tx.begin(true, error) ||
        !db_->exec("SELECT s.id, s.value, s.chip, p.name, p.format, p.digits, p.prefix, s.lease_id FROM serials s"
                   " JOIN pools p ON p.id = s.pool_id WHERE s.session_id = ?1 AND s.state = 'reserved' ORDER BY s.value",
                   {int_param(session_)}, &rows, error))
        return during(error, what);
    for (size_t i = 0; i < rows.size(); ++i) {
        reservation r;
        r.id = rows.integer(i, 0);
        r.value = value_of(rows, i, 1);
        r.chip = rows.text(i, 2);
        r.pool = rows.text(i, 3);
        sn_format_from_name(rows.text(i, 4), r.format);
        r.digits = static_cast<uint32_t>(rows.integer(i, 5));
        r.prefix = rows.text(i, 6);
        r.lease = rows.null(i, 7) ? 0 : rows.integer(i, 7);
        // The chip must match as well as the id; a row without a chip reads as "" and so matches a
        // known reservation whose chip is empty.
        const bool kept = std::any_of(known.begin(), known.end(),
                                      [&](const reservation& k) { return k.id == r.id && k.chip == r.chip; });
        if (kept) {
            open.push_back(r);
            continue;
        }
        closed_number number;
        // Closed through the same rules as a single release, so a chip's earlier number goes back
        // to burned or void here and is still counted in released.
        if (!close_reservation(r, sn_state::released, "", number, error)) return during(error, what);
        ++released;
    }
    return tx.commit(error) || during(error, what);
}

// The pool's row lock orders every reservation of the pool; the
// session's, the end of the session by a forced recovery.
bool sql_store::lock_pool(const std::string& pool, locked_pool& out, store_error& error) {
    const std::string what = "taking a number of pool " + pool;
    sql_rows rows;
    // One pool row joined with one session row, so a single statement reads and locks both. The
    // session's two columns follow those of pool_columns and are read below as 10 and 11; a column
    // added to pool_columns shifts them.
    if (!db_->exec(std::string("SELECT ") + pool_columns +
                       ", e.ended, e.end_reason FROM pools p CROSS JOIN sessions e WHERE p.name = ?1"
                       " AND e.id = ?2 {lock}",
                   {text_param(pool), int_param(session_)}, &rows, error))
        return during(error, what);
    if (!rows.size()) return fail(error, error_code::not_found, "no pool named " + pool);
    // Tested under the lock, so a session that was ended before this point takes nothing. A null
    // end time means that the session is still open.
    if (!rows.null(0, 10))
        return fail(error, error_code::session_ended,
                    "the session of station " + station_ + " was ended at " + rows.text(0, 10) + " (" +
                        rows.text(0, 11) + (rows.text(0, 11) == "forced" ? ", by pool recover --force" : "") +
                        "): it takes no more numbers; start the station again");
    // Filled before the retired test on purpose: keep_number accepts the pool_retired failure and
    // goes on with the id and definition set here.
    read_pool(rows, 0, out.info);
    out.id = rows.integer(0, 0);
    if (out.info.retired)
        return fail(error, error_code::pool_retired, "pool " + pool + " is retired: it issues no numbers");
    return true;
}

// Resets the whole reservation first, so it must be called before id, value, lease or reused are
// set.
void sql_store::describe_number(const locked_pool& pool, const std::string& chip, reservation& out) {
    out = {};
    out.pool = pool.info.definition.name;
    out.format = pool.info.definition.format;
    out.digits = pool.info.definition.digits;
    out.prefix = pool.info.definition.prefix;
    out.chip = chip;
}

// The chip's own number, if its frame may have been sent before: `own`
// says whether the chip holds one.
bool sql_store::take_own(const locked_pool& pool, const std::string& chip, reservation& out, bool& own,
                         store_error& error) {
    // Having no number is a success with own false, and the caller then looks for a new one. An
    // empty chip is not searched for at all.
    own = false;
    if (chip.empty()) return true;
    const std::string& name = pool.info.definition.name;
    const std::string what = "taking a number of pool " + name;
    sql_rows rows;
    if (!db_->exec("SELECT s.id, s.value, s.state, e.station, s.lease_id FROM serials s LEFT JOIN sessions e"
                   " ON e.id = s.session_id WHERE s.pool_id = ?1 AND s.chip = ?2",
                   {int_param(pool.id), text_param(chip)}, &rows, error))
        return during(error, what);
    if (!rows.size()) return true;
    // Refused even when the open reservation is this session's own, so one chip cannot be handled
    // twice at once.
    if (rows.text(0, 2) == "reserved")
        return fail(error, error_code::chip_busy,
                    "chip " + chip + " holds number " + rows.text(0, 1) + " of pool " + name +
                        " in a reservation still open by station " + rows.text(0, 3) +
                        " (if that station is down, recover it)");
    // The chip's number is burned or void at this point, as releasing a number clears its chip.
    describe_number(pool, chip, out);
    out.id = rows.integer(0, 0);
    out.value = value_of(rows, 0, 1);
    out.reused = true;
    out.lease = rows.null(0, 4) ? 0 : rows.integer(0, 4);
    own = true;
    // SQL reads the old row on the right of each assignment, so prior_state receives "burned" or
    // "void" although state is set in the same statement. finish_number needs it to put the number
    // back if nothing is sent this time. The update returns no rows, so rows still holds the old
    // state for count_moved.
    return (db_->exec("UPDATE serials SET prior_state = state, state = 'reserved', session_id = ?2,"
                      " reserved_at = ?3, changed_at = ?3 WHERE id = ?1",
                      {int_param(out.id), int_param(session_), text_param(utc_now())}, nullptr, error) &&
            count_moved(pool.id, rows.text(0, 2).c_str(), "reserved", 1, error)) ||
           during(error, what);
}

// The lowest released number, else the pool's next.
bool sql_store::take_free(locked_pool& pool, const std::string& chip, reservation& out, store_error& error) {
    // Works inside the caller's transaction on a locked pool. A released number has a row to
    // update; a new one needs an insert and a step of the pool's next value.
    const pool_spec& d = pool.info.definition;
    const std::string what = "taking a number of pool " + d.name;
    const std::string now = utc_now();
    describe_number(pool, chip, out);
    sql_rows rows;
    // A lease's released numbers are its station's only.
    if (!db_->exec("SELECT id, value FROM serials WHERE pool_id = ?1 AND state = 'released' AND lease_id IS NULL"
                   " ORDER BY value LIMIT 1",
                   {int_param(pool.id)}, &rows, error))
        return during(error, what);
    if (rows.size()) {
        out.id = rows.integer(0, 0);
        out.value = value_of(rows, 0, 1);
        // An empty prior_state marks this as a first use by the chip, so a later release may
        // return the number to the pool.
        if (!db_->exec("UPDATE serials SET state = 'reserved', chip = ?2, session_id = ?3, prior_state = NULL,"
                       " clash = 0, reserved_at = ?4, changed_at = ?4 WHERE id = ?1 AND state = 'released'",
                       {int_param(out.id), opt_text(chip), int_param(session_), text_param(now)}, nullptr,
                       error)) {
            number_given_elsewhere(error, "number " + number_text(d, out.value) + " of pool " + d.name);
            return during(error, what);
        }
        return count_moved(pool.id, "released", "reserved", 1, error) || during(error, what);
    }
    // Reached only when no released number was found, so both sources are used up here.
    if (pool.info.next > d.last)
        return fail(error, error_code::pool_empty,
                    "pool " + d.name + " is empty: all " + std::to_string(d.last - d.first + 1) + " numbers from " +
                        std::to_string(d.first) + " to " + std::to_string(d.last) +
                        " are issued and none is released");
    out.value = pool.info.next;
    // The new row and the pool's step belong together: taking 42 writes row 42 and moves
    // next_value to 43. The insert can be refused when an overlapping pool has given out the same
    // number, and then the transaction must not be committed.
    if (!db_->exec("INSERT INTO serials (pool_id, value, state, chip, session_id, reserved_at, changed_at,"
                   " number_space) VALUES (?1, ?2, 'reserved', ?3, ?4, ?5, ?5, ?6) RETURNING id",
                   {int_param(pool.id), value_param(out.value), opt_text(chip), int_param(session_),
                    text_param(now), text_param(number_space(d))},
                   &rows, error) ||
        !db_->exec("UPDATE pools SET next_value = next_value + 1 WHERE id = ?1", {int_param(pool.id)}, nullptr,
                   error)) {
        number_given_elsewhere(error, "number " + number_text(d, out.value) + " of pool " + d.name);
        return during(error, what);
    }
    out.id = rows.integer(0, 0);
    // Keeps the copy in memory level with the database, so that the next round of reserve_many
    // takes the following number and not this one again.
    ++pool.info.next;
    return count_moved(pool.id, nullptr, "reserved", 1, error) || during(error, what);
}

// The shared body of mark_burned, mark_void and release, with a transaction of its own. Methods
// that already have one open call close_reservation directly.
bool sql_store::transition(const reservation& r, sn_state target, store_error& error) {
    error = {};
    if (!need_session(error)) return false;
    if (target == sn_state::reserved)
        return fail(error, error_code::invalid, "a reservation ends burned, void or released");
    transaction tx(*db_);
    closed_number number;
    if (!tx.begin(true, error)) return during(error, "closing the reservation of number " + std::to_string(r.value));
    return close_reservation(r, target, "", number, error) &&
           (tx.commit(error) || during(error, "closing the reservation of number " + std::to_string(r.value)));
}

// The where text is pasted into the SQL and may name s, p, e and l; its values go in params.
// Finding nothing returns true with found false, and out is then left as it was. Sessions and
// leases are joined with LEFT JOIN, so a number without either is still found, with session 0 and
// lease_ended false.
bool sql_store::read_number(const std::string& where, const std::vector<sql_param>& params, number_row& out,
                            bool& found, store_error& error) {
    sql_rows rows;
    if (!db_->exec("SELECT s.id, s.pool_id, s.session_id, s.value, s.state, s.prior_state, s.chip, p.name, e.station,"
                   " l.ended_at FROM serials s JOIN pools p ON p.id = s.pool_id LEFT JOIN sessions e"
                   " ON e.id = s.session_id LEFT JOIN leases l ON l.id = s.lease_id WHERE " +
                       where,
                   params, &rows, error))
        return false;
    found = rows.size() > 0;
    if (!found) return true;
    out.id = rows.integer(0, 0);
    out.pool_id = rows.integer(0, 1);
    out.session = rows.null(0, 2) ? 0 : rows.integer(0, 2);
    out.value = value_of(rows, 0, 3);
    out.state = rows.text(0, 4);
    out.prior = rows.null(0, 5) ? "" : rows.text(0, 5);
    out.chip = rows.text(0, 6);
    out.pool = rows.text(0, 7);
    out.station = rows.text(0, 8);
    out.lease_ended = !rows.null(0, 9);
    return true;
}

// Inside a write transaction: the number's state as the device left it.
bool sql_store::close_reservation(const reservation& r, sn_state target, const std::string& chip,
                                  closed_number& out, store_error& error) {
    const std::string number = "number " + std::to_string(r.value) + " of pool " + r.pool;
    number_row n;
    bool found = false;
    if (!read_number("s.id = ?1", {int_param(r.id)}, n, found, error))
        return during(error, "closing the reservation of " + number);
    // The id alone finds the row; value and pool are compared as well, so that a reservation that
    // does not belong to this database's row cannot close some other number.
    if (!found || n.value != r.value || n.pool != r.pool)
        return fail(error, error_code::not_found, "no reservation of " + number);
    // Void is let through because a recovery may have voided the number while this session was
    // still working on it; the run's real outcome, such as burned, can then still be recorded.
    if (n.session != session_ || (n.state != "reserved" && n.state != "void"))
        return fail(error, error_code::state, number + " is not reserved by this session (it is " + n.state + ")");
    // Compared only when both are known. A number reserved without a chip takes the chip that the
    // run reports.
    if (!chip.empty() && !n.chip.empty() && chip != n.chip)
        return fail(error, error_code::invalid,
                    "the run's chip " + chip + " is not chip " + n.chip + " that " + number + " was reserved for");
    return finish_number(n, target, chip, out, error);
}

// Decides the final state and chip, writes them and moves the pool's counts. Called for a
// session's own reservation by close_reservation and for a kept run by keep_number, which have
// done their checks of ownership first. out.state may differ from target, so callers should read
// it from there.
bool sql_store::finish_number(const number_row& n, sn_state target, const std::string& chip, closed_number& out,
                              store_error& error) {
    const std::string number = "number " + std::to_string(n.value) + " of pool " + n.pool;
    out.pool_id = n.pool_id;
    out.serial = n.id;
    out.state = target;
    // A chip already recorded wins over the one passed in.
    std::string new_chip = n.chip.empty() ? chip : n.chip;
    // Releasing depends on history. A reserved number with prior "burned" goes back to burned and
    // keeps its chip; one with no prior state loses its chip and becomes free, unless one of the
    // two rules below makes it void.
    if (target == sn_state::released) {
        if (!n.prior.empty()) {
            // The chip's own number, taken again: it stays the chip's.
            out.state = n.prior == "burned" ? sn_state::burned : sn_state::void_;
        } else {
            new_chip.clear();
        }
    }
    // Made void by a forced recovery while this process lived: the frame
    // may have been sent, so it never goes back to the pool.
    if (n.state == "void" && out.state == sn_state::released) out.state = sn_state::void_;
    // Its lease ended meanwhile: nobody may take it again.
    if (n.lease_ended && out.state == sn_state::released) out.state = sn_state::void_;
    if (!db_->exec("UPDATE serials SET state = ?2, chip = ?3, prior_state = NULL, changed_at = ?4 WHERE id = ?1",
                   {int_param(n.id), text_param(state_name(out.state)), opt_text(new_chip), text_param(utc_now())},
                   nullptr, error)) {
        // The order matters: a number given in another pool is ruled out first, and what remains
        // of exists is then reported as a chip that already has a different number in this pool.
        if (number_given_elsewhere(error, number)) return during(error, "closing the reservation of " + number);
        if (error.code == error_code::exists)
            error = {error_code::invalid, "chip " + chip + " holds another number of pool " + n.pool};
        return during(error, "closing the reservation of " + number);
    }
    return count_moved(out.pool_id, n.state.c_str(), state_name(out.state), 1, error) ||
           during(error, "closing the reservation of " + number);
}

// Inside a write transaction: the number of a kept run, if it is this
// station's, left as the run left it.
bool sql_store::keep_number(const std::string& pool, uint64_t value, const std::string& chip, sn_state target,
                            closed_number& out, store_error& error) {
    // Matches by pool, value and station rather than by reservation id and session, so a number
    // reserved in an earlier session of the same station can still be recorded.
    const std::string number = "number " + std::to_string(value) + " of pool " + pool;
    const std::string what = "recording a kept run of " + number;
    locked_pool locked;
    // A number taken before the pool was retired is still recorded.
    if (!lock_pool(pool, locked, error) && error.code != error_code::pool_retired) return false;
    // Drops the pool_retired error that was just accepted; otherwise a successful call would
    // return with it set.
    error = {};
    number_row n;
    bool found = false;
    if (!read_number("s.pool_id = ?1 AND s.value = ?2", {int_param(locked.id), value_param(value)}, n, found, error))
        return during(error, what);
    // No row means the number was not reserved through the database, and only a lease of this
    // station can account for it.
    if (!found) return keep_leased(locked, value, chip, target, out, error);
    if (n.station != station_)
        return fail(error, error_code::state,
                    number + " is held by " + (n.station.empty() ? "no station" : "station " + n.station) +
                        ", not " + station_ + ": the kept run is not written");
    if (!chip.empty() && !n.chip.empty() && chip != n.chip)
        return fail(error, error_code::state,
                    number + " is chip " + n.chip + "'s, not chip " + chip + "'s: the kept run is not written");
    // Returns before finish_number, so neither the row nor the counts are touched and recording
    // the same burned run again changes nothing.
    if (n.state == "burned") {
        // The chip's own number, burned again: it stays burned.
        out.pool_id = n.pool_id;
        out.serial = n.id;
        out.state = sn_state::burned;
        return true;
    }
    std::string holder;
    // When the row has a chip, holder stays empty and finish_number keeps the recorded one. When
    // it has none and the reported chip already has another number here, the run is recorded
    // without a chip instead of failing.
    if (n.chip.empty() && !free_chip(locked.id, chip, holder, error)) return during(error, what);
    return finish_number(n, target, holder, out, error);
}

// Sets out to the chip if no number of the pool has it, and leaves it empty if one does or no chip
// was given. All of these return true; false means that the query failed.
bool sql_store::free_chip(int64_t pool_id, const std::string& chip, std::string& out, store_error& error) {
    out.clear();
    sql_rows rows;
    // The empty test comes first and skips the query, so the return below gives true for an empty
    // chip and false for a database error.
    if (chip.empty() ||
        !db_->exec("SELECT 1 FROM serials WHERE pool_id = ?1 AND chip = ?2", {int_param(pool_id), text_param(chip)},
                   &rows, error))
        return chip.empty();
    if (!rows.size()) out = chip;
    return true;
}

}  // namespace prodstation::store::detail
