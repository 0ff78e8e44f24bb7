// prodstation: the station host.  Reads, signs and burns devices on one port
// or a gang of ports, shows live progress and keeps a production log.  Each
// command lives in commands/; this file only assembles them.
#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands/build_parts.h"
#include "commands/commands.h"
#include "commands/serve.h"
#include "commands/store_commands.h"
#include "platform/arguments.h"
#include "platform/terminal.h"
#include "views/line_output.h"

using namespace prodstation;

namespace {

// Looks through the raw arguments, because a parse that threw may not have stored --json in the
// options yet. The match is exact, and index 0, the program's name, is skipped.
bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

// Declares the options and commands, parses, then hands over to the one command given; the result
// is the process's exit code. CLI11 writes into `o`, `version`, `store_o` and `serve_o` through
// references while parsing, so they live here for the whole run and hold the user's values only
// after parse().
int run(int argc, char** argv) {
    global_options o;
    CLI::App app{"prodstation: read, sign and burn production devices on one port or a gang of ports."};
    app.require_subcommand(0, 1);  // none only with --version
    // Lets a global option follow the command, as in `prodstation run --json`. Subcommands inherit
    // this when they are created, so it comes before the add_..._command calls.
    app.fallthrough();
    app.add_option("--library", o.library, "The production library to load (default: next to prodstation)");
    app.add_flag("--json", o.json, "Machine-readable output: one JSON line per event and one per result");
    app.add_option("--log", o.log_path, "Append one JSON record per device to this production log");
    bool version = false;
    app.add_flag("--version", version, "Print prodstation's version, and the library's file and its version");
    app.add_option("--db", o.db,
                   "The production database: an SQLite file (created on first use) or postgresql://... (a line's "
                   "server; the password from PGPASSWORD, ~/.pgpass or the URL)");
    // 86400 seconds is one day. capture_default_str() shows in --help the value `o` holds at this
    // moment, so defaults must be set before this call.
    app.add_option("--db-reconnect", o.db_reconnect_s,
                   "Seconds a station keeps connecting again to a PostgreSQL database whose connection was lost "
                   "(to whichever host of the target is the primary now) before it stops; 0: stop at once")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    app.add_option("--journal", o.journal_path,
                   "An SQLite file on this station's disk that keeps every device record until the production "
                   "database has it: records a killed station left unwritten are written when it starts again");
    // Range takes one type for both bounds, hence the typed zero and limit.
    app.add_option("--lease", o.lease,
                   "Numbers of the pool (--sn-pool) this station takes at once as its own lease: they go to its "
                   "chips only; unused ones are void when it stops or the lease is recovered; with --journal, "
                   "`run` burns on from it while the database does not answer (default 0: none)")
        ->check(CLI::Range(uint64_t{0}, uint64_t{1000000}));
    app.add_option("--lease-low", o.lease_low,
                   "With --lease: the station takes its next lease when its leases hold this many unused numbers")
        ->capture_default_str();
    // From one second to 365 * 86400 = 31536000 seconds, a year.
    app.add_option("--lease-time", o.lease_s,
                   "With --lease: seconds a lease lasts; an expired one that its station never returned may be "
                   "recovered (pool recover)")
        ->check(CLI::Range(int64_t{1}, int64_t{365} * 86400))
        ->capture_default_str();
    app.add_option("--station", o.station, "This station's name in the database (default: the host name)");
    app.add_option("--operator", o.operator_name, "Who runs the station, for the records");
    app.add_option("--work-order", o.work_order, "The work order, for the records");

    // In the order --help lists them.
    const auto read = add_read_sn_command(app);
    const auto sign = add_sign_command(app);
    const auto burn = add_burn_command(app);
    const auto line = add_run_command(app);
    store_cli store_o;
    add_store_commands(app, store_o);
    const auto mes_send = add_mes_send_command(app);
    serve_cli serve_o;
    add_serve_command(app, serve_o);
    const auto recipe = add_recipe_command(app);
    const auto token = add_token_command(app);
    const auto worker = add_worker_command(app);
    // Every build has the production database; the dashboard needs a web server.
    const build_part dashboard{"web dashboard", dashboard_built()};
    // Ties a command to the build parts it cannot do without. The parts are held by pointer, so
    // `dashboard` must live as long as `needs`, which is read again after parsing.
    const std::vector<command_needs> needs = {{serve_o.command, {&dashboard}}};
    mark_absent_commands(app, needs);

    // CLI11's help requests derive from ParseError, so their handlers stand first; otherwise
    // --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Set by hand so that the usage error itself is reported in the form the caller asked for.
        o.json = wants_json(argc, argv);
        return fail_early(o, "", {exit_code::usage, std::string(e.what()) + " (see --help)"});
    }
    // Comes before the check for a command, since --version is valid without one.
    if (version) return run_version(o);
    if (app.get_subcommands().empty())
        return fail_early(o, "", {exit_code::usage, "give a command: " + listed_commands(app) + " (see --help)"});
    std::string absent;
    // Comes before the dispatch, so a command whose part is absent from this build ends here and
    // is not run.
    if (failure f; called_absent(needs, absent, f)) return fail_early(o, absent, f);
    // At most one command can have been parsed (require_subcommand(0, 1)), so the order of this
    // list decides nothing.
    for (auto* c : {worker.get(), read.get(), sign.get(), burn.get(), recipe.get(), line.get(), token.get(),
                    mes_send.get()})
        if (c->parsed()) return c->run(o);
    if (serve_o.command->parsed())
        return run_serve_command(serve_o, o.db, [&](const failure& f) { return fail_early(o, "serve", f); });
    // The global options are copied only now, because they had no user values when the store
    // commands were added.
    store_o.db = o.db;
    store_o.station = o.station;
    store_o.operator_name = o.operator_name;
    store_o.json = o.json;
    int exit = 0;
    // True means that a store command was handled and `exit` holds its code; false falls through
    // to the usage error.
    if (run_store_command(store_o, [&](const failure& f) { return fail_early(o, "", f); }, exit)) return exit;
    return fail_early(o, "", {exit_code::usage, "unknown command (see --help)"});
}

}  // namespace

// The last stop for exceptions: what run() does not catch becomes a message on stderr and the
// internal exit code.
int main(int argc, char** argv) {
    platform::use_console_streams();
    try {
        std::vector<std::string> args = platform::arguments(argc, argv);
        std::vector<char*> pointers;
        // The pointers lead into the strings of `args`, so `args` must not change or go away
        // before run() returns.
        for (auto& a : args) pointers.push_back(a.data());
        // argv ends with a null pointer that argc does not count: three arguments give four
        // pointers and an argc of 3.
        pointers.push_back(nullptr);
        return run(static_cast<int>(args.size()), pointers.data());
    } catch (const std::exception& e) {
        std::cerr << "prodstation: internal error: " << e.what() << "\n";
        return static_cast<int>(exit_code::internal);
    }
}
