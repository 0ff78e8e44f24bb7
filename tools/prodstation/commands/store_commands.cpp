/*
 * Declares the database subcommands, then runs the one that was parsed. Parsing fills a store_cli,
 * which is the only state shared between the two halves, so add_store_commands must run, and the
 * arguments be parsed, before run_store_command reads it. Nearly every branch goes through
 * with_store, which opens the database for reading or writing and hands it to a lambda whose
 * return value becomes the exit code. Failures go through the caller's `fail`, which turns them
 * into that same code.
 */
#include "commands/store_commands.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "hex.h"
#include "job/serial_number.h"
#include "records/store_outcome.h"
#include "views/local_time.h"

namespace prodstation {

namespace {

// A pool's bound as people write it in the pool's format: hex digits, or
// decimal digits for bcd and ascii.
bool parse_bound(sn_format format, const std::string& what, const std::string& text, const std::string& prefix,
                 uint64_t& value, size_t& digits, std::string& error) {
    std::vector<uint8_t> encoded;
    // The text is encoded to bytes and decoded again, so the value and the digit count come from
    // what would be burned, not from the typed string. In ascii without a prefix, 0001 gives value
    // 1 and 4 digits: leading zeros count towards the width.
    if (!sn_parse(format, text, prefix, encoded, error) || !sn_decode(format, encoded, prefix, value, digits, error)) {
        error = what + " " + text + ": " + error;
        return false;
    }
    // This check comes after decoding, so `value` and `digits` may already be set when it refuses;
    // callers may use them only after a true return.
    if (value > store::serial_max) {
        error = what + " " + text + " is beyond the largest number a pool can hold";
        return false;
    }
    return true;
}

// Carries the operator and station to the store for its audit trail. The read-only setting is left
// alone here because open_production_store sets it.
store::store_options actor(const store_cli& o) {
    store::store_options options;
    options.operator_name = o.operator_name;
    options.station = o.station;
    return options;
}

// Checks the whole definition before the database is opened, so a mistyped pool is refused without
// touching it. The order is format, prefix, bounds, width, then blank numbers, because each check
// relies on the ones before it.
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
    // The || stops at the first bad bound, so `error` names that one and --last is not parsed when
    // --first is wrong.
    if (!parse_bound(format, "--first", o.first, o.prefix, definition.first, first_digits, error) ||
        !parse_bound(format, "--last", o.last, o.prefix, definition.last, last_digits, error))
        return fail({exit_code::usage, error});
    // The pool has one fixed width, so --first 0001 with --last 999 is refused (4 digits against
    // 3), while --last 0999 is accepted.
    if (first_digits != last_digits)
        return fail({exit_code::usage, "--first and --last must have the same number of digits (the serial "
                                       "number's fixed width): " + o.first + " has " + std::to_string(first_digits) +
                                       ", " + o.last + " has " + std::to_string(last_digits)});
    // From here on one width serves both ends; either count would do, as they were just found
    // equal.
    definition.digits = static_cast<uint32_t>(first_digits);
    // Only the ends of a range can be blank: 0, and all FF in hex.
    for (const uint64_t end : {definition.first, definition.last}) {
        std::vector<uint8_t> encoded;
        uint8_t blank = 0;
        // Each end is encoded with the pool's own width and prefix, exactly as its number would
        // be, and then tested. A hex pool from 0000 to FFFE is refused because its first number
        // encodes to the bytes 00 00; one from 0001 to FFFE passes. On a match `blank` receives
        // the repeated byte, which the message shows.
        if (sn_encode(format, end, definition.digits, definition.prefix, encoded, error) && sn_is_blank(encoded, blank))
            return fail({exit_code::usage, "the pool would hold " + sn_display(format, encoded) +
                                               ", a blank serial number (all " + to_hex(&blank, 1) +
                                               "), which a chip reads as none; leave it out of the range"});
    }
    failure f;
    // Opened for writing, with the operator and station attached so that the new pool can be
    // traced to whoever added it.
    auto db = open_production_store(o.db, false, f, actor(o));
    if (!db) return fail(f);
    store::pool_info info;
    store::store_error e;
    if (!db->add_pool(definition, info, e)) return fail(store_failure(e, "adding pool " + o.name));
    // Prints the pool as the store returned it in `info`, in the same table that "pool list" uses.
    print_pools({info}, o.json ? table_format::json : table_format::text, std::cout);
    return 0;
}

// Opens the database, runs `action` on it and returns what the action returns. When opening fails
// the action is not run and `fail` gives the exit code. The store is owned here and closed on
// return, so an action must not keep a reference to it.
template <typename Action>
int with_store(store_cli& o, bool read_only, const std::function<int(const failure&)>& fail, Action action) {
    failure f;
    auto db = open_production_store(o.db, read_only, f, actor(o));
    if (!db) return fail(f);
    return action(*db);
}

// Turns the time and name options into a filter. A time left empty is not parsed and keeps the
// filter's default; the first one that cannot be parsed stops the function, with the option's name
// put before the reason.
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

// CSV wins when both --csv and JSON are asked for; with neither, the output is text. Commands that
// offer no CSV choose between JSON and text themselves.
table_format chosen_format(const store_cli& o) {
    return o.csv ? table_format::csv : o.json ? table_format::json : table_format::text;
}

}  // namespace

