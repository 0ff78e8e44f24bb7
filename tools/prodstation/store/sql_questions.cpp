// The questions: the production report, a device's trace and the export.
#include <algorithm>
#include <map>

#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// The run columns in the order of read_run.
constexpr const char* run_columns =
    "r.id, r.station, r.session_id, p.name, r.sn_state, r.command, r.port, r.started, r.finished, r.chip, r.sn_text, "
    "r.sn_value, r.key1_len, r.key1_sha256, r.key2_len, r.key2_sha256, r.key3_len, r.key3_sha256, r.chunk1_len, "
    "r.chunk1_sha256, r.chunk2_len, r.chunk2_sha256, r.sn_block_len, r.sn_block_sha256, r.library_version, "
    "r.prodstation_version, r.operator_name, r.work_order, r.recipe_name, r.recipe_version, r.recipe_sha256, "
    "r.passed, r.outcome, r.exit_code, r.library_result, r.message, r.interrupted, r.ms, ";

constexpr int run_id_schema = 4;  // the migration that gave runs their run ids
constexpr int key_check_schema = 8;  // the one that kept derived keys by their check values
// The derived keys' columns; a database from before has none.
constexpr const char* key_check_columns =
    ", r.key1_kcv, r.key1_derivation, r.key2_kcv, r.key2_derivation, r.key3_kcv, r.key3_derivation";
// Six NULLs hold the places of the six columns above, so read_run counts the same positions on
// either schema and whatever follows the run's columns keeps its index.
constexpr const char* no_key_check_columns = ", NULL, NULL, NULL, NULL, NULL, NULL";

// The outer join keeps the runs that belong to no pool, with p.name NULL. The aliases r and p are
// what run_filter_sql's conditions are written against.
constexpr const char* runs_from = " FROM runs r LEFT JOIN pools p ON p.id = r.pool_id";

// Gives the count of columns read.
size_t read_run(const sql_rows& rows, size_t r, stored_run& s) {
    // The statements below follow the column order, and c is the position reached. A column added
    // to run_columns needs its read at the same place here, or all the later fields shift.
    size_t c = 0;
    s.id = rows.integer(r, c++);
    s.station = rows.text(r, c++);
    s.session = rows.integer(r, c++);
    s.pool = rows.text(r, c++);
    s.sn_state = rows.text(r, c++);
    run_record& run = s.run;
    run.command = rows.text(r, c++);
    run.port = static_cast<int>(rows.integer(r, c++));
    run.started = rows.text(r, c++);
    run.finished = rows.text(r, c++);
    run.chip = rows.text(r, c++);
    run.sn_text = rows.text(r, c++);
    // NULL leaves sn_value unset, which is not the same as a number 0. The step past the column
    // stands outside the test, so it is taken either way.
    if (!rows.null(r, c)) run.sn_value = value_of(rows, r, c);
    ++c;
    // Two columns per item, in the order of run.items: the three keys, the two chunks, the serial
    // number block. The length decides presence, because a derived key is stored with a length but
    // no digest.
    for (auto& item : run.items) {
        item.present = !rows.null(r, c);
        item.length = value_of(rows, r, c++);
        item.sha256 = rows.text(r, c++);
    }
    // The order of these pointers is the order of seven columns in run_columns; the two lists have
    // to change together.
    for (std::string* text : {&run.library_version, &run.prodstation_version, &run.operator_name, &run.work_order,
                              &run.recipe_name, &run.recipe_version, &run.recipe_sha256})
        *text = rows.text(r, c++);
    run.passed = rows.integer(r, c++) != 0;
    run.outcome = rows.text(r, c++);
    run.exit_code = static_cast<int>(rows.integer(r, c++));
    // As with sn_value, NULL means that there was no library result, while 0 is a result.
    if (!rows.null(r, c)) run.library_result = static_cast<int>(rows.integer(r, c));
    ++c;
    run.message = rows.text(r, c++);
    run.interrupted = rows.integer(r, c++) != 0;
    run.ms = rows.integer(r, c++);
    run.run_id = rows.text(r, c++);
    // Derived keys exist for the three key items alone, so the chunks and the serial number block
    // have no such columns.
    for (int i = item_key1; i <= item_key3; ++i) {
        run.items[i].kcv = rows.text(r, c++);
        run.items[i].derivation = rows.text(r, c++);
    }
    // With the present lists this is 45: 38 from run_columns, the run id and six for the derived
    // keys. latest_failures finds its extra column at that index.
    return c;
}

