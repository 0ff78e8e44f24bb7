// Records: one per device run, with its steps, committed together with
// the number's final state and, for the MES, the run's outbox entry.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "plain_text.h"
#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// The limit counts bytes, not characters, so a message in a multi-byte encoding holds fewer
// characters.
constexpr size_t message_max = 4096;

// Hex digits of a fixed count, taken in either case and kept in lower case.
bool check_hex(const std::string& what, std::string& text, size_t digits, store_error& error) {
    // The text is lowered in place whatever the verdict, so callers hand in a copy, and the error
    // quotes the lowered form. One wrong character or a wrong length is enough to refuse it.
    bool ok = text.size() == digits;
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    return ok || fail(error, error_code::invalid,
                      what + " '" + visible_text(text) + "' is not " + std::to_string(digits) + " hex digits");
}

// A digest of 256 bits is 64 hex digits.
bool check_sha256(const std::string& what, std::string& digest, store_error& error) {
    return check_hex(what + " SHA-256", digest, 64, error);
}

// Gives numbered placeholders for a run of parameters: from 2, count 3 gives "?2, ?3, ?4".
std::string placeholders(size_t from, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += (i ? ", ?" : "?") + std::to_string(from + i);
    return s;
}

// Checks the record and also brings it into the form that is stored: times are rewritten and hex
// is lowered in place. It therefore works on the copy made by prepare_run. The first thing found
// wrong ends the check.
bool check_run(run_record& run, store_error& error) {
    // An empty run id is allowed at this point, because prepare_run then makes one.
    if (!run.run_id.empty() && !check_hex("the run id", run.run_id, 32, error)) return false;
    if (!check_name("command", run.command, error)) return false;
    if (run.port < 0 || run.port > 65535) return fail(error, error_code::invalid, "port " + std::to_string(run.port) + " is out of range");
    if (!check_time("the start time", run.started, run.started, error) ||
        !check_time("the finish time", run.finished, run.finished, error))
        return false;
    // Comparing the texts is right only after both times were put in the stored form above. A run
    // may finish at the very moment it started.
    if (run.finished < run.started)
        return fail(error, error_code::invalid,
                    "the run finished (" + run.finished + ") before it started (" + run.started + ")");
    if (!check_text("the chip identity", run.chip, text_max, error) ||
        !check_text("the serial number", run.sn_text, text_max, error) ||
        !check_text("the library version", run.library_version, name_max, error) ||
        !check_text("the prodstation version", run.prodstation_version, name_max, error) ||
        !check_text("the operator", run.operator_name, text_max, error) ||
        !check_text("the work order", run.work_order, text_max, error) ||
        !check_text("the recipe name", run.recipe_name, text_max, error) ||
        !check_text("the recipe version", run.recipe_version, name_max, error) ||
        !check_name("outcome class", run.outcome, error))
        return false;
    if (run.message.size() > message_max)
        return fail(error, error_code::invalid, "the message is longer than " + std::to_string(message_max) + " bytes");
    if (!run.recipe_sha256.empty() && !check_sha256("the recipe's", run.recipe_sha256, error)) return false;
    for (int i = 0; i < item_count; ++i) {
        item_digest& item = run.items[i];
        const std::string name = item_name(i);
        // Only the three keys can be derived. Such a key must be present and carries a check value
        // of 16 hex digits, that is 8 bytes, in place of a digest. An item that is neither derived
        // nor present is not looked at further, and write_run stores NULLs for it.
        if (item.derived()) {
            if (i > item_key3 || !item.present || !item.sha256.empty())
                return fail(error, error_code::invalid, name + ": a derived key has a check value and no SHA-256");
            if (!check_hex(name + "'s check value", item.kcv, 16, error) ||
                !check_text(name + "'s derivation", item.derivation, text_max, error))
                return false;
        } else if (item.present && !check_sha256(name, item.sha256, error)) {
            return false;
        }
    }
    if (run.exit_code < 0 || run.exit_code > 255)
        return fail(error, error_code::invalid, "exit code " + std::to_string(run.exit_code) + " is out of range");
    if (run.ms < 0) return fail(error, error_code::invalid, "the run's time is negative");
    if (run.sn_value && *run.sn_value > serial_max)
        return fail(error, error_code::invalid, "serial numbers above " + std::to_string(serial_max) + " are not supported");
    // The step's name is checked first because the second check puts it into its own error
    // message.
    for (const step_record& s : run.steps)
        if (!check_name("step name", s.step, error) || !check_name("outcome of step " + s.step, s.outcome, error))
            return false;
    return true;
}

}  // namespace

