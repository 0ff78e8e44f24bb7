/*
 * Turns what the store returns (pools, production totals, runs, audit rows and delivery queues)
 * into output on a stream, as an aligned text view, one JSON object per line or, for reports, runs
 * and audit rows, CSV. Each print function picks the format first and returns from that branch, so
 * the text view is the fall-through case. Runs pass one at a time through run_printer, whose
 * started_ flag ties the CSV header to the first row and tells finish() whether there was any run.
 * run_json and run_from_json are a pair: the second rebuilds a run record from the fields the
 * first writes, so a key or null rule changed in one has to change in the other.
 */
#include "views/store_tables.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iomanip>
#include <ostream>

#include "job/serial_number.h"
#include "plain_text.h"
#include "views/local_time.h"
#include "views/rate.h"

namespace prodstation {

namespace {

// Takes a share as a fraction, not a percentage: 0.985 is multiplied by 100 and shown as "98.5 %".
// The buffer holds 15 characters and a terminator; snprintf would cut a longer result rather than
// overrun it.
std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", share * 100.0);
    return text;
}

// Shows a pool value the way its serial number reads, by encoding it with the pool's format,
// digits and prefix and then displaying the encoded bytes. A value that sn_encode refuses falls
// back to its plain decimal form, so a listing still shows the number and the encoder's error text
// is dropped.
std::string pool_number(const store::pool_info& p, uint64_t value) {
    std::vector<uint8_t> encoded;
    std::string error;
    const sn_format f = p.definition.format;
    if (!sn_encode(f, value, p.definition.digits, p.definition.prefix, encoded, error)) return std::to_string(value);
    return sn_display(f, encoded);
}

// An empty filter field means no restriction and is spelled out, so a filter with nothing set
// reads "from the first run until now; station all; pool all".
std::string filter_text(const store::run_filter& filter) {
    std::string text = "from " + (filter.since.empty() ? std::string("the first run") : local_time_text(filter.since)) +
                       " until " + (filter.until.empty() ? std::string("now") : local_time_text(filter.until));
    text += "; station " + (filter.station.empty() ? std::string("all") : filter.station);
    text += "; pool " + (filter.pool.empty() ? std::string("all") : filter.pool);
    return text;
}

// Starts from an explicit array so that no rows give [] in the output and not null, which is what
// a default-constructed json value would dump as.
nlohmann::json count_rows(const std::vector<store::count_row>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) out.push_back({{"name", r.name}, {"count", r.count}});
    return out;
}

// Joins the counts in the order given, e.g. "key 3, sn 1". No rows give "none", so the label in
// front of it is not left without a value.
std::string count_line(const std::vector<store::count_row>& rows) {
    if (rows.empty()) return "none";
    std::string text;
    for (const auto& r : rows) text += (text.empty() ? "" : ", ") + r.name + " " + std::to_string(r.count);
    return text;
}

// One "step=outcome" pair per step in recorded order, separated by single spaces. Both the CSV
// "steps" column and the text view use it, so a change of its shape reaches both.
std::string steps_text(const store::run_record& r) {
    std::string text;
    for (const auto& st : r.steps) {
        if (!text.empty()) text += " ";
        text += st.step + "=" + st.outcome;
    }
    return text;
}

}  // namespace

// Makes one CSV field in three steps whose order matters: visible_text first, then the formula
// guard, then quoting. For example =1,"a" gets a leading apostrophe, and because it holds a comma
// and quotes it is then wrapped and its quotes doubled: "'=1,""a""".
std::string csv_field(const std::string& text) {
    std::string t = visible_text(text, "\t\r\n");
    // Spreadsheets may take a cell that starts with one of these characters as a formula; the
    // apostrophe makes it text. This also hits negative numbers ("-5" becomes "'-5"), which is why
    // numeric columns that may be negative are written without csv_field.
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r'))
        t.insert(t.begin(), '\'');
    // Only a separator, a quote or a line break forces quoting; other fields go out bare. The test
    // runs on t, after the guard, so the apostrophe ends up inside the quotes.
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string quoted = "\"";
    for (char c : t) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

namespace {

// The pool is needed as well as its leases because a lease's bounds are raw values, and
// pool_number needs the pool's format, digits and prefix to show them as serial numbers.
nlohmann::json leases_json(const store::pool_info& p) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& l : p.leases)
        out.push_back({{"station", l.station},
                       {"first", pool_number(p, l.first)},
                       {"last", pool_number(p, l.last)},
                       {"unused", l.unused()},
                       {"taken", local_time_text(l.taken)},
                       {"expires", local_time_text(l.expires)}});
    return out;
}

}  // namespace