// The runs' statement for a database of that schema version: one read before
// its upgrade lacks the later columns.
std::string run_select(int schema_version) {
    // Absent columns are selected as NULL, so the width is the same for any version. Schema 5, for
    // example, gives r.run_id and six NULLs; schema 3 gives seven NULLs. run_columns ends in a
    // comma for what is appended here.
    return std::string("SELECT ") + run_columns + (schema_version >= run_id_schema ? "r.run_id" : "NULL") +
           (schema_version >= key_check_schema ? key_check_columns : no_key_check_columns);
}

// The id settles the order of runs that started at the same moment, so the same question gives the
// same sequence again. The condition brings its own " WHERE" or is empty.
std::string runs_sql(const std::string& where, int schema_version) {
    return run_select(schema_version) + runs_from + where + " ORDER BY r.started, r.id";
}

// The schema from which the store keeps the whole history's report.
constexpr int kept_report_version = 10;

// The first step of run r that failed or was cut short.
constexpr const char* failed_step =
    "(SELECT st.step FROM run_steps st WHERE st.run_id = r.id AND st.outcome IN ('fail', 'interrupted')"
    " ORDER BY st.seq LIMIT 1)";

// The map yields the names in ascending order and the stable sort keeps that order among equal
// counts. Counts of a 2, b 5 and c 2 come out as b, a, c.
void sort_counts(std::map<std::string, uint64_t>& counts, std::vector<count_row>& out) {
    for (const auto& [name, count] : counts) out.push_back({name, count});
    std::stable_sort(out.begin(), out.end(), [](const count_row& a, const count_row& b) { return a.count > b.count; });
}

}  // namespace

