/*
 * Serves a read-only web view of the production database until the process is interrupted. The
 * command line fills a serve_cli, and run_serve_command() checks it, opens the database, and gives
 * the dashboard a function that fetches history for each view. The main thread then just polls for
 * an interrupt while the dashboard answers requests. The access options are registered by a
 * function of their own, which the continuous station's command uses too.
 */
#include "commands/serve.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "commands/store_commands.h"
#include "platform/interrupts.h"
#include "views/local_time.h"
#include "web/dashboard.h"
#include "web/history.h"

namespace prodstation {

CLI::App* add_serve_command(CLI::App& app, serve_cli& o) {
    o.command = app.add_subcommand(
        "serve", "Serve the production database's view of the line (ports, yield by hour, failures) as a web page");
    o.command->add_option("--http", o.http,
                          "Serve at HOST:PORT, read-only; an address other than loopback serves that network")
        ->capture_default_str();
    o.command->add_option("--since", o.since,
                          "Show the runs from this local time (YYYY-MM-DD[ HH:MM[:SS]]; Z for UTC); default: the "
                          "last 24 hours");
    add_dashboard_access_options(*o.command, o.access);
    return o.command;
}

// CLI11 keeps references to the fields of access and fills them while parsing, so access has to
// outlive the parse.
void add_dashboard_access_options(CLI::App& command, dashboard_access& access) {
    command.add_option("--tls-cert", access.certificate_file,
                       "Serve HTTPS with this certificate (PEM; the server's first, then its chain)");
    command.add_option("--tls-key", access.key_file,
                       "The certificate's private key (PEM, unencrypted; readable by its owner alone)");
    command.add_option("--token-file", access.token_file,
                       "Ask every request for the read token on this file's first line (readable by its owner "
                       "alone); a browser opens the page once with ?token=TOKEN");
    command.add_flag("--trusted-network", access.trusted_network,
                     "Serve an address other than loopback without HTTPS and a read token: the network is trusted");
}

int run_serve_command(const serve_cli& o, const std::string& db, const std::function<int(const failure&)>& fail) {
    std::string since, error;
    // An empty --since skips the parse and leaves since empty, which is how the history source is
    // asked for its default span.
    if (!o.since.empty() && !parse_local_time(o.since, since, error)) return fail({exit_code::usage, "--since: " + error});
    web::http_address address;
    if (!web::parse_http_address(o.http, address, error)) return fail({exit_code::usage, "--http: " + error});
    if (!web::access_fits(address, o.access, error)) return fail({exit_code::usage, "--http " + o.http + ": " + error});
    failure f;
    auto store = open_production_store(db, true, f);
    // Takes over the store. Declared before board, it is destroyed after it, which the reference
    // held by options.history relies on.
    if (!store) return fail(f);
    // The dashboard's threads take turns on this one connection.
    web::history_source history(db, since, std::move(store));

    // Begun before the server starts, so an interrupt during start-up is noticed; from here on
    // each way out has to end the watch.
    platform::begin_interrupt_watch();
    web::dashboard board;
    web::dashboard_options options;
    options.address = o.http;
    options.access = o.access;
    options.history = [&history](const std::string& since_utc) { return history.view(since_utc); };
    std::string warning;
    if (!board.start(options, warning, error)) {
        platform::end_interrupt_watch();
        return fail({exit_code::usage, "--http " + o.http + ": " + error});
    }
    if (!warning.empty()) std::cerr << "prodstation: " << warning << "\n";
    std::cout << "prodstation: serving the production database's view at " << board.url()
              << " (Ctrl-C stops)" << std::endl;
    while (!platform::interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Copied into a string while the watch is still on, because it is printed after the watch has
    // ended.
    const std::string why = platform::interrupt_requested();
    board.stop();
    platform::end_interrupt_watch();
    std::cerr << "prodstation: stopped serving (" << why << ")\n";
    return 0;
}

}  // namespace prodstation