// JSON gives one object per pool and nothing at all for an empty list; every other format gets the
// text table. In both, a pool whose next number lies past its last has none left: with last 100
// and next 101, "next" is null in JSON and "-" in the table.
void print_pools(const std::vector<store::pool_info>& pools, table_format format, std::ostream& out) {
    if (format == table_format::json) {
        for (const auto& p : pools)
            out << nlohmann::json{{"type", "pool"},
                                  {"name", p.definition.name},
                                  {"format", sn_format_name(p.definition.format)},
                                  {"digits", p.definition.digits},
                                  {"prefix", p.definition.prefix},
                                  {"first", pool_number(p, p.definition.first)},
                                  {"last", pool_number(p, p.definition.last)},
                                  {"next", p.next > p.definition.last ? nlohmann::json(nullptr)
                                                                : nlohmann::json(pool_number(p, p.next))},
                                  {"issued", p.issued},
                                  {"reserved", p.reserved},
                                  {"burned", p.burned},
                                  {"void", p.void_count},
                                  {"released", p.released},
                                  {"free", p.free},
                                  {"retired", p.retired},
                                  {"overlaps", p.overlaps},
                                  {"leased", p.leased},
                                  {"leases", leases_json(p)},
                                  {"created", local_time_text(p.created)}}
                       .dump()
                << "\n";
        return;
    }
    if (pools.empty()) {
        out << "no serial-number pools\n";
        return;
    }
    // The starting widths are the lengths of the headings "POOL" and "FIRST", so the columns stay
    // at least as wide as their titles when the values are short.
    std::size_t name_width = 4, number_width = 5;
    // One width serves FIRST, LAST and NEXT and is measured on each pool's last number. The name
    // is measured after visible_text because that is the form printed below.
    for (const auto& p : pools) {
        name_width = std::max(name_width, visible_text(p.definition.name).size());
        number_width = std::max(number_width, pool_number(p, p.definition.last).size());
    }
    // Adds two spaces of gap to the width: a name column of 7 takes 9 characters. setw holds for
    // the next output only, so it has to be set again for each cell, and it pads but does not cut
    // a longer text.
    const auto column = [&](std::ostream& o, const std::string& t, std::size_t w) { o << std::left << std::setw(static_cast<int>(w + 2)) << t; };
    column(out, "POOL", name_width);
    column(out, "FORMAT", 6);
    column(out, "FIRST", number_width);
    column(out, "LAST", number_width);
    column(out, "NEXT", number_width);
    out << "ISSUED  BURNED  VOID  RELEASED  RESERVED  FREE  STATE\n";
    for (const auto& p : pools) {
        column(out, visible_text(p.definition.name), name_width);
        column(out, sn_format_name(p.definition.format), 6);
        column(out, pool_number(p, p.definition.first), number_width);
        column(out, pool_number(p, p.definition.last), number_width);
        column(out, p.next > p.definition.last ? "-" : pool_number(p, p.next), number_width);
        // The fixed widths are the heading lengths plus two spaces (8 for "ISSUED", 6 for "VOID",
        // 10 for "RELEASED"), in the order of the heading line. A new or moved count needs both
        // places changed.
        out << std::left << std::setw(8) << p.issued << std::setw(8) << p.burned << std::setw(6) << p.void_count
            << std::setw(10) << p.released << std::setw(10) << p.reserved << std::setw(6) << p.free
            << (p.retired ? "retired" : "open") << "\n";
    }
    // Overlaps and leases follow the table as sentences because a pool can have several of either,
    // which a single row could not hold.
    for (const auto& p : pools)
        for (const auto& other : p.overlaps)
            out << "pool " << visible_text(p.definition.name) << " overlaps pool " << visible_text(other)
                << " (same format, digits and prefix): a station refuses it; retire it\n";
    for (const auto& p : pools)
        for (const auto& l : p.leases)
            out << "pool " << visible_text(p.definition.name) << ": station " << visible_text(l.station) << " holds "
                << l.unused() << " number(s) of its lease " << pool_number(p, l.first) << ".."
                << pool_number(p, l.last) << " until " << local_time_text(l.expires) << "\n";
}