// Four grouped results are folded together here: the port rows add up to the stations and the
// totals, the device row gives the yields, and the failure rows split into failed and interrupted.
// Note that out.runs counts runs while out.passed counts devices. The queries all finish before
// out is filled, so a false return leaves it empty.
bool sql_store::report(const run_filter& filter, production_report& out, store_error& error) {
    error = {};
    out = {};
    run_where where;
    if (!run_filter_sql(filter, where, error)) return false;
    // Each figure is counted by the database, in one snapshot; only the
    // groups (a few rows each) come back.  The whole history's are kept.
    const bool kept = where.sql.empty() && version_ >= kept_report_version;
    // Both forms return the same columns in the same order, so the reading below need not know
    // which was used. For the kept form where.params is empty, since run_filter_sql adds a
    // parameter only together with a condition.
    const auto statement = [&](report_figure figure) {
        return kept ? kept_report_sql(figure) : report_sql(figure, where.sql);
    };
    transaction tx(*db_);
    sql_rows ports, stations, devices, failures;
    // The pool is looked up first, in the same transaction, so that a mistyped pool name is an
    // error and not a report of zero runs.
    if (!tx.begin(false, error) || !check_pool_filter(filter, error) ||
        !db_->exec(statement(report_figure::ports), where.params, &ports, error) ||
        !db_->exec(statement(report_figure::stations), where.params, &stations, error) ||
        !db_->exec(statement(report_figure::devices), where.params, &devices, error) ||
        !db_->exec(statement(report_figure::failures), where.params, &failures, error))
        return during(error, "reporting");
    // Runs and passes per station are summed from its ports, but devices cannot be: a device run
    // on two ports of a station would count twice. That figure comes from its own query.
    std::map<std::string, station_row> by_station;
    for (size_t i = 0; i < ports.size(); ++i) {
        port_row pr;
        pr.station = ports.text(i, 0);
        pr.port = static_cast<int>(ports.integer(i, 1));
        pr.runs = value_of(ports, i, 2);
        pr.passed = value_of(ports, i, 3);
        pr.interrupted = value_of(ports, i, 4);
        out.runs += pr.runs;
        out.interrupted += pr.interrupted;
        station_row& sr = by_station[pr.station];
        sr.station = pr.station;
        sr.runs += pr.runs;
        sr.passed += pr.passed;
        // Times are compared as text, which works because the stored form sorts in time order. An
        // empty first_started means none was taken yet; last_finished needs no such test, as an
        // empty string is less than any time.
        if (out.first_started.empty() || ports.text(i, 5) < out.first_started) out.first_started = ports.text(i, 5);
        if (ports.text(i, 6) > out.last_finished) out.last_finished = ports.text(i, 6);
        out.ports.push_back(pr);
    }
    // Both queries group the same runs, so the station already has an entry from its ports and
    // this fills in the one figure still open.
    for (size_t i = 0; i < stations.size(); ++i) by_station[stations.text(i, 0)].devices = value_of(stations, i, 1);
    // The map hands the stations over in name order, so they need no sort later as the ports do.
    for (auto& entry : by_station) out.stations.push_back(entry.second);
    // An aggregate without GROUP BY gives one row even when no run matches; its sums are then 0
    // through COALESCE.
    if (devices.size()) {
        out.devices = value_of(devices, 0, 0);
        out.passed = value_of(devices, 0, 1);
        out.first_pass = value_of(devices, 0, 2);
    }
    std::map<std::string, uint64_t> by_step, by_class, interrupted_by_step;
    for (size_t i = 0; i < failures.size(); ++i) {
        // The step is NULL when a run did not pass although none of its steps is marked failed or
        // interrupted. Such runs are gathered under "none".
        const std::string step = failures.null(i, 1) ? "none" : failures.text(i, 1);
        const uint64_t count = value_of(failures, i, 3);
        // A step can come in several rows, one per outcome class, hence the adding up. Rows of
        // step s with class x 2 and class y 1 give s 3, x 2 and y 1. Interrupted runs are counted
        // by step alone and stay out of the classes.
        if (failures.integer(i, 0) != 0) {
            interrupted_by_step[step] += count;
        } else {
            by_step[step] += count;
            by_class[failures.text(i, 2)] += count;
        }
    }
    int64_t first_ms = 0, last_ms = 0;
    utc_ms(out.first_started, first_ms);
    utc_ms(out.last_finished, last_ms);
    // The test keeps an empty report from dividing by zero. With 10 devices, 8 passed on their
    // first run and 9 in the end, the yields are 0.8 and 0.9.
    if (out.devices) {
        out.first_pass_yield = static_cast<double>(out.first_pass) / static_cast<double>(out.devices);
        out.final_yield = static_cast<double>(out.passed) / static_cast<double>(out.devices);
    }
    // The span runs from the first start to the last finish, pauses included, and 3600000 is the
    // milliseconds in an hour. 120 passed devices over 7200000 ms make 60 an hour. Without a
    // positive span both figures keep their initial values.
    if (last_ms > first_ms) {
        out.span_seconds = static_cast<double>(last_ms - first_ms) / 1000.0;
        out.units_per_hour = static_cast<double>(out.passed) * 3600000.0 / static_cast<double>(last_ms - first_ms);
    }
    sort_counts(by_step, out.failures_by_step);
    sort_counts(by_class, out.failures_by_class);
    sort_counts(interrupted_by_step, out.interrupted_by_step);
    // Sorted here, not by the database, whose text order may follow a locale.
    std::sort(out.ports.begin(), out.ports.end(), [](const port_row& a, const port_row& b) {
        return a.station != b.station ? a.station < b.station : a.port < b.port;
    });
    return true;
}

// Runs come oldest first with their steps, all read inside one transaction. They are added to out
// as they arrive, so a failure part way can leave the earlier ones there.
bool sql_store::trace(const trace_query& query, std::vector<stored_run>& out, store_error& error) {
    error = {};
    out.clear();
    const char* what = query.by_chip ? "chip identity" : "serial number";
    if (query.value.empty()) return fail(error, error_code::invalid, std::string("no ") + what + " given");
    if (!check_text(what, query.value, text_max, error)) return false;
    // A serial number is matched against the text recorded with the run, not against the numeric
    // sn_value, so it has to be given in the same form. The value itself is bound as ?1.
    const std::string where = query.by_chip ? " WHERE r.chip = ?1" : " WHERE r.sn_text = ?1";
    transaction tx(*db_);
    const auto keep = [&](const stored_run& s) {
        out.push_back(s);
        return true;
    };
    return (tx.begin(false, error) && each_run(where, {text_param(query.value)}, true, keep, error)) ||
           during(error, std::string("tracing ") + what + " " + query.value);
}

