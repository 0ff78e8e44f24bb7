// `prodstation serve` where this build has no web dashboard: it says so.
#include "commands/serve.h"

namespace prodstation {

CLI::App* add_serve_command(CLI::App& app, serve_cli& o) {
    o.command = app.add_subcommand("serve", "The line's web dashboard from the production database");
    o.command->add_option("--http", o.http, "HOST:PORT");
    o.command->add_option("--since", o.since, "From this time on");
    return o.command;
}

int run_serve_command(const serve_cli&, const std::string&, const std::function<int(const failure&)>& fail) {
    return fail({exit_code::usage, "this build of prodstation has no web dashboard"});
}

}  // namespace prodstation
