/*
 * Connects a station to the production database: it answers each chip with a go and a serial
 * number or with a refusal, and records the outcome. open() starts the session and checks the
 * pool; then each port gets answer(), followed by record() or give_back(), and close() ends the
 * session. Most database work passes through call(), which reconnects after a lost connection or
 * switches the station to its lease and journal. Numbers handed out are remembered by port until
 * they are settled. No lock guards this state, so calls on one object must not overlap.
 */
#include "records/station_database.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "platform/files.h"

#include "job/serial_number.h"
#include "keys/derivation.h"
#include "records/store_outcome.h"
#include "views/local_time.h"
#include "workers/protocol.h"

namespace prodstation {

namespace {

// An empty item comes back as a default digest with nothing set, so the record tells an item that
// was not there from one that was.
store::item_digest digest_of(const bytes& item) {
    store::item_digest d;
    if (item.empty()) return d;
    d.present = true;
    d.length = item.size();
    d.sha256 = sha256_hex(item);
    return d;
}

// A derived key is kept by its check value: its digest would let anyone with
// the records test guesses of it.
store::item_digest key_digest(const burn_job& job, int i) {
    if (!job.key_derived(i)) return digest_of(job.key[i]);
    store::item_digest d;
    d.present = true;
    d.length = job.key[i].size();
    d.kcv = key_check_value(job.key[i]);
    d.derivation = job.key_trace[i];
    return d;
}

nlohmann::json refusal(const failure& f) {
    return message(message_type::refuse, {{"class", class_name(f.code)}, {"message", f.message}});
}

// What the station says about its database as it happens, one whole line
// at a time (the database thread and the line's loop both write there).
void tell(const std::string& text) { std::cerr << ("prodstation: production database: " + text + "\n") << std::flush; }

// Errors that another attempt may cure. call() goes on trying after them and send_pending() stops
// with its entries still waiting; other errors count as the database's final word, and an ended
// session is tested for separately.
bool connection_trouble(store::error_code code) {
    return code == store::error_code::lost || code == store::error_code::unavailable ||
           code == store::error_code::busy;
}

}  // namespace

// A number is released for use again only if the step that burns it was never started. If that
// step failed, was interrupted or is not in the list at all, the number may be on a chip and is
// made void. So a run that fails at an earlier step, with the serial-number step still not run,
// gives its number back.
store::sn_state final_sn_state(const device_result& r) {
    if (r.ok()) return store::sn_state::burned;
    for (const auto& s : r.steps)
        if (s.step == step_id::sn)
            return s.outcome == step_status::not_run ? store::sn_state::released : store::sn_state::void_;
    return store::sn_state::void_;
}

// Builds the database's view of a run from the worker's result, the job and the station's options.
// It makes no database call, so the same record can be written at once or kept in the journal for
// later.
store::run_record make_run_record(const device_result& r, const burn_job& job, const station_db_options& o) {
    store::run_record run;
    run.run_id = r.run_id;
    run.command = r.command;
    run.port = r.port;
    std::string error;
    // A device time that cannot be normalized is replaced by the present, so the record always has
    // a finish; the start is then worked back from it by the run's duration.
    if (!store::normalize_utc(r.time, run.finished, error)) run.finished = utc_now();
    run.started = utc_earlier(run.finished, r.ms);
    run.chip = r.sn_read;
    run.sn_text = r.sn_text;
    const store::item_digest none;
    // The keys are addressed as item_key1 + i, so the three key items must stay consecutive in the
    // store's numbering.
    for (int i = 0; i < 3; ++i) run.items[store::item_key1 + i] = key_digest(job, i);
    run.items[store::item_chunk1] = digest_of(job.chunk1);
    run.items[store::item_chunk2] = digest_of(job.chunk2);
    // The block the worker burned: a pool's number is signed there.
    bytes block;
    std::string error_in_block;
    // Text that is not valid hex leaves this item marked as absent; it does not stop the run from
    // being recorded.
    run.items[store::item_sn_block] = parse_hex(r.sn_block, block, error_in_block) ? digest_of(block) : none;
    run.library_version = o.library_version;
    run.prodstation_version = o.prodstation_version;
    run.operator_name = o.operator_name;
    run.work_order = o.work_order;
    run.recipe_name = o.recipe_name;
    run.recipe_version = o.recipe_version;
    run.recipe_sha256 = o.recipe_sha256;
    run.passed = r.ok();
    run.outcome = class_name(r.code);
    run.exit_code = static_cast<int>(r.code);
    if (r.has_library_result) run.library_result = r.library_result;
    run.message = r.message;
    // Either sign is enough: the exit code of the whole run, or a single step that was cut short
    // while the run ended with another code.
    run.interrupted = r.code == exit_code::interrupted;
    for (const auto& s : r.steps)
        if (s.outcome == step_status::interrupted) run.interrupted = true;
    run.ms = r.ms;
    for (const auto& s : r.steps) run.steps.push_back({step_key(s.step), step_status_name(s.outcome), s.event, s.ms});
    return run;
}

// The fields the station adds are there in every record, as null when they have no value.
// final_state is null when the device took no number from a pool, which is different from a number
// that was released.
nlohmann::json mes_record(const device_result& r, const station_db_options& o, const store::sn_state* final_state) {
    nlohmann::json j = result_to_json(r);
    j["station"] = o.station;
    j["operator"] = o.operator_name.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.operator_name);
    j["work_order"] = o.work_order.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.work_order);
    j["sn_state"] = final_state ? nlohmann::json(store::state_name(*final_state)) : nlohmann::json(nullptr);
    return j;
}