// Writes the same totals in three shapes: one JSON object, CSV rows of section, station, port,
// name and value, or a text page. The yields are fractions in JSON and CSV (0.985) and percentages
// on the page (98.5 %), so numbers from the different outputs can't be compared as they stand.
void print_report(const store::production_report& r, const store::run_filter& filter, table_format format,
                  std::ostream& out) {
    if (format == table_format::json) {
        // Both are created as arrays so that a report without ports or stations still carries []
        // for them.
        nlohmann::json ports = nlohmann::json::array(), stations = nlohmann::json::array();
        for (const auto& p : r.ports)
            ports.push_back({{"station", p.station},
                             {"port", p.port},
                             {"runs", p.runs},
                             {"passed", p.passed},
                             {"interrupted", p.interrupted}});
        for (const auto& s : r.stations)
            stations.push_back({{"station", s.station}, {"runs", s.runs}, {"passed", s.passed}, {"devices", s.devices}});
        // An unset filter field becomes null, so a reader can tell "no restriction" from a value.
        // since and until go out as the filter holds them, while first_started and last_finished
        // are passed through local_time_text.
        out << nlohmann::json{{"type", "report"},
                              {"since", filter.since.empty() ? nlohmann::json(nullptr) : nlohmann::json(filter.since)},
                              {"until", filter.until.empty() ? nlohmann::json(nullptr) : nlohmann::json(filter.until)},
                              {"station", filter.station.empty() ? nlohmann::json(nullptr) : nlohmann::json(filter.station)},
                              {"pool", filter.pool.empty() ? nlohmann::json(nullptr) : nlohmann::json(filter.pool)},
                              {"runs", r.runs},
                              {"devices", r.devices},
                              {"passed", r.passed},
                              {"first_pass", r.first_pass},
                              {"first_pass_yield", r.first_pass_yield},
                              {"final_yield", r.final_yield},
                              {"units_per_hour", r.units_per_hour},
                              {"first_started", r.first_started.empty() ? nlohmann::json(nullptr) : nlohmann::json(local_time_text(r.first_started))},
                              {"last_finished", r.last_finished.empty() ? nlohmann::json(nullptr) : nlohmann::json(local_time_text(r.last_finished))},
                              {"failures_by_step", count_rows(r.failures_by_step)},
                              {"failures_by_class", count_rows(r.failures_by_class)},
                              {"interrupted", r.interrupted},
                              {"interrupted_by_step", count_rows(r.interrupted_by_step)},
                              {"ports", ports},
                              {"stations", stations}}
                   .dump()
            << "\n";
        return;
    }
    if (format == table_format::csv) {
        out << "section,station,port,name,value\n";
        // Every CSV row has the same five columns whatever its section; totals leave station and
        // port empty. The port skips csv_field because the callers pass either an empty string or
        // the digits from std::to_string.
        const auto row = [&](const std::string& section, const std::string& station, const std::string& port,
                             const std::string& name, const std::string& value) {
            out << csv_field(section) << "," << csv_field(station) << "," << port << "," << csv_field(name) << ","
                << csv_field(value) << "\n";
        };
        // The buffer can be reused for each figure because row takes std::string, so the digits
        // are copied and written before the next snprintf overwrites them.
        char number[32];
        row("total", "", "", "runs", std::to_string(r.runs));
        row("total", "", "", "devices", std::to_string(r.devices));
        row("total", "", "", "passed", std::to_string(r.passed));
        row("total", "", "", "first_pass", std::to_string(r.first_pass));
        std::snprintf(number, sizeof number, "%.4f", r.first_pass_yield);
        row("total", "", "", "first_pass_yield", number);
        std::snprintf(number, sizeof number, "%.4f", r.final_yield);
        row("total", "", "", "final_yield", number);
        std::snprintf(number, sizeof number, "%.1f", r.units_per_hour);
        row("total", "", "", "units_per_hour", number);
        for (const auto& c : r.failures_by_step) row("failures_by_step", "", "", c.name, std::to_string(c.count));
        for (const auto& c : r.failures_by_class) row("failures_by_class", "", "", c.name, std::to_string(c.count));
        row("total", "", "", "interrupted", std::to_string(r.interrupted));
        for (const auto& c : r.interrupted_by_step)
            row("interrupted_by_step", "", "", c.name, std::to_string(c.count));
        // A station or port is spread over three rows, one per figure, so a reader has to group by
        // section, station and port to get a whole record back.
        for (const auto& s : r.stations) {
            row("station", s.station, "", "runs", std::to_string(s.runs));
            row("station", s.station, "", "passed", std::to_string(s.passed));
            row("station", s.station, "", "devices", std::to_string(s.devices));
        }
        for (const auto& p : r.ports) {
            row("port", p.station, std::to_string(p.port), "runs", std::to_string(p.runs));
            row("port", p.station, std::to_string(p.port), "passed", std::to_string(p.passed));
            row("port", p.station, std::to_string(p.port), "interrupted", std::to_string(p.interrupted));
        }
        return;
    }
    // Only the text page replaces the hourly rate with an explanation when the runs span too short
    // a time; JSON and CSV write units_per_hour as the report holds it. The buffer is sized for
    // the longer sentence.
    char uph[64];
    if (rate_is_known(r.span_seconds))
        std::snprintf(uph, sizeof uph, "%.1f", r.units_per_hour);
    else
        std::snprintf(uph, sizeof uph, "- (the runs span less than a minute)");
    out << "Production report: " << visible_text(filter_text(filter)) << "\n";
    // Leaves before the time range and the yields, which describe nothing when there was no run.
    // The heading with the filter has already been printed, so the operator sees which selection
    // came up empty.
    if (r.runs == 0) {
        out << "  no runs\n";
        return;
    }
    // The first-pass yield is shown with the counts behind it, e.g. "95.0 %  (19 of 20 passed on
    // their first run)": the base is devices tried, not runs, and a device may have had several
    // runs.
    out << "  runs " << local_time_text(r.first_started) << " to " << local_time_text(r.last_finished) << "\n"
        << "  devices tried     " << r.devices << "\n"
        << "  passed            " << r.passed << "\n"
        << "  first-pass yield  " << percent(r.first_pass_yield) << "  (" << r.first_pass << " of " << r.devices
        << " passed on their first run)\n"
        << "  final yield       " << percent(r.final_yield) << "\n"
        << "  units per hour    " << uph << "\n"
        << "  runs              " << r.runs << "\n"
        << "  failures by step  " << visible_text(count_line(r.failures_by_step)) << "\n"
        << "  failures by class " << visible_text(count_line(r.failures_by_class)) << "\n"
        << "  interrupted       " << r.interrupted
        << (r.interrupted ? "  (cut short by the station's stop, no failures; by step: " +
                                visible_text(count_line(r.interrupted_by_step)) + ")"
                          : std::string())
        << "\n";
    out << "  per station:\n";
    for (const auto& s : r.stations)
        out << "    " << visible_text(s.station) << ": " << s.devices << " device(s), " << s.runs << " run(s), " << s.passed
            << " passed\n";
    out << "  per port:\n";
    for (const auto& p : r.ports)
        out << "    " << visible_text(p.station) << " COM" << p.port << ": " << p.runs << " run(s), " << p.passed << " passed"
            << (p.interrupted ? ", " + std::to_string(p.interrupted) + " interrupted" : std::string()) << "\n";
}