// The common entry of both ways to record: it copies the caller's record, requires a session, and
// leaves in run the checked form that write_run stores. The caller's own record is not changed.
bool sql_store::prepare_run(const run_record& given, run_record& run, store_error& error) {
    error = {};
    run = given;
    if (!need_session(error) || !check_run(run, error)) return false;
    // A record given without an id gets a new one at every call. Only a caller that supplies its
    // own id can repeat a call after a lost answer and have write_run find the first attempt.
    if (run.run_id.empty()) run.run_id = new_run_id();
    // An empty id from new_run_id means that the system had no random bits. The run is refused,
    // since the id is what a repeat is recognised by.
    return !run.run_id.empty() || fail(error, error_code::database, "the system gave no random bits for a run id");
}

namespace {

// A recorded run leaves its number burned, void or released; burned when it passed.
bool check_final_state(const run_record& run, sn_state final_state, store_error& error) {
    if (final_state == sn_state::reserved)
        return fail(error, error_code::invalid, "a recorded run leaves its number burned, void or released");
    // Only the passed case is bound to one state. The number of a run that did not pass may be
    // burned, void or released.
    if (run.passed && final_state != sn_state::burned)
        return fail(error, error_code::invalid, "a passed run's number is burned");
    return true;
}

}  // namespace

// Records a run made in this session, with or without a reserved number. A null r means no number
// is involved, and final_state is then ignored.
bool sql_store::record_run(const run_record& given, const reservation* r, sn_state final_state, int64_t& row,
                           store_error& error) {
    run_record run;
    if (!prepare_run(given, run, error)) return false;
    // A record may leave its number out, as it is filled in from the reservation below. One that
    // names another number than the reserved one is refused before anything is written.
    if (r && run.sn_value && *run.sn_value != r->value)
        return fail(error, error_code::invalid,
                    "the run's serial number " + std::to_string(*run.sn_value) + " is not the reserved " +
                        std::to_string(r->value));
    if (r && !check_final_state(run, final_state, error)) return false;
    closed_number number;
    // Closing the number is passed in as a function because write_run must first look for the run
    // id. A repeated call finds its run there and must not close the reservation a second time.
    return write_run(
        run, session_,
        [&](closed_number*& closed, store_error& e) {
            if (!r) return true;
            if (!close_reservation(*r, final_state, run.chip, number, e)) return false;
            // write_run holds this same run by reference and builds its parameters after the
            // closer returns, so the number set here reaches the inserted row.
            run.sn_value = r->value;
            closed = &number;
            return true;
        },
        row, error);
}

// Records a run whose number is not held by a reservation here: the pool's name and the number
// come with the run, and keep_number enters them. An empty pool means a run without a pool number,
// and final_state is then not looked at.
bool sql_store::record_kept_run(const run_record& given, const std::string& pool, sn_state final_state,
                                int64_t& row, store_error& error) {
    run_record run;
    if (!prepare_run(given, run, error)) return false;
    if (!pool.empty()) {
        if (!check_name("pool name", pool, error) || !check_final_state(run, final_state, error)) return false;
        // The closer below reads the number without a test of its own, so its absence has to be
        // caught here.
        if (!run.sn_value) return fail(error, error_code::invalid, "a kept run of pool " + pool + " has no number");
    }
    closed_number number;
    return write_run(
        run, session_,
        [&](closed_number*& closed, store_error& e) {
            if (pool.empty()) return true;
            if (!keep_number(pool, *run.sn_value, run.chip, final_state, number, e)) return false;
            closed = &number;
            return true;
        },
        row, error);
}