// The journal is opened and checked before the database is touched, so records of another station
// are found before a session starts. Records left from earlier runs are sent before the pool is
// read, so the pool's figures already include them. running_ is set only on success; until then
// call() cannot go offline and a lost connection is either retried or fails the start. A failure
// after the session has started leaves store_ set, and close() then ends that session.
bool station_database::open(const station_db_options& o, failure& f, std::string& notes) {
    options_ = o;
    if (!o.journal.empty()) {
        std::string error;
        if (!journal_.open(o.journal, error)) {
            f = {exit_code::log, error};
            return false;
        }
        if (!journal_fits(f)) return false;
    }
    store::store_error e;
    store::store_options so;
    so.operator_name = o.operator_name;
    so.station = o.station;
    so.lease_size = o.lease_size;
    so.lease_low = o.lease_low;
    so.lease_seconds = o.lease_s;
    // Offline, an attempt to connect again may hold a chip's answer: briefly.
    if (burns_offline()) so.connect_timeout_s = 2;
    store_ = store::open_store(o.target, so, e);
    if (!store_) {
        f = store_failure(e);
        return false;
    }
    tell_notice(*store_);
    store::session_info session;
    if (!store_->start_session(o.station, session, e)) {
        f = store_failure(e, "starting station " + o.station);
        store_.reset();
        return false;
    }
    if (session.recovered > 0)
        notes += "station " + o.station + ": " + std::to_string(session.recovered) +
                 " number(s) reserved by a run of this station that died were made void (their frames may have "
                 "reached a chip); they are never issued again\n";
    uint64_t sent = 0;
    if (journal_.is_open() && !call([&](store::store_error& err) { return send_pending(sent, err); }, e)) {
        f = store_failure(e, "writing the records kept in the journal " + journal_.path());
        return false;
    }
    if (sent > 0)
        notes += "station " + o.station + ": " + std::to_string(sent) +
                 " record(s) kept in the journal were written to the production database\n";
    if (o.pool.empty()) return running_ = true;
    if (!store_->get_pool(o.pool, pool_, e)) {
        f = store_failure(e, "serial-number pool " + o.pool);
        return false;
    }
    // A copy of its own, because numbers are encoded and decoded from it while the database is
    // away.
    definition_ = pool_.definition;
    refresh_leases(pool_);
    if (pool_.retired) {
        f = {exit_code::pool, "serial-number pool " + o.pool + " is retired; it issues no more numbers"};
        return false;
    }
    if (!pool_.overlaps.empty()) {
        std::string others;
        for (const auto& name : pool_.overlaps) others += (others.empty() ? "" : ", ") + name;
        f = {exit_code::pool, "serial-number pool " + o.pool + " overlaps pool(s) " + others +
                                  " (same format, digits and prefix): its numbers may be on chips already; retire it "
                                  "and add a pool that overlaps none; nothing was burned"};
        return false;
    }
    return running_ = true;
}