// Feeds a list that is already in memory through the same printer that callers can drive one run
// at a time, so both ways give identical output. finish() is needed even for an empty list.
void print_runs(const std::vector<store::stored_run>& runs, table_format format, std::ostream& out) {
    run_printer printer(format, out);
    for (const auto& s : runs) printer.add(s);
    printer.finish();
}

// Prepares the output once; add() calls it for each run and later calls return at once. The CSV
// header written here has to keep the column order of the row in add(), since nothing checks one
// against the other.
void run_printer::start() {
    if (started_) return;
    // Set before the format check so that it is recorded for text and JSON too: finish() reads it
    // to learn whether any run was added.
    started_ = true;
    if (format_ != table_format::csv) return;
    out_ << "run,run_id,station,port,started,finished,chip,sn,pool,sn_state,ok,class,exit_code,result,message,"
            "interrupted,ms,operator,work_order,recipe,recipe_version,recipe_sha256,library_version,"
            "prodstation_version";
    // Two columns for each item, taken from the store's own list, so a new item widens the header
    // and the rows together. It also shifts the columns after them, so readers should go by column
    // name.
    for (int i = 0; i < store::item_count; ++i)
        out_ << "," << store::item_name(i) << "_length," << store::item_name(i) << "_sha256";
    out_ << ",steps";
    // The key check value and derivation columns exist for the key items only and come after
    // "steps". The loop relies on item_key1 to item_key3 being consecutive numbers, as does the
    // matching loop in add().
    for (int i = store::item_key1; i <= store::item_key3; ++i)
        out_ << "," << store::item_name(i) << "_kcv," << store::item_name(i) << "_derivation";
    out_ << "\n";
}