std::unique_ptr<store::production_store> open_production_store(const std::string& target, bool read_only,
                                                               failure& f, store::store_options options) {
    // An empty target is a usage error here, so commands need not each check that --db was given.
    if (target.empty()) {
        f = {exit_code::usage, "this command needs the production database: --db FILE or --db postgresql://..."};
        return nullptr;
    }
    store::store_error e;
    // The parameter overrides whatever `options` said, so the argument at the call decides the
    // access.
    options.read_only = read_only;
    auto db = store::open_store(target, options, e);
    // A null return comes with `f` filled in, which lets callers test the pointer alone.
    if (!db) f = store_failure(e);
    if (db) tell_notice(*db);
    return db;
}

// CLI11 keeps references to the fields of `o` and writes to them while parsing, so `o` must
// outlive that parse and must not be moved. Some fields serve several subcommands: `name` belongs
// to both "pool add" and "pool retire", and `csv` to audit, report and export.
void add_store_commands(CLI::App& app, store_cli& o) {
    o.pool = app.add_subcommand("pool", "Serial-number pools of the production database (--db)");
    // A bare "pool" is rejected by the parser because exactly one subcommand is required, so
    // run_store_command has no branch for it. The same holds for "mes".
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
    // This goes into its own field, apart from the global `station`: the one names the station
    // that died, the other the station where the command is run.
    o.pool_recover->add_option("--station", o.recover_station, "The station that died")->required();
    o.pool_recover->add_flag("--force", o.force,
                             "Also its sessions that still look alive (a station known to be down)");

    o.audit = app.add_subcommand("audit", "Who changed the line's configuration, where, when and what (--db)");
    o.audit->add_flag("--csv", o.csv, "CSV output");
    // The subcommand is optional here, unlike under "pool": "audit" alone lists the rows. With
    // "audit verify" both the parent and the child count as parsed, which is why run_store_command
    // must test for verify first.
    o.audit_verify = o.audit->add_subcommand("verify", "Check the audit trail's chain; names the first row that "
                                                       "does not fit (exit code 16)");
    o.roles = app.add_subcommand("roles", "Print the SQL that sets up a line's PostgreSQL roles (administrator, "
                                          "station, reader)");
    o.upgrade = app.add_subcommand("upgrade", "Create or upgrade the production database's schema (--db; on "
                                              "PostgreSQL, the administrator's)");

    o.report = app.add_subcommand("report", "Yield, units per hour and failures of the line (--db)");
    o.trace = app.add_subcommand("trace", "Every run of one device, in order (--db)");
    o.export_runs = app.add_subcommand("export", "One CSV row per run, for a spreadsheet (--db)");
    // Report and export take the same filter options into the same fields, so build_filter can
    // serve both.
    for (CLI::App* c : {o.report, o.export_runs}) {
        c->add_option("--since", o.since, "From this local time (YYYY-MM-DD[ HH:MM[:SS]]; Z for UTC)");
        c->add_option("--until", o.until, "Before this local time");
        c->add_option("--station", o.station_filter, "Only this station");
        c->add_option("--pool", o.pool_filter, "Only this pool");
        c->add_flag("--csv", o.csv, "CSV output");
    }
    // The option pointers are kept so that run_store_command can ask whether each one was given,
    // rather than guess from an empty string.
    o.trace_sn_opt = o.trace->add_option("--sn", o.trace_sn, "The serial number, as shown by pool list or report");
    o.trace_chip_opt = o.trace->add_option("--chip", o.trace_chip, "The chip's identity, as read (hex)");
    // The parser refuses --sn and --chip together, but it does not demand either;
    // run_store_command checks for that.
    o.trace_sn_opt->excludes(o.trace_chip_opt);

    o.mes = app.add_subcommand("mes", "The records the stations deliver to the factory's MES (--db)");
    o.mes->require_subcommand(1);
    o.mes_status = o.mes->add_subcommand("status", "Each station's outbox: records delivered, refused and waiting, "
                                                   "and the oldest that waits");
}

