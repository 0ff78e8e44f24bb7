// `prodstation serve`: the production database's view of the line on the
// web dashboard, for as long as it runs.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "job/outcome.h"
#include "views/line_output.h"

namespace prodstation {

struct serve_cli {
    CLI::App* command = nullptr;
    std::string http = "127.0.0.1:8080";
    std::string since;  // a person's local time (Z for UTC); empty: the last 24 hours, rolling
    dashboard_access access;
};

CLI::App* add_serve_command(CLI::App& app, serve_cli& o);
// The dashboard's HTTPS, read token and trust of the network, for each command that serves one.
void add_dashboard_access_options(CLI::App& command, dashboard_access& access);

// Serves until SIGINT or SIGTERM, then gives 0.  `db` is prodstation's
// --db; `fail` reports a failure and gives its exit code.
int run_serve_command(const serve_cli& o, const std::string& db, const std::function<int(const failure&)>& fail);

}  // namespace prodstation