// Call once after the last add(). With no runs, text says so, CSV still gets its header line and
// JSON stays empty.
void run_printer::finish() {
    // Has to be tested before start(), which sets started_; the other way round "no runs" would
    // not be printed.
    if (format_ == table_format::text && !started_) out_ << "no runs\n";
    start();
}

// Writes one run straight to the stream and keeps nothing of it, so a long history can be printed
// without holding it in memory.
void run_printer::add(const store::stored_run& s) {
    start();
    std::ostream& out = out_;
    const store::run_record& r = s.run;
    if (format_ == table_format::json) {
        // The "type" marker is added here and not in run_json, so other users of run_json get the
        // run without it.
        nlohmann::json j = run_json(s);
        j["type"] = "run";
        out << j.dump() << "\n";
        return;
    }
    if (format_ == table_format::csv) {
        // These 24 values match the 24 fixed names in start() one for one. The library result is
        // optional and left empty when there is none; it bypasses csv_field, so a negative result
        // stays a number and gets no apostrophe.
        out << s.id << "," << csv_field(r.run_id) << "," << csv_field(s.station) << "," << r.port << ","
            << csv_field(local_time_text(r.started))
            << "," << csv_field(local_time_text(r.finished)) << "," << csv_field(r.chip) << ","
            << csv_field(r.sn_text) << "," << csv_field(s.pool) << "," << csv_field(s.sn_state) << ","
            << (r.passed ? "true" : "false") << "," << csv_field(r.outcome) << "," << r.exit_code << ","
            << (r.library_result ? std::to_string(*r.library_result) : "") << "," << csv_field(r.message) << ","
            << (r.interrupted ? "true" : "false") << "," << r.ms << "," << csv_field(r.operator_name) << ","
            << csv_field(r.work_order) << "," << csv_field(r.recipe_name) << "," << csv_field(r.recipe_version)
            << "," << csv_field(r.recipe_sha256) << "," << csv_field(r.library_version) << ","
            << csv_field(r.prodstation_version);
        // An absent item still writes its two separators, giving two empty fields; without them
        // the later values of that row would slide under the wrong headings.
        for (int i = 0; i < store::item_count; ++i) {
            if (r.items[i].present)
                out << "," << r.items[i].length << "," << r.items[i].sha256;
            else
                out << ",,";
        }
        out << "," << csv_field(steps_text(r));
        for (int i = store::item_key1; i <= store::item_key3; ++i)
            out << "," << r.items[i].kcv << "," << csv_field(r.items[i].derivation);
        out << "\n";
        return;
    }
    // Stored text is shown as it is stored: nothing in it hides or reorders what follows.
    const auto v = [](const std::string& text) { return visible_text(text); };
    out << "run " << s.id << "  " << local_time_text(r.finished) << "  " << v(s.station) << " COM" << r.port << "  "
        << (r.passed ? "PASS" : "FAIL") << " (" << v(r.outcome) << ")";
    if (r.interrupted) out << " interrupted";
    out << "\n";
    if (!r.run_id.empty()) out << "  run id    " << v(r.run_id) << "\n";
    if (!r.chip.empty()) out << "  chip      " << v(r.chip) << "\n";
    if (!r.sn_text.empty())
        out << "  sn        " << v(r.sn_text) << (s.pool.empty() ? "" : "  pool " + v(s.pool))
            << (s.sn_state.empty() ? "" : " (" + s.sn_state + ")") << "\n";
    out << "  steps     " << v(steps_text(r)) << "\n";
    // The message is shown for failed runs only; JSON and CSV carry it for passed ones too.
    if (!r.passed) out << "  message   " << v(r.message) << "\n";
    // The line appears when either value is set, and the missing one shows as "-", so a lone work
    // order is not mistaken for an operator name.
    if (!r.operator_name.empty() || !r.work_order.empty())
        out << "  operator  " << (r.operator_name.empty() ? "-" : v(r.operator_name)) << "  work order "
            << (r.work_order.empty() ? "-" : v(r.work_order)) << "\n";
    if (!r.recipe_name.empty())
        out << "  recipe    " << v(r.recipe_name) << " " << v(r.recipe_version) << " (" << r.recipe_sha256 << ")\n";
    // derived() is tested before present, so a derived item is shown by its check value and
    // derivation and not by a digest. Items that are neither are left out.
    for (int i = 0; i < store::item_count; ++i)
        if (r.items[i].derived())
            out << "  " << std::left << std::setw(10) << store::item_name(i) << r.items[i].length << " bytes  kcv "
                << r.items[i].kcv << "  derived: " << v(r.items[i].derivation) << "\n";
        else if (r.items[i].present)
            out << "  " << std::left << std::setw(10) << store::item_name(i) << r.items[i].length << " bytes  sha256 "
                << r.items[i].sha256 << "\n";
}