// Tells whether the options allow burning without the database, not whether the station is doing
// so now, which is offline_. All three are needed: a lease for numbers already set aside for this
// station, a journal to keep the records, and the pool they belong to.
bool station_database::burns_offline() const {
    return options_.lease_size > 0 && !options_.journal.empty() && !options_.pool.empty();
}

namespace {
constexpr auto offline_retry = std::chrono::seconds(2);
}

void station_database::go_offline(const store::store_error& e) {
    offline_ = true;
    next_try_ = std::chrono::steady_clock::now() + offline_retry;
    uint64_t left = 0;
    // Both ends count: a lease with next 120 and last 149 has 30 numbers left. The test keeps the
    // unsigned subtraction from wrapping when next has moved past the end.
    for (const auto& l : leases_) left += l.next <= l.last ? l.last + 1 - l.next : 0;
    tell(e.message + "; this station burns on from its lease of pool " + options_.pool + " (" +
         std::to_string(left) + " number(s) left), keeps the records in its journal " + journal_.path() +
         " and connects again every " + std::to_string(offline_retry.count()) + " s");
}

// The way back online, tried at the start of answer() and record() and once more in close(). It
// does nothing while online or before the next attempt is due. connect_again() and send_pending()
// use the store directly, since call() refuses everything as long as offline_ is set.
void station_database::try_again() {
    if (!offline_ || std::chrono::steady_clock::now() < next_try_) return;
    // Set before the attempt, so that a failed one also holds off the next and not every chip
    // waits for a connection.
    next_try_ = std::chrono::steady_clock::now() + offline_retry;
    store::store_error e;
    uint64_t sent = 0;
    // The station stays offline until the journal has gone through as well. If the connection
    // drops halfway, the entries already marked as sent are done with and a later attempt goes on
    // with the rest.
    if (!connect_again(e) || !send_pending(sent, e)) {
        // Ended meanwhile (a forced recovery): its leases are void, and the station stops.
        if (e.code == store::error_code::session_ended) {
            offline_ = false;
            stops(e);
        }
        return;
    }
    offline_ = false;
    spare_.clear();  // the database's again: it may give them
    tell("the station burns online again; " + std::to_string(sent) +
         " record(s) kept in the journal were written to the production database");
    if (store_->get_pool(options_.pool, pool_, e)) refresh_leases(pool_);
}

// Replaces the known leases by those the database lists for this station. Its next number can lag
// behind what was handed out offline, so the higher of the two is kept: with 120 in the database
// and 125 here, the lease goes on at 125 and no number is given twice.
void station_database::refresh_leases(const store::pool_info& p) {
    std::vector<held_lease> now;
    for (const auto& l : p.leases) {
        if (l.station != options_.station) continue;
        held_lease h{l.id, l.first, l.last, l.next, 0};
        store::utc_ms(l.expires, h.expires_ms);
        for (const auto& known : leases_)
            if (known.id == l.id) h.next = std::max(h.next, known.next);
        now.push_back(h);
    }
    // Ordered by first number, so that answer_offline() uses up the lowest lease first.
    std::sort(now.begin(), now.end(), [](const held_lease& a, const held_lease& b) { return a.first < b.first; });
    leases_ = now;
}

// Keeps the local copy of a lease in step with numbers the database gives out, so that going
// offline later starts behind them. If the database hands out 130, next becomes at least 131. A
// lease id of 0 means that the number came from no lease.
void station_database::taken_from_lease(const store::reservation& r) {
    if (r.lease == 0) return;
    for (auto& l : leases_)
        if (l.id == r.lease) {
            l.next = std::max(l.next, r.value + 1);
            return;
        }
    // From a lease taken just now.
    store::store_error e;
    if (store_->get_pool(options_.pool, pool_, e)) refresh_leases(pool_);
}