// Writes the run and all that follows from it in one transaction: the number, the row, the steps,
// the outbox entry, the audit and the kept figures. row may already be set when a later step
// fails, so it counts only when the call returns true.
bool sql_store::write_run(run_record& run, int64_t session, const number_closer& close, int64_t& row,
                          store_error& error) {
    const std::string what = "recording the run on port " + std::to_string(run.port);
    transaction tx(*db_);
    if (!tx.begin(true, error)) return during(error, what);
    // Written before, its answer lost: that run, with its number closed then.
    sql_rows known;
    if (!db_->exec("SELECT id FROM runs WHERE run_id = ?1", {text_param(run.run_id)}, &known, error))
        return during(error, what);
    if (known.size()) {
        // Just the row's id is handed back. The number, the figures and the audit stay as the
        // first call left them, so a repeat counts nothing twice.
        row = known.integer(0, 0);
        return true;
    }
    // It stays null when the closer has no number to report; pool_id, serial_id and sn_state are
    // then stored as NULL.
    closed_number* number = nullptr;
    if (!close(number, error)) return false;
    // The parameters are bound by position, so their order must be that of the column list in the
    // INSERT below: 13 here, 12 for the items, 7 texts, 7 for the result and 6 for the derived
    // keys, 45 in all.
    std::vector<sql_param> p = {
        text_param(run.run_id), text_param(station_), int_param(session), text_param(run.command), int_param(run.port),
        text_param(run.started), text_param(run.finished), opt_text(run.chip), opt_text(run.sn_text),
        run.sn_value ? value_param(*run.sn_value) : null_param(),
        number ? int_param(number->pool_id) : null_param(), number ? int_param(number->serial) : null_param(),
        number ? text_param(state_name(number->state)) : opt_text("")};
    for (const auto& item : run.items) {
        p.push_back(item.present ? value_param(item.length) : null_param());
        // A derived key keeps its length but has no digest. Its check value and derivation go into
        // columns of their own, near the end of the list.
        p.push_back(item.present && !item.derived() ? text_param(item.sha256) : opt_text(""));
    }
    for (const std::string* text : {&run.library_version, &run.prodstation_version, &run.operator_name,
                                    &run.work_order, &run.recipe_name, &run.recipe_version, &run.recipe_sha256})
        p.push_back(opt_text(*text));
    p.push_back(int_param(run.passed ? 1 : 0));
    p.push_back(text_param(run.outcome));
    p.push_back(int_param(run.exit_code));
    // NULL keeps a run without a library result apart from one whose result was 0.
    p.push_back(run.library_result ? int_param(*run.library_result) : null_param());
    p.push_back(text_param(run.message));
    p.push_back(int_param(run.interrupted ? 1 : 0));
    p.push_back(int_param(run.ms));
    for (int i = item_key1; i <= item_key3; ++i) {
        p.push_back(opt_text(run.items[i].kcv));
        p.push_back(opt_text(run.items[i].derivation));
    }
    std::string sql =
        "INSERT INTO runs (run_id, station, session_id, command, port, started, finished, chip, sn_text, sn_value, pool_id,"
        " serial_id, sn_state, key1_len, key1_sha256, key2_len, key2_sha256, key3_len, key3_sha256, chunk1_len,"
        " chunk1_sha256, chunk2_len, chunk2_sha256, sn_block_len, sn_block_sha256, library_version,"
        " prodstation_version, operator_name, work_order, recipe_name, recipe_version, recipe_sha256, passed,"
        " outcome, exit_code, library_result, message, interrupted, ms, key1_kcv, key1_derivation, key2_kcv,"
        " key2_derivation, key3_kcv, key3_derivation) VALUES (";
    // Where the server's history is, with each record: one that later
    // stands behind it has lost what was committed since.
    sql += placeholders(1, p.size()) + ") RETURNING id, {wal_position}";
    sql_rows rows;
    if (!db_->exec(sql, p, &rows, error)) return during(error, what);
    // The steps, the outbox entry, the audit and the figures below all refer to the run by this
    // id, so the row has to be inserted before them.
    row = rows.integer(0, 0);
    if (!run.steps.empty()) {
        // One statement for all steps: one round trip.
        std::vector<sql_param> sp = {int_param(row)};
        std::string steps = "INSERT INTO run_steps (run_id, seq, step, outcome, event, ms) VALUES ";
        for (size_t i = 0; i < run.steps.size(); ++i) {
            const step_record& s = run.steps[i];
            // The position is taken before the step's values are added. All steps share ?1, the
            // run's row; the first uses ?2 to ?6 and the second ?7 to ?11.
            const size_t at = sp.size() + 1;
            steps += (i ? ", (?1, " : "(?1, ") + placeholders(at, 5) + ")";
            // The index becomes seq, the order by which the report finds the first failed step and
            // the export lists them.
            sp.push_back(int_param(static_cast<int64_t>(i)));
            sp.push_back(text_param(s.step));
            sp.push_back(text_param(s.outcome));
            sp.push_back(s.event >= 0 ? int_param(s.event) : null_param());
            sp.push_back(s.ms >= 0 ? int_param(s.ms) : null_param());
        }
        if (!db_->exec(steps, sp, nullptr, error)) return during(error, what);
    }
    // The outbox entry, the audit and the figures are written before the commit, so that none of
    // them can exist without the run, nor the run without them.
    if (!run.outbox.empty() && !queue_outbox(row, run.outbox, error)) return during(error, what, line_role::station);
    if (!audit_run(run, row, error) || !keep_figures(run, row, error)) return during(error, what, line_role::station);
    if (!tx.commit(error)) return during(error, what, line_role::station);
    // The position moves on only after the commit succeeded, since a run that was not committed
    // proves nothing about the history. Taking the larger value keeps it from going back, and a
    // NULL position leaves it as it is.
    if (seen_.known && !rows.null(0, 1))
        seen_.lsn = std::max<uint64_t>(seen_.lsn, std::strtoull(rows.text(0, 1).c_str(), nullptr, 10));
    return true;
}

