#include "commands/store_commands.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "hex.h"
#include "job/serial_number.h"
#include "plain_text.h"
#include "records/store_outcome.h"
#include "views/local_time.h"
#include "views/rate.h"

namespace prodstation {

namespace {

// A pool's bound as people write it in the pool's format: hex digits, or
// decimal digits for bcd and ascii.
bool parse_bound(sn_format format, const std::string& what, const std::string& text, const std::string& prefix,
                 uint64_t& value, size_t& digits, std::string& error) {
    std::vector<uint8_t> encoded;
    if (!sn_parse(format, text, prefix, encoded, error) || !sn_decode(format, encoded, prefix, value, digits, error)) {
        error = what + " " + text + ": " + error;
        return false;
    }
    if (value > store::serial_max) {
        error = what + " " + text + " is beyond the largest number a pool can hold";
        return false;
    }
    return true;
}

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", share * 100.0);
    return text;
}

std::string pool_number(const store::pool_info& p, uint64_t value) {
    std::vector<uint8_t> encoded;
    std::string error;
    const sn_format f = p.definition.format;
    if (!sn_encode(f, value, p.definition.digits, p.definition.prefix, encoded, error)) return std::to_string(value);
    return sn_display(f, encoded);
}

std::string filter_text(const store::run_filter& filter) {
    std::string text = "from " + (filter.since.empty() ? std::string("the first run") : local_time_text(filter.since)) +
                       " until " + (filter.until.empty() ? std::string("now") : local_time_text(filter.until));
    text += "; station " + (filter.station.empty() ? std::string("all") : filter.station);
    text += "; pool " + (filter.pool.empty() ? std::string("all") : filter.pool);
    return text;
}

nlohmann::json count_rows(const std::vector<store::count_row>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) out.push_back({{"name", r.name}, {"count", r.count}});
    return out;
}

std::string count_line(const std::vector<store::count_row>& rows) {
    if (rows.empty()) return "none";
    std::string text;
    for (const auto& r : rows) text += (text.empty() ? "" : ", ") + r.name + " " + std::to_string(r.count);
    return text;
}

nlohmann::json run_json(const store::stored_run& s) {
    const store::run_record& r = s.run;
    const auto text_or_null = [](const std::string& t) { return t.empty() ? nlohmann::json(nullptr) : nlohmann::json(t); };
    nlohmann::json j = {{"run", s.id},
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
    nlohmann::json items = nlohmann::json::object();
    for (int i = 0; i < store::item_count; ++i)
        if (r.items[i].present) items[store::item_name(i)] = {{"length", r.items[i].length}, {"sha256", r.items[i].sha256}};
    j["items"] = items;
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& st : r.steps)
        steps.push_back({{"step", st.step},
                         {"outcome", st.outcome},
                         {"event", st.event >= 0 ? nlohmann::json(st.event) : nlohmann::json(nullptr)},
                         {"ms", st.ms >= 0 ? nlohmann::json(st.ms) : nlohmann::json(nullptr)}});
    j["steps"] = steps;
    return j;
}

std::string steps_text(const store::run_record& r) {
    std::string text;
    for (const auto& st : r.steps) {
        if (!text.empty()) text += " ";
        text += st.step + "=" + st.outcome;
    }
    return text;
}

int pool_add(store_cli& o, const std::function<int(const failure&)>& fail) {
    sn_format format;
    if (!sn_format_from_name(o.format, format))
        return fail({exit_code::usage, "--format " + o.format + " is not one of hex, bcd, ascii"});
    std::string error;
    if (!sn_check_prefix(format, o.prefix, error)) return fail({exit_code::usage, error});
    store::pool_spec definition;
    definition.name = o.name;
    definition.format = format;
    definition.prefix = o.prefix;
    size_t first_digits = 0, last_digits = 0;
    if (!parse_bound(format, "--first", o.first, o.prefix, definition.first, first_digits, error) ||
        !parse_bound(format, "--last", o.last, o.prefix, definition.last, last_digits, error))
        return fail({exit_code::usage, error});
    if (first_digits != last_digits)
        return fail({exit_code::usage, "--first and --last must have the same number of digits (the serial "
                                       "number's fixed width): " + o.first + " has " + std::to_string(first_digits) +
                                       ", " + o.last + " has " + std::to_string(last_digits)});
    definition.digits = static_cast<uint32_t>(first_digits);
    // Only the ends of a range can be blank: 0, and all FF in hex.
    for (const uint64_t end : {definition.first, definition.last}) {
        std::vector<uint8_t> encoded;
        uint8_t blank = 0;
        if (sn_encode(format, end, definition.digits, definition.prefix, encoded, error) && sn_is_blank(encoded, blank))
            return fail({exit_code::usage, "the pool would hold " + sn_display(format, encoded) +
                                               ", a blank serial number (all " + to_hex(&blank, 1) +
                                               "), which a chip reads as none; leave it out of the range"});
    }
    failure f;
    auto db = open_production_store(o.db, false, f);
    if (!db) return fail(f);
    store::pool_info info;
    store::store_error e;
    if (!db->add_pool(definition, info, e)) return fail(store_failure(e, "adding pool " + o.name));
    print_pools({info}, o.json ? table_format::json : table_format::text, std::cout);
    return 0;
}