// Gives a go without the database. A number comes first from spare_, which holds those given back
// unused, and then from the first lease that has numbers left and has not expired. Nothing is
// written here: the number is only noted for the port, and record() or give_back() must follow.
nlohmann::json station_database::answer_offline(int port, const std::string& chip) {
    std::string error;
    bool passed = false;
    if (!chip.empty() && !options_.rework && journal_.passed(chip, passed, error) && passed)
        return refusal({exit_code::already_passed, "chip " + chip + " already passed (this station's journal has "
                                                   "its record); nothing was burned (burn --rework burns it again)"});
    int64_t now = 0;
    store::utc_ms(store::utc_now(), now);
    // A spare number counts only while the lease it came from is still held and valid; otherwise
    // it is passed over.
    auto open = [&](uint64_t value) {
        for (const auto& l : leases_)
            if (l.first <= value && value <= l.last) return l.expires_ms > now;
        return false;
    };
    std::optional<uint64_t> value;
    for (auto at = spare_.begin(); at != spare_.end() && !value; ++at)
        if (open(*at)) {
            value = *at;
            spare_.erase(at);
            // The loop has to end here, because erasing the element made the iterator invalid.
            break;
        }
    bool expired = false;
    for (auto& l : leases_) {
        if (value) break;
        if (l.next <= l.last && l.expires_ms > now) value = l.next++;
        // Only chooses the wording of the refusal: a lease that ran out of time with numbers left
        // is told apart from one that is used up.
        expired = expired || (l.next <= l.last && l.expires_ms <= now);
    }
    if (!value)
        return refusal({exit_code::database, "the production database does not answer and the lease of pool " +
                                                 options_.pool +
                                                 (leases_.empty() ? " was never taken"
                                                  : expired       ? " has expired"
                                                                  : " is used up") +
                                                 "; nothing was burned"});
    bytes sn;
    if (!sn_encode(definition_.format, *value, definition_.digits, definition_.prefix, sn, error)) {
        // The number has already left its lease, so it is kept as a spare.
        spare_.push_back(*value);
        return refusal({exit_code::pool, "pool " + options_.pool + ": " + error + "; nothing was burned"});
    }
    offline_given_[port] = *value;
    return message(message_type::go, {{"sn", to_hex(sn)}, {"pool", options_.pool}, {"reused", false}});
}

// Back online, the database may not know yet that a number given offline is on its way to a chip,
// and could issue it again. So one number is reserved at a time and compared with those still
// under way. If 57 is being burned on one port and comes up for another, it is made void, which
// takes it out of circulation, and the next one is tried; a number that does not clash is claimed
// for the chip.
bool station_database::reserve_past_offline(const std::string& chip, store::reservation& r, store::store_error& e) {
    auto on_its_way = [&](uint64_t value) {
        for (const auto& [port, given] : offline_given_)
            if (given == value) return true;
        return false;
    };
    std::vector<store::reservation> one;
    for (;;) {
        if (!store_->reserve_many(options_.pool, 1, one, e)) return false;
        if (!on_its_way(one.front().value)) return store_->claim(one.front(), chip, r, e);
        if (!store_->mark_void(one.front(), e)) return false;
    }
}

// Runs a database operation and deals with a lost connection. Any other error goes straight back
// to the caller. After a loss, a running station that can burn offline does so and returns false,
// so callers must look at offline_ before they treat false as a failure. Otherwise it reconnects
// and runs the operation again until the time is up, blocking the caller meanwhile. The operation
// can therefore run more than once and must allow for a first run that took effect although its
// answer was lost.
bool station_database::call(const std::function<bool(store::store_error&)>& op, store::store_error& e) {
    if (offline_) {
        e = {store::error_code::lost, "the production database does not answer"};
        return false;
    }
    if (op(e)) return true;
    if (e.code != store::error_code::lost) return false;
    if (burns_offline() && running_) {
        go_offline(e);
        return false;
    }
    if (options_.reconnect_s <= 0) return false;
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::seconds(options_.reconnect_s);
    tell(e.message + "; connecting again (for up to " + std::to_string(options_.reconnect_s) + " s)");
    store::store_error last = e;
    for (int attempt = 0;; ++attempt) {
        // The deadline is looked at between attempts only, so one that is slow to fail can run
        // past it.
        if (clock::now() >= until) {
            e = last;
            // The last error may say unavailable or busy. It is reported as lost, so that stops()
            // ends the burning whichever it was.
            e.code = store::error_code::lost;
            e.message += " (no connection again within " + std::to_string(options_.reconnect_s) + " s)";
            return false;
        }
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (!connect_again(e)) {
            // An answer such as an ended session will not change by waiting, so it ends the
            // attempts at once.
            if (!connection_trouble(e.code)) return false;
            last = e;
            continue;
        }
        if (op(e)) return true;
        if (e.code != store::error_code::lost) return false;
        last = e;
    }
}