// Collects the whole answer in memory by giving export_each a handler that never stops. For a long
// history, export_each itself hands the runs over one at a time.
bool sql_store::export_runs(const run_filter& filter, bool with_steps, std::vector<stored_run>& out,
                            store_error& error) {
    out.clear();
    return export_each(
        filter, with_steps,
        [&](const stored_run& s) {
            out.push_back(s);
            return true;
        },
        error);
}

// The handler is called while the read transaction is still open, so a slow handler holds it open
// for as long. The runs are those of run_filter_sql's window, in the order of runs_sql.
bool sql_store::export_each(const run_filter& filter, bool with_steps, const run_handler& on_run,
                            store_error& error) {
    error = {};
    run_where where;
    if (!run_filter_sql(filter, where, error)) return false;
    transaction tx(*db_);
    if (!tx.begin(false, error) || !check_pool_filter(filter, error)) return during(error, "exporting");
    // False has two meanings. If the handler asked to stop, each_run has cleared the error and its
    // code is none; any other code is a real failure, and only then is the action added.
    return each_run(where.sql, where.params, with_steps, on_run, error) ||
           (error.code != error_code::none && during(error, "exporting"));
}

// Shared by the questions that need one statement over a filtered window. The statement builder
// gets the condition text and must use it as it is, because its placeholders are numbered from ?1
// to match where.params. A value of the builder's own has to be written into the SQL.
bool sql_store::ask_window(const run_filter& filter, const std::function<std::string(const std::string&)>& statement,
                           sql_rows& rows, const char* what, store_error& error) {
    error = {};
    run_where where;
    if (!run_filter_sql(filter, where, error)) return false;
    transaction tx(*db_);
    return (tx.begin(false, error) && check_pool_filter(filter, error) &&
            db_->exec(statement(where.sql), where.params, &rows, error)) ||
           during(error, what);
}

// Runs are counted in the hour in which they finished. The group "2024-05-01T07" is returned as
// "2024-05-01T07:00:00.000Z", the start of that hour in the stored form. An hour without runs has
// no row, so a chart has to fill the gaps itself.
bool sql_store::runs_by_hour(const run_filter& filter, std::vector<hour_row>& out, store_error& error) {
    out.clear();
    sql_rows rows;
    if (!ask_window(filter, hours_sql, rows, "counting runs by hour", error)) return false;
    for (size_t i = 0; i < rows.size(); ++i)
        out.push_back({rows.text(i, 0) + ":00:00.000Z", value_of(rows, i, 1), value_of(rows, i, 2),
                       value_of(rows, i, 3)});
    // Sorted here: the stored form sorts as text, whatever the database's locale.
    std::sort(out.begin(), out.end(), [](const hour_row& a, const hour_row& b) { return a.hour < b.hour; });
    return true;
}

bool sql_store::latest_failures(const run_filter& filter, size_t count, std::vector<failed_run>& out,
                                store_error& error) {
    out.clear();
    sql_rows rows;
    // The version goes along so that a database read before its upgrade is asked only for columns
    // it has.
    const auto statement = [&](const std::string& where) { return latest_failures_sql(where, count, version_); };
    if (!ask_window(filter, statement, rows, "reading the latest failures", error)) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        failed_run f;
        // read_run returns the position just after the run's own columns, which is where
        // latest_failures_sql put the failed step.
        const size_t step = read_run(rows, i, f.run);
        f.step = rows.null(i, step) ? "none" : rows.text(i, step);
        out.push_back(std::move(f));
    }
    return true;
}

// Turns a filter into a condition and its bound values. With a start time and a pool the text is "
// WHERE r.finished >= ?1 AND p.name = ?2". A run finishing exactly at the until time is left out,
// so windows that adjoin count it once. No conditions give an empty text, which report takes as
// the whole history.
bool run_filter_sql(const run_filter& f, run_where& out, store_error& error) {
    out = {};
    std::string since, until;
    // check_time puts the time in its stored form into since and until. Those are bound below, not
    // the caller's text, because the database compares times as text.
    if ((!f.since.empty() && !check_time("since", f.since, since, error)) ||
        (!f.until.empty() && !check_time("until", f.until, until, error)))
        return false;
    if ((!f.station.empty() && !check_name("station name", f.station, error)) ||
        (!f.pool.empty() && !check_name("pool name", f.pool, error)))
        return false;
    // Only the conditions given: `?1 IS NULL OR ...` would keep SQLite from
    // searching an index.  The values are always bound, never written here.
    const std::pair<const char*, const std::string*> conditions[] = {
        {"r.finished >= ", &since}, {"r.finished < ", &until}, {"r.station = ", &f.station}, {"p.name = ", &f.pool}};
    for (const auto& [condition, value] : conditions) {
        if (value->empty()) continue;
        // The value is added before its condition is written, so the size of params is already its
        // placeholder number, and a size of 1 marks the first condition.
        out.params.push_back(text_param(*value));
        out.sql += std::string(out.params.size() == 1 ? " WHERE " : " AND ") + condition + "?" +
                   std::to_string(out.params.size());
    }
    return true;
}