// Builds the full JSON form of a stored run. Times appear twice: "started" and "finished" in local
// form for people, and the _utc pair as stored. run_from_json reads the _utc pair, so dropping it
// would lose the times on the way back.
nlohmann::json run_json(const store::stored_run& s) {
    const store::run_record& r = s.run;
    // Empty text is written as null, and run_from_json turns null back into an empty string, so
    // the distinction costs nothing in a round trip.
    const auto text_or_null = [](const std::string& t) { return t.empty() ? nlohmann::json(nullptr) : nlohmann::json(t); };
    nlohmann::json j = {{"run", s.id},
                        {"run_id", text_or_null(r.run_id)},
                        {"station", s.station},
                        {"port", r.port},
                        {"started", local_time_text(r.started)},
                        {"finished", local_time_text(r.finished)},
                        {"started_utc", r.started},
                        {"finished_utc", r.finished},
                        {"chip", text_or_null(r.chip)},
                        {"sn", text_or_null(r.sn_text)},
                        {"pool", text_or_null(s.pool)},
                        {"sn_state", text_or_null(s.sn_state)},
                        {"ok", r.passed},
                        {"class", r.outcome},
                        {"exit_code", r.exit_code},
                        {"result", r.library_result ? nlohmann::json(*r.library_result) : nlohmann::json(nullptr)},
                        {"message", r.message},
                        {"interrupted", r.interrupted},
                        {"ms", r.ms},
                        {"operator", text_or_null(r.operator_name)},
                        {"work_order", text_or_null(r.work_order)},
                        {"library_version", text_or_null(r.library_version)},
                        {"prodstation_version", text_or_null(r.prodstation_version)},
                        {"recipe", text_or_null(r.recipe_name)},
                        {"recipe_version", text_or_null(r.recipe_version)},
                        {"recipe_sha256", text_or_null(r.recipe_sha256)}};
    // Keyed by item name and holding only the items the run has: absence from this object is how
    // run_from_json knows that an item was not present. A derived item carries "kcv" and
    // "derivation" in place of "sha256".
    nlohmann::json items = nlohmann::json::object();
    for (int i = 0; i < store::item_count; ++i)
        if (r.items[i].derived())
            items[store::item_name(i)] = {{"length", r.items[i].length}, {"kcv", r.items[i].kcv},
                                          {"derivation", r.items[i].derivation}};
        else if (r.items[i].present)
            items[store::item_name(i)] = {{"length", r.items[i].length}, {"sha256", r.items[i].sha256}};
    j["items"] = items;
    // A negative event or duration means there is none and becomes null; run_from_json maps it
    // back to -1. Zero is a real value and is kept.
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& st : r.steps)
        steps.push_back({{"step", st.step},
                         {"outcome", st.outcome},
                         {"event", st.event >= 0 ? nlohmann::json(st.event) : nlohmann::json(nullptr)},
                         {"ms", st.ms >= 0 ? nlohmann::json(st.ms) : nlohmann::json(nullptr)}});
    j["steps"] = steps;
    return j;
}