// Connected again: the numbers whose answers were lost are settled, and
// what the server's history shows is said.
bool station_database::connect_again(store::store_error& e) {
    std::string notice;
    if (!store_->reconnect(notice, e)) return false;
    if (!notice.empty()) tell(notice);
    // Every number this station still answers for: those given to ports, those held for the gang
    // and those whose records wait in the journal. settle() gets the full list because a number
    // missing from it is taken for one whose answer was lost and goes back to the pool.
    std::vector<store::reservation> known, open;
    for (const auto& [port, r] : reservations_) known.push_back(r);
    known.insert(known.end(), held_.begin(), held_.end());
    known.insert(known.end(), unsent_.begin(), unsent_.end());
    uint64_t released = 0;
    if (!store_->settle(known, open, released, e)) return false;
    // A gang's numbers that a lost claim gave away (or gave back) are no longer held.
    std::vector<store::reservation> still;
    for (const auto& h : held_)
        for (const auto& o : open)
            if (o.id == h.id && o.chip.empty()) still.push_back(h);
    held_ = still;
    std::string words = "connected again, to " + store_->server();
    if (released) words += "; " + std::to_string(released) + " number(s) taken by a call whose answer was lost went back to the pool";
    tell(words);
    // Starts as true, so a query that fails raises no false alarm; the connection counts as made
    // either way.
    bool there = true;
    if (!last_run_id_.empty() && store_->has_run(last_run_id_, there, e) && !there)
        tell("the database moved back in time: run " + last_run_id_ +
             ", recorded before the connection was lost, is not in it (the log file has it)");
    return true;
}

bool station_database::journal_fits(failure& f) {
    std::vector<journal_entry> entries;
    std::string error;
    if (!journal_.pending(entries, error)) {
        f = {exit_code::log, error};
        return false;
    }
    // Compared with the password masked, because keep() writes the target to the journal in that
    // form.
    const std::string database = store::mask_password(options_.target);
    for (const auto& entry : entries)
        if (entry.station != options_.station || entry.database != database) {
            // Sent elsewhere they would be another station's records.
            f = {exit_code::usage, "the station's journal " + journal_.path() + " holds records of station " +
                                       entry.station + " for the production database " + entry.database +
                                       " not written there yet: start it with --station " + entry.station +
                                       " --db " + entry.database + " to send them, or give another --journal; "
                                       "nothing was burned"};
            return false;
        }
    return true;
}

// Writes the journal's waiting records in turn and marks each one. The count in sent is added to
// and not reset, so it stays right when call() repeats this after a lost connection. A record the
// database refuses does not hold up those behind it.
bool station_database::send_pending(uint64_t& sent, store::store_error& e) {
    std::vector<journal_entry> entries;
    std::string error;
    if (!journal_.pending(entries, error)) {
        e = {store::error_code::database, error};
        return false;
    }
    for (const auto& entry : entries) {
        int64_t row = 0;
        const kept_record& k = entry.record;
        if (store_->record_kept_run(k.run, k.pool, k.final_state, row, e)) {
            ++sent;
            last_run_id_ = k.run.run_id;
            // Failing to mark the entry is reported but does not stop the sending; should it be
            // written again, it carries the same run id.
            if (!journal_.sent(k.run.run_id, error)) tell(error);
            // The number's fate is now in the database, so connect_again() no longer has to list
            // it as known.
            unsent_.erase(std::remove_if(unsent_.begin(), unsent_.end(),
                                         [&](const store::reservation& r) {
                                             return k.run.sn_value && r.value == *k.run.sn_value;
                                         }),
                          unsent_.end());
            continue;
        }
        if (connection_trouble(e.code) || e.code == store::error_code::session_ended) return false;
        // Refused for good: kept in the journal, marked, and said.
        tell("the record of run " + k.run.run_id + " kept in the journal " + journal_.path() +
             " was refused: " + e.message + "; it stays in the journal, marked refused");
        if (!journal_.refused(k.run.run_id, e.message, error)) tell(error);
    }
    // Clears the error of a refused record, since the sending as a whole succeeded.
    e = {};
    return true;
}