std::string report_sql(report_figure figure, const std::string& where) {
    // The device key below carries a prefix so that run 17 without a chip and a chip named 17 stay
    // two devices. keep_figures builds the same two forms, and the kept figures agree with these
    // only while both do.
    const std::string runs = std::string(runs_from) + where;
    // A device is its chip identity, or the run itself when it has none.
    constexpr const char* device = "CASE WHEN r.chip IS NULL THEN 'run ' || r.id ELSE 'chip ' || r.chip END";
    switch (figure) {
        case report_figure::ports:
            // A run that passed counts as passed even if it is also marked interrupted;
            // keep_figures applies the same rule.
            return "SELECT r.station, r.port, COUNT(*), SUM(r.passed),"
                   " SUM(CASE WHEN r.passed = 0 AND r.interrupted <> 0 THEN 1 ELSE 0 END), MIN(r.started),"
                   " MAX(r.finished)" + runs + " GROUP BY r.station, r.port";
        case report_figure::stations:
            return std::string("SELECT r.station, COUNT(DISTINCT ") + device + ")" + runs + " GROUP BY r.station";
        // The inner query numbers a device's runs by start within the window. A chip that fails
        // and then passes gives any_passed 1 and first_passed 0. If the window leaves the failed
        // run out, the pass becomes number 1 and counts as a first pass.
        case report_figure::devices:
            // Whether a device passed at all, and on its first run in the window.
            return std::string("SELECT COUNT(*), COALESCE(SUM(d.any_passed), 0), COALESCE(SUM(d.first_passed), 0)"
                               " FROM (SELECT w.device, MAX(w.passed) AS any_passed,"
                               " MAX(CASE WHEN w.nth = 1 THEN w.passed ELSE 0 END) AS first_passed"
                               " FROM (SELECT ") + device + " AS device, r.passed, ROW_NUMBER() OVER (PARTITION BY " +
                   device + " ORDER BY r.started, r.id) AS nth" + runs + ") w GROUP BY w.device) d";
        // The condition on passed joins the filter's with AND, or opens the WHERE when there is no
        // filter. The step is worked out per run in the inner query, so that the outer one can
        // group by it.
        case report_figure::failures:
            // The runs that did not pass, by the first step that failed (or
            // was cut short) and by outcome class.
            return "SELECT f.interrupted, f.step, f.outcome, COUNT(*) FROM (SELECT"
                   " CASE WHEN r.interrupted <> 0 THEN 1 ELSE 0 END AS interrupted, " +
                   std::string(failed_step) + " AS step, r.outcome" + runs + (where.empty() ? " WHERE" : " AND") +
                   " r.passed = 0) f GROUP BY f.interrupted, f.step, f.outcome";
    }
    return {};
}

// Each statement must return its columns in the order of report_sql's for the same figure, as
// report reads both with the same code. There is no condition to pass: these tables are read
// whole.
std::string kept_report_sql(report_figure figure) {
    switch (figure) {
        case report_figure::ports:
            return "SELECT station, port, runs, passed, interrupted, first_started, last_finished FROM kept_ports";
        case report_figure::stations:
            return "SELECT station, devices FROM kept_stations";
        case report_figure::devices:
            // There is one row per device with flags of 0 or 1, so the sums are counts of devices.
            return "SELECT COUNT(*), COALESCE(SUM(any_passed), 0), COALESCE(SUM(first_passed), 0) FROM kept_devices";
        case report_figure::failures:
            // keep_figures stores an empty step when none failed, since a unique key does not
            // treat two NULLs as equal and the upsert would not find its row. Here it becomes NULL
            // again, as report_sql gives it.
            return "SELECT interrupted, NULLIF(step, ''), outcome, runs FROM kept_failures";
    }
    return {};
}