// Inside the run's transaction: a chip that had passed burned again, and the
// first run of a recipe on this station, are audited.
bool sql_store::audit_run(const run_record& run, int64_t row, store_error& error) {
    sql_rows rows;
    // Without a chip identity there is nothing to compare with earlier runs. The condition id < ?2
    // leaves out the row just inserted, which would otherwise find itself when it passed. The new
    // burn is audited whether or not it passed.
    if (run.command == "burn" && !run.chip.empty()) {
        if (!db_->exec("SELECT id FROM runs WHERE chip = ?1 AND passed = 1 AND id < ?2 ORDER BY id DESC LIMIT 1",
                       {text_param(run.chip), int_param(row)}, &rows, error))
            return false;
        if (rows.size() &&
            !append_audit("rework",
                          nlohmann::json{{"chip", run.chip}, {"run", row}, {"run_id", run.run_id}, {"passed_before", rows.integer(0, 0)},
                                         {"port", run.port}, {"sn", run.sn_text}, {"passed", run.passed}}
                              .dump(),
                          error))
            return false;
    }
    if (run.recipe_sha256.empty()) return true;
    // RETURNING gives a row only when the insert took place, so an empty result means that this
    // station has used the recipe before. The key is the digest, not the name: a recipe changed
    // under the same name counts as first used again.
    if (!db_->exec("INSERT INTO station_recipes (station, recipe_sha256, first_run) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT DO NOTHING RETURNING first_run",
                   {text_param(station_), text_param(run.recipe_sha256), int_param(row)}, &rows, error))
        return false;
    return !rows.size() ||
           append_audit("recipe first used",
                        nlohmann::json{{"recipe", run.recipe_name}, {"version", run.recipe_version},
                                       {"sha256", run.recipe_sha256}, {"run", row}, {"run_id", run.run_id}}
                            .dump(),
                        error);
}

// The return value says whether the question could be answered; the answer itself is in out, which
// is false on an error.
bool sql_store::has_run(const std::string& run_id, bool& out, store_error& error) {
    error = {};
    out = false;
    // A copy, because check_hex lowers it in place. Ids are stored in lower case, so one given in
    // capitals is still found.
    std::string id = run_id;
    if (!check_hex("the run id", id, 32, error)) return false;
    sql_rows rows;
    if (!db_->exec("SELECT 1 FROM runs WHERE run_id = ?1", {text_param(id)}, &rows, error))
        return during(error, "looking up run " + id);
    out = rows.size() > 0;
    return true;
}