// Fills the record and tells whether the result is a run worth keeping. The record is filled even
// when the answer is false, because record() still uses it for a device that holds a number.
bool station_database::kept_of(const device_result& r, const burn_job& job, kept_record& out) const {
    const bool numbered = !options_.pool.empty() && !r.sn_pool.empty();
    out.run = make_run_record(r, job, options_);
    out.final_state = final_sn_state(r);
    out.pool = numbered ? options_.pool : std::string();
    bytes sn;
    uint64_t value = 0;
    size_t digits = 0;
    std::string error;
    // The number the chip was given, as the worker planned it.
    if (numbered && parse_hex(r.sn_planned, sn, error) &&
        sn_decode(definition_.format, sn, definition_.prefix, value, digits, error))
        out.run.sn_value = value;
    if (options_.to_mes) out.run.outbox = mes_record(r, options_, numbered ? &out.final_state : nullptr).dump();
    // Refused before anything was sent (already passed, no number, no database):
    // the chip was not touched, and a refusal is no run of it; the screen and
    // the log file say so.
    return numbered ||
           (r.code != exit_code::already_passed && r.code != exit_code::pool && r.code != exit_code::database);
}

// Puts the result in the journal, and has to come before record(): once offline, record() reports
// success without writing the run anywhere itself. Having no journal, or a result that is no run,
// is not an error.
bool station_database::keep(const device_result& r, const burn_job& job, std::string& error) {
    kept_record k;
    if (!journal_.is_open() || !kept_of(r, job, k)) return true;
    return journal_.keep(options_.station, store::mask_password(options_.target), k, error);
}

// Reserves the numbers for a whole gang before the first device starts. answer() claims them one
// by one, and close() releases those left over.
bool station_database::hold(size_t count, failure& f) {
    store::store_error e;
    if (call([&](store::store_error& err) { return store_->reserve_many(options_.pool, count, held_, err); }, e))
        return true;
    f = store_failure(e, "serial-number pool " + options_.pool);
    f.message += "; nothing was burned";
    return false;
}

// Decides whether an error ends burning for good. Nothing here clears lost_ again, so every later
// answer() is a refusal. Other errors return false and concern only the device at hand.
bool station_database::stops(const store::store_error& e) {
    if (e.code != store::error_code::lost && e.code != store::error_code::unavailable &&
        e.code != store::error_code::session_ended)
        return false;
    lost_ = true;
    ended_ = e.code == store::error_code::session_ended;
    lost_why_ = e.message;
    return true;
}

// Compares the free numbers with the devices to burn, where exactly enough is enough: 5 free serve
// 5 devices. It reserves nothing, so the count can change before the numbers are taken; hold() is
// what secures them.
bool station_database::pool_has(size_t count, failure& f) {
    store::store_error e;
    if (!call([&](store::store_error& err) { return store_->get_pool(options_.pool, pool_, err); }, e)) {
        f = store_failure(e, "serial-number pool " + options_.pool);
        return false;
    }
    refresh_leases(pool_);
    if (pool_.free < count) {
        f = {exit_code::pool, "serial-number pool " + options_.pool + " has " + std::to_string(pool_.free) +
                                  " number(s) left, not enough for " + std::to_string(count) +
                                  " device(s); nothing was burned"};
        return false;
    }
    return true;
}

// Encodes the pool's first number as an example of the format, without reserving it, so it must
// not be burned as a device's own.
bool station_database::sample_serial(bytes& sn, failure& f) const {
    std::string error;
    if (sn_encode(pool_.definition.format, pool_.definition.first, pool_.definition.digits, pool_.definition.prefix, sn,
                  error))
        return true;
    f = {exit_code::pool, "serial-number pool " + pool_.definition.name + ": " + error};
    return false;
}