template <typename Action>
int with_store(store_cli& o, bool read_only, const std::function<int(const failure&)>& fail, Action action) {
    failure f;
    auto db = open_production_store(o.db, read_only, f);
    if (!db) return fail(f);
    return action(*db);
}

bool build_filter(store_cli& o, store::run_filter& filter, failure& f) {
    std::string error;
    if (!o.since.empty() && !parse_local_time(o.since, filter.since, error)) {
        f = {exit_code::usage, "--since: " + error};
        return false;
    }
    if (!o.until.empty() && !parse_local_time(o.until, filter.until, error)) {
        f = {exit_code::usage, "--until: " + error};
        return false;
    }
    filter.station = o.station_filter;
    filter.pool = o.pool_filter;
    return true;
}

table_format chosen_format(const store_cli& o) {
    return o.csv ? table_format::csv : o.json ? table_format::json : table_format::text;
}

}  // namespace

std::string csv_field(const std::string& text) {
    std::string t = visible_text(text, "\t\r\n");
    if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r'))
        t.insert(t.begin(), '\'');
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string quoted = "\"";
    for (char c : t) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::unique_ptr<store::production_store> open_production_store(const std::string& target, bool read_only,
                                                               failure& f) {
    if (target.empty()) {
        f = {exit_code::usage, "this command needs the production database: --db FILE or --db postgresql://..."};
        return nullptr;
    }
    store::store_error e;
    store::store_options options;
    options.read_only = read_only;
    auto db = store::open_store(target, options, e);
    if (!db) f = store_failure(e);
    if (db) tell_notice(*db);
    return db;
}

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
                                  {"created", local_time_text(p.created)}}
                       .dump()
                << "\n";
        return;
    }
    if (pools.empty()) {
        out << "no serial-number pools\n";
        return;
    }
    std::size_t name_width = 4, number_width = 5;
    for (const auto& p : pools) {
        name_width = std::max(name_width, visible_text(p.definition.name).size());
        number_width = std::max(number_width, pool_number(p, p.definition.last).size());
    }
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
        out << std::left << std::setw(8) << p.issued << std::setw(8) << p.burned << std::setw(6) << p.void_count
            << std::setw(10) << p.released << std::setw(10) << p.reserved << std::setw(6) << p.free
            << (p.retired ? "retired" : "open") << "\n";
    }
    for (const auto& p : pools)
        for (const auto& other : p.overlaps)
            out << "pool " << visible_text(p.definition.name) << " overlaps pool " << visible_text(other)
                << " (same format, digits and prefix): a station refuses it; retire it\n";
}