// Tests the subcommands in turn and runs the first that was parsed. The return value tells only
// whether there was one: a command that failed still returns true, with its code in `exit`. When
// it returns false, `exit` is unchanged.
bool run_store_command(store_cli& o, const std::function<int(const failure&)>& fail, int& exit) {
    if (o.roles->parsed()) {
        // Only prints SQL, so it needs no --db and opens no database.
        std::cout << store::roles_sql();
        exit = 0;
    } else if (o.upgrade->parsed()) {
        // The action merely reports the version. Any creating or upgrading of the schema has to
        // happen while the store is being opened, which is why this opens it for writing.
        exit = with_store(o, false, fail, [&](store::production_store& db) {
            std::cerr << "prodstation: the production database " << db.where() << " has schema version "
                      << db.schema_version() << "\n";
            return 0;
        });
    } else if (o.audit_verify->parsed()) {
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            store::audit_verdict v;
            store::store_error e;
            // A false return means that the check could not be carried out. A broken chain is not
            // such an error: it comes back as a successful call with the finding in `v`.
            if (!db.verify_audit(v, e)) return fail(store_failure(e, "checking the audit trail"));
            // A first_bad of 0 means that every row fits; any other value is the row where the
            // chain breaks, and it ends the command with the database exit code.
            if (v.first_bad)
                return fail({exit_code::database, "the audit trail is broken at row " + std::to_string(v.first_bad) +
                                                      ": " + v.why + " (" + std::to_string(v.rows) +
                                                      " row(s) before it fit)"});
            if (o.json)
                std::cout << nlohmann::json{{"type", "audit_verify"}, {"rows", v.rows}, {"intact", true}}.dump() << "\n";
            else
                std::cout << "the audit trail holds " << v.rows << " row(s), each chained to the one before\n";
            return 0;
        });
    } else if (o.audit->parsed()) {
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            std::vector<store::audit_row> rows;
            store::store_error e;
            if (!db.list_audit(rows, e)) return fail(store_failure(e, "reading the audit trail"));
            print_audit(rows, chosen_format(o), std::cout);
            return 0;
        });
    } else if (o.pool_add->parsed()) {
        exit = pool_add(o, fail);
    } else if (o.pool_list->parsed()) {
        // Listing opens the database read-only, so an account with read access is enough; the
        // commands that change pools open it for writing.
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            std::vector<store::pool_info> pools;
            store::store_error e;
            if (!db.list_pools(pools, e)) return fail(store_failure(e, "listing pools"));
            print_pools(pools, o.json ? table_format::json : table_format::text, std::cout);
            return 0;
        });
    } else if (o.pool_retire->parsed()) {
        // Needs write access. The confirmation goes to standard error, as the command has no
        // result to print on standard output.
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
            // `voided` receives the number of reservations made void and is printed only after
            // success; 0 is a valid result, not a failure.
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
        // The filter is built before the database is opened, so a mistyped time is reported
        // without connecting. The function still returns true, because a command was parsed and
        // has failed.
        if (!build_filter(o, filter, f)) {
            exit = fail(f);
            return true;
        }
        // Both commands share the filter and the opening above; this decides which of the two the
        // action carries out.
        const bool reporting = o.report->parsed();
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            store::store_error e;
            if (reporting) {
                store::production_report r;
                if (!db.report(filter, r, e)) return fail(store_failure(e, "building the report"));
                print_report(r, filter, chosen_format(o), std::cout);
            } else {
                // An export is for a spreadsheet: CSV unless JSON was asked for.
                run_printer printer(o.json ? table_format::json : table_format::csv, std::cout);
                // Each run goes to the printer as the store delivers it, instead of all runs first
                // being gathered in a vector as trace does, so this code holds no list that grows
                // with the length of the export.
                const auto write = [&](const store::stored_run& run) {
                    printer.add(run);
                    return true;
                };
                if (!db.export_each(filter, true, write, e)) return fail(store_failure(e, "exporting runs"));
                // Reached only when the export has succeeded; a failed one returns before the
                // printer is finished.
                printer.finish();
            }
            return 0;
        });
    } else if (o.trace->parsed()) {
        // Counts whether the options were given, not whether they hold text, and needs no database
        // to refuse the command.
        if (o.trace_sn_opt->count() == 0 && o.trace_chip_opt->count() == 0) {
            exit = fail({exit_code::usage, "trace needs --sn X or --chip X"});
            return true;
        }
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            store::trace_query q;
            // At this point exactly one of the two was given, so when it is not the chip it must
            // be the serial number.
            q.by_chip = o.trace_chip_opt->count() > 0;
            q.value = q.by_chip ? o.trace_chip : o.trace_sn;
            std::vector<store::stored_run> runs;
            store::store_error e;
            if (!db.trace(q, runs, e)) return fail(store_failure(e, "tracing " + q.value));
            print_runs(runs, o.json ? table_format::json : table_format::text, std::cout);
            return 0;
        });
    } else if (o.mes_status->parsed()) {
        exit = with_store(o, true, fail, [&](store::production_store& db) {
            std::vector<store::outbox_station> stations;
            store::store_error e;
            if (!db.outbox_status(stations, e)) return fail(store_failure(e, "reading the outbox to the MES"));
            print_outbox(stations, o.json ? table_format::json : table_format::text, std::cout);
            return 0;
        });
    } else {
        // None of these commands was parsed, so the caller is free to try others.
        return false;
    }
    return true;
}

}  // namespace prodstation