failure station_database::refuse_lost() const {
    if (ended_) return {exit_code::database, lost_why_ + "; nothing was burned"};
    return {exit_code::database, "the production database was lost (" + lost_why_ +
                                     "); no device is burned without its record"};
}

// Decides on one chip. The checks run from the cheapest to the one with an effect: station
// stopped, database away, chip already passed, and only then is a number taken. A chip that is
// refused before that point costs no number.
nlohmann::json station_database::answer(int port, const std::string& chip) {
    if (lost_) return refusal(refuse_lost());
    try_again();
    if (offline_) return answer_offline(port, chip);
    store::store_error e;
    if (!chip.empty()) {
        store::passed_info passed;
        if (!call([&](store::store_error& err) { return store_->passed_record(chip, passed, err); }, e)) {
            // The lookup itself may have found the connection gone and switched the station over;
            // the same request is then answered from the lease.
            if (offline_) return answer_offline(port, chip);
            if (stops(e)) return refusal(refuse_lost());
            return refusal(store_failure(e, "looking up chip " + chip));
        }
        if (passed.passed && !options_.rework)
            return refusal({exit_code::already_passed,
                            "chip " + chip + " already passed (run " + std::to_string(passed.run) + " on station " +
                                passed.station + ", " + local_time_text(passed.finished) + ", serial number " +
                                passed.sn_text + "); nothing was burned (burn --rework burns it again)"});
    }
    if (options_.pool.empty()) return message(message_type::go);
    store::reservation r;
    const bool taken = call(
        [&](store::store_error& err) {
            // Which way to take a number is decided inside the operation, because connect_again()
            // may have changed held_ before it runs a second time.
            if (!offline_given_.empty()) return reserve_past_offline(chip, r, err);
            if (held_.empty()) return store_->reserve(options_.pool, chip, r, err);
            if (!store_->claim(held_.front(), chip, r, err)) return false;
            held_.erase(held_.begin());  // claimed, or given back for the chip's own
            return true;
        },
        e);
    if (!taken) {
        if (offline_) {
            // The lost call may have taken the next number of a lease: it is not given offline.
            for (auto& l : leases_)
                if (l.next <= l.last) ++l.next;
            return answer_offline(port, chip);
        }
        if (stops(e)) return refusal(refuse_lost());
        failure f = store_failure(e, "taking a serial number from pool " + options_.pool);
        f.message += "; nothing was burned";
        return refusal(f);
    }
    taken_from_lease(r);
    bytes sn;
    std::string error;
    if (!sn_encode(r.format, r.value, r.digits, r.prefix, sn, error)) {
        // No chip will get this number, so it returns to the pool at once.
        store_->release(r, e);
        return refusal({exit_code::pool, "pool " + options_.pool + ": " + error + "; nothing was burned"});
    }
    // Remembered under the port until record() or give_back() takes it out; connect_again() reads
    // this map to know the number is in use.
    reservations_[port] = r;
    return message(message_type::go, {{"sn", to_hex(sn)}, {"pool", options_.pool}, {"reused", r.reused}});
}