void print_report(const store::production_report& r, const store::run_filter& filter, table_format format,
                  std::ostream& out) {
    if (format == table_format::json) {
        nlohmann::json ports = nlohmann::json::array(), stations = nlohmann::json::array();
        for (const auto& p : r.ports)
            ports.push_back({{"station", p.station},
                             {"port", p.port},
                             {"runs", p.runs},
                             {"passed", p.passed},
                             {"interrupted", p.interrupted}});
        for (const auto& s : r.stations)
            stations.push_back({{"station", s.station}, {"runs", s.runs}, {"passed", s.passed}, {"devices", s.devices}});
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
        const auto row = [&](const std::string& section, const std::string& station, const std::string& port,
                             const std::string& name, const std::string& value) {
            out << csv_field(section) << "," << csv_field(station) << "," << port << "," << csv_field(name) << ","
                << csv_field(value) << "\n";
        };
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
    char uph[64];
    if (rate_is_known(r.span_seconds))
        std::snprintf(uph, sizeof uph, "%.1f", r.units_per_hour);
    else
        std::snprintf(uph, sizeof uph, "- (the runs span less than a minute)");
    out << "Production report: " << visible_text(filter_text(filter)) << "\n";
    if (r.runs == 0) {
        out << "  no runs\n";
        return;
    }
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

void print_runs(const std::vector<store::stored_run>& runs, table_format format, std::ostream& out) {
    if (format == table_format::json) {
        for (const auto& s : runs) {
            nlohmann::json j = run_json(s);
            j["type"] = "run";
            out << j.dump() << "\n";
        }
        return;
    }
    if (format == table_format::csv) {
        out << "run,station,port,started,finished,chip,sn,pool,sn_state,ok,class,exit_code,result,message,"
               "interrupted,ms,operator,work_order,recipe,recipe_version,recipe_sha256,library_version,"
               "prodstation_version";
        for (int i = 0; i < store::item_count; ++i)
            out << "," << store::item_name(i) << "_length," << store::item_name(i) << "_sha256";
        out << ",steps\n";
        for (const auto& s : runs) {
            const store::run_record& r = s.run;
            out << s.id << "," << csv_field(s.station) << "," << r.port << "," << csv_field(local_time_text(r.started))
                << "," << csv_field(local_time_text(r.finished)) << "," << csv_field(r.chip) << ","
                << csv_field(r.sn_text) << "," << csv_field(s.pool) << "," << csv_field(s.sn_state) << ","
                << (r.passed ? "true" : "false") << "," << csv_field(r.outcome) << "," << r.exit_code << ","
                << (r.library_result ? std::to_string(*r.library_result) : "") << "," << csv_field(r.message) << ","
                << (r.interrupted ? "true" : "false") << "," << r.ms << "," << csv_field(r.operator_name) << ","
                << csv_field(r.work_order) << "," << csv_field(r.recipe_name) << "," << csv_field(r.recipe_version)
                << "," << csv_field(r.recipe_sha256) << "," << csv_field(r.library_version) << ","
                << csv_field(r.prodstation_version);
            for (int i = 0; i < store::item_count; ++i) {
                if (r.items[i].present)
                    out << "," << r.items[i].length << "," << r.items[i].sha256;
                else
                    out << ",,";
            }
            out << "," << csv_field(steps_text(r)) << "\n";
        }
        return;
    }
    if (runs.empty()) {
        out << "no runs\n";
        return;
    }
    for (const auto& s : runs) {
        const store::run_record& r = s.run;
        // Stored text is shown as it is stored: nothing in it hides or reorders what follows.
        const auto v = [](const std::string& text) { return visible_text(text); };
        out << "run " << s.id << "  " << local_time_text(r.finished) << "  " << v(s.station) << " COM" << r.port << "  "
            << (r.passed ? "PASS" : "FAIL") << " (" << v(r.outcome) << ")";
        if (r.interrupted) out << " interrupted";
        out << "\n";
        if (!r.chip.empty()) out << "  chip      " << v(r.chip) << "\n";
        if (!r.sn_text.empty())
            out << "  sn        " << v(r.sn_text) << (s.pool.empty() ? "" : "  pool " + v(s.pool))
                << (s.sn_state.empty() ? "" : " (" + s.sn_state + ")") << "\n";
        out << "  steps     " << v(steps_text(r)) << "\n";
        if (!r.passed) out << "  message   " << v(r.message) << "\n";
        if (!r.operator_name.empty() || !r.work_order.empty())
            out << "  operator  " << (r.operator_name.empty() ? "-" : v(r.operator_name)) << "  work order "
                << (r.work_order.empty() ? "-" : v(r.work_order)) << "\n";
        if (!r.recipe_name.empty())
            out << "  recipe    " << v(r.recipe_name) << " " << v(r.recipe_version) << " (" << r.recipe_sha256 << ")\n";
        for (int i = 0; i < store::item_count; ++i)
            if (r.items[i].present)
                out << "  " << std::left << std::setw(10) << store::item_name(i) << r.items[i].length << " bytes  sha256 "
                    << r.items[i].sha256 << "\n";
    }
}

void add_store_commands(CLI::App& app, store_cli& o) {
    o.pool = app.add_subcommand("pool", "Serial-number pools of the production database (--db)");
    o.pool->require_subcommand(1);
    o.pool_add = o.pool->add_subcommand("add", "Add a pool of serial numbers FIRST to LAST");
    o.pool_add->add_option("--name", o.name, "The pool's name")->required();
    o.pool_add->add_option("--first", o.first, "The first number, in the format's digits (its width is the serial "
                                                "number's)")->required();
    o.pool_add->add_option("--last", o.last, "The last number, with as many digits as --first")->required();
    o.pool_add->add_option("--format", o.format, "hex (big-endian binary, in hex digits), bcd (two decimal digits a "
                                                  "byte) or ascii (decimal text)")->capture_default_str();
    o.pool_add->add_option("--prefix", o.prefix, "Text burned before the digits (ascii only)");
    o.pool_list = o.pool->add_subcommand("list", "List the pools with their counts");
    o.pool_retire = o.pool->add_subcommand("retire", "Stop a pool from issuing numbers");
    o.pool_retire->add_option("--name", o.name, "The pool's name")->required();
    o.pool_recover = o.pool->add_subcommand(
        "recover", "Make void the reservations of a station that died (their frames may have been sent)");
    o.pool_recover->add_option("--station", o.recover_station, "The station that died")->required();
    o.pool_recover->add_flag("--force", o.force,
                             "Also its sessions that still look alive (a station known to be down)");

    o.report = app.add_subcommand("report", "Yield, units per hour and failures of the line (--db)");
    o.trace = app.add_subcommand("trace", "Every run of one device, in order (--db)");
    o.export_runs = app.add_subcommand("export", "One CSV row per run, for a spreadsheet (--db)");
    for (CLI::App* c : {o.report, o.export_runs}) {
        c->add_option("--since", o.since, "From this local time (YYYY-MM-DD[ HH:MM[:SS]]; Z for UTC)");
        c->add_option("--until", o.until, "Before this local time");
        c->add_option("--station", o.station_filter, "Only this station");
        c->add_option("--pool", o.pool_filter, "Only this pool");
        c->add_flag("--csv", o.csv, "CSV output");
    }
    o.trace_sn_opt = o.trace->add_option("--sn", o.trace_sn, "The serial number, as shown by pool list or report");
    o.trace_chip_opt = o.trace->add_option("--chip", o.trace_chip, "The chip's identity, as read (hex)");
    o.trace_sn_opt->excludes(o.trace_chip_opt);
}

bool run_store_command(store_cli& o, const std::function<int(const failure&)>& fail, int& exit) {
    if (o.pool_add->parsed()) {
        exit = pool_add(o, fail);
    } else if (o.pool_list->parsed()) {
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            std::vector<store::pool_info> pools;
            store::store_error e;
            if (!db.list_pools(pools, e)) return fail(store_failure(e, "listing pools"));
            print_pools(pools, o.json ? table_format::json : table_format::text, std::cout);
            return 0;
        });
    } else if (o.pool_retire->parsed()) {
        exit = with_store(o, false, fail, [&](store::production_store& db) {
            store::store_error e;
            if (!db.retire_pool(o.name, e)) return fail(store_failure(e, "retiring pool " + o.name));
            std::cerr << "prodstation: pool " << o.name << " issues no more numbers\n";
            return 0;
        });
    } else if (o.pool_recover->parsed()) {
        exit = with_store(o, false, fail, [&](store::production_store& db) {
            uint64_t voided = 0;
            store::store_error e;
            if (!db.recover(o.recover_station, o.force, voided, e))
                return fail(store_failure(e, "recovering station " + o.recover_station));
            if (o.json)
                std::cout << nlohmann::json{{"type", "recover"}, {"station", o.recover_station}, {"voided", voided}}.dump()
                          << "\n";
            else
                std::cout << "station " << o.recover_station << ": " << voided
                          << " reservation(s) made void; those numbers are never issued again\n";
            return 0;
        });
    } else if (o.report->parsed() || o.export_runs->parsed()) {
        store::run_filter filter;
        failure f;
        if (!build_filter(o, filter, f)) {
            exit = fail(f);
            return true;
        }
        const bool reporting = o.report->parsed();
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            store::store_error e;
            if (reporting) {
                store::production_report r;
                if (!db.report(filter, r, e)) return fail(store_failure(e, "building the report"));
                print_report(r, filter, chosen_format(o), std::cout);
            } else {
                std::vector<store::stored_run> runs;
                if (!db.export_runs(filter, true, runs, e)) return fail(store_failure(e, "exporting runs"));
                // An export is for a spreadsheet: CSV unless JSON was asked for.
                print_runs(runs, o.json ? table_format::json : table_format::csv, std::cout);
            }
            return 0;
        });
    } else if (o.trace->parsed()) {
        if (o.trace_sn_opt->count() == 0 && o.trace_chip_opt->count() == 0) {
            exit = fail({exit_code::usage, "trace needs --sn X or --chip X"});
            return true;
        }
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            store::trace_query q;
            q.by_chip = o.trace_chip_opt->count() > 0;
            q.value = q.by_chip ? o.trace_chip : o.trace_sn;
            std::vector<store::stored_run> runs;
            store::store_error e;
            if (!db.trace(q, runs, e)) return fail(store_failure(e, "tracing " + q.value));
            print_runs(runs, o.json ? table_format::json : table_format::text, std::cout);
            return 0;
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace prodstation