// Inside the run's transaction: the whole history's report moves with it.
// The rows are taken in one order (the station's, the device's, the
// failure's), so that two stations recording at once never wait on each other
// in a circle.
bool sql_store::keep_figures(const run_record& run, int64_t run_id, store_error& error) {
    // The same device key as in report_sql. A run without a chip is a device of its own, named by
    // its row id.
    const std::string device = run.chip.empty() ? "run " + std::to_string(run_id) : "chip " + run.chip;
    const int64_t passed = run.passed ? 1 : 0, interrupted = !run.passed && run.interrupted ? 1 : 0;
    // Holds a row only when this device is new at this station, and only then does the station's
    // count rise. A device run at two stations counts at both.
    sql_rows added;
    // A new port starts with this run's values; a known one adds them. The earliest start and the
    // latest finish are compared, not overwritten, because runs can be recorded out of order.
    if (!db_->exec("INSERT INTO kept_ports (station, port, runs, passed, interrupted, first_started, last_finished)"
                   " VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6) ON CONFLICT (station, port) DO UPDATE SET"
                   " runs = kept_ports.runs + 1, passed = kept_ports.passed + excluded.passed,"
                   " interrupted = kept_ports.interrupted + excluded.interrupted,"
                   " first_started = CASE WHEN excluded.first_started < kept_ports.first_started"
                   " THEN excluded.first_started ELSE kept_ports.first_started END,"
                   " last_finished = CASE WHEN excluded.last_finished > kept_ports.last_finished"
                   " THEN excluded.last_finished ELSE kept_ports.last_finished END",
                   {text_param(station_), int_param(run.port), int_param(passed), int_param(interrupted),
                    text_param(run.started), text_param(run.finished)},
                   nullptr, error) ||
        !db_->exec("INSERT INTO kept_station_devices (station, device) VALUES (?1, ?2) ON CONFLICT DO NOTHING"
                   " RETURNING station",
                   {text_param(station_), text_param(device)}, &added, error) ||
        (added.size() &&
         !db_->exec("INSERT INTO kept_stations (station, devices) VALUES (?1, 1) ON CONFLICT (station) DO UPDATE"
                    " SET devices = kept_stations.devices + 1",
                    {text_param(station_)}, nullptr, error)))
        return false;
    // A run that started before the device's first one (recorded late) becomes its first.
    constexpr const char* earlier =
        "(excluded.first_started < kept_devices.first_started OR (excluded.first_started = kept_devices.first_started"
        " AND excluded.first_id < kept_devices.first_id))";
    // If a failed run from 10:00 is kept and a passed one from 09:00 is recorded later,
    // first_passed becomes 1. The right-hand sides of SET see the row as it was before the update,
    // so the three tests of "earlier" agree although first_started itself changes. any_passed can
    // only rise from 0 to 1.
    if (!db_->exec(std::string("INSERT INTO kept_devices (device, first_started, first_id, first_passed, any_passed)"
                               " VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (device) DO UPDATE SET"
                               " first_passed = CASE WHEN ") +
                       earlier + " THEN excluded.first_passed ELSE kept_devices.first_passed END," +
                       " first_id = CASE WHEN " + earlier + " THEN excluded.first_id ELSE kept_devices.first_id END," +
                       " first_started = CASE WHEN " + earlier +
                       " THEN excluded.first_started ELSE kept_devices.first_started END," +
                       " any_passed = CASE WHEN excluded.any_passed > kept_devices.any_passed"
                       " THEN excluded.any_passed ELSE kept_devices.any_passed END",
                   {text_param(device), text_param(run.started), int_param(run_id), int_param(passed)}, nullptr,
                   error))
        return false;
    // kept_failures has the runs that did not pass, as report_sql counts them for a window.
    if (run.passed) return true;
    // The first step that failed or was interrupted, found by the same rule as failed_step uses.
    // If there is none the text stays empty, which kept_report_sql turns back into NULL.
    std::string step;
    for (const step_record& s : run.steps)
        if (s.outcome == "fail" || s.outcome == "interrupted") {
            step = s.step;
            break;
        }
    // Passed runs have already returned, so the interrupted flag can be taken as it is.
    return db_->exec("INSERT INTO kept_failures (interrupted, step, outcome, runs) VALUES (?1, ?2, ?3, 1)"
                     " ON CONFLICT (interrupted, step, outcome) DO UPDATE SET runs = kept_failures.runs + 1",
                     {int_param(run.interrupted ? 1 : 0), text_param(step), text_param(run.outcome)}, nullptr, error);
}

// Finds the latest passed run of a chip. A chip that has not passed is no error: the call returns
// true and out.passed stays false, so callers need to look at both.
bool sql_store::passed_record(const std::string& chip, passed_info& out, store_error& error) {
    error = {};
    out = {};
    if (chip.empty()) return fail(error, error_code::invalid, "no chip identity given");
    if (!check_text("the chip identity", chip, text_max, error)) return false;
    sql_rows rows;
    // The run that finished last is taken, and the higher id when two finished at the same time.
    // It need not be the run recorded last, as runs can be entered late.
    if (!db_->exec("SELECT id, station, finished, sn_text FROM runs WHERE chip = ?1 AND passed = 1"
                   " ORDER BY finished DESC, id DESC LIMIT 1",
                   {text_param(chip)}, &rows, error))
        return during(error, "looking up chip " + chip);
    if (rows.size()) {
        out.passed = true;
        out.run = rows.integer(0, 0);
        out.station = rows.text(0, 1);
        out.finished = rows.text(0, 2);
        out.sn_text = rows.text(0, 3);
    }
    return true;
}

}  // namespace prodstation::store::detail