// Writes a finished run and settles the number its port was given. True means there was nothing to
// record, the database has it, or the station is offline and counts on the journal; false comes
// with a message for the operator.
bool station_database::record(const device_result& r, const burn_job& job, std::string& error) {
    // Held until recorded: a connection made again meanwhile settles it as known.
    const auto held = reservations_.find(r.port);
    std::optional<store::reservation> reservation;
    if (held != reservations_.end()) reservation = held->second;
    // Its destructor drops the port's reservation on every way out, early returns included.
    // Erasing it sooner would let a reconnect during the write take the number for an unknown one
    // and give it back.
    struct forget {
        std::map<int, store::reservation>& held;
        int port;
        ~forget() { held.erase(port); }
    } forgotten{reservations_, r.port};
    std::optional<uint64_t> offline_number;
    if (const auto given = offline_given_.find(r.port); given != offline_given_.end()) {
        offline_number = given->second;
        offline_given_.erase(given);
    }
    kept_record k;
    const bool a_run = kept_of(r, job, k);
    // A refusal that took no number leaves nothing to write. One that did take a number is
    // recorded all the same, so that the number gets its final state.
    if (!a_run && !reservation && !offline_number) return true;
    if (lost_) {
        error = "not recorded: " + refuse_lost().message;
        return false;
    }
    // The number as it was handed out takes precedence over the one kept_of() decoded from the
    // worker's plan.
    if (reservation) k.run.sn_value = reservation->value;
    if (offline_number) k.run.sn_value = *offline_number;
    // If this brings the database back, the journal may already have delivered this very run; the
    // write below then repeats it under the same run id.
    try_again();
    int64_t row = 0;
    store::store_error e;
    // Written again after a lost answer, it is the same run: its run id.
    const bool recorded = call(
        [&](store::store_error& err) {
            // A number given offline has no reservation in the database, so the run is written the
            // way journal entries are, by pool name and value.
            if (offline_number) return store_->record_kept_run(k.run, k.pool, k.final_state, row, err);
            return store_->record_run(k.run, reservation ? &*reservation : nullptr, k.final_state, row, err);
        },
        e);
    if (recorded) {
        last_run_id_ = k.run.run_id;
        // Not marked, it is sent again when the station starts: the same run.
        if (journal_.is_open() && !journal_.sent(k.run.run_id, error)) tell(error);
        return true;
    }
    // The reservation moves to unsent_, so that a reconnect still counts its number as used until
    // the journal entry has been written.
    if (offline_) {
        // Kept in the journal, and written when the database is back.
        if (reservation) unsent_.push_back(*reservation);
        return true;
    }
    stops(e);
    error = "COM" + std::to_string(r.port) + " was not recorded in the production database: " + e.message;
    if (journal_.is_open()) error += " (the journal keeps it and writes it there when the station starts again)";
    return false;
}

// Takes back the number of a device that was not burned. One given offline becomes a spare without
// asking the database, and the list is kept sorted so that the lowest goes out first. One from the
// database is forgotten here before it is released, so a reconnect on the way no longer lists it
// as known.
void station_database::give_back(int port) {
    if (const auto given = offline_given_.find(port); given != offline_given_.end()) {
        spare_.push_back(given->second);
        std::sort(spare_.begin(), spare_.end());
        offline_given_.erase(given);
        return;
    }
    const auto held = reservations_.find(port);
    if (held == reservations_.end()) return;
    const store::reservation r = held->second;
    reservations_.erase(held);
    store::store_error e;
    // Not given back, it stays reserved until the session ends and is then made void: never issued twice.
    // A release whose answer was lost is settled on connecting again: the number is no longer known.
    bool first = true;
    // The first run sets first to false and does the release. If that answer is lost and call()
    // runs the operation again, connect_again() has already settled the number, so the second run
    // just reports success.
    if (!lost_)
        call([&](store::store_error& err) { return !std::exchange(first, false) || store_->release(r, err); }, e);
}

// Gives -1 when the count is unknown or there is no pool, which differs from 0 for a pool that is
// used up. The store is asked directly and not through call(), so a mere display figure neither
// waits for a reconnect nor takes the station offline.
int64_t station_database::numbers_left() {
    if (lost_ || offline_ || options_.pool.empty()) return -1;
    store::store_error e;
    if (!store_->get_pool(options_.pool, pool_, e)) return -1;
    refresh_leases(pool_);
    return static_cast<int64_t>(pool_.free);
}

// Has an effect only once, since store_ is empty afterwards. Held numbers must be released before
// the session ends, because whatever is still reserved then is made void. Errors are not reported
// here.
void station_database::close() {
    if (!store_) return;
    // What the journal holds goes now if the database is back, else when the station starts again.
    next_try_ = std::chrono::steady_clock::time_point{};
    try_again();
    store::store_error e;
    // Never sent: issued again first.
    for (const auto& r : held_) store_->release(r, e);
    held_.clear();
    store_->end_session(e);
    store_.reset();
}

}  // namespace prodstation