// Fills r from a JSON run and returns false with a reason in error when it can't. A value that is
// not an object leaves r untouched, but after a failure further in r is already reset and partly
// filled, so callers should use it only on true. The row id, station, pool and serial-number state
// are not read: they sit in stored_run, outside the record.
bool run_from_json(const nlohmann::json& j, store::run_record& r, std::string& error) {
    if (!j.is_object()) {
        error = "not a run";
        return false;
    }
    // Lenient on purpose of null: a missing key, a null or a value of another type all give an
    // empty string and raise no error.
    const auto text = [&](const char* key) {
        const auto at = j.find(key);
        return at != j.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    // Accepts whole JSON numbers only; a missing key, a null, a string or 3.0, which is parsed as
    // floating point, gives the fallback. The object is a parameter because items and steps use it
    // as well.
    const auto number = [&](const nlohmann::json& o, const char* key, int64_t none) {
        const auto at = o.find(key);
        return at != o.end() && at->is_number_integer() ? at->get<int64_t>() : none;
    };
    try {
        // Clears what an earlier use left in r; otherwise its steps would be appended to and its
        // optional result could survive.
        r = {};
        r.run_id = text("run_id");
        // Assigned only when the key is there, so a run without it keeps the default that
        // run_record gives this field. run_json writes neither "command" nor "outbox".
        if (j.contains("command")) r.command = text("command");
        r.outbox = text("outbox");
        r.port = static_cast<int>(number(j, "port", 0));
        r.started = text("started_utc");
        r.finished = text("finished_utc");
        r.chip = text("chip");
        r.sn_text = text("sn");
        // Unlike the text and number helpers, value() falls back only for a missing key. A present
        // "ok" that is null or not a boolean throws, and the catch below turns that into a failed
        // read.
        r.passed = j.value("ok", false);
        r.outcome = text("class");
        r.exit_code = static_cast<int>(number(j, "exit_code", 0));
        if (j.contains("result") && j["result"].is_number_integer()) r.library_result = j["result"].get<int>();
        r.message = text("message");
        r.interrupted = j.value("interrupted", false);
        r.ms = number(j, "ms", 0);
        r.operator_name = text("operator");
        r.work_order = text("work_order");
        r.library_version = text("library_version");
        r.prodstation_version = text("prodstation_version");
        r.recipe_name = text("recipe");
        r.recipe_version = text("recipe_version");
        r.recipe_sha256 = text("recipe_sha256");
        const nlohmann::json items = j.value("items", nlohmann::json::object());
        // Walks the known items and not the keys of the JSON, so unknown names are ignored. Any
        // object under a known name marks the item as present, and fields it lacks stay empty or
        // 0.
        for (int i = 0; i < store::item_count; ++i) {
            const auto at = items.find(store::item_name(i));
            if (at == items.end() || !at->is_object()) continue;
            store::item_digest& d = r.items[i];
            d.present = true;
            d.length = static_cast<uint64_t>(number(*at, "length", 0));
            d.sha256 = at->value("sha256", std::string());
            d.kcv = at->value("kcv", std::string());
            d.derivation = at->value("derivation", std::string());
        }
        // A missing "steps" gives no steps. An entry that is not an object makes value() throw,
        // which rejects the whole run and not just that step.
        for (const auto& st : j.value("steps", nlohmann::json::array()))
            r.steps.push_back({st.value("step", std::string()), st.value("outcome", std::string()),
                               static_cast<int>(number(st, "event", -1)), number(st, "ms", -1)});
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// JSON and CSV show the hash columns and the text table leaves them out. An empty trail gives no
// JSON lines, a lone CSV header, or a sentence in text.
void print_audit(const std::vector<store::audit_row>& rows, table_format format, std::ostream& out) {
    if (format == table_format::json) {
        for (const auto& a : rows) {
            // With exceptions switched off, a detail that is not JSON comes back as discarded and
            // is then written as a plain string. One that parses is nested as a value, e.g.
            // {"count":5} as an object and not as quoted text, so its spacing and key order may
            // differ from the stored text.
            nlohmann::json detail = nlohmann::json::parse(a.detail, nullptr, false);
            if (detail.is_discarded()) detail = a.detail;  // shown as it is stored
            out << nlohmann::json{{"type", "audit"}, {"id", a.id}, {"at", local_time_text(a.at)},
                                  {"station", a.station}, {"host", a.host}, {"os_user", a.os_user},
                                  {"db_user", a.db_user}, {"operator", a.operator_name}, {"action", a.action},
                                  {"detail", detail}, {"prev_hash", a.prev_hash}, {"hash", a.hash}}
                       .dump()
                << "\n";
        }
        return;
    }
    if (format == table_format::csv) {
        out << "id,at,station,host,os_user,db_user,operator,action,detail,prev_hash,hash\n";
        for (const auto& a : rows)
            out << a.id << "," << csv_field(local_time_text(a.at)) << "," << csv_field(a.station) << ","
                << csv_field(a.host) << "," << csv_field(a.os_user) << "," << csv_field(a.db_user) << ","
                << csv_field(a.operator_name) << "," << csv_field(a.action) << "," << csv_field(a.detail) << ","
                << a.prev_hash << "," << a.hash << "\n";
        return;
    }
    if (rows.empty()) {
        out << "the audit trail is empty\n";
        return;
    }
    const auto shown = [](const std::string& t) { return t.empty() ? std::string("-") : visible_text(t); };
    // Builds the seven padded cells of a row, used once to measure and once to print so that both
    // see the same text. The user cell joins both accounts, e.g. "line/station", or "-/station"
    // when the system user is empty.
    const auto cells_of = [&](const store::audit_row& a) {
        return std::array<std::string, 7>{std::to_string(a.id), local_time_text(a.at), shown(a.station), shown(a.host),
                                          shown(a.os_user) + (a.db_user.empty() ? "" : "/" + a.db_user),
                                          shown(a.operator_name), a.action};
    };
    // Starts from the heading lengths ("STATION" is 7, "OPERATOR" 8) and grows to the longest
    // cell. The seven entries here, in cells_of, in heads and in the loops have to stay in step.
    std::size_t widths[] = {2, 2, 7, 4, 4, 8, 6};
    for (const auto& a : rows) {
        const auto cells = cells_of(a);
        for (std::size_t i = 0; i < 7; ++i) widths[i] = std::max(widths[i], cells[i].size());
    }
    const auto column = [&](const std::string& t, std::size_t i) {
        out << std::left << std::setw(static_cast<int>(widths[i] + 2)) << t;
    };
    const char* heads[] = {"ID", "AT", "STATION", "HOST", "USER", "OPERATOR", "ACTION"};
    for (std::size_t i = 0; i < 7; ++i) column(heads[i], i);
    out << "DETAIL\n";
    for (const auto& a : rows) {
        const auto cells = cells_of(a);
        for (std::size_t i = 0; i < 7; ++i) column(cells[i], i);
        // The detail comes last and unpadded because its length varies freely; in an earlier
        // column one long entry would widen the whole table.
        out << visible_text(a.detail) << "\n";
    }
}

}  // namespace prodstation

namespace prodstation {

// "oldest" starts as null and is filled only while something is waiting, so the key exists in
// either case and a reader can test it without looking at the count first.
nlohmann::json outbox_json(const store::outbox_station& s) {
    nlohmann::json j = {{"station", s.station}, {"waiting", s.pending}, {"delivered", s.delivered},
                        {"rejected", s.rejected}, {"oldest", nullptr}};
    if (s.pending > 0)
        j["oldest"] = {{"run_id", s.oldest_key},
                       {"queued", local_time_text(s.oldest_created)},
                       {"attempts", s.attempts},
                       {"last_error", s.last_error.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.last_error)}};
    return j;
}

// JSON adds the "type" marker to its own copy of outbox_json's result, as add() does for runs.
// Every other format gets the text lines, and an empty list prints a sentence in text but nothing
// in JSON.
void print_outbox(const std::vector<store::outbox_station>& stations, table_format format, std::ostream& out) {
    if (format == table_format::json) {
        for (const auto& s : stations) {
            nlohmann::json j = outbox_json(s);
            j["type"] = "mes";
            out << j.dump() << "\n";
        }
        return;
    }
    if (stations.empty()) {
        out << "no station has delivered records to an MES\n";
        return;
    }
    for (const auto& s : stations) {
        out << "station " << visible_text(s.station) << ": " << s.pending << " waiting, " << s.delivered
            << " delivered, " << s.rejected << " refused by the MES\n";
        // The oldest waiting record shows whether a queue is moving: its queue time, the number of
        // attempts and, if there was one, the last error. With nothing waiting the line is left
        // out.
        if (s.pending > 0)
            out << "  oldest waiting: run " << visible_text(s.oldest_key) << ", queued "
                << local_time_text(s.oldest_created) << ", sent " << s.attempts << " time(s)"
                << (s.last_error.empty() ? std::string() : ", last: " + visible_text(s.last_error)) << "\n";
    }
}

}  // namespace prodstation