// This is the statement in the newest schema's form, whereas each_run builds its own for the
// version of the open database.
std::string export_runs_sql(const std::string& where) { return runs_sql(where, latest_schema_version()); }

std::string hours_sql(const std::string& where) {
    // The stored form's first 13 characters are the hour: YYYY-MM-DDTHH.
    return "SELECT SUBSTR(r.finished, 1, 13), COUNT(*), SUM(r.passed),"
           " SUM(CASE WHEN r.passed = 0 AND r.interrupted <> 0 THEN 1 ELSE 0 END)" +
           std::string(runs_from) + where + " GROUP BY SUBSTR(r.finished, 1, 13)";
}

// Interrupted runs are left out, so only real failures use up the limit. The count is written as a
// number because the placeholders belong to the filter, and the failed step comes last, after the
// columns that read_run takes.
std::string latest_failures_sql(const std::string& where, size_t count, int schema_version) {
    return run_select(schema_version) + ", " + failed_step + runs_from + where +
           (where.empty() ? " WHERE" : " AND") + " r.passed = 0 AND r.interrupted = 0"
           " ORDER BY r.finished DESC, r.id DESC LIMIT " + std::to_string(count);
}

// The number of placeholders is fixed at export_batch, so the text is the same for a full and a
// short batch. A batch size of 3 would give "?1, ?2, ?3".
std::string export_steps_sql() {
    std::string ids;
    for (size_t i = 1; i <= export_batch; ++i) ids += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "SELECT st.run_id, st.step, st.outcome, st.event, st.ms FROM run_steps st WHERE st.run_id IN (" + ids +
           ") ORDER BY st.run_id, st.seq";
}

// Without this an unknown pool would look like a pool with no runs. An empty name means no pool
// condition, which passes without a query.
bool sql_store::check_pool_filter(const run_filter& f, store_error& error) {
    if (f.pool.empty()) return true;
    sql_rows rows;
    if (!db_->exec("SELECT id FROM pools WHERE name = ?1", {text_param(f.pool)}, &rows, error)) return false;
    return rows.size() || fail(error, error_code::not_found, "no pool named " + f.pool);
}

// Reads the runs in batches of export_batch and fetches the steps of a whole batch with one query,
// not one per run. The handler sees a run only after its steps are attached. The caller opens the
// transaction, so that runs and steps belong to the same state.
bool sql_store::each_run(const std::string& where, const std::vector<sql_param>& params, bool with_steps,
                        const run_handler& on_run, store_error& error) {
    std::vector<stored_run> batch;
    std::map<int64_t, size_t> index;
    sql_rows steps;
    const std::string steps_sql = export_steps_sql();
    const auto handle = [&](const sql_rows& rows, store_error& e) {
        batch.assign(rows.size(), {});
        index.clear();
        // A short batch leaves the remaining places NULL, and IN matches no row against NULL. The
        // vector is sized for a full batch, so rows must not exceed export_batch.
        std::vector<sql_param> ids(export_batch, null_param());
        for (size_t i = 0; i < rows.size(); ++i) {
            read_run(rows, i, batch[i]);
            // Steps come back ordered by run id but the batch is ordered by start time, so the
            // index leads from an id to its place in the batch.
            index[batch[i].id] = i;
            ids[i] = int_param(batch[i].id);
        }
        if (with_steps) {
            if (!db_->exec(steps_sql, ids, &steps, e)) return false;
            for (size_t i = 0; i < steps.size(); ++i) {
                auto found = index.find(steps.integer(i, 0));
                if (found == index.end()) continue;
                step_record s;
                s.step = steps.text(i, 1);
                s.outcome = steps.text(i, 2);
                // For both the event and the time, -1 stands for a value not recorded; write_run
                // turns negative values into NULL on the way in.
                s.event = steps.null(i, 3) ? -1 : static_cast<int>(steps.integer(i, 3));
                s.ms = steps.null(i, 4) ? -1 : steps.integer(i, 4);
                batch[found->second].run.steps.push_back(s);
            }
        }
        for (const stored_run& s : batch)
            if (!on_run(s)) {
                // A stop wished by the handler is not an error. The empty code is how export_each
                // tells it from a failure.
                e = {};
                return false;
            }
        return true;
    };
    return db_->exec_each(runs_sql(where, version_), params, export_batch,
                          handle, error);
}

}  // namespace prodstation::store::detail
